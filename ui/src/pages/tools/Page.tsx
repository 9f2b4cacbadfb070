import { useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { motion } from 'motion/react';
import {
  Box,
  Check,
  CircleCheck,
  Download,
  Eye,
  EyeOff,
  FileText,
  Info,
  LifeBuoy,
  Play,
  RefreshCw,
  RotateCw,
  ShieldAlert,
  Square,
  Terminal,
  Trash2,
  TriangleAlert,
  Wrench,
  X,
  XCircle,
} from 'lucide-react';
import { api, type DockerAction, type EnvCheck, type ToolInfo } from '../../api';
import { openUrl } from '../../bridge';
import { dynamicKey, useTranslate } from '../../i18n';
import { describeError } from '../../i18n/describeError';
import {
  Badge,
  Button,
  Callout,
  Card,
  JobConsole,
  Modal,
  PageHeader,
  Segmented,
  Spinner,
  confirmDialog,
  toast,
  useJob,
  useLoader,
} from '../../kit';
import {
  CONTAINER_ACTIONS,
  DISABLED_KEY,
  actionDoneText,
  allGood,
  checkPorts,
  dockerTarget,
  fixConfirmText,
  imageName,
  isRunning,
  isUacCancelled,
  jobLabel,
  needsConfirm,
  offersFix,
  parseDisabled,
  portBusyKey,
  quickCommands,
  shownChecks,
  toggleDisabled,
  toolAction,
  toolOpacity,
  visibleTools,
  type DockerRow,
  type DockerView,
} from './model';
import './tools.css';

export function ToolsPage() {
  const t = useTranslate();
  const tools = useLoader(() => api.toolsDetect(), []);
  const projects = useLoader(() => api.projectsList(), []);
  const [disabled, setDisabled] = useState<string[]>([]);
  const [showDisabled, setShowDisabled] = useState(false);
  const [cwd, setCwd] = useState('');
  const [command, setCommand] = useState('');
  const job = useJob();
  const consoleRef = useRef<HTMLDivElement>(null);
  const installing = useRef(false);

  useEffect(() => {
    api.settingsAll().then(
      (all) => setDisabled(parseDisabled(all?.[DISABLED_KEY])),
      () => {},
    );
  }, []);

  // An install or uninstall that ended changes what is installed.
  useEffect(() => {
    if (!job.running && installing.current) {
      installing.current = false;
      tools.reload();
    }
  }, [job.running, tools]);

  const list = tools.data ?? [];
  const shown = useMemo(() => visibleTools(list, disabled, showDisabled), [list, disabled, showDisabled]);
  const quick = useMemo(() => quickCommands(list, disabled), [list, disabled]);

  const toggle = (id: string) => {
    const next = toggleDisabled(disabled, id);
    setDisabled(next);
    api.settingSet(DISABLED_KEY, JSON.stringify(next)).catch((e) => toast.err(e));
  };

  const runJob = (line: string, projectId: string | null, label?: string) => {
    void job.run(line, projectId, label);
  };

  const installOrRemove = async (tool: ToolInfo, action: 'install' | 'uninstall') => {
    const line = action === 'install' ? tool.install : tool.uninstall;
    if (!line) return;
    const text = t(action === 'install' ? 'tools.installConfirm' : 'tools.removeConfirm', { id: tool.id, cmd: line });
    if (!(await confirmDialog(text, { danger: action === 'uninstall' }))) return;
    installing.current = true;
    runJob(line, null, jobLabel(action, tool.id));
    consoleRef.current?.scrollIntoView({ behavior: 'smooth', block: 'center' });
  };

  const download = (url: string) => {
    openUrl(url).catch((e) => toast.err(e));
  };

  const runCommand = (line: string) => {
    if (!line.trim() || job.running) return;
    runJob(line, cwd || null);
  };

  return (
    <div className="page" data-page-view="tools">
      <PageHeader icon={<Wrench size={24} />} title={t('tools.title')} subtitle={t('tools.subtitle')} helpKey="tools" />
      <div className="col" style={{ gap: 14 }}>
        <ResolverCard />
        <Card
          title={t('tools.detected')}
          icon={<Box size={18} />}
          actions={
            <>
              {disabled.length > 0 && (
                <Button size="sm" variant="ghost" onClick={() => setShowDisabled((v) => !v)}>
                  {showDisabled ? t('tools.hideDisabled') : t('tools.showDisabled', { n: disabled.length })}
                </Button>
              )}
              <Button size="sm" variant="ghost" icon={<RefreshCw size={14} />} onClick={tools.reload}>
                {t('common.refresh')}
              </Button>
            </>
          }
        >
          {tools.loading && !tools.data ? (
            <div className="row">
              <Spinner />
              <span className="faint">{t('tools.detecting')}</span>
            </div>
          ) : (
            <div className="tool-grid">
              {shown.map((tool, i) => {
                const hidden = disabled.includes(tool.id);
                const action = toolAction(tool);
                return (
                  <motion.div
                    key={tool.id}
                    className={tool.installed ? 'card flat tool-card' : 'card flat tool-card missing'}
                    data-tool={tool.id}
                    style={{ '--ext-color': tool.installed ? 'var(--ok)' : 'var(--text-3)' } as CSSProperties}
                    initial={{ opacity: 0 }}
                    animate={{ opacity: toolOpacity(tool, hidden) }}
                    transition={{ delay: i * 0.015 }}
                  >
                    <div className="tool-head">
                      {tool.installed ? <CircleCheck size={16} className="ok" /> : <XCircle size={16} className="faint" />}
                      <span className="bold mono tool-id">{tool.id}</span>
                      {hidden ? <Badge kind="warn">{t('tools.disabled')}</Badge> : <Badge>{tool.category}</Badge>}
                    </div>
                    <div className="small muted mono tool-version">{tool.installed ? tool.version : t('tools.missing')}</div>
                    <div className="row tool-actions">
                      {action === 'install' && (
                        <Button size="sm" variant="primary" disabled={job.running} onClick={() => installOrRemove(tool, 'install')}>
                          {t('tools.install')}
                        </Button>
                      )}
                      {action === 'download' && (
                        <Button size="sm" icon={<Download size={14} />} onClick={() => download(tool.homepage)}>
                          {t('tools.download')}
                        </Button>
                      )}
                      {action === 'remove' && (
                        <Button
                          iconOnly
                          tip={t('tools.remove')}
                          size="sm"
                          variant="ghost"
                          icon={<Trash2 size={14} />}
                          disabled={job.running}
                          onClick={() => installOrRemove(tool, 'uninstall')}
                        />
                      )}
                      <span className="grow" />
                      <Button
                        iconOnly
                        tip={hidden ? t('tools.enable') : t('tools.disable')}
                        size="sm"
                        variant="ghost"
                        className="tool-toggle"
                        icon={hidden ? <Eye size={14} /> : <EyeOff size={14} />}
                        onClick={() => toggle(tool.id)}
                      />
                    </div>
                  </motion.div>
                );
              })}
            </div>
          )}
        </Card>
        <div className="grid cols-2 tools-lower">
          <Card title={t('tools.runner')} icon={<Terminal size={18} />}>
            <div className="col">
              <select className="select" value={cwd} onChange={(e) => setCwd(e.target.value)} aria-label={t('tools.cwd')}>
                <option value="">{t('tools.home')}</option>
                {(projects.data ?? []).map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
              <div className="row">
                <input
                  className="input mono grow runner-input"
                  value={command}
                  placeholder="docker ps"
                  onChange={(e) => setCommand(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') runCommand(command);
                  }}
                />
                <Button variant="primary" icon={<Play size={14} />} disabled={!command.trim() || job.running} onClick={() => runCommand(command)}>
                  {t('common.run')}
                </Button>
              </div>
              <div className="row wrap quick-commands">
                {quick.map((q) => (
                  <Button key={q} size="sm" className="mono" disabled={job.running} onClick={() => runCommand(q)}>
                    {q}
                  </Button>
                ))}
              </div>
              <div ref={consoleRef}>
                <JobConsole job={job} height={300} />
              </div>
            </div>
          </Card>
          <LocalDockerCard />
        </div>
      </div>
    </div>
  );
}

const severityIcon = {
  ok: <CircleCheck size={18} className="ok" />,
  info: <Info size={18} className="info" />,
  warn: <TriangleAlert size={18} className="warn" />,
  error: <XCircle size={18} className="err" />,
} as const;

export function ResolverCard() {
  const t = useTranslate();
  const [checks, setChecks] = useState<EnvCheck[] | null>(null);
  const [scanning, setScanning] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [outputs, setOutputs] = useState<Record<string, string>>({});
  const [showOk, setShowOk] = useState(false);

  const scan = async () => {
    setScanning(true);
    try {
      setChecks(await api.resolverScan());
    } catch (e) {
      toast.err(e);
    } finally {
      setScanning(false);
    }
  };

  const fix = async (c: EnvCheck) => {
    const text = fixConfirmText(c, t(dynamicKey(`resolver.${c.kind}.fixConfirm`)), t('resolver.adminNote'));
    if (!(await confirmDialog(text))) return;
    setBusy(c.id);
    try {
      const out = await api.resolverFix(c.id);
      setOutputs((o) => ({ ...o, [c.id]: out }));
      toast.ok(t('resolver.fixed'));
      void scan();
    } catch (e) {
      const msg = isUacCancelled(String(e)) ? t('resolver.uacCancelled') : describeError(e);
      setOutputs((o) => ({ ...o, [c.id]: msg }));
      if (isUacCancelled(String(e))) toast.warn(msg);
      else toast.err(e);
    } finally {
      setBusy(null);
    }
  };

  const freePort = async (port: number, proc: string) => {
    if (!(await confirmDialog(t('resolver.portsInUse.stopConfirm', { port, proc }), { danger: true }))) return;
    setBusy(portBusyKey(port));
    try {
      await api.resolverFreePort(port);
      toast.ok(t('resolver.fixed'));
      void scan();
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(null);
    }
  };

  const list = checks ? shownChecks(checks, showOk) : [];
  return (
    <Card
      className="resolver-card"
      title={t('resolver.title')}
      icon={<LifeBuoy size={18} />}
      actions={
        <>
          {checks && (
            <Button size="sm" variant="ghost" onClick={() => setShowOk((v) => !v)}>
              {showOk ? t('resolver.hideOk') : t('resolver.showOk')}
            </Button>
          )}
          <Button size="sm" variant="primary" className="resolver-scan" icon={scanning ? <Spinner size={14} /> : <RotateCw size={14} />} disabled={scanning} onClick={scan}>
            {checks ? t('resolver.rescan') : t('resolver.scan')}
          </Button>
        </>
      }
    >
      <div className="col">
        <div className="small faint">{t('resolver.hint')}</div>
        {scanning && !checks && (
          <div className="row">
            <Spinner />
            <span className="faint">{t('resolver.scanning')}</span>
          </div>
        )}
        {allGood(checks, showOk) && (
          <Callout kind="ok" icon={<Check size={16} />}>
            {t('resolver.allGood')}
          </Callout>
        )}
        {list.map((c) => {
          const ok = c.severity === 'ok';
          const ports = checkPorts(c);
          return (
            <div key={c.id} className="check-card" data-check={c.id} data-severity={c.severity}>
              <div className="row">
                {severityIcon[c.severity as keyof typeof severityIcon] ?? severityIcon.info}
                <span className="bold grow">{t(dynamicKey(`resolver.${c.kind}.title`))}</span>
                {offersFix(c) && c.fix === true && (
                  <Badge kind="warn">
                    <ShieldAlert size={12} />
                    {t('resolver.admin')}
                  </Badge>
                )}
                {offersFix(c) && (
                  <Button size="sm" variant="primary" className="check-fix" disabled={busy !== null} onClick={() => fix(c)}>
                    {busy === c.id ? <Spinner size={14} /> : t('resolver.fix')}
                  </Button>
                )}
              </div>
              <div className="small">{t(dynamicKey(`resolver.${c.kind}.${ok ? 'ok' : 'desc'}`))}</div>
              {c.detail && !ok && (
                <pre className="console small" dir="ltr" style={{ maxHeight: 140 }} data-outside-text>
                  {c.detail}
                </pre>
              )}
              {ports.length > 0 && (
                <div className="row wrap">
                  {ports.map((p) => (
                    <Button
                      key={p.port}
                      size="sm"
                      variant="danger"
                      className="free-port"
                      icon={busy === portBusyKey(p.port) ? <Spinner size={14} /> : <Square size={12} />}
                      disabled={busy !== null}
                      onClick={() => freePort(p.port, p.process)}
                    >
                      {t('resolver.portsInUse.stop', { port: p.port })}
                    </Button>
                  ))}
                </div>
              )}
              {outputs[c.id] !== undefined && (
                <pre className="console small fix-output" dir="ltr" style={{ maxHeight: 180 }} data-outside-text>
                  {outputs[c.id]}
                </pre>
              )}
            </div>
          );
        })}
      </div>
    </Card>
  );
}

function LocalDockerCard() {
  const t = useTranslate();
  const [view, setView] = useState<DockerView>('containers');
  // Each list remembers its view: the other view's rows are never drawn with this view's columns.
  const loaded = useLoader(async () => ({ view, list: (await api.dockerLocal(view)) as DockerRow[] }), [view]);
  const list = loaded.data?.view === view ? loaded.data.list : null;
  const rows = { ...loaded, data: list };
  const [logs, setLogs] = useState<{ name: string; text: string } | null>(null);

  const act = async (action: DockerAction, target: string) => {
    if (needsConfirm(action) && !(await confirmDialog(t('svc.confirm', { action, target }), { danger: true }))) return;
    try {
      const out = await api.dockerLocalAction(action, target);
      if (action === 'logs') {
        setLogs({ name: target, text: out });
      } else {
        toast.ok(actionDoneText(action, target));
        rows.reload();
      }
    } catch (e) {
      toast.err(e);
    }
  };

  const icons: Record<string, ReactNode> = {
    start: <Play size={14} />,
    stop: <Square size={14} />,
    restart: <RotateCw size={14} />,
    logs: <FileText size={14} />,
    remove: <Trash2 size={14} />,
  };

  return (
    <Card
      className="docker-card"
      title={t('tools.dockerLocal')}
      icon={<Box size={18} />}
      actions={
        <>
          <Segmented<DockerView>
            value={view}
            options={[
              { value: 'containers', label: t('docker.containers') },
              { value: 'images', label: t('docker.images') },
            ]}
            onChange={setView}
          />
          <Button size="sm" variant="ghost" iconOnly tip={t('common.refresh')} icon={<RefreshCw size={14} />} onClick={rows.reload} />
        </>
      }
    >
      {rows.error ? (
        <Callout kind="warn" icon={<TriangleAlert size={16} />}>
          <span className="docker-error" data-outside-text>{describeError(rows.error)}</span>
        </Callout>
      ) : rows.loading && !rows.data ? (
        <Spinner />
      ) : (rows.data ?? []).length === 0 ? (
        <div className="faint">{t('common.empty')}</div>
      ) : (
        <div className="col">
          {(list ?? []).map((r, i) =>
            view === 'containers' ? (
              <div key={r.ID ?? i} className="row docker-row">
                <div className="grow">
                  <div className="bold mono">{r.Names}</div>
                  <div className="small faint">{r.Image}</div>
                </div>
                <Badge kind={isRunning(r) ? 'ok' : undefined}>{r.Status}</Badge>
                {CONTAINER_ACTIONS.map((a) => (
                  <Button key={a} iconOnly tip={a} size="sm" variant="ghost" icon={icons[a]} onClick={() => act(a, dockerTarget(r, view))} />
                ))}
              </div>
            ) : (
              <div key={r.ID ?? i} className="row docker-row">
                <span className="bold mono grow">{imageName(r)}</span>
                <span className="small faint">{r.Size}</span>
                <Button size="sm" variant="ghost" iconOnly tip="remove-image" icon={<X size={14} />} onClick={() => act('remove-image', dockerTarget(r, view))} />
              </div>
            ),
          )}
        </div>
      )}
      <Modal open={logs !== null} onClose={() => setLogs(null)} title={`${t('docker.logs')} — ${logs?.name ?? ''}`} size="wide">
        <pre className="console" dir="ltr" style={{ maxHeight: 520 }} data-outside-text>
          {logs?.text}
        </pre>
      </Modal>
    </Card>
  );
}
