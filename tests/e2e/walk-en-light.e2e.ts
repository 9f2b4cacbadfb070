// The walk through every view, dialog and drawer in the en light look (walk.ts).
import { walkLook } from './walk';

walkLook({ lang: 'en', theme: 'light' });
