// The overview tab: the probe's gauges and facts, the tools found, and the projects on the server.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { motion } from 'motion/react';
import { Clock, Cpu, HardDrive, MemoryStick, Pin, Radar, Repeat, User } from 'lucide-react';
import { api, errorMessage, type RemoteMatch, type Server, type ServerProbe } from '../../api';
import { dynamicKey, useTranslate } from '../../i18n';
import { useAppStore } from '../../stores/appStore';
import { Badge, Button, Callout, Card, RingGauge, Spinner, TextWithPath, formatBytes, formatDuration, toast } from '../../kit';
import { kernelLine, matchLine, matchTone, num, orDash, pinAction, sudoRow, usage } from './model';

function Tile({ percent, icon, label, line, delay }: { percent: number; icon: ReactNode; label: string; line: string; delay: number }) {
  return (
    <Card className="srv-tile" delay={delay}>
      <div className="row">
        <RingGauge percent={percent} />
        <div className="col" style={{ gap: 2 }}>
          <div className="row srv-tile-label">
            {icon}
            <span>{label}</span>
          </div>
          <div className="small faint ltr">{line}</div>
        </div>
      </div>
    </Card>
  );
}

export function ServerOverview({ server, probe }: { server: Server; probe: ServerProbe }) {
  const t = useTranslate();
  const sizes = (u: { used: number; total: number }) => `${formatBytes(u.used)} / ${formatBytes(u.total)}`;
  const mem = usage(probe.mem_used, probe.mem_total);
  const disk = usage(probe.disk_used, probe.disk_total);
  const swap = usage(probe.swap_used, probe.swap_total);
  const uptime = probe.uptime ? formatDuration(num(probe.uptime)) : '—';
  const rows: [string, string][] = [
    [t('srv.info.os'), orDash(probe.os)],
    [t('srv.info.kernel'), kernelLine(probe)],
    [t('srv.info.uptime'), uptime],
    [t('srv.info.load'), orDash(probe.load)],
    [t('srv.info.user'), orDash(probe.whoami)],
    [t('srv.info.sudo'), sudoRow(server.useSudo, probe.whoami)],
    ['Host', orDash(probe.host)],
  ];
  const tools = Array.isArray(probe.tools) ? probe.tools : [];
  return (
    <div className="col srv-overview" style={{ gap: 16 }}>
      <div className="srv-tiles">
        <Tile percent={num(probe.cpu)} icon={<Cpu size={15} />} label={t('srv.info.cpu')} line={t('srv.info.cores', { n: probe.cpus || '?' })} delay={0} />
        <Tile percent={mem.percent} icon={<MemoryStick size={15} />} label={t('srv.info.memory')} line={sizes(mem)} delay={0.05} />
        <Tile percent={disk.percent} icon={<HardDrive size={15} />} label={t('srv.info.disk')} line={sizes(disk)} delay={0.1} />
        <Tile percent={swap.percent} icon={<Repeat size={15} />} label={t('srv.info.swap')} line={sizes(swap)} delay={0.15} />
      </div>
      <div className="srv-overview-cols">
        <Card title={t('srv.tab.overview')}>
          <div className="srv-facts">
            {rows.map(([label, value]) => (
              <div className="srv-fact" key={label}>
                <span className="muted">{label}</span>
                <span className="mono srv-fact-value" data-outside-text>
                  <bdi dir="auto">{value}</bdi>
                </span>
              </div>
            ))}
          </div>
        </Card>
        <Card title={t('srv.info.tools')}>
          <div className="row wrap srv-tools">
            {tools.map((tool, i) => (
              <motion.span key={tool} initial={{ scale: 0.6, opacity: 0 }} animate={{ scale: 1, opacity: 1 }} transition={{ delay: i * 0.03 }}>
                <Badge kind="accent">{tool}</Badge>
              </motion.span>
            ))}
          </div>
          <div className="row small faint srv-who">
            <Clock size={13} />
            <User size={13} />
            <span className="ltr mono">{`${server.username}@${server.host}`}</span>
          </div>
        </Card>
      </div>
      <ServerProjectsCard serverId={server.id} />
    </div>
  );
}

export function ServerProjectsCard({ serverId }: { serverId: string }) {
  const t = useTranslate();
  const navigate = useAppStore((s) => s.navigate);
  const [matches, setMatches] = useState<RemoteMatch[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [detecting, setDetecting] = useState(false);

  const detect = useCallback(
    async (quiet: boolean) => {
      setDetecting(true);
      try {
        const found = await api.serverDetectProjects(serverId);
        setMatches(found);
        setError(null);
        const applied = found.filter((m) => m.status === 'applied').length;
        if (applied > 0) toast.ok(t('link.detectedN', { n: applied }));
        else if (!quiet) toast.info(t('link.detectDone', { n: found.length }));
      } catch (e) {
        setError(errorMessage(e));
      } finally {
        setDetecting(false);
      }
    },
    [serverId, t],
  );

  useEffect(() => {
    void detect(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [serverId]);

  const pin = async (m: RemoteMatch) => {
    try {
      await api.projectPin(m.projectId, serverId, m.remotePath);
      toast.ok(t('link.pinned'));
      setMatches((list) => (list ?? []).map((x) => (x.projectId === m.projectId ? { ...x, status: 'confirmed', pinnedServerId: serverId } : x)));
    } catch (e) {
      toast.err(e);
    }
  };

  const body = () => {
    if (error !== null)
      return (
        <Callout kind="err">
          <span data-outside-text>{error}</span>
        </Callout>
      );
    if (matches === null)
      return (
        <div className="row muted">
          <Spinner /> {t('link.scanning')}
        </div>
      );
    if (matches.length === 0) return <div className="muted">{t('link.nothingFound')}</div>;
    return matches.map((m, i) => {
      const here = m.pinnedServerId === serverId;
      const action = pinAction(m, serverId);
      return (
        <motion.div key={m.projectId} className="match-row" initial={{ opacity: 0, y: 6 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: i * 0.03 }}>
          <Pin size={15} className={here ? "pin-here" : "faint"} />
          <div className="grow" style={{ minWidth: 0 }}>
            <div className="row wrap">
              <button type="button" className="link-btn" onClick={() => navigate('project', { id: m.projectId, tab: 'server' })}>
                <bdi>{m.projectName}</bdi>
              </button>
              <Badge kind={matchTone(m.status)}>{t(dynamicKey(`link.status.${m.status}`))}</Badge>
              {m.reason && m.reason !== 'pinned' && <Badge>{t(dynamicKey(`link.reason.${m.reason}`))}</Badge>}
              {m.pinnedServerId && !here && <Badge kind="warn">{t('link.pinnedElsewhere')}</Badge>}
            </div>
            <div className="small faint mono ellipsis" data-outside-text>
              <TextWithPath path={m.remotePath} text={(slot) => matchLine({ ...m, remotePath: m.remotePath && slot })} />
            </div>
          </div>
          {action && (
            <Button size="sm" icon={<Pin size={14} />} onClick={() => pin(m)}>
              {action === 'move' ? t('link.movePin') : t('link.pin')}
            </Button>
          )}
        </motion.div>
      );
    });
  };

  return (
    <Card
      title={t('link.onServer')}
      className="srv-projects"
      actions={
        <Button size="sm" icon={<Radar size={14} />} loading={detecting} onClick={() => detect(false)}>
          {t('link.detect')}
        </Button>
      }
    >
      <div className="col" style={{ gap: 6 }}>
        {body()}
      </div>
    </Card>
  );
}
