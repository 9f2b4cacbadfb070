import { createRoot } from 'react-dom/client';
import './styles/app.css';
import { AppShell } from './shell/AppShell';
import { linkState } from './bridge';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { NoBackendRoot } from './shell/NoConnection';
import { dismissSplash, isTrayView } from './shell/startup';
import { TrayPopup } from './tray/TrayPopup';
import { keepStillWhenInactive } from './kit/pageActivity';
import { markRenderMode } from './shell/renderMode';
import { watchTurns } from './pages/ai/turns';

const startedAt = performance.now();
const tray = isTrayView(window.location.search);

if (tray) {
  document.documentElement.classList.add('tray-view');
  document.getElementById('splash')?.remove();
  document.addEventListener('contextmenu', (e) => e.preventDefault());
}

markRenderMode();

// Endless decorative motion only while somebody looks at the window.
keepStillWhenInactive();

// The assistant's running turns are followed from the start, whichever page shows first: the
// questions still waiting are told again as the event feed opens, before any page is mounted.
if (!tray) watchTurns();

// Opened with no way to reach the program (no desktop shell, no token): say so, ask nothing.
const root = tray ? <TrayPopup /> : linkState() === 'absent' ? <NoBackendRoot /> : <AppShell />;
const mount = () => createRoot(document.getElementById('root')!).render(<ErrorBoundary>{root}</ErrorBoundary>);

if (tray) {
  mount();
} else {
  // The splash gets its first frame before the app is built and rendered beneath it: in software
  // rendering that work held the window blank for seconds. A page that gets no frame (a hidden
  // window) mounts after a second anyway.
  let mounted = false;
  const start = () => {
    if (mounted) return;
    mounted = true;
    mount();
    requestAnimationFrame(() => requestAnimationFrame(() => dismissSplash(startedAt)));
  };
  requestAnimationFrame(() => setTimeout(start, 0));
  setTimeout(start, 1000);
}
