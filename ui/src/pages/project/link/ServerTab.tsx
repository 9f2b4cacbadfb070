// The project's server tab: the pin, detection of its folder on the server, and what runs it there.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { motion } from 'motion/react';
import { Activity, Bot, Box, Cog, Cpu, Globe, Link2, Play, RotateCw, ScrollText, Server as ServerIcon, Square, Wrench, Zap } from 'lucide-react';
import { api, errorMessage, type DetectedService, type ManagedService, type Project, type RemoteMatch, type Server } from '../../../api';
import { dynamicKey, useTranslate, type TextKey } from '../../../i18n';
import { ActionIcon, Badge, Button, Callout, Card, EmptyState, Field, Modal, PathText, Spinner, TextWithPath, confirmDialog, toast, type Tone } from '../../../kit';
import { useAppStore } from '../../../stores/appStore';
import { actionTarget, isRunning, logSource, matchTone, statusTone } from './model';

const kindLook: Record<string, { tone: Tone; icon: ReactNode }> = {
  systemd: { tone: 'info', icon: <Cog size={15} /> },
  docker: { tone: 'cyan', icon: <Box size={15} /> },
  pm2: { tone: 'ok', icon: <Zap size={15} /> },
  process: { tone: 'violet', icon: <Cpu size={15} /> },
  nginx: { tone: 'warn', icon: <Globe size={15} /> },
  files: { tone: 'slate', icon: <Wrench size={15} /> },
};

interface Viewer {
  title: string;
  text: string;
  logs: boolean;
}

export function NoServerState() {
  const t = useTranslate();
  const navigate = useAppStore((s) => s.navigate);
  return (
    <Card>
      <EmptyState
        icon={<ServerIcon size={28} />}
        title={t('deploy.noServer')}
        action={
          <Button variant="primary" onClick={() => navigate('servers', { add: '1' })}>
            {t('srv.add')}
          </Button>
        }
      />
    </Card>
  );
}

// The server field of both tabs: every server as its name with its host.
export function ServerSelect({ servers, value, empty, onChange }: { servers: Server[] | null; value: string; empty: string; onChange: (id: string) => void }) {
  const t = useTranslate();
  return (
    <Field label={t('deploy.server')}>
      <select className="select" data-field="server" value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="">{empty}</option>
        {(servers ?? []).map((s) => (
          <option key={s.id} value={s.id}>
            {s.name} ({s.host})
          </option>
        ))}
      </select>
    </Field>
  );
}

export function ServerTab({ project, servers, reload }: { project: Project; servers: Server[] | null; reload: () => void }) {
  const t = useTranslate();
  const navigate = useAppStore((s) => s.navigate);
  const openAi = useAppStore((s) => s.openAi);
  const [serverId, setServerId] = useState(project.serverId ?? '');
  const [path, setPath] = useState(project.remotePath);
  const [match, setMatch] = useState<RemoteMatch | null>(null);
  const [detected, setDetected] = useState<DetectedService[] | null>(null);
  const [managed, setManaged] = useState<ManagedService[]>([]);
  const [extra, setExtra] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [viewer, setViewer] = useState<Viewer | null>(null);

  useEffect(() => {
    setServerId(project.serverId ?? '');
    setPath(project.remotePath);
  }, [project.serverId, project.remotePath]);

  const pinned = !!project.serverId;
  const differs = serverId !== (project.serverId ?? '') || path !== project.remotePath;

  const load = useCallback(async () => {
    if (!project.serverId) return;
    setBusy('svc');
    setError(null);
    try {
      const r = await api.projectServices(project.id);
      setDetected(r.detected);
      setManaged(r.managed);
      setExtra(r.extra);
      setMatch(r.match);
      if (r.match.status === 'applied') reload();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project.id, project.serverId, project.remotePath]);

  useEffect(() => {
    void load();
  }, [load]);

  if (servers !== null && servers.length === 0) return <NoServerState />;

  const pinTo = async (server: string | null, remotePath: string) => {
    try {
      await api.projectPin(project.id, server, remotePath);
      toast.ok(t(server ? 'link.pinned' : 'link.unpinned'));
      setMatch(null);
      reload();
    } catch (e) {
      toast.err(e);
    }
  };

  const detect = async () => {
    setBusy('detect');
    try {
      const m = await api.projectDetectRemote(project.id);
      setMatch(m);
      if (m.status === 'applied') {
        toast.ok(t('link.applied', { path: m.remotePath }));
        reload();
      } else if (m.status === 'confirmed') toast.ok(t('link.status.confirmed'));
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(null);
    }
  };

  const act = async (svc: DetectedService, action: string) => {
    if (!project.serverId) return;
    if (action !== 'status') {
      const ok = await confirmDialog(t('svc.confirm', { action, target: svc.target }), { danger: action === 'stop' });
      if (!ok) return;
    }
    const { kind, target } = actionTarget(svc);
    setBusy(`${svc.kind}:${svc.target}:${action}`);
    try {
      const r = await api.serviceAction(project.serverId, kind, action, target);
      if (action === 'status' || r.code !== 0) setViewer({ title: `${kind} ${action} ${target}`, text: r.stdout || r.stderr, logs: false });
      else toast.ok(`${action} ${target} ✓`);
      if (action !== 'status') void load();
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(null);
    }
  };

  const logs = async (svc: DetectedService) => {
    const source = logSource(svc.kind);
    if (!project.serverId || !source) return;
    setBusy(`${svc.kind}:${svc.target}:logs`);
    try {
      const text = await api.remoteLogs(project.serverId, { source, target: svc.target, lines: 300, filter: '', since: '' });
      setViewer({ title: `${svc.kind} · ${svc.target}`, text, logs: true });
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(null);
    }
  };

  const pinnedServer = servers?.find((s) => s.id === project.serverId);
  const ai = (text: string) => openAi({ projectId: project.id, serverId: project.serverId, remoteRoot: project.remotePath, text });

  const matchBox = () => {
    if (!match) return null;
    const list = match.services.length ? match.services.join(', ') : match.extra.slice(0, 3).join(', ');
    return (
      <div className="col link-match" style={{ gap: 8, marginTop: 12 }} data-match-status={match.status}>
        <Callout kind={matchTone(match.status)}>
          <div className="row wrap">
            <b>{t(dynamicKey(`link.status.${match.status}`))}</b>
            {match.reason && <Badge>{t(dynamicKey(`link.reason.${match.reason}`))}</Badge>}
          </div>
          {match.remotePath && (
            <div className="mono small" dir="ltr" data-outside-text>
              <PathText path={match.remotePath} />
            </div>
          )}
          {match.status === 'deployed' && <div className="small">{t('link.deployedText', { list })}</div>}
          {(match.status === 'not_found' || match.status === 'missing') && <div className="small">{t('link.notFoundText')}</div>}
        </Callout>
        <div className="row wrap">
          {match.remotePath && match.remotePath !== project.remotePath && match.status !== 'confirmed' && match.status !== 'applied' && (
            <Button size="sm" onClick={() => pinTo(project.serverId, match.remotePath)}>
              <TextWithPath path={match.remotePath} text={(path) => t('link.use', { path })} />
            </Button>
          )}
          {match.alternatives.map((alt) => (
            <Button key={alt} size="sm" variant="ghost" onClick={() => pinTo(project.serverId, alt)}>
              <PathText path={alt} />
            </Button>
          ))}
        </div>
      </div>
    );
  };

  const actionButton = (svc: DetectedService, action: string, icon: ReactNode, tip: TextKey) => (
    <Button
      key={action}
      size="sm"
      variant="ghost"
      iconOnly
      tip={t(tip)}
      aria-label={t(tip)}
      data-action={action}
      icon={icon}
      loading={busy === `${svc.kind}:${svc.target}:${action}`}
      onClick={() => (action === 'logs' ? logs(svc) : act(svc, action))}
    />
  );

  const serviceRow = (svc: DetectedService, i: number) => {
    const look = kindLook[svc.kind] ?? kindLook.files;
    const tone = statusTone(svc.status);
    return (
      <motion.div key={`${svc.kind}:${svc.target}`} className="svc-row" data-kind={svc.kind} initial={{ opacity: 0, y: 6 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: i * 0.03 }}>
        <ActionIcon icon={look.icon} tone={look.tone} />
        <div className="grow" style={{ minWidth: 0 }}>
          <div className="row wrap">
            <b className="mono" dir="ltr" data-outside-text>
              {svc.kind === 'process' ? `PID ${svc.target}` : svc.target}
            </b>
            <Badge kind={tone === 'plain' ? undefined : tone}>
              {isRunning(svc.status) && <span className="dot ok pulse" />}
              {svc.status || '?'}
            </Badge>
            {svc.ports.map((p) => (
              <Badge key={p} kind="accent">
                :{p}
              </Badge>
            ))}
          </div>
          {svc.detail && (
            <div className="small faint mono ellipsis" dir="ltr" data-outside-text>
              {svc.detail}
            </div>
          )}
        </div>
        {(svc.kind === 'systemd' || svc.kind === 'docker' || svc.kind === 'pm2') && (
          <div className="row">
            {actionButton(svc, 'start', <Play size={14} />, 'common.start')}
            {actionButton(svc, 'stop', <Square size={14} />, 'common.stop')}
            {actionButton(svc, 'restart', <RotateCw size={14} />, 'common.restart')}
            {actionButton(svc, 'status', <Activity size={14} />, 'common.status')}
            {actionButton(svc, 'logs', <ScrollText size={14} />, 'svc.viewLogs')}
          </div>
        )}
        {svc.kind === 'nginx' && (
          <Button size="sm" variant="ghost" data-action="reload" onClick={() => act(svc, 'reload')}>
            {t('link.reloadWeb')}
          </Button>
        )}
      </motion.div>
    );
  };

  const services = () => {
    if (!pinned) return <EmptyState icon={<Link2 size={24} />} title={t('link.notPinned')} text={t('link.notPinnedText')} />;
    if (error !== null)
      return (
        <Callout kind="err">
          <span data-outside-text>{error}</span>
        </Callout>
      );
    if (detected === null)
      return (
        <div className="row muted">
          <Spinner /> {t('link.scanning')}
        </div>
      );
    const custom = managed.filter((m) => m.kind === 'custom');
    if (detected.length === 0 && extra.length === 0 && !project.remotePath) return <EmptyState title={t('link.noPath')} text={t('link.notFoundText')} />;
    if (detected.length === 0 && custom.length === 0 && extra.length === 0) return (
        <div className="muted">
          <TextWithPath path={project.remotePath} text={(path) => t('link.noServices', { path })} />
        </div>
      );
    return (
      <div className="col" style={{ gap: 6 }}>
        {detected.map(serviceRow)}
        {custom.map((m) => (
          <div key={m.id} className="svc-row" data-kind="custom">
            <ActionIcon icon={<Wrench size={15} />} tone="slate" />
            <b className="grow">
              <bdi>{m.name}</bdi>
            </b>
            <Badge>custom</Badge>
          </div>
        ))}
        {extra.length > 0 && (
          <details className="link-extra">
            <summary>
              {t('link.extra')} ({extra.length})
            </summary>
            <pre className="mono small" dir="ltr" data-outside-text>
              {extra.map((p) => (
                <div key={p}>
                  <PathText path={p} />
                </div>
              ))}
            </pre>
          </details>
        )}
        <div className="small faint">{t('link.tracked')}</div>
      </div>
    );
  };

  return (
    <div className="grid link-tab" style={{ gridTemplateColumns: 'minmax(0, 1fr) minmax(0, 1.4fr)' }}>
      <div className="col" style={{ gap: 14 }}>
        <Card title={t('link.title')} icon={<ActionIcon icon={<Link2 size={15} />} />}>
          <p className="small muted">{t('link.text')}</p>
          <ServerSelect servers={servers} value={serverId} empty={t('link.none')} onChange={setServerId} />
          <Field label={t('deploy.remotePath')} hint={t('link.pathHint')}>
            <input className="input mono" dir="ltr" placeholder="/var/www/app" value={path} disabled={!serverId} onChange={(e) => setPath(e.target.value)} data-field="remotePath" />
          </Field>
          <div className="row wrap">
            <Button variant="primary" disabled={!differs} onClick={() => pinTo(serverId || null, serverId ? path : '')}>
              {t('link.pin')}
            </Button>
            {pinned && (
              <Button disabled={differs} loading={busy === 'detect'} onClick={detect}>
                {t('link.detect')}
              </Button>
            )}
            {pinnedServer && (
              <Button variant="ghost" onClick={() => navigate('server', { id: pinnedServer.id })}>
                <bdi>{pinnedServer.name}</bdi>
              </Button>
            )}
          </div>
          {matchBox()}
        </Card>
        {pinned && (
          <Card title={t('link.ai')} icon={<ActionIcon icon={<Bot size={15} />} tone="violet" />}>
            <p className="small muted">{t('link.aiText')}</p>
            <Button variant="primary" onClick={() => ai(t('link.diagnosePrompt', { name: project.name }))}>
              {t('link.diagnose')}
            </Button>
          </Card>
        )}
      </div>
      <Card
        title={t('link.services')}
        actions={
          pinned ? (
            <Button size="sm" loading={busy === 'svc'} onClick={() => void load()}>
              {t('common.refresh')}
            </Button>
          ) : undefined
        }
      >
        {services()}
      </Card>
      <Modal
        open={viewer !== null}
        size="wide"
        title={<bdi>{viewer?.title}</bdi>}
        onClose={() => setViewer(null)}
        footer={
          viewer?.logs ? (
            <Button
              onClick={() => {
                const title = viewer.title;
                setViewer(null);
                ai(t('link.explainLogs', { name: title }));
              }}
            >
              {t('link.askAiLogs')}
            </Button>
          ) : undefined
        }
      >
        <pre className="console" style={{ maxHeight: 520, overflow: 'auto' }} data-outside-text>
          {viewer?.text || t('common.empty')}
        </pre>
      </Modal>
    </div>
  );
}
