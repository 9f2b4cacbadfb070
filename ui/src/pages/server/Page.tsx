// The workspace of one SSH server: connects on arrival, shows its probe and offers the tabs.
import { Suspense, lazy, useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { motion } from 'motion/react';
import { Container, FileSearch, FolderTree, Gauge, ListTree, Pencil, RefreshCw, ScrollText, Server as ServerIcon, SquareTerminal, Zap } from 'lucide-react';
import { api, type ServerProbe } from '../../api';
import { describeError } from '../../i18n/describeError';
import { useTranslate, type TextKey } from '../../i18n';
import { Badge, Button, Card, EmptyState, PageHeader, Spinner, Tabs, confirmDialog, connectWithTrust, useLoader } from '../../kit';
import type { PageProps } from '../registry';
import { ServerDialog } from '../servers/ServerDialog';
import { loginLine } from '../servers/model';
import { CommandTab } from './CommandTab';
import { DockerTab } from './DockerTab';
import { LogsTab } from './LogsTab';
import { RemoteFilesTab } from './FilesTab';
import { SearchTab } from './SearchTab';
import { ServerOverview } from './Overview';
import { ServicesTab } from './ServicesTab';
import { SERVER_TABS, initialTab, type LogPreset, type ServerTab } from './model';
import './server.css';

// The emulator is loaded with the terminal tab, not with the page.
const TerminalView = lazy(() => import('./TerminalView'));

const tabMeta: Record<ServerTab, { key: TextKey; icon: ReactNode }> = {
  overview: { key: 'srv.tab.overview', icon: <Gauge size={15} /> },
  terminal: { key: 'srv.tab.terminal', icon: <SquareTerminal size={15} /> },
  files: { key: 'srv.tab.files', icon: <FolderTree size={15} /> },
  services: { key: 'srv.tab.services', icon: <ListTree size={15} /> },
  logs: { key: 'srv.tab.logs', icon: <ScrollText size={15} /> },
  docker: { key: 'srv.tab.docker', icon: <Container size={15} /> },
  search: { key: 'srv.tab.search', icon: <FileSearch size={15} /> },
  command: { key: 'srv.tab.command', icon: <Zap size={15} /> },
};

export function ServerPage({ params }: PageProps) {
  const id = typeof params.id === 'string' ? params.id : '';
  return <ServerView key={id} id={id} tabParam={params.tab} />;
}

function ServerView({ id, tabParam }: { id: string; tabParam: unknown }) {
  const t = useTranslate();
  const list = useLoader(() => api.serversList(), []);
  const server = (list.data ?? []).find((s) => s.id === id) ?? null;
  const [probe, setProbe] = useState<ServerProbe | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [connecting, setConnecting] = useState(false);
  const [editing, setEditing] = useState(false);
  const [tab, setTab] = useState<ServerTab>(() => initialTab(tabParam));
  const [preset, setPreset] = useState<LogPreset | null>(null);

  // Only the newest attempt speaks: one that began before a save must not bring back the connection
  // the save ended.
  const attempt = useRef(0);
  const connect = useCallback(async () => {
    const mine = ++attempt.current;
    setConnecting(true);
    setError(null);
    try {
      const p = await connectWithTrust(id, confirmDialog);
      if (mine === attempt.current) setProbe(p);
    } catch (e) {
      if (mine !== attempt.current) return;
      // A failed attempt means there is no connection now, whatever an earlier probe said.
      setProbe(null);
      setError(describeError(e));
    } finally {
      if (mine === attempt.current) setConnecting(false);
    }
  }, [id]);

  // Every save ends the server's connection, also one whose secret was not kept: the page shows the
  // connection the saved record makes, or why there is none.
  const saved = () => {
    setProbe(null);
    list.reload();
    void connect();
  };

  useEffect(() => {
    void connect();
  }, [connect]);

  const showLogs = useCallback((p: LogPreset) => {
    setPreset(p);
    setTab('logs');
  }, []);

  if (!server) {
    return (
      <div className="page center-spin" data-page-view="server">
        {list.loading ? <Spinner size={28} /> : null}
      </div>
    );
  }

  const content = () => {
    if (!probe) return null;
    switch (tab) {
      case 'overview':
        return <ServerOverview server={server} probe={probe} />;
      case 'terminal':
        return (
          <div className="srv-terminal-box">
            <Suspense fallback={<div className="terminal-host center-spin"><Spinner size={22} /></div>}>
              <TerminalView serverId={server.id} />
            </Suspense>
          </div>
        );
      case 'files':
        return <RemoteFilesTab server={server} />;
      case 'services':
        return <ServicesTab server={server} onLogs={showLogs} />;
      case 'logs':
        return <LogsTab server={server} preset={preset} />;
      case 'docker':
        return <DockerTab server={server} onLogs={showLogs} />;
      case 'search':
        return <SearchTab server={server} />;
      case 'command':
        return <CommandTab server={server} />;
    }
  };

  return (
    <div className="page server-page" data-page-view="server" data-server={server.id}>
      <PageHeader
        icon={<ServerIcon size={24} />}
        title={<span dir="auto">{server.name}</span>}
        subtitle={<span className="ltr mono">{loginLine(server)}</span>}
        helpKey="server"
        actions={
          <>
            {probe ? (
              <Badge kind="ok" className="srv-state">
                <span className="dot ok pulse" />
                {t('common.connected')}
              </Badge>
            ) : (
              <Badge className="srv-state">{t('common.disconnected')}</Badge>
            )}
            <Button icon={<Pencil size={16} />} className="srv-edit" onClick={() => setEditing(true)}>
              {t('common.edit')}
            </Button>
            <Button variant="primary" icon={<RefreshCw size={16} />} loading={connecting} className="srv-reconnect" onClick={connect}>
              {probe ? t('common.refresh') : t('common.connect')}
            </Button>
          </>
        }
      />
      {probe ? (
        <>
          <Tabs
            layoutId="server-tabs"
            value={tab}
            onChange={(v) => setTab(v as ServerTab)}
            tabs={SERVER_TABS.map((k) => ({ id: k, label: t(tabMeta[k].key), icon: tabMeta[k].icon }))}
          />
          <motion.div key={tab} className="srv-tab" data-tab={tab} initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.25 }}>
            {content()}
          </motion.div>
        </>
      ) : error !== null ? (
        <Card className="srv-not-connected">
          <EmptyState
            icon={<ServerIcon size={34} />}
            title={t('srv.notConnected')}
            text={
              <span className="srv-error" data-outside-text>
                {error}
              </span>
            }
            action={
              <Button variant="primary" loading={connecting} onClick={connect}>
                {t('common.retry')}
              </Button>
            }
          />
        </Card>
      ) : (
        <div className="center-spin srv-connecting">
          <Spinner size={22} />
          <span className="muted">{t('srv.connecting')}</span>
        </div>
      )}
      <ServerDialog
        open={editing}
        server={server}
        onClose={() => setEditing(false)}
        onSaved={saved}
        onStored={saved}
      />
    </div>
  );
}
