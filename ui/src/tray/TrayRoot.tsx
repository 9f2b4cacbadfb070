import { useTranslate } from '../i18n';
import { useAppStore } from '../stores/appStore';

// The tray popup's root; its content is built on this frame.
export function TrayRoot() {
  const t = useTranslate();
  const lang = useAppStore((s) => s.lang);
  // English reads left to right here too, whatever the start-up document said.
  return (
    <div className="tray-shell" lang={lang} dir={lang === 'fa' ? 'rtl' : 'ltr'}>
      <div className="tray-panel">
        <div className="tray-head">
          <img className="tray-logo" src="/logo.svg" alt="" />
          <div>
            <div className="tray-title">TarnikHub</div>
            <div className="tray-sub">{t('app.tagline')}</div>
          </div>
        </div>
      </div>
    </div>
  );
}
