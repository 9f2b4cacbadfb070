import { useEffect, useMemo, useState, type CSSProperties, type ReactNode } from 'react';
import { motion } from 'motion/react';
import { Bot, Earth, FolderKanban, FolderPlus, Inbox, LayoutGrid, List, Lock, ScanSearch, Search, Star, Trash2, Wrench } from 'lucide-react';
import { api, type Project } from '../../api';
import { dynamicKey, useTranslate, type TextKey } from '../../i18n';
import { useAppStore } from '../../stores/appStore';
import {
  ActionIcon,
  Badge,
  Button,
  Card,
  Checkbox,
  CutText,
  EmptyState,
  PageHeader,
  PathText,
  PlatformIcon,
  ProgressBar,
  Segmented,
  StackChips,
  confirmDialog,
  pickPath,
  platformColor,
  toast,
  useEvent,
  useLoader,
  useResync,
  type Anim,
} from '../../kit';
import { formatNumber, formatRelative } from '../../kit/format';
import type { PageProps } from '../registry';
import { DiscoveryDialog, initialDiscovery, type DiscoveryState } from './DiscoveryDialog';
import {
  bulkAiText,
  categories,
  categoryCounts,
  categoryOf,
  categoryTabs,
  categoryTones,
  groupProjects,
  platformFilters,
  progressFrom,
  readCategoryTab,
  selectedInOrder,
  visibleProjects,
  writeCategoryTab,
  type CategoryTab,
  type PlatformFilter,
  type Progress,
} from './model';
import { useNearView } from './nearView';
import './projects.css';

const catIcons: Record<CategoryTab, ReactNode> = {
  all: <FolderKanban />,
  public: <Earth />,
  private: <Lock />,
  tools: <Wrench />,
  '': <Inbox />,
};

export function CategoryIcon({ cat, anim = 'pop', size = 14 }: { cat: CategoryTab; anim?: Anim; size?: number }) {
  return <ActionIcon icon={catIcons[cat]} tone={categoryTones[cat]} anim={anim} size={size} />;
}

export function catKey(cat: CategoryTab): TextKey {
  if (cat === 'all') return 'proj.filterAll';
  return cat === '' ? 'cat.none' : dynamicKey(`cat.${cat}`);
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function StarButton({ p, onToggle }: { p: Project; onToggle: (p: Project) => void }) {
  const t = useTranslate();
  return (
    <Button
      size="sm"
      variant="ghost"
      iconOnly
      className={p.favorite ? 'star-btn on' : 'star-btn'}
      tip={t('proj.bulk.favorite')}
      icon={<Star size={15} fill={p.favorite ? 'var(--warn)' : 'none'} color={p.favorite ? 'var(--warn)' : 'currentColor'} />}
      onClick={(e) => {
        e.stopPropagation();
        onToggle(p);
      }}
    />
  );
}

export function ProjectsPage({ params }: PageProps) {
  const t = useTranslate();
  const navigate = useAppStore((s) => s.navigate);
  const openAi = useAppStore((s) => s.openAi);
  const loader = useLoader(() => api.projectsList(), []);
  const projects = useMemo(() => (Array.isArray(loader.data) ? loader.data : []), [loader.data]);

  const [tab, setTabState] = useState<CategoryTab>(() => readCategoryTab(storage()));
  const [platform, setPlatform] = useState<PlatformFilter>('all');
  const [favoritesOnly, setFavoritesOnly] = useState(false);
  const [search, setSearch] = useState('');
  const [view, setView] = useState<'grid' | 'list'>('grid');
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [progress, setProgress] = useState<Progress | null>(null);
  const [scanning, setScanning] = useState(false);
  const [discoverOpen, setDiscoverOpen] = useState(params.discover === '1' || params.discover === true);
  const [discovery, setDiscovery] = useState<DiscoveryState>(initialDiscovery);

  useEvent('scan-progress', (e) => {
    if (e && typeof e === 'object') setProgress(progressFrom(e));
  });
  // A scan's progress cannot be asked for (its next step is shown when it comes, its end with the
  // scan's answer); what it changed in the list can.
  useResync(loader.reload);

  const setTab = (c: CategoryTab) => {
    setTabState(c);
    writeCategoryTab(storage(), c);
  };

  const tabs = categoryTabs(projects);
  // A remembered tab that is no longer offered (its last project moved) falls back to all.
  const shownTab: CategoryTab = tabs.includes(tab) ? tab : 'all';
  const counts = categoryCounts(projects);
  const visible = visibleProjects(projects, { tab: shownTab, platform, favoritesOnly, search });
  const groups = groupProjects(visible, shownTab);
  const chosen = selectedInOrder(projects, selected);
  const near = useNearView(visible.length, '.cat-section, .proj-table-card');

  // Drop selected ids whose projects are gone after a reload.
  useEffect(() => {
    setSelected((s) => {
      const ids = new Set(projects.map((p) => p.id));
      const kept = [...s].filter((id) => ids.has(id));
      return kept.length === s.size ? s : new Set(kept);
    });
  }, [projects]);

  const toggleSelect = (id: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const update = async (p: Project): Promise<boolean> => {
    try {
      await api.projectUpdate(p);
      return true;
    } catch (e) {
      toast.err(e);
      return false;
    }
  };

  const toggleFavorite = async (p: Project) => {
    await update({ ...p, favorite: !p.favorite });
    loader.reload();
  };

  const bulkFavorite = async () => {
    for (const p of chosen) await update({ ...p, favorite: true });
    loader.reload();
  };

  const moveTo = async (cat: string) => {
    let moved = 0;
    for (const p of chosen) if (await update({ ...p, category: cat })) moved++;
    if (moved > 0) toast.ok(t('cat.moved', { n: moved, cat: t(catKey(cat as CategoryTab)) }));
    setSelected(new Set());
    loader.reload();
  };

  const bulkScan = async () => {
    setScanning(true);
    try {
      const n = await api.projectsScan(chosen.map((p) => p.id));
      toast.ok(t('proj.scanDone', { n: typeof n === 'number' ? n : chosen.length }));
      loader.reload();
    } catch (e) {
      toast.err(e);
    } finally {
      setProgress(null);
      setScanning(false);
    }
  };

  const bulkRemove = async () => {
    if (!(await confirmDialog(t('proj.removeConfirm', { n: chosen.length }), { danger: true }))) return;
    try {
      await api.projectsRemove(chosen.map((p) => p.id));
      setSelected(new Set());
    } catch (e) {
      toast.err(e);
    }
    loader.reload();
  };

  const bulkAi = () => {
    if (chosen.length === 0) return;
    openAi({ projectId: chosen[0].id, text: bulkAiText(t('ai.suggest.analyze'), projects, selected) });
  };

  const addOne = async () => {
    try {
      const picked = await pickPath({ directory: true, multiple: false });
      if (typeof picked !== 'string' || !picked) return;
      await api.projectAddFolder(picked);
      toast.ok(t('proj.added', { n: 1 }));
      loader.reload();
    } catch (e) {
      toast.err(e);
    }
  };

  const openCard = (p: Project) => {
    if (selected.size > 0) toggleSelect(p.id);
    else navigate('project', { id: p.id });
  };

  const allVisibleSelected = visible.length > 0 && visible.every((p) => selected.has(p.id));
  const busyScan = scanning || progress !== null;

  // `at`: the card's place in the whole visible list; a card of a later batch enters in turn from
  // that batch's start.
  const card = (p: Project, index: number, at: number) => {
    const step = at >= near.batchStart ? Math.min(index, at - near.batchStart) : index;
    const color = p.color || platformColor(p.platform);
    const cat = categoryOf(p);
    return (
      <motion.div
        key={p.id}
        className={selected.has(p.id) ? 'project-card selected' : 'project-card'}
        data-id={p.id}
        style={{ '--pc-color': color } as CSSProperties}
        initial={{ opacity: 0, y: 10 }}
        animate={{ opacity: 1, y: 0 }}
        transition={{ duration: 0.3, delay: Math.min(step * 0.03, 0.4) }}
        tabIndex={0}
        onClick={() => openCard(p)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && e.target === e.currentTarget) openCard(p);
        }}
      >
        <span className="pc-check">
          <Checkbox on={selected.has(p.id)} onChange={() => toggleSelect(p.id)} label={`${t('proj.select')}: ${p.name}`} />
        </span>
        <div className="pc-head">
          <span className="pc-icon">
            <PlatformIcon platform={p.platform} size={21} color={color} />
          </span>
          <div className="grow" style={{ minWidth: 0 }}>
            <div className="pc-name ellipsis" dir="auto">
              {p.name}
            </div>
            <CutText text={p.path} keep="end" className="pc-path" />
          </div>
        </div>
        <StackChips stacks={Array.isArray(p.stacks) ? p.stacks : []} max={5} />
        {Array.isArray(p.tags) && p.tags.length > 0 && (
          <div className="chips pc-tags">
            {p.tags.map((tag) => (
              <Badge key={tag} kind="accent">
                <bdi>{`#${tag}`}</bdi>
              </Badge>
            ))}
          </div>
        )}
        <div className="pc-foot">
          <Badge>{t(dynamicKey(`platform.${p.platform}`))}</Badge>
          {shownTab === 'all' && groups.length === 1 && cat !== '' && <Badge className="pc-cat">{t(catKey(cat))}</Badge>}
          <span className="tiny faint grow ellipsis">
            {t('proj.lastScan')}: {p.lastScanAt ? formatRelative(p.lastScanAt) : t('proj.notScanned')}
          </span>
          <StarButton p={p} onToggle={toggleFavorite} />
        </div>
      </motion.div>
    );
  };

  const loaded = !loader.loading || loader.data !== null || loader.error !== null;

  return (
    <div className="page projects-page" data-page-view="projects">
      <PageHeader
        icon={<FolderKanban size={24} />}
        title={t('proj.title')}
        subtitle={t('proj.subtitle')}
        helpKey="projects"
        actions={
          <>
            <Button icon={<FolderPlus size={16} />} className="add-folder-btn" onClick={addOne}>
              {t('proj.addFolder')}
            </Button>
            <Button variant="primary" icon={<Search size={16} />} className="discover-btn" onClick={() => setDiscoverOpen(true)}>
              {t('proj.discover')}
            </Button>
          </>
        }
      />

      {projects.length > 0 && (
        <div className="cat-tabs" role="tablist">
          {tabs.map((c) => (
            <button
              key={c || 'none'}
              type="button"
              role="tab"
              aria-selected={c === shownTab}
              data-cat={c || 'none'}
              className={c === shownTab ? 'cat-tab active' : 'cat-tab'}
              onClick={() => setTab(c)}
            >
              {c === shownTab && <motion.span className="cat-tab-bg" layoutId="cat-tab-bg" transition={{ type: 'spring', stiffness: 420, damping: 34 }} />}
              <CategoryIcon cat={c} />
              <span>{t(catKey(c))}</span>
              <span className="cat-count">{formatNumber(counts[c])}</span>
            </button>
          ))}
        </div>
      )}

      {projects.length > 0 && (
        <div className="row proj-tools">
          <input className="input proj-search" aria-label={t('common.search')} value={search} placeholder={t('common.searchPlaceholder')} onChange={(e) => setSearch(e.target.value)} />
          <select className="select proj-platform" aria-label={t('proj.filterPlatform')} value={platform} onChange={(e) => setPlatform(e.target.value as PlatformFilter)}>
            {platformFilters.map((pf) => (
              <option key={pf} value={pf}>
                {pf === 'all' ? t('proj.filterAll') : t(dynamicKey(`platform.${pf}`))}
              </option>
            ))}
          </select>
          <Button
            variant={favoritesOnly ? 'primary' : 'default'}
            icon={<Star size={15} />}
            className="fav-only"
            aria-pressed={favoritesOnly}
            onClick={() => setFavoritesOnly((v) => !v)}
          >
            {t('proj.onlyFavorites')}
          </Button>
          <span className="grow" />
          <Segmented
            value={view}
            onChange={setView}
            options={[
              { value: 'grid', label: '', icon: <LayoutGrid size={15} aria-label={t('proj.view.grid')} /> },
              { value: 'list', label: '', icon: <List size={15} aria-label={t('proj.view.list')} /> },
            ]}
          />
        </div>
      )}

      {selected.size > 0 && (
        <Card className="selection-bar">
          <div className="row wrap">
            <Badge kind="accent" className="sel-count">
              {t('common.selected', { n: selected.size })}
            </Badge>
            <Button size="sm" variant="ghost" onClick={() => setSelected(new Set(visible.map((p) => p.id)))}>
              {t('common.selectAll')}
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setSelected(new Set())}>
              {t('common.clearSelection')}
            </Button>
            <span className="grow" />
            <Button size="sm" icon={<ScanSearch size={15} />} loading={busyScan} className="bulk-scan" onClick={bulkScan}>
              {t('proj.bulk.scan')}
            </Button>
            <Button size="sm" icon={<Star size={15} />} className="bulk-fav" onClick={bulkFavorite}>
              {t('proj.bulk.favorite')}
            </Button>
            <select
              className="select sm bulk-cat"
              aria-label={t('cat.moveTo')}
              value=""
              onChange={(e) => {
                const v = e.target.value;
                if (v !== '') moveTo(v === 'none' ? '' : v);
              }}
            >
              <option value="">{t('cat.moveTo')}</option>
              {categories.map((c) => (
                <option key={c || 'none'} value={c || 'none'}>
                  {t(catKey(c))}
                </option>
              ))}
            </select>
            <Button size="sm" icon={<Bot size={15} />} className="bulk-ai" onClick={bulkAi}>
              {t('proj.bulk.ai')}
            </Button>
            <Button size="sm" variant="danger" icon={<Trash2 size={15} />} className="bulk-remove" onClick={bulkRemove}>
              {t('proj.bulk.remove')}
            </Button>
          </div>
          {progress && (
            <div className="scan-progress col">
              <span className="small muted">{t('proj.scanning', { i: progress.i, n: progress.n })}</span>
              <ProgressBar value={(progress.i / progress.n) * 100} />
            </div>
          )}
        </Card>
      )}

      {loaded && projects.length === 0 ? (
        <Card>
          <EmptyState
            icon={<FolderKanban size={34} />}
            title={t('proj.empty.title')}
            text={t('proj.empty.text')}
            action={
              <Button variant="primary" size="lg" icon={<Search size={17} />} onClick={() => setDiscoverOpen(true)}>
                {t('proj.discover')}
              </Button>
            }
          />
        </Card>
      ) : projects.length > 0 && visible.length === 0 ? (
        <div className="faint proj-nomatch">{t('proj.noMatch')}</div>
      ) : view === 'grid' ? (
        groups.map((g, gi) => {
          const at = groups.slice(0, gi).reduce((n, x) => n + x.projects.length, 0);
          const take = Math.min(g.projects.length, near.shown - at);
          return take <= 0 ? null : (
            <section key={g.category || 'none'} className="cat-section" data-cat={g.category || 'none'}>
              {groups.length > 1 && (
                <div className="cat-head">
                  <CategoryIcon cat={g.category} anim="wiggle" size={15} />
                  <span className="bold">{t(catKey(g.category))}</span>
                  <span className="cat-count">{formatNumber(g.projects.length)}</span>
                  <span className="cat-line" />
                </div>
              )}
              <div className="project-grid">{g.projects.slice(0, take).map((p, i) => card(p, i, at + i))}</div>
            </section>
          );
        })
      ) : (
        <Card className="proj-table-card">
          <table className="table proj-table">
            <thead>
              <tr>
                <th style={{ width: 36 }}>
                  <Checkbox on={allVisibleSelected} onChange={() => setSelected(allVisibleSelected ? new Set() : new Set(visible.map((p) => p.id)))} label={t('common.selectAll')} />
                </th>
                <th>{t('common.name')}</th>
                <th>{t('proj.filterPlatform')}</th>
                <th>Stack</th>
                <th>{t('proj.lastScan')}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {visible.slice(0, near.shown).map((p) => (
                <tr
                  key={p.id}
                  className="proj-row"
                  data-id={p.id}
                  tabIndex={0}
                  onClick={() => navigate('project', { id: p.id })}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && e.target === e.currentTarget) navigate('project', { id: p.id });
                  }}
                >
                  <td>
                    <Checkbox on={selected.has(p.id)} onChange={() => toggleSelect(p.id)} label={`${t('proj.select')}: ${p.name}`} />
                  </td>
                  <td>
                    <div className="bold" dir="auto">
                      {p.name}
                    </div>
                    <div className="tiny faint ltr">
                      <PathText path={p.path} />
                    </div>
                  </td>
                  <td>
                    <span className="row" style={{ color: platformColor(p.platform), gap: 6 }}>
                      <PlatformIcon platform={p.platform} size={16} />
                      {t(dynamicKey(`platform.${p.platform}`))}
                    </span>
                  </td>
                  <td>
                    <StackChips stacks={Array.isArray(p.stacks) ? p.stacks : []} max={4} />
                  </td>
                  <td className="small muted">{p.lastScanAt ? formatRelative(p.lastScanAt) : t('proj.notScanned')}</td>
                  <td>
                    <StarButton p={p} onToggle={toggleFavorite} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      )}

      {near.shown < visible.length && <div className="near-end" aria-hidden="true" ref={near.endRef} style={{ height: near.endHeight }} />}

      <DiscoveryDialog
        open={discoverOpen}
        onClose={() => setDiscoverOpen(false)}
        state={discovery}
        setState={(u) => setDiscovery((s) => u(s))}
        onAdded={loader.reload}
      />
    </div>
  );
}
