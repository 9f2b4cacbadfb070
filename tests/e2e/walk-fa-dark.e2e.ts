// The walk through every view, dialog and drawer in the fa dark look (walk.ts).
import { walkLook } from './walk';

walkLook({ lang: 'fa', theme: 'dark' });
