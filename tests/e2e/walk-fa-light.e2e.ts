// The walk through every view, dialog and drawer in the fa light look (walk.ts).
import { walkLook } from './walk';

walkLook({ lang: 'fa', theme: 'light' });
