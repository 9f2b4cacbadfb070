// The files tab: the explorer over the server's folders, and links of remote files to files of
// local projects so that a save writes both.
import { useEffect, useMemo, useRef, useState } from 'react';
import { ArrowUp, Link2, Unlink } from 'lucide-react';
import { api, type Project, type Server } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Field, FileExplorer, Modal, TextWithPath, useLoader, type ExplorerAdapter } from '../../kit';
import { browserStorage, parentOf, proposeLink, readLinks, remoteJoin, writeLinks, type Links } from './model';

export function remoteAdapter(serverId: string, root: string, fileActions?: ExplorerAdapter['fileActions']): ExplorerAdapter {
  return {
    id: `${serverId}${root}`,
    root,
    list: (path) => api.remoteList(serverId, path),
    read: (path) => api.remoteRead(serverId, path),
    // The link is read from storage at every save, so one set in another view counts at once.
    write: (path, content) => api.remoteWrite(serverId, path, content, readLinks(browserStorage(), serverId)[path] ?? null),
    create: (path, isDir) => api.remoteFsOp(serverId, isDir ? 'mkdir' : 'touch', path),
    rename: (from, to) => api.remoteFsOp(serverId, 'rename', from, to),
    remove: (path) => api.remoteFsOp(serverId, 'delete', path),
    search: (query, regex, caseSensitive) => api.remoteSearch(serverId, root, query, regex, caseSensitive),
    backupOrigin: `remote:${serverId}`,
    join: remoteJoin,
    fileActions,
  };
}

export function RemoteFilesTab({ server }: { server: Server }) {
  const t = useTranslate();
  const start = server.defaultPath || '/';
  const [root, setRoot] = useState(start);
  const [box, setBox] = useState(start);
  const [links, setLinks] = useState<Links>(() => readLinks(browserStorage(), server.id));
  const [linking, setLinking] = useState<string | null>(null);
  const projects = useLoader(() => api.projectsList(), []);

  const go = (path: string) => {
    const p = path.trim() === '' ? '/' : path.trim();
    setRoot(p);
    setBox(p);
  };

  const saveLinks = (next: Links) => {
    setLinks(next);
    writeLinks(browserStorage(), server.id, next);
  };

  const unlink = (path: string) => {
    const next = { ...readLinks(browserStorage(), server.id) };
    delete next[path];
    saveLinks(next);
  };

  const adapter = useMemo(
    () =>
      remoteAdapter(server.id, root, (path) => {
        const link = links[path];
        if (link)
          return (
            <span className="row rfiles-linked" style={{ gap: 4 }}>
              <Badge kind="ok">
                <Link2 size={12} />
                <bdi>
                  <TextWithPath path={link.path} text={(path) => t('rfiles.linked', { path })} />
                </bdi>
              </Badge>
              <Button size="sm" variant="ghost" iconOnly className="rfiles-unlink" icon={<Unlink size={14} />} tip={t('common.delete')} onClick={() => unlink(path)} />
            </span>
          );
        return (
          <Button size="sm" variant="ghost" className="rfiles-link" icon={<Link2 size={14} />} onClick={() => setLinking(path)}>
            {t('rfiles.link')}
          </Button>
        );
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [server.id, root, links, t],
  );

  return (
    <div className="col" style={{ gap: 10 }}>
      <div className="row rfiles-bar">
        <Button iconOnly icon={<ArrowUp size={16} />} tip={t('rfiles.up')} className="rfiles-up" onClick={() => go(parentOf(root))} />
        <input
          className="input mono grow rfiles-path"
          dir="ltr"
          aria-label={t('deploy.remotePath')}
          value={box}
          onChange={(e) => setBox(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') go(box);
          }}
        />
        <Button variant="primary" className="rfiles-go" onClick={() => go(box)}>
          {t('rfiles.go')}
        </Button>
      </div>
      <FileExplorer adapter={adapter} height="calc(100vh - 310px)" />
      {linking !== null && (
        <FileLinkDialog
          remotePath={linking}
          projects={projects.data ?? []}
          onClose={() => setLinking(null)}
          onApply={(link) => {
            saveLinks({ ...readLinks(browserStorage(), server.id), [linking]: link });
            setLinking(null);
          }}
        />
      )}
    </div>
  );
}

export function FileLinkDialog({
  remotePath,
  projects,
  onClose,
  onApply,
}: {
  remotePath: string;
  projects: Project[];
  onClose: () => void;
  onApply: (link: { projectId: string; path: string }) => void;
}) {
  const t = useTranslate();
  const [projectId, setProjectId] = useState('');
  const [path, setPath] = useState('');
  // What the user chose or typed: a list arriving after the dialog opened proposes only the rest.
  const edited = useRef({ projectId: false, path: false });
  useEffect(() => {
    const proposal = proposeLink(remotePath, projects);
    if (!edited.current.projectId) setProjectId(proposal.projectId);
    if (!edited.current.path) setPath(proposal.path);
    // Proposed again only when the project list arrives.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [remotePath, projects.length]);
  const own = (field: 'projectId' | 'path', set: (value: string) => void) => (e: { target: { value: string } }) => {
    edited.current[field] = true;
    set(e.target.value);
  };
  return (
    <Modal
      open
      onClose={onClose}
      icon={<Link2 size={18} />}
      title={t('rfiles.link')}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" className="rfiles-apply" disabled={!projectId || !path} onClick={() => onApply({ projectId, path })}>
            {t('common.apply')}
          </Button>
        </>
      }
    >
      <div className="col">
        <div className="small muted">{t('rfiles.linkText')}</div>
        <Field label={t('rfiles.project')}>
          <select className="select" data-field="project" value={projectId} onChange={own('projectId', setProjectId)}>
            {projects.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </Field>
        <Field label={t('rfiles.localPath')}>
          <input className="input mono" dir="ltr" data-field="localPath" value={path} onChange={own('path', setPath)} />
        </Field>
      </div>
    </Modal>
  );
}
