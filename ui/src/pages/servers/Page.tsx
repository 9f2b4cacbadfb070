// The stored SSH servers as cards: connect (with host-key trust), disconnect, edit, delete, open.
import { useState, type CSSProperties, type SyntheticEvent } from 'react';
import { motion } from 'motion/react';
import { Cloud, HardDrive, Pencil, Plus, Server as ServerIcon, ShieldCheck, Trash2 } from 'lucide-react';
import { api, type Server } from '../../api';
import { dynamicKey, useTranslate } from '../../i18n';
import { useAppStore } from '../../stores/appStore';
import { Badge, Button, Card, EmptyState, PageHeader, confirmDialog, connectWithTrust, toast, useLoader } from '../../kit';
import type { PageProps } from '../registry';
import { ServerDialog } from './ServerDialog';
import { cardColor, loginLine, showsRoot } from './model';
import './servers.css';

export function KindIcon({ kind, size, color }: { kind: string; size: number; color?: string }) {
  if (kind === 'cloud') return <Cloud size={size} color={color} />;
  if (kind === 'shared') return <HardDrive size={size} color={color} />;
  return <ServerIcon size={size} color={color} />;
}

export function ServersPage({ params }: PageProps) {
  const t = useTranslate();
  const navigate = useAppStore((s) => s.navigate);
  const list = useLoader(() => api.serversList(), []);
  const connected = useLoader(() => api.serversConnected(), []);
  const [busy, setBusy] = useState<string | null>(null);
  const [dialog, setDialog] = useState<{ open: boolean; server: Server | null }>(() => ({ open: params.add === '1', server: null }));

  const servers = list.data ?? [];
  const isConnected = (id: string) => (connected.data ?? []).includes(id);

  const connect = async (s: Server) => {
    setBusy(s.id);
    try {
      await connectWithTrust(s.id, confirmDialog);
      toast.ok(`${t('srv.connectedOk')}: ${s.name}`);
      connected.reload();
      list.reload();
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy((b) => (b === s.id ? null : b));
    }
  };

  const disconnect = async (s: Server) => {
    await api.serverDisconnect(s.id).catch(() => {});
    connected.setData((ids) => (ids ?? []).filter((id) => id !== s.id));
  };

  const remove = async (s: Server) => {
    if (!(await confirmDialog(t('srv.deleteConfirm', { name: s.name }), { danger: true }))) return;
    try {
      await api.serverDelete(s.id);
      // The record and its connection are gone: the card and its connected mark go at once.
      list.setData((l) => (l ?? []).filter((x) => x.id !== s.id));
      connected.setData((ids) => (ids ?? []).filter((id) => id !== s.id));
      list.reload();
    } catch (e) {
      toast.err(e);
      // The connection is closed before anything else, also by a delete that then fails.
      connected.reload();
    }
  };

  // A save ends the server's connection, also one whose secret was not kept.
  const saved = () => {
    list.reload();
    connected.reload();
  };

  const open = (s: Server) => navigate('server', { id: s.id });
  const stop = (e: SyntheticEvent) => e.stopPropagation();

  const card = (s: Server, index: number) => {
    const on = isConnected(s.id);
    const color = cardColor(on);
    return (
      <motion.div
        key={s.id}
        className="project-card srv-card"
        data-id={s.id}
        data-connected={on ? 'true' : 'false'}
        style={{ '--pc-color': color } as CSSProperties}
        initial={{ opacity: 0, y: 10 }}
        animate={{ opacity: 1, y: 0 }}
        transition={{ duration: 0.3, delay: index * 0.04 }}
        tabIndex={0}
        onClick={() => open(s)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && e.target === e.currentTarget) open(s);
        }}
      >
        <div className="pc-head">
          <span className="pc-icon">
            <KindIcon kind={s.kind} size={21} color={color} />
          </span>
          <div className="grow" style={{ minWidth: 0 }}>
            <div className="pc-name ellipsis" dir="auto">
              {s.name}
            </div>
            <div className="srv-login cut" dir="ltr">
              {loginLine(s)}
            </div>
          </div>
          <span className={on ? 'dot ok pulse srv-status' : 'dot srv-status'} />
        </div>
        <div className="chips row wrap">
          <Badge>{t(dynamicKey(`srv.kind.${s.kind}`))}</Badge>
          {s.authType === 'key' ? <Badge kind="info">{t('srv.f.auth.key')}</Badge> : <Badge>{t('srv.f.auth.password')}</Badge>}
          {showsRoot(s) && (
            <Badge kind="warn" className="srv-root">
              root
            </Badge>
          )}
          {s.hostFingerprint && (
            <Badge kind="ok" className="srv-trusted">
              <ShieldCheck size={12} />
              {t('srv.hostkey.title')}
            </Badge>
          )}
        </div>
        {s.notes && (
          <div className="srv-notes muted ellipsis" dir="auto">
            {s.notes}
          </div>
        )}
        <div className="pc-foot" onClick={stop} onKeyDown={stop}>
          {on ? (
            <Button size="sm" className="srv-disconnect" onClick={() => disconnect(s)}>
              {t('common.disconnect')}
            </Button>
          ) : (
            <Button size="sm" variant="primary" className="srv-connect" loading={busy === s.id} onClick={() => connect(s)}>
              {t('common.connect')}
            </Button>
          )}
          <Button size="sm" className="srv-open" onClick={() => open(s)}>
            {t('common.open')}
          </Button>
          <span className="grow" />
          <Button size="sm" variant="ghost" iconOnly className="srv-edit" icon={<Pencil size={14} />} tip={t('common.edit')} onClick={() => setDialog({ open: true, server: s })} />
          <Button size="sm" variant="ghost" iconOnly className="srv-delete" icon={<Trash2 size={14} />} tip={t('common.delete')} onClick={() => remove(s)} />
        </div>
      </motion.div>
    );
  };

  const addButton = (size: 'md' | 'lg') => (
    <Button variant="primary" size={size} icon={<Plus size={16} />} className="srv-add" onClick={() => setDialog({ open: true, server: null })}>
      {t('srv.add')}
    </Button>
  );

  return (
    <div className="page servers-page" data-page-view="servers">
      <PageHeader icon={<ServerIcon size={24} />} title={t('srv.title')} subtitle={t('srv.subtitle')} helpKey="servers" actions={addButton('md')} />
      {list.data !== null && servers.length === 0 ? (
        <Card>
          <EmptyState icon={<ServerIcon size={34} />} title={t('srv.empty.title')} text={t('srv.empty.text')} action={addButton('lg')} />
        </Card>
      ) : (
        <div className="project-grid">{servers.map(card)}</div>
      )}
      <ServerDialog
        open={dialog.open}
        server={dialog.server}
        onClose={() => setDialog((d) => ({ ...d, open: false }))}
        onSaved={saved}
        onStored={saved}
      />
    </div>
  );
}
