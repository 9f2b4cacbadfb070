// The Docker tab: the server's containers and images.
import { RefreshCw } from 'lucide-react';
import { api, type Server } from '../../api';
import { useTranslate } from '../../i18n';
import { Button, Callout, Spinner, useLoader } from '../../kit';
import { ContainersTable, OutputDialog, useServiceAction } from './serviceAction';
import type { LogPreset } from './model';

export function DockerTab({ server, onLogs }: { server: Server; onLogs: (p: LogPreset) => void }) {
  const t = useTranslate();
  const listing = useLoader(() => api.remoteServices(server.id), [server.id]);
  // An engine that cannot list its images shows none; the listing's error says why.
  const images = useLoader(() => api.remoteDockerImages(server.id).catch(() => []), [server.id]);
  const actions = useServiceAction(server.id);

  if (listing.data === null) {
    if (listing.loading) return <Spinner />;
    return null;
  }
  if (listing.data.dockerError)
    return (
      <Callout kind="warn">
        {t('docker.unavailable')} <span data-outside-text>{listing.data.dockerError}</span>
      </Callout>
    );

  const reload = () => {
    listing.reload();
    images.reload();
  };

  return (
    <div className="col" style={{ gap: 12 }}>
      <div className="row">
        <h2 className="grow srv-h2">{t('docker.containers')}</h2>
        <Button icon={<RefreshCw size={15} />} loading={listing.loading || images.loading} onClick={reload}>
          {t('common.refresh')}
        </Button>
      </div>
      <ContainersTable containers={listing.data.docker ?? []} actions={actions} onDone={listing.reload} onLogs={onLogs} />
      <h2 className="srv-h2">{t('docker.images')}</h2>
      <div className="card srv-table-card">
        <table className="table srv-images">
          <thead>
            <tr>
              <th>Repository</th>
              <th>Tag</th>
              <th>ID</th>
              <th>{t('common.size')}</th>
              <th>{t('common.date')}</th>
            </tr>
          </thead>
          <tbody data-outside-text>
            {(images.data ?? []).map((img, i) => (
              <tr key={`${img.ID ?? ''}-${i}`}>
                <td className="mono">{img.Repository}</td>
                <td className="mono">{img.Tag}</td>
                <td className="mono small">{img.ID}</td>
                <td className="ltr">{img.Size}</td>
                <td className="ltr">{img.CreatedSince}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <OutputDialog output={actions.output} onClose={actions.closeOutput} />
    </div>
  );
}
