// The Docker tab: the server's containers and images.
import { Container, RefreshCw } from 'lucide-react';
import { api, type Server } from '../../api';
import { useTranslate } from '../../i18n';
import { Button, Callout, Card, EmptyState, Spinner, useLoader } from '../../kit';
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

  const containers = listing.data.docker ?? [];
  const imageRows = images.data ?? [];
  // Both lists empty (images still loading counts as not yet known): one empty state for the tab.
  const nothing = containers.length === 0 && imageRows.length === 0 && images.data !== null;

  const reload = () => {
    listing.reload();
    images.reload();
  };

  return (
    <div className="col" style={{ gap: 12 }}>
      <div className="row">
        {/* With nothing to list, the empty state below says so on its own: a "Containers" heading above it
            would announce a list that is not there. */}
        {nothing ? <div className="grow" /> : <h2 className="grow srv-h2">{t('docker.containers')}</h2>}
        <Button icon={<RefreshCw size={15} />} loading={listing.loading || images.loading} onClick={reload}>
          {t('common.refresh')}
        </Button>
      </div>
      {nothing ? (
        <Card>
          <EmptyState icon={<Container size={30} />} title={t('docker.empty')} />
        </Card>
      ) : (
        <>
          <ContainersTable containers={containers} actions={actions} onDone={listing.reload} onLogs={onLogs} />
          <h2 className="srv-h2">{t('docker.images')}</h2>
          {imageRows.length === 0 ? (
            <div className="muted srv-none">{t('docker.noImages')}</div>
          ) : (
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
                  {imageRows.map((img, i) => (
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
          )}
        </>
      )}
      <OutputDialog output={actions.output} onClose={actions.closeOutput} />
    </div>
  );
}
