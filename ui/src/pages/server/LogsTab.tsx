// The logs tab: the journal, a log file, a container's or a PM2 app's log, with filters, found log
// files, and a hand-over of the shown log to the assistant.
import { useEffect, useRef, useState } from 'react';
import { Bot, FileSearch, RefreshCw } from 'lucide-react';
import { api, type LogQuery, type LogSource, type Server } from '../../api';
import { dynamicKey, useTranslate } from '../../i18n';
import { useAppStore } from '../../stores/appStore';
import { Button, Card, Field, Spinner, Switch, toast, useVisibleInterval } from '../../kit';
import { ERRORS_ONLY_FILTER, LOG_REFRESH_MS, LatestLoader, lastLines, linesFrom, logLineClass, logQueryFrom, targetPlaceholder, type LogPreset } from './model';

const SOURCES: LogSource[] = ['journal', 'file', 'docker', 'pm2'];

export function LogsTab({ server, preset }: { server: Server; preset: LogPreset | null }) {
  const t = useTranslate();
  const openAi = useAppStore((s) => s.openAi);
  const [query, setQuery] = useState<LogQuery>(() => logQueryFrom(preset));
  const [linesText, setLinesText] = useState(() => String(logQueryFrom(preset).lines));
  const [text, setText] = useState('');
  const [loading, setLoading] = useState(false);
  const [auto, setAuto] = useState(false);
  const [files, setFiles] = useState<string[] | null>(null);
  const [discovering, setDiscovering] = useState(false);

  const loader = useRef<LatestLoader<LogQuery, string> | null>(null);
  if (!loader.current) loader.current = new LatestLoader((q) => api.remoteLogs(server.id, q), setText, (e) => toast.err(e), setLoading);
  useEffect(() => () => loader.current?.forget(), []);

  const current = (): LogQuery => ({ ...query, lines: linesFrom(linesText) });
  const load = (q: LogQuery = current()) => void loader.current!.load(q);

  useEffect(() => {
    if (preset?.target) load();
    // only on arrival
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useVisibleInterval(() => loader.current!.tick(current()), auto ? LOG_REFRESH_MS : null);

  const set = <K extends keyof LogQuery>(k: K, v: LogQuery[K]) => setQuery((q) => ({ ...q, [k]: v }));

  const discover = async () => {
    setDiscovering(true);
    try {
      setFiles(await api.remoteLogFiles(server.id, server.defaultPath));
    } catch (e) {
      toast.err(e);
    } finally {
      setDiscovering(false);
    }
  };

  const pick = (path: string) => {
    const q = { ...current(), source: 'file' as const, target: path };
    setQuery(q);
    load(q);
  };

  const askAi = () =>
    openAi({ serverId: server.id, remoteRoot: server.defaultPath, text: t('ai.logPrompt', { logs: lastLines(text) }) });

  const lines = text.trim() === '' ? null : text.replace(/\n$/, '').split('\n');

  return (
    <div className="srv-logs">
      <Card className="srv-logs-side">
        <div className="col" style={{ gap: 4 }}>
          <Field label={t('logs.source')}>
            <select className="select" data-field="source" value={query.source} onChange={(e) => set('source', e.target.value as LogSource)}>
              {SOURCES.map((s) => (
                <option key={s} value={s}>
                  {t(dynamicKey(`logs.source.${s}`))}
                </option>
              ))}
            </select>
          </Field>
          <Field label={t('logs.target')}>
            <input className="input mono" dir="ltr" data-field="target" placeholder={targetPlaceholder(query.source, t('common.optional'))} value={query.target} onChange={(e) => set('target', e.target.value)} />
          </Field>
          <Field label={t('logs.lines')}>
            <input className="input mono" type="number" data-field="lines" value={linesText} onChange={(e) => setLinesText(e.target.value)} />
          </Field>
          {query.source === 'journal' && (
            <Field label={t('logs.since')}>
              <input className="input mono" dir="ltr" data-field="since" placeholder={t('logs.sincePlaceholder')} value={query.since} onChange={(e) => set('since', e.target.value)} />
            </Field>
          )}
          <Field label={t('logs.filter')}>
            <input className="input mono" dir="ltr" data-field="filter" placeholder="error|fail|exception" value={query.filter} onChange={(e) => set('filter', e.target.value)} />
          </Field>
          <div className="row">
            <Button size="sm" variant="ghost" className="logs-errors-only" onClick={() => set('filter', ERRORS_ONLY_FILTER)}>
              {t('logs.errorsOnly')}
            </Button>
          </div>
          <div className="row small" style={{ gap: 6, margin: '6px 0' }}>
            <Switch on={auto} onChange={setAuto} label={t('logs.autoRefresh')} />
            {t('logs.autoRefresh')}
          </div>
          <Button variant="primary" icon={<RefreshCw size={15} />} loading={loading} className="logs-refresh full" onClick={() => load()}>
            {t('common.refresh')}
          </Button>
          <div className="divider" />
          <Button icon={<FileSearch size={15} />} loading={discovering} className="logs-discover full" onClick={discover}>
            {t('logs.discover')}
          </Button>
          {files && (
            <div className="logs-files" data-outside-text>
              {files.length === 0 ? (
                <div className="muted small">{t('common.empty')}</div>
              ) : (
                files.map((f) => (
                  <button type="button" key={f} className="logs-file mono" dir="ltr" onClick={() => pick(f)}>
                    {f}
                  </button>
                ))
              )}
            </div>
          )}
        </div>
      </Card>
      <Card
        className="srv-logs-main"
        title={
          <span className="row">
            <bdi className="mono">{query.target || query.source}</bdi>
            {loading && <Spinner size={14} />}
          </span>
        }
        actions={
          <Button size="sm" icon={<Bot size={14} />} disabled={text.trim() === ''} className="logs-ask-ai" onClick={askAi}>
            {t('logs.askAi')}
          </Button>
        }
      >
        <div className="console srv-log-console" data-outside-text>
          {lines === null ? (
            <div className="faint">{t('logs.empty')}</div>
          ) : (
            lines.map((line, i) => (
              <div key={i} className={logLineClass(line)}>
                {line}
              </div>
            ))
          )}
        </div>
      </Card>
    </div>
  );
}
