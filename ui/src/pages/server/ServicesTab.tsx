// The services tab: the user's own services, and the systemd units, containers and PM2 processes
// found on the server.
import { useState } from 'react';
import { motion } from 'motion/react';
import { Container, List, Pencil, Play, Plus, RefreshCw, RotateCw, ScrollText, Search, Square, Trash2, Activity, Power, PowerOff } from 'lucide-react';
import { api, type ManagedService, type Server } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, Card, EmptyState, Field, Modal, Segmented, Switch, confirmDialog, formatBytes, formatNumber, formatPercent, toast, useLoader } from '../../kit';
import { ActionButton, ContainersTable, LifecycleButtons, LogsButton, OutputDialog, outputText, useServiceAction, type Output } from './serviceAction';
import { badgeKind, emptyManagedService, managedLogPreset, serviceStateKind, unitShown, type LogPreset } from './model';

type View = 'managed' | 'systemd' | 'docker' | 'pm2';

export function ServicesTab({ server, onLogs }: { server: Server; onLogs: (p: LogPreset) => void }) {
  const t = useTranslate();
  const listing = useLoader(() => api.remoteServices(server.id), [server.id]);
  const actions = useServiceAction(server.id);
  const [view, setView] = useState<View>('managed');
  const [onlyActive, setOnlyActive] = useState(true);
  const [search, setSearch] = useState('');

  const data = listing.data;
  const units = data?.systemd ?? [];
  const containers = data?.docker ?? [];
  const pm2 = data?.pm2 ?? [];

  const systemd = () => {
    const shown = units.filter((u) => unitShown(u, onlyActive, search));
    if (shown.length === 0) return <div className="muted srv-none">{t('svc.none')}</div>;
    return (
      <div className="card srv-table-card srv-scroll-330">
        <table className="table srv-units">
          <thead>
            <tr>
              <th>{t('common.name')}</th>
              <th>{t('common.status')}</th>
              <th>{t('common.enable')}</th>
              <th>{t('common.actions')}</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((u) => (
              <tr key={u.name} data-name={u.name}>
                <td data-outside-text>
                  <div className="mono srv-unit-name">{u.name}</div>
                  <div className="small faint" dir="auto">
                    {u.description}
                  </div>
                </td>
                <td data-outside-text>
                  <Badge kind={badgeKind(serviceStateKind(u.active))}>{`${u.active} / ${u.sub}`}</Badge>
                </td>
                <td className="small" data-outside-text>
                  {u.enabled}
                </td>
                <td className="srv-actions">
                  <LifecycleButtons actions={actions} kind="systemd" target={u.name} onDone={listing.reload} />
                  <ActionButton actions={actions} kind="systemd" action="status" target={u.name} onDone={listing.reload} ask={false} />
                  <ActionButton actions={actions} kind="systemd" action={u.enabled === 'enabled' ? 'disable' : 'enable'} target={u.name} onDone={listing.reload} />
                  <LogsButton label={t('svc.viewLogs')} preset={{ source: 'journal', target: u.name }} onLogs={onLogs} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    );
  };

  const pm2View = () => {
    if (pm2.length === 0) return <div className="muted srv-none">{t('svc.none')}</div>;
    return (
      <div className="card srv-table-card">
        <table className="table srv-pm2">
          <thead>
            <tr>
              <th>{t('common.name')}</th>
              <th>{t('common.status')}</th>
              <th>CPU</th>
              <th>RAM</th>
              <th>↻</th>
              <th>{t('common.actions')}</th>
            </tr>
          </thead>
          <tbody>
            {pm2.map((p) => (
              <tr key={p.name} data-name={p.name}>
                <td className="mono" data-outside-text>
                  {p.name}
                </td>
                <td data-outside-text>
                  <Badge kind={badgeKind(serviceStateKind(p.status))}>{p.status}</Badge>
                </td>
                <td>{formatPercent(p.cpu)}</td>
                <td className="ltr">{formatBytes(p.memory)}</td>
                <td>{formatNumber(p.restarts)}</td>
                <td className="srv-actions">
                  <LifecycleButtons actions={actions} kind="pm2" target={p.name} onDone={listing.reload} />
                  <LogsButton label={t('svc.viewLogs')} preset={{ source: 'pm2', target: p.name }} onLogs={onLogs} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    );
  };

  const body = () => {
    switch (view) {
      case 'managed':
        return <ManagedServicesPanel server={server} onLogs={onLogs} />;
      case 'systemd':
        return systemd();
      case 'docker':
        return data?.dockerError ? (
          <Callout kind="warn">
            {t('docker.unavailable')} <span data-outside-text>{data.dockerError}</span>
          </Callout>
        ) : (
          <ContainersTable containers={containers} actions={actions} onDone={listing.reload} onLogs={onLogs} />
        );
      case 'pm2':
        return pm2View();
    }
  };

  return (
    <div className="col" style={{ gap: 12 }}>
      <div className="row wrap srv-svc-bar">
        <Segmented<View>
          value={view}
          onChange={setView}
          options={[
            { value: 'managed', label: t('svc.managed') },
            { value: 'systemd', label: `systemd (${formatNumber(units.length)})` },
            { value: 'docker', label: `Docker (${formatNumber(containers.length)})` },
            { value: 'pm2', label: `PM2 (${formatNumber(pm2.length)})` },
          ]}
        />
        {view === 'systemd' && (
          <>
            <span className="row small" style={{ gap: 6 }}>
              <Switch on={onlyActive} onChange={setOnlyActive} label={t('svc.onlyActive')} />
              {t('svc.onlyActive')}
            </span>
            <span className="row srv-unit-search">
              <Search size={14} className="faint" />
              <input className="input" value={search} placeholder={t('common.searchPlaceholder')} onChange={(e) => setSearch(e.target.value)} />
            </span>
          </>
        )}
        <span className="grow" />
        <Button icon={<RefreshCw size={15} />} loading={listing.loading} className="srv-svc-refresh" onClick={listing.reload}>
          {t('common.refresh')}
        </Button>
      </div>
      {body()}
      <OutputDialog output={actions.output} onClose={actions.closeOutput} />
    </div>
  );
}

export function ManagedServicesPanel({ server, onLogs }: { server: Server; onLogs: (p: LogPreset) => void }) {
  const t = useTranslate();
  const list = useLoader(() => api.managedList(server.id), [server.id]);
  const [editing, setEditing] = useState<ManagedService | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [output, setOutput] = useState<Output | null>(null);
  const services = list.data ?? [];

  const act = async (s: ManagedService, action: string) => {
    if (action !== 'status') {
      const ok = await confirmDialog(t('svc.confirm', { action, target: s.name }), { danger: action === 'stop' });
      if (!ok) return;
    }
    setBusy(`${s.id}:${action}`);
    try {
      const r = await api.managedAction(s.id, action);
      if (action === 'status' || r.code !== 0) setOutput({ title: t('common.output'), text: outputText(r) });
      else toast.ok(`${s.name}: ${action} ✓`);
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(null);
    }
  };

  const remove = async (s: ManagedService) => {
    if (!(await confirmDialog(`${t('common.delete')} ${s.name}?`, { danger: true }))) return;
    try {
      await api.managedDelete(s.id);
      list.reload();
    } catch (e) {
      toast.err(e);
    }
  };

  const actionButton = (s: ManagedService, action: string, label: string, icon: React.ReactNode) => (
    <Button size="sm" icon={icon} data-act={action} loading={busy === `${s.id}:${action}`} onClick={() => act(s, action)}>
      {label}
    </Button>
  );

  return (
    <div className="col" style={{ gap: 12 }}>
      <div className="row">
        <span className="grow small muted">{t('svc.managedText')}</span>
        <Button variant="primary" icon={<Plus size={16} />} className="svc-add" onClick={() => setEditing(emptyManagedService(server.id))}>
          {t('svc.add')}
        </Button>
      </div>
      {list.data !== null && services.length === 0 ? (
        <Card>
          <EmptyState icon={<List size={30} />} title={t('svc.none')} text={t('svc.managedText')} />
        </Card>
      ) : (
        <div className="grid auto">
          {services.map((s, i) => (
            <motion.div key={s.id} className="card managed-card" data-name={s.name} initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: i * 0.04 }}>
              <div className="row">
                <span className="managed-icon">{s.kind === 'docker' ? <Container size={18} /> : <List size={18} />}</span>
                <div className="grow" style={{ minWidth: 0 }}>
                  <div className="managed-name ellipsis" dir="auto">
                    {s.name}
                  </div>
                  <div className="small faint mono ellipsis" data-outside-text>{`${s.kind} · ${s.target}`}</div>
                </div>
                <Button size="sm" variant="ghost" iconOnly icon={<Pencil size={14} />} tip={t('common.edit')} className="managed-edit" onClick={() => setEditing(s)} />
                <Button size="sm" variant="ghost" iconOnly icon={<Trash2 size={14} />} tip={t('common.delete')} className="managed-delete" onClick={() => remove(s)} />
              </div>
              <div className="row wrap" style={{ gap: 6, marginTop: 10 }}>
                {actionButton(s, 'start', t('common.start'), <Play size={14} />)}
                {actionButton(s, 'stop', t('common.stop'), <Square size={14} />)}
                {actionButton(s, 'restart', t('common.restart'), <RotateCw size={14} />)}
                {actionButton(s, 'status', t('common.status'), <Activity size={14} />)}
                <Button size="sm" icon={<ScrollText size={14} />} data-act="logs" onClick={() => onLogs(managedLogPreset(s))}>
                  {t('svc.viewLogs')}
                </Button>
              </div>
            </motion.div>
          ))}
        </div>
      )}
      {editing && (
        <ManagedServiceDialog
          service={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            list.reload();
          }}
        />
      )}
      <OutputDialog output={output} onClose={() => setOutput(null)} />
    </div>
  );
}

const MANAGED_KINDS = ['systemd', 'docker', 'pm2', 'custom'];

function ManagedServiceDialog({ service, onClose, onSaved }: { service: ManagedService; onClose: () => void; onSaved: () => void }) {
  const t = useTranslate();
  const [form, setForm] = useState<ManagedService>(service);
  const [saving, setSaving] = useState(false);
  const projects = useLoader(() => api.projectsList(), []);
  const set = <K extends keyof ManagedService>(k: K, v: ManagedService[K]) => setForm((f) => ({ ...f, [k]: v }));

  const save = async () => {
    setSaving(true);
    try {
      await api.managedSave(form);
      onSaved();
    } catch (e) {
      toast.err(e);
    } finally {
      setSaving(false);
    }
  };

  const text = (k: 'startCmd' | 'stopCmd' | 'restartCmd' | 'statusCmd', label: string) => (
    <Field label={label}>
      <input className="input mono" dir="ltr" data-field={k} value={form[k]} onChange={(e) => set(k, e.target.value)} />
    </Field>
  );

  return (
    <Modal
      open
      onClose={onClose}
      title={t('svc.add')}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" className="managed-save" loading={saving} disabled={!form.name.trim()} onClick={save}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div className="col">
        <Field label={t('common.name')}>
          <input className="input" data-field="name" value={form.name} onChange={(e) => set('name', e.target.value)} />
        </Field>
        <Field label={t('svc.f.kind')}>
          <select className="select" data-field="kind" value={form.kind} onChange={(e) => set('kind', e.target.value)}>
            {MANAGED_KINDS.map((k) => (
              <option key={k} value={k}>
                {k}
              </option>
            ))}
          </select>
        </Field>
        <Field label={t('svc.f.target')}>
          <input className="input mono" dir="ltr" data-field="target" placeholder="nginx.service" value={form.target} onChange={(e) => set('target', e.target.value)} />
        </Field>
        {form.kind === 'custom' && (
          <>
            {text('startCmd', t('svc.f.start'))}
            {text('stopCmd', t('svc.f.stop'))}
            {text('restartCmd', t('svc.f.restart'))}
            {text('statusCmd', t('svc.f.status'))}
          </>
        )}
        <Field label={`${t('svc.f.logFile')} (${t('common.optional')})`}>
          <input className="input mono" dir="ltr" data-field="logFile" placeholder="/var/log/app.log" value={form.logFile} onChange={(e) => set('logFile', e.target.value)} />
        </Field>
        <Field label={t('svc.f.project')}>
          <select className="select" data-field="project" value={form.projectId ?? ''} onChange={(e) => set('projectId', e.target.value || null)}>
            <option value="">—</option>
            {(projects.data ?? []).map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </Field>
      </div>
    </Modal>
  );
}
