import { useSyncExternalStore } from 'react';
import { PlugZap } from 'lucide-react';
import { linkState, watchLink, type LinkState } from '../bridge';
import { useTranslate, type TextKey } from '../i18n';
import { useRootLook } from './rootLook';

export function useLinkState(): LinkState {
  return useSyncExternalStore(watchLink, linkState, linkState);
}

const REASON: Record<Exclude<LinkState, 'up'>, TextKey> = {
  absent: 'conn.absent',
  down: 'conn.down',
  refused: 'conn.refused',
};

// Said instead of an empty workspace when the page cannot reach the program. It sends nothing:
// with no back end there is no one to ask.
export function NoConnectionPanel({ state }: { state: Exclude<LinkState, 'up'> }) {
  const t = useTranslate();
  return (
    <div className="no-conn" role="alert" data-link={state}>
      <div className="no-conn-box">
        <div className="empty-icon">
          <PlugZap size={34} />
        </div>
        <h1>{t('conn.title')}</h1>
        <p>{t(REASON[state])}</p>
        <p className="muted">{t('conn.todo')}</p>
        <code className="no-conn-cmd">./run.sh</code>
        <button type="button" className="btn primary" onClick={() => window.location.reload()}>
          {t('conn.reload')}
        </button>
      </div>
    </div>
  );
}

// The whole window when the page was opened with no way to reach the program: only the stored
// display preferences, no store loading, no command.
export function NoBackendRoot() {
  useRootLook();
  return <NoConnectionPanel state="absent" />;
}
