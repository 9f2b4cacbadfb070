// The page side of self-update: the silent check after start, the check on request, and the dialog
// that walks through download, installation and restart.
import { call, onEvent, type UpdateInfo } from '../api';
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
    },
    cancel: () => {
      void call('app_update_cancel').catch(() => {});
    },
    later: () => storage()?.setItem(SKIPPED_KEY, info.version),
  });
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
