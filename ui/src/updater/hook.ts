// The page side of self-update: the silent check after start, the check on request, and the dialog
// that walks through download, installation and restart.
import { call, onEvent, type UpdateInfo } from '../api';
import { inDesktopShell } from '../bridge';
import { useAppStore } from '../stores/appStore';
import { SKIPPED_KEY, shouldOfferSilently } from '../pages/updates/model';
import { failureText, installUpdaterWidget } from './widget';

export const SILENT_CHECK_DELAY_MS = 6000;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function openUpdateDialog(info: UpdateInfo): void {
  const widget = window.TarnikUpdater;
  // The dialog is open exactly while its backdrop is in the page: a check asked for right after it
  // closed opens it again.
  if (document.querySelector('.tku-back') || !widget) return;
  const { lang, accent } = useAppStore.getState();
  document.documentElement.style.setProperty('--tk-accent', accent);
  widget.open({
    lang: lang === 'en' ? 'en' : 'fa',
    app: 'TarnikHub',
    logo: '/logo.svg',
    current: info.current,
    version: info.version,
    notes: info.notes,
    size: info.size,
    download: async (progress) => {
      const off = await onEvent('app-update-progress', (e) => progress(e.payload));
      try {
        await call('app_update_download');
      } catch (e) {
        throw failureText(e);
      } finally {
        off();
      }
    },
    install: async () => {
      try {
        await call('app_update_install');
      } catch (e) {
        throw failureText(e);
      }
    },
    restart: async () => {
      await call('app_update_restart');
      // In a browser the page outlives the program: once the new one answers (it comes back on the
      // same address and accepts the same key), the page loads again to run the new version's page.
      if (!inDesktopShell()) await reloadWhenBack();
    },
    cancel: () => {
      void call('app_update_cancel').catch(() => {});
    },
    later: () => storage()?.setItem(SKIPPED_KEY, info.version),
  });
}

export const RESTART_POLL_MS = 500;
export const RESTART_WAIT_MS = 120000;

// The old program stops listening before it answers the restart, so the first answer after it comes
// from the new one. Gives up after RESTART_WAIT_MS: the page then shows that the program is gone.
export async function reloadWhenBack(
  ask: () => Promise<unknown> = () => call('app_info'),
  reload: () => void = () => window.location.reload(),
  pause: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<void> {
  for (let waited = 0; waited < RESTART_WAIT_MS; waited += RESTART_POLL_MS) {
    await pause(RESTART_POLL_MS);
    try {
      await ask();
      reload();
      return;
    } catch {
      // not back yet
    }
  }
}

export async function autoCheckForUpdate(): Promise<void> {
  try {
    const info = await call('app_update_check');
    if (shouldOfferSilently(info, storage()?.getItem(SKIPPED_KEY) ?? null)) openUpdateDialog(info);
  } catch {
    // The silent check never shows a failure.
  }
}

export async function checkForUpdateNow(): Promise<UpdateInfo> {
  const info = await call('app_update_check');
  if (info.available) {
    storage()?.removeItem(SKIPPED_KEY);
    openUpdateDialog(info);
  }
  return info;
}

// Called once by the main window: makes the widget available and schedules the silent check.
export function startUpdateHook(): () => void {
  installUpdaterWidget();
  const timer = window.setTimeout(() => void autoCheckForUpdate(), SILENT_CHECK_DELAY_MS);
  return () => window.clearTimeout(timer);
}
