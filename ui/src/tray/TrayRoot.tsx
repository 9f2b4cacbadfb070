import { useTranslate } from '../i18n';

// The tray popup's root; its content is built on this frame.
export function TrayRoot() {
  const t = useTranslate();
  return (
    <div className="tray-shell">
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
