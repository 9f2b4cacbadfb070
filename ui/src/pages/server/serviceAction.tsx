// Starting, stopping and inspecting what runs on a server, shared by the services and Docker tabs.
import { useState, type ReactNode } from 'react';
import { api, type CmdOutput, type RemoteContainer } from '../../api';
import { useTranslate, type TextKey } from '../../i18n';
import { Badge, Button, Modal, confirmDialog, toast } from '../../kit';
import { Activity, Play, Power, PowerOff, RotateCw, ScrollText, Square, Trash2 } from 'lucide-react';
import { badgeKind, isDangerAction, serviceStateKind, type LogPreset } from './model';

export interface Output {
  title: string;
  text: string;
}

export function outputText(r: CmdOutput): string {
  return r.stdout || r.stderr;
}

export function OutputDialog({ output, onClose }: { output: Output | null; onClose: () => void }) {
  return (
    <Modal open={output !== null} size="wide" title={<bdi>{output?.title}</bdi>} onClose={onClose}>
      <pre className="console srv-output" data-outside-text>
        {output?.text}
      </pre>
    </Modal>
  );
}

export interface ServiceActions {
  busy: string | null;
  output: Output | null;
  closeOutput: () => void;
  run: (kind: string, action: string, target: string, ask?: boolean) => Promise<boolean>;
}

export function useServiceAction(serverId: string): ServiceActions {
  const t = useTranslate();
  const [busy, setBusy] = useState<string | null>(null);
  const [output, setOutput] = useState<Output | null>(null);

  const run = async (kind: string, action: string, target: string, ask = true): Promise<boolean> => {
    if (ask && action !== 'status') {
      const ok = await confirmDialog(t('svc.confirm', { action, target }), { danger: isDangerAction(action) });
      if (!ok) return false;
    }
    setBusy(`${target}:${action}`);
    try {
      const r = await api.serviceAction(serverId, kind, action, target);
      if (action === 'status' || r.code !== 0) setOutput({ title: `${kind} ${action} ${target}`, text: outputText(r) });
      else toast.ok(`${action} ${target} ✓`);
      return true;
    } catch (e) {
      toast.err(e);
      return false;
    } finally {
      setBusy(null);
    }
  };

  return { busy, output, closeOutput: () => setOutput(null), run };
}

// One icon button of a row; spins while that action on that target runs. A run that went
// through (`run` answered true) calls onDone, so the row's listing is loaded again.
export function ActionButton({
  actions,
  kind,
  action,
  target,
  onDone,
  ask = true,
}: {
  actions: ServiceActions;
  kind: string;
  action: string;
  target: string;
  onDone: () => void;
  ask?: boolean;
}) {
  const t = useTranslate();
  const meta = ACTION_META[action];
  const click = async () => {
    if (await actions.run(kind, action, target, ask)) onDone();
  };
  return (
    <Button
      size="sm"
      variant="ghost"
      iconOnly
      icon={meta.icon}
      tip={t(meta.tip)}
      data-act={action}
      loading={actions.busy === `${target}:${action}`}
      onClick={click}
    />
  );
}

const ACTION_META: Record<string, { icon: ReactNode; tip: TextKey }> = {
  start: { icon: <Play size={14} />, tip: 'common.start' },
  stop: { icon: <Square size={14} />, tip: 'common.stop' },
  restart: { icon: <RotateCw size={14} />, tip: 'common.restart' },
  status: { icon: <Activity size={14} />, tip: 'common.status' },
  enable: { icon: <Power size={14} />, tip: 'common.enable' },
  disable: { icon: <PowerOff size={14} />, tip: 'common.disable' },
  remove: { icon: <Trash2 size={14} />, tip: 'common.delete' },
};

// Start, stop and restart of one unit, container or process.
export function LifecycleButtons(props: { actions: ServiceActions; kind: string; target: string; onDone: () => void }) {
  return (
    <>
      {['start', 'stop', 'restart'].map((action) => (
        <ActionButton key={action} action={action} {...props} />
      ))}
    </>
  );
}

export function LogsButton({ label, preset, onLogs }: { label: string; preset: LogPreset; onLogs: (p: LogPreset) => void }) {
  return (
    <Button size="sm" variant="ghost" icon={<ScrollText size={14} />} data-act="logs" onClick={() => onLogs(preset)}>
      {label}
    </Button>
  );
}

export function ContainersTable({
  containers,
  actions,
  onDone,
  onLogs,
}: {
  containers: RemoteContainer[];
  actions: ServiceActions;
  onDone: () => void;
  onLogs: (p: LogPreset) => void;
}) {
  const t = useTranslate();
  if (containers.length === 0) return <div className="muted srv-none">{t('docker.noContainers')}</div>;
  return (
    <div className="card srv-table-card">
      <table className="table srv-containers">
        <thead>
          <tr>
            <th>{t('common.name')}</th>
            <th>Image</th>
            <th>{t('common.status')}</th>
            <th>Ports</th>
            <th>{t('common.actions')}</th>
          </tr>
        </thead>
        <tbody data-outside-text>
          {containers.map((c, i) => {
            const name = c.Names ?? '';
            return (
              <tr key={c.ID ?? `${name}-${i}`} data-name={name}>
                <td className="mono">{name}</td>
                <td className="mono small">{c.Image}</td>
                <td>
                  <Badge kind={badgeKind(serviceStateKind(c.State ?? c.Status))}>{c.Status}</Badge>
                </td>
                <td className="mono small">{c.Ports}</td>
                <td className="srv-actions">
                  <LifecycleButtons actions={actions} kind="docker" target={name} onDone={onDone} />
                  <LogsButton label={t('docker.logs')} preset={{ source: 'docker', target: name }} onLogs={onLogs} />
                  <ActionButton actions={actions} kind="docker" action="remove" target={name} onDone={onDone} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
