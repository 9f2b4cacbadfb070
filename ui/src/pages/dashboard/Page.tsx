import { useEffect, useRef, type CSSProperties, type ReactNode } from 'react';
import { motion } from 'motion/react';
import {
  Activity,
  Bot,
  Circle,
  CircleCheck,
  FolderKanban,
  FolderPlus,
  LayoutDashboard,
  Plug,
  Rocket,
  ScanSearch,
  Server,
  ServerCog,
  Star,
} from 'lucide-react';
import { api, type Project } from '../../api';
import { dynamicKey, useTranslate, type TextKey } from '../../i18n';
import { useAppStore } from '../../stores/appStore';
import {
  Badge,
  Button,
  Card,
  CutText,
  EmptyState,
  LevelDot,
  PageHeader,
  PlatformIcon,
  StackChips,
  StatCard,
  platformColor,
  toast,
  useEvent,
  useLoader,
  useResync,
} from '../../kit';
import { formatNumber, formatRelative } from '../../kit/format';
import { coalesce } from '../../shell/coalesce';
import { categoryText } from '../activity/model';
import { checklist, summaryOf } from './model';

function ProjectRow({ p }: { p: Project }) {
  const navigate = useAppStore((s) => s.navigate);
  const color = p.color || platformColor(p.platform);
  return (
    <button type="button" className="list-item" onClick={() => navigate('project', { id: p.id })}>
      <div className="proj-row-ico" style={{ background: `linear-gradient(135deg, ${color}, color-mix(in srgb, ${color} 55%, #000))` }}>
        <PlatformIcon platform={p.platform} size={17} color="#fff" />
      </div>
      <span className="grow">
        <CutText text={p.name} className="bold" />
        <StackChips stacks={Array.isArray(p.stacks) ? p.stacks : []} max={3} />
      </span>
      {p.favorite && <Star size={15} fill="var(--warn)" color="var(--warn)" aria-hidden="true" />}
    </button>
  );
}

export function DashboardPage() {
  const t = useTranslate();
  const navigate = useAppStore((s) => s.navigate);
  const summary = useLoader(() => api.dashboard(), []);
  const providers = useLoader(() => api.aiProviders(), []);
  const setSummary = summary.setData;

  // A burst of activity events refreshes with one call in flight and one queued, not a call each.
  const refresh = useRef<ReturnType<typeof coalesce> | null>(null);

  useEffect(() => {
    const r = coalesce(async () => {
      const d = await api.dashboard();
      setSummary(d);
    });
    refresh.current = r;
    return () => {
      r.stop();
      refresh.current = null;
    };
  }, [setSummary]);
  useEvent('activity', () => refresh.current?.trigger());
  useResync(() => refresh.current?.trigger());

  const s = summaryOf(summary.data);
  const providerCount = Array.isArray(providers.data) ? providers.data.length : 0;
  const steps = checklist(s, providerCount);
  const stepTargets: Record<number, () => void> = {
    1: () => navigate('projects'),
    2: () => navigate('projects'),
    3: () => navigate('servers'),
    4: () => navigate('settings', { tab: 'ai' }),
  };

  const scanAll = async () => {
    try {
      const projects = await api.projectsList();
      if (!projects.length) {
        navigate('projects');
        return;
      }
      toast.info(t('proj.scanning', { i: 1, n: projects.length }));
      const n = await api.projectsScan(projects.map((p) => p.id));
      toast.ok(t('proj.scanDone', { n: typeof n === 'number' ? n : projects.length }));
      refresh.current?.trigger();
    } catch (e) {
      toast.err(e);
    }
  };

  const platforms = Object.entries(s.byPlatform) as [string, number][];
  const total = platforms.reduce((a, [, c]) => a + (Number(c) || 0), 0) || 1;
  const connectedSet = new Set(s.connected);

  return (
    <div className="page" data-page-view="dashboard">
      <PageHeader icon={<LayoutDashboard size={24} />} title={t('dash.welcome')} subtitle={t('dash.welcomeText')} helpKey="dashboard" />

      <div className="grid cols-4" style={{ marginBottom: 16 }}>
        <StatCard icon={<FolderKanban size={22} />} label={t('dash.stat.projects')} value={formatNumber(s.projects)} color="#7c6cff" delay={0} onClick={() => navigate('projects')} />
        <StatCard icon={<Server size={22} />} label={t('dash.stat.servers')} value={formatNumber(s.servers)} color="#06b6d4" delay={0.05} onClick={() => navigate('servers')} />
        <StatCard icon={<Plug size={22} />} label={t('dash.stat.connected')} value={formatNumber(s.connected.length)} color="#22c55e" delay={0.1} onClick={() => navigate('servers')} />
        <StatCard icon={<Rocket size={22} />} label={t('dash.stat.deploys')} value={formatNumber(s.deployCount)} color="#f59e0b" delay={0.15} />
      </div>

      {steps.some((st) => !st.done) && (
        <Card title={t('dash.start.title')} className="dash-checklist" style={{ marginBottom: 16 }}>
          <div className="grid cols-4">
            {steps.map((st) => (
              <button
                key={st.n}
                type="button"
                className={st.done ? 'dash-step done' : 'dash-step'}
                data-step={st.n}
                data-done={st.done}
                onClick={stepTargets[st.n]}
              >
                <Badge kind="accent">{formatNumber(st.n)}</Badge>
                {st.done ? <CircleCheck size={18} color="var(--ok)" aria-hidden="true" /> : <Circle size={18} className="faint" aria-hidden="true" />}
                <span className="grow small">{t(`dash.start.${st.n}`)}</span>
              </button>
            ))}
          </div>
        </Card>
      )}

      <div className="grid dash-row dash-split" style={{ marginBottom: 16 }}>
        <Card title={t('dash.quick')} delay={0.1}>
          <div className="grid cols-4">
            {(
              [
                { key: 'dash.quick.addProjects', icon: <FolderPlus size={22} />, go: () => navigate('projects', { discover: '1' }) },
                { key: 'dash.quick.addServer', icon: <ServerCog size={22} />, go: () => navigate('servers', { add: '1' }) },
                { key: 'dash.quick.ai', icon: <Bot size={22} />, go: () => navigate('ai') },
                { key: 'dash.quick.scanAll', icon: <ScanSearch size={22} />, go: scanAll },
              ] satisfies { key: TextKey; icon: ReactNode; go: () => void }[]
            ).map((q) => (
              <button key={q.key} type="button" className="quick-tile" onClick={q.go}>
                <span className="quick-ico">{q.icon}</span>
                {t(q.key)}
              </button>
            ))}
          </div>
        </Card>
        <Card title={t('dash.platforms')} delay={0.15} className="dash-platforms">
          {platforms.length === 0 ? (
            <div className="faint small">{t('common.empty')}</div>
          ) : (
            platforms.map(([platform, count]) => {
              const color = platformColor(platform);
              return (
                <div key={platform} className="bar-row">
                  <PlatformIcon platform={platform} size={16} color={color} />
                  <span className="small bar-label">{t(dynamicKey(`platform.${platform}`))}</span>
                  <div className="bar-track">
                    <motion.div
                      style={{ background: color } as CSSProperties}
                      initial={{ width: 0 }}
                      animate={{ width: `${((Number(count) || 0) / total) * 100}%` }}
                      transition={{ duration: 0.8, ease: [0.22, 1, 0.36, 1] }}
                    />
                  </div>
                  <span className="small bold">{formatNumber(count)}</span>
                </div>
              );
            })
          )}
        </Card>
      </div>

      <div className="grid cols-3 dash-row">
        <Card title={t('dash.favorites')} icon={<Star size={17} />} delay={0.2} className="dash-favorites">
          {s.favorites.length === 0 ? (
            <div className="faint small">{t('dash.noFavorites')}</div>
          ) : (
            s.favorites.slice(0, 6).map((p) => <ProjectRow key={p.id} p={p} />)
          )}
          {s.recent.length > 0 && (
            <>
              <div className="divider" />
              <h3 className="faint small bold sub-heading">{t('dash.recent')}</h3>
              {s.recent.slice(0, 4).map((p) => (
                <ProjectRow key={p.id} p={p} />
              ))}
            </>
          )}
        </Card>

        <Card
          title={t('dash.activity')}
          icon={<Activity size={17} />}
          delay={0.25}
          className="dash-activity"
          actions={
            <Button size="sm" variant="ghost" onClick={() => navigate('activity')}>
              {t('common.details')}
            </Button>
          }
        >
          {s.activity.length === 0 ? (
            <div className="faint small">{t('act.empty')}</div>
          ) : (
            <div className="col" style={{ gap: 8 }}>
              {s.activity.slice(0, 8).map((a) => (
                <div key={a.id} className="row dash-act" style={{ alignItems: 'flex-start' }}>
                  <span style={{ marginTop: 8 }}>
                    <LevelDot level={a.level} />
                  </span>
                  <div className="grow">
                    <CutText text={a.message} className="small act-message" />
                    <div className="tiny faint">
                      {categoryText(t, a.category)}
                      {' · '}
                      {formatRelative(a.ts)}
                    </div>
                  </div>
                </div>
              ))}
            </div>
          )}
        </Card>

        <Card title={t('dash.servers')} icon={<Server size={17} />} delay={0.3} className="dash-servers">
          {s.serverList.length === 0 ? (
            <EmptyState
              icon={<Server size={34} />}
              title={t('srv.empty.title')}
              action={
                <Button variant="primary" onClick={() => navigate('servers', { add: '1' })}>
                  {t('srv.add')}
                </Button>
              }
            />
          ) : (
            s.serverList.map((srv) => {
              const on = connectedSet.has(srv.id);
              return (
                <button key={srv.id} type="button" className="list-item" onClick={() => navigate('server', { id: srv.id })}>
                  <span className={on ? 'dot ok pulse' : 'dot'} />
                  <span className="grow">
                    <CutText text={srv.name} className="bold" />
                    <CutText text={`${srv.username}@${srv.host}`} className="tiny faint" />
                  </span>
                  <Badge kind={on ? 'ok' : undefined}>{t(on ? 'common.connected' : 'common.disconnected')}</Badge>
                </button>
              );
            })
          )}
          {s.deploys.length > 0 && (
            <>
              <div className="divider" />
              <h3 className="faint small bold sub-heading">{t('dash.deploys')}</h3>
              {s.deploys.slice(0, 4).map((d) => (
                <div key={d.id} className="row small" style={{ marginBottom: 6 }}>
                  <LevelDot level={d.status === 'success' ? 'success' : 'error'} />
                  <CutText text={d.summary} className="grow" />
                  <span className="tiny faint">{formatRelative(d.ts)}</span>
                </div>
              ))}
            </>
          )}
        </Card>
      </div>
    </div>
  );
}
