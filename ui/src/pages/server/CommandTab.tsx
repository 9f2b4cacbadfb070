// The command tab: one-off shell commands on the server, and a list of quick ones.
import { useRef, useState } from 'react';
import { Play } from 'lucide-react';
import { api, type Server } from '../../api';
import { describeError } from '../../i18n/describeError';
import { useTranslate } from '../../i18n';
import { Badge, Button, Card, Spinner, Switch } from '../../kit';
import { initialAsRoot, quickCommands, type CommandEntry } from './model';

export function CommandTab({ server }: { server: Server }) {
  const t = useTranslate();
  const [cmd, setCmd] = useState('');
  const [asRoot, setAsRoot] = useState(() => initialAsRoot(server));
  const [running, setRunning] = useState(0);
  const [history, setHistory] = useState<CommandEntry[]>([]);
  const next = useRef(0);

  const run = async (command: string) => {
    if (command.trim() === '') return;
    const key = next.current++;
    const fill = (patch: Partial<CommandEntry>) => setHistory((h) => h.map((e) => (e.key === key ? { ...e, ...patch } : e)));
    setHistory((h) => [{ key, cmd: command, r: null, err: null }, ...h]);
    setRunning((n) => n + 1);
    try {
      fill({ r: await api.serverExec(server.id, command, asRoot) });
    } catch (e) {
      fill({ err: describeError(e) });
    } finally {
      setRunning((n) => n - 1);
    }
  };

  return (
    <div className="srv-command">
      <Card>
        <div className="row">
          <input
            className="input mono grow srv-cmd-input"
            dir="ltr"
            placeholder={t('srv.cmd.placeholder')}
            value={cmd}
            onChange={(e) => setCmd(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void run(cmd);
            }}
          />
          <Button variant="primary" icon={<Play size={16} />} loading={running > 0} className="srv-cmd-run" onClick={() => run(cmd)}>
            {t('common.run')}
          </Button>
        </div>
        <div className="row small" style={{ margin: '10px 0' }}>
          <Switch on={asRoot} onChange={setAsRoot} label={t('srv.cmd.asRoot')} />
          <span>{t('srv.cmd.asRoot')}</span>
        </div>
        <div className="col srv-cmd-history">
          {history.map((e) => (
            <div key={e.key} className="srv-cmd-entry">
              <div className="row mono" dir="ltr">
                <span className="srv-cmd-dollar">$</span>
                <span className="grow ellipsis">{e.cmd}</span>
                {e.r ? (
                  <Badge kind={e.r.code === 0 ? 'ok' : 'err'} className="srv-cmd-code">
                    {String(e.r.code)}
                  </Badge>
                ) : e.err === null ? (
                  <Spinner size={14} />
                ) : null}
              </div>
              {(e.err !== null || e.r?.stdout) && (
                <pre className="console srv-cmd-out" data-outside-text>
                  {e.err ?? e.r?.stdout}
                </pre>
              )}
            </div>
          ))}
        </div>
      </Card>
      <Card title={t('srv.cmd.quick')} className="srv-quick">
        <div className="col" style={{ gap: 2 }}>
          {quickCommands.map((q) => (
            <button
              type="button"
              key={q}
              className="srv-quick-row mono"
              dir="ltr"
              onClick={() => {
                setCmd(q);
                void run(q);
              }}
            >
              {q}
            </button>
          ))}
        </div>
      </Card>
    </div>
  );
}
