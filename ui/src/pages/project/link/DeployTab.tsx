// The project's deploy tab: its deploy settings, a preview of the changes, a deploy with live
// progress, and the earlier deploys.
import { Fragment, useId, useRef, useState, type ReactNode } from 'react';
import { Rocket } from 'lucide-react';
import { api, type DeployConfig, type DeployPlan, type DeployProgress, type Project, type Server } from '../../../api';
import { dynamicKey, useTranslate } from '../../../i18n';
import { describeErrorParts } from '../../../i18n/describeError';
import { ActionIcon, Badge, Button, Callout, Card, Field, PathText, ProgressBar, Switch, TextWithPath, confirmDialog, formatBytes, formatRelative, toast, useEvent, useLoader, useResync } from '../../../kit';
import { ExecBar, useExecMode } from '../rules/ExecMode';
import { deploySettings, listFromText, ownEvents, progressStep, recordedEnd, reviewDetail, reviewTitle, withServer } from './model';
import { NoServerState, ServerSelect } from './ServerTab';

type ListField = 'preLocal' | 'postRemote' | 'excludes';

export function DeployTab({ project, servers, reload }: { project: Project; servers: Server[] | null; reload: () => void }) {
  const t = useTranslate();
  const exec = useExecMode(project.id);
  const [config, setConfig] = useState<DeployConfig>(() => deploySettings(project));
  const [texts, setTexts] = useState<Record<ListField, string>>(() => ({
    preLocal: config.preLocal.join('\n'),
    postRemote: config.postRemote.join('\n'),
    excludes: config.excludes.join('\n'),
  }));
  const [plan, setPlan] = useState<DeployPlan | null>(null);
  const [op, setOp] = useState<'plan' | 'deploy' | null>(null);
  const [progress, setProgress] = useState<DeployProgress | null>(null);
  const [log, setLog] = useState('');
  // How a failed run ended (the back end's summary): the live log's last line, worded as the history
  // words it.
  const [failure, setFailure] = useState<string | null>(null);
  const history = useLoader(() => api.deploysList(project.id), [project.id]);
  const deleteExtraId = useId();
  // Events wait until deploy_run names its deploy; then only that deploy's count.
  const run = useRef<{ id: string | null; waiting: boolean; buffer: DeployProgress[] }>({ id: null, waiting: false, buffer: [] });

  const apply = (e: DeployProgress) => {
    const step = progressStep(e);
    if (step.shown) setProgress(e);
    const line = step.end === 'failed' ? '' : step.log;
    if (line) setLog((l) => l + line);
    if (step.end === 'failed') setFailure(e.message);
    if (step.end) {
      // An end told twice (by the history after a lost event, then by the event) counts once.
      run.current = { id: null, waiting: false, buffer: [] };
      setOp(null);
      // The run's record names every file it deleted where its events only counted them: the log
      // shown becomes the record's, as the history shows it.
      api.deploysList(project.id).then(
        (list) => {
          history.setData(list);
          const kept = list.find((r) => r.id === e.deployId);
          if (kept) setLog(kept.log + line);
        },
        () => history.reload(),
      );
      if (step.end === 'done') toast.ok(t('deploy.phase.done'));
      else toast.err(e.message);
    }
  };

  useEvent('deploy-progress', (e) => {
    const r = run.current;
    if (r.waiting) r.buffer.push(e);
    else if (r.id !== null && e.deployId === r.id) apply(e);
  });

  // Events lost while the feed was down: the history is loaded again, and a running deploy that has
  // ended meanwhile is ended from its record, with the log kept there.
  useResync(() => {
    api.deploysList(project.id).then(
      (list) => {
        history.setData(list);
        const id = run.current.id;
        if (id === null) return;
        const ended = recordedEnd(list, id);
        if (ended) {
          setLog(ended.log);
          apply(ended.end);
        } else {
          setLog((l) => `${l}\n${t('conn.gap')}\n`);
        }
      },
      () => {},
    );
  });

  if (servers !== null && servers.length === 0) return <NoServerState />;

  const edited = (): DeployConfig => ({
    ...config,
    preLocal: listFromText(texts.preLocal),
    postRemote: listFromText(texts.postRemote),
    excludes: listFromText(texts.excludes),
  });

  const save = async (): Promise<boolean> => {
    try {
      await api.projectUpdate({ ...project, deploy: edited() });
      toast.ok(t('common.saved'));
      reload();
      return true;
    } catch (e) {
      toast.err(e);
      return false;
    }
  };

  const makePlan = async (): Promise<DeployPlan | null> => {
    setOp('plan');
    setPlan(null);
    try {
      const p = await api.deployPlan(project.id);
      setPlan(p);
      return p;
    } catch (e) {
      toast.err(e);
      return null;
    } finally {
      setOp(null);
    }
  };

  const preview = async () => {
    if (await save()) await makePlan();
  };

  const deploy = async () => {
    const server = servers?.find((s) => s.id === config.serverId);
    if (!server) return;
    const settings = edited();
    if (exec.mode === 'ai') {
      if (!(await save())) return;
      const p = await makePlan();
      if (!p) return;
      if (!(await exec.guard('deploy', reviewTitle(server, settings, p), reviewDetail(server, project.path, settings, p)))) return;
    } else {
      const question = (
        <>
          <TextWithPath text={(slot) => t('deploy.confirm', { server: server.name, path: slot })} path={settings.remotePath} />
          {settings.deleteExtra && `\n${t('deploy.confirmDeletes')}`}
        </>
      );
      if (!(await confirmDialog(question))) return;
      if (!(await save())) return;
    }
    setOp('deploy');
    setLog('');
    setFailure(null);
    setProgress({ deployId: '', phase: 'pre', message: '', current: 0, total: 0 });
    run.current = { id: null, waiting: true, buffer: [] };
    try {
      const id = await api.deployRun(project.id);
      const buffered = run.current.buffer;
      run.current = { id, waiting: false, buffer: [] };
      for (const e of ownEvents(buffered, id)) apply(e);
    } catch (e) {
      run.current = { id: null, waiting: false, buffer: [] };
      toast.err(e);
      setOp(null);
    }
  };

  const chooseServer = (id: string) =>
    setConfig((c) => withServer(c, servers?.find((s) => s.id === id), project.name));

  const listArea = (field: ListField, placeholder?: string) => (
    <textarea
      className="input mono"
      dir="ltr"
      rows={2}
      data-field={field}
      placeholder={placeholder}
      value={texts[field]}
      onChange={(e) => setTexts((x) => ({ ...x, [field]: e.target.value }))}
    />
  );

  const ready = !!config.serverId && !!config.remotePath && op === null;
  const phase = progress?.phase ?? '';
  const records = history.data ?? [];

  return (
    <div className="col" style={{ gap: 14 }}>
      <ExecBar project={project} mode={exec.mode} onMode={exec.setMode} scope="deploy" />
      {exec.modal}
      <div className="grid deploy-tab" style={{ gridTemplateColumns: 'minmax(0, 1fr) minmax(0, 1.4fr)' }}>
        <Card title={t('deploy.title')} icon={<ActionIcon icon={<Rocket size={15} />} />}>
          <p className="small muted">{t('deploy.text')}</p>
          <ServerSelect servers={servers} value={config.serverId} empty={t('common.choose')} onChange={chooseServer} />
          <Field label={t('deploy.remotePath')} hint={t('deploy.remotePathHint')}>
            <input className="input mono" dir="ltr" data-field="remotePath" placeholder="/var/www/app" value={config.remotePath} onChange={(e) => setConfig({ ...config, remotePath: e.target.value })} />
          </Field>
          <Field label={t('deploy.localSubdir')} hint={t('deploy.localSubdirHint')}>
            <input className="input mono" dir="ltr" data-field="localSubdir" placeholder="dist" value={config.localSubdir} onChange={(e) => setConfig({ ...config, localSubdir: e.target.value })} />
          </Field>
          <Field label={t('deploy.pre')} hint={t('deploy.preHint')}>
            {listArea('preLocal')}
          </Field>
          <Field label={t('deploy.post')} hint={t('deploy.postHint')}>
            {listArea('postRemote')}
          </Field>
          <Field label={t('deploy.excludes')}>{listArea('excludes', '.env\n*.log')}</Field>
          <div className="row deploy-delete-extra">
            <span className="grow small bold" id={deleteExtraId}>
              {t('deploy.deleteExtra')}
            </span>
            <Switch on={config.deleteExtra} onChange={(v) => setConfig({ ...config, deleteExtra: v })} labelledBy={deleteExtraId} />
          </div>
          <div className="row wrap" style={{ marginTop: 12 }}>
            <Button data-action="save" onClick={() => void save()}>
              {t('common.save')}
            </Button>
            <Button data-action="plan" disabled={!ready} loading={op === 'plan'} onClick={preview}>
              {t('deploy.plan')}
            </Button>
            <Button variant="primary" data-action="deploy" disabled={!ready} loading={op === 'deploy'} onClick={deploy}>
              {t('deploy.run')}
            </Button>
          </div>
        </Card>
        <div className="col" style={{ gap: 14 }}>
          {plan && (
            <Card title={t('deploy.plan')}>
              <Callout kind="info">
                {t('deploy.planResult', { up: plan.upload.length, del: plan.delete.length, same: plan.unchanged })} · {formatBytes(plan.uploadBytes)}
              </Callout>
              <pre className="console deploy-plan" style={{ maxHeight: 220, overflow: 'auto' }} dir="ltr" data-outside-text>
                {plan.upload.map((p) => (
                  <div key={`u${p}`} className="ok-line">
                    ↑ <PathText path={p} />
                  </div>
                ))}
                {plan.delete.map((p) => (
                  <div key={`d${p}`} className="err-line">
                    ✕ <PathText path={p} />
                  </div>
                ))}
              </pre>
            </Card>
          )}
          {progress && (
            <Card title={t(dynamicKey(`deploy.phase.${phase}`))}>
              <div className="deploy-progress" data-phase={phase}>
                {phase === 'upload' && progress.total > 0 ? (
                  <ProgressBar value={(progress.current / progress.total) * 100} />
                ) : phase === 'done' ? (
                  <ProgressBar value={100} />
                ) : phase !== 'failed' && phase !== 'upload' ? (
                  <ProgressBar indeterminate />
                ) : null}
                {phase === 'upload' && (
                  <div className="small muted">
                    {progress.current} / {progress.total}
                  </div>
                )}
              </div>
              <DeployLog text={log} maxHeight={260} className="deploy-log" end={failure !== null && <DeploySummary text={failure} failed className="deploy-end" />} />
            </Card>
          )}
          <Card title={t('deploy.history')}>
            {records.length === 0 ? (
              <div className="muted">{t('deploy.noHistory')}</div>
            ) : (
              records.slice(0, 15).map((r) => (
                <details key={r.id} className="deploy-record" data-status={r.status}>
                  <summary className="row">
                    <Badge kind={r.status === 'success' ? 'ok' : 'err'}>{t(r.status === 'success' ? 'common.success' : 'common.failed')}</Badge>
                    <DeploySummary text={r.summary} failed={r.status !== 'success'} />
                    <span className="small faint">{formatRelative(r.ts)}</span>
                  </summary>
                  <DeployLog text={r.log} maxHeight={200} />
                </details>
              ))
            )}
          </Card>
        </div>
      </div>
    </div>
  );
}

// A deploy's log, every line starting at the console's left edge. Each uploaded or deleted file's
// line ("↑ " or "✕ " and its path within the project) draws the path in its own order; a line of its
// own direction would take it from the path's right-to-left names and start at the right. Every
// other line (command output, messages) reads in its own direction from that edge.
// `end`, when given, is drawn as the last line.
function DeployLog({ text, maxHeight, className, end }: { text: string; maxHeight: number; className?: string; end?: ReactNode }) {
  return (
    <pre className={['console deploy-lines', className].filter(Boolean).join(' ')} style={{ maxHeight, overflow: 'auto' }} dir="ltr" data-outside-text>
      {text.split('\n').map((line, i) => (
        <Fragment key={i}>
          {i > 0 && '\n'}
          {line.startsWith('↑ ') || line.startsWith('✕ ') ? (
            <>
              {line.slice(0, 2)}
              <PathText path={line.slice(2)} />
            </>
          ) : (
            line && <bdi dir="auto">{line}</bdi>
          )}
        </Fragment>
      ))}
      {end}
    </pre>
  );
}

// A deploy's summary in its own direction. A failed run's summary that begins with the file it
// stopped at (the file's path within the project, ": ", the reason) reads left to right, the path in
// its own order: the back end's reasons are English, so a head with a folder separator, a name's
// dot or right-to-left letters, and no colon of its own, is that path.
const STOPPED_AT = /^([^:]*(?:[\\/.]|[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff])[^:]*): /;

// A failed run's summary that is one of the back end's coded errors ("CODE::detail", or "CODE" alone,
// after the prefix of the layer that failed, such as "SSH: ") reads as the message the page has for
// it, in the page's language. Its detail (the file it stopped at) stays whole and in its own
// direction: in a right-to-left line a name broken at its hyphen would draw the hyphen on the wrong
// side.
const CODED = /^(?:[A-Z]{2,4}: )?[A-Z_]{4,}(?:::|$)/;

export function DeploySummary({ text, failed, className = 'grow deploy-summary' }: { text: string; failed: boolean; className?: string }) {
  if (failed && CODED.test(text)) {
    const { text: message, detail } = describeErrorParts(text);
    return (
      <span className={className} dir="auto" data-outside-text>
        {message}
        {detail !== null && (
          <>
            {' — '}
            <span className="whole-name" dir="ltr">
              <PathText path={detail} />
            </span>
          </>
        )}
      </span>
    );
  }
  const head = failed ? STOPPED_AT.exec(text) : null;
  if (!head) {
    return (
      <span className={className} dir="auto" data-outside-text>
        {text}
      </span>
    );
  }
  return (
    <span className={className} dir="ltr" data-outside-text>
      <PathText path={head[1]} />
      {text.slice(head[1].length)}
    </span>
  );
}
