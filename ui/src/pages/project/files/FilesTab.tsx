// The project's files tab: the explorer over the project folder, plus a comparison of the open
// file with its deployed copy when the project has deploy settings.
import { useMemo, useState } from 'react';
import { GitCompare } from 'lucide-react';
import { api, type DeployConfig, type Project, type SyncCompare } from '../../../api';
import { useTranslate } from '../../../i18n';
import { Badge, Button, DiffView, FileExplorer, Modal, PathText, toast } from '../../../kit';
import { projectAdapter, remotePathOf } from './model';

export interface FilesTabProps {
  project: Project;
  // A file to open at once.
  initialPath?: string;
}

interface Comparison {
  path: string;
  remotePath: string;
  result: SyncCompare;
}

export function FilesTab({ project, initialPath }: FilesTabProps) {
  const [comparison, setComparison] = useState<Comparison | null>(null);
  const deploy = project.deploy;

  const adapter = useMemo(
    () =>
      projectAdapter(
        project,
        api,
        deploy ? (path) => <CompareButton deploy={deploy} projectId={project.id} path={path} onResult={setComparison} /> : undefined,
      ),
    [project, deploy],
  );

  return (
    <>
      <FileExplorer adapter={adapter} initialPath={initialPath} />
      {deploy && comparison && (
        <CompareDialog deploy={deploy} projectId={project.id} comparison={comparison} onClose={() => setComparison(null)} />
      )}
    </>
  );
}

function CompareButton({
  deploy,
  projectId,
  path,
  onResult,
}: {
  deploy: DeployConfig;
  projectId: string;
  path: string;
  onResult: (c: Comparison) => void;
}) {
  const t = useTranslate();
  const [busy, setBusy] = useState(false);
  const compare = () => {
    const remotePath = remotePathOf(deploy, path);
    setBusy(true);
    api.syncCompare(deploy.serverId, remotePath, projectId, path).then(
      (result) => {
        setBusy(false);
        onResult({ path, remotePath, result });
      },
      (e) => {
        setBusy(false);
        toast.err(e);
      },
    );
  };
  return (
    <Button size="sm" variant="ghost" icon={<GitCompare size={14} />} loading={busy} onClick={compare}>
      {t('files.compareRemote')}
    </Button>
  );
}

function CompareDialog({
  deploy,
  projectId,
  comparison,
  onClose,
}: {
  deploy: DeployConfig;
  projectId: string;
  comparison: Comparison;
  onClose: () => void;
}) {
  const t = useTranslate();
  const { path, remotePath, result } = comparison;
  const local = result.local ?? '';
  const remote = result.remote ?? '';
  const [busy, setBusy] = useState<'download' | 'upload' | null>(null);
  const transfer = (direction: 'download' | 'upload') => {
    setBusy(direction);
    api.syncTransfer(deploy.serverId, remotePath, projectId, path, direction).then(
      () => toast.ok(t('common.done')),
      (e) => toast.err(e),
    ).finally(onClose);
  };
  return (
    <Modal
      open
      onClose={onClose}
      size="xwide"
      title={
        <>
          {t('files.compareRemote')} — <PathText path={path} />
        </>
      }
      footer={
        <>
          <Button loading={busy === 'download'} disabled={busy !== null} onClick={() => transfer('download')}>
            {t('common.download')}
          </Button>
          <Button variant="primary" loading={busy === 'upload'} disabled={busy !== null} onClick={() => transfer('upload')}>
            {t('common.upload')}
          </Button>
        </>
      }
    >
      <div className="row" style={{ marginBottom: 10 }}>
        <Badge>{t('common.local')}</Badge>
        <span className="grow" />
        {local === remote ? <Badge kind="ok">{t('common.identical')}</Badge> : <Badge kind="warn">{t('common.different')}</Badge>}
        <span className="grow" />
        <Badge>{t('common.remote')}</Badge>
      </div>
      <DiffView path={path} original={local} modified={remote} height={540} />
    </Modal>
  );
}
