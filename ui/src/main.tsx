import { createRoot } from 'react-dom/client';
import './styles/app.css';
import { AppShell } from './shell/AppShell';
import { linkState } from './bridge';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { NoBackendRoot } from './shell/NoConnection';
import { dismissSplash, isTrayView } from './shell/startup';
import { TrayPopup } from './tray/TrayPopup';

const startedAt = performance.now();
const tray = isTrayView(window.location.search);

if (tray) {
  document.documentElement.classList.add('tray-view');
  document.getElementById('splash')?.remove();
  document.addEventListener('contextmenu', (e) => e.preventDefault());
}

// Opened with no way to reach the program (no desktop shell, no token): say so, ask nothing.
const root = tray ? <TrayPopup /> : linkState() === 'absent' ? <NoBackendRoot /> : <AppShell />;
createRoot(document.getElementById('root')!).render(<ErrorBoundary>{root}</ErrorBoundary>);

if (!tray) requestAnimationFrame(() => requestAnimationFrame(() => dismissSplash(startedAt)));
