import { createRoot } from 'react-dom/client';
import './styles/app.css';
import { AppShell } from './shell/AppShell';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { dismissSplash, isTrayView } from './shell/startup';
import { TrayPopup } from './tray/TrayPopup';

const startedAt = performance.now();
const tray = isTrayView(window.location.search);

if (tray) {
  document.documentElement.classList.add('tray-view');
  document.getElementById('splash')?.remove();
  document.addEventListener('contextmenu', (e) => e.preventDefault());
}

createRoot(document.getElementById('root')!).render(<ErrorBoundary>{tray ? <TrayPopup /> : <AppShell />}</ErrorBoundary>);

if (!tray) requestAnimationFrame(() => requestAnimationFrame(() => dismissSplash(startedAt)));
