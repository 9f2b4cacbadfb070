import { useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { Download, Eye, FolderOpen, History, Plug, Puzzle, RefreshCw, ScrollText, Sparkles, Store, Wrench } from 'lucide-react';
import { api } from '../../api';
import { useTranslate, type TextKey } from '../../i18n';
import { Button, PageHeader, PathText, Spinner, StatCard, Tabs, confirmDialog, formatNumber, pickPath, toast, useLoader } from '../../kit';
import type { PageProps } from '../registry';
import { openItemFolder } from './actions';
import { extStats, initialExtTab, type ExtTab } from './model';
import { PluginsTab } from './PluginsTab';
import { RulesTab } from './RulesTab';
import { SkillsTab } from './SkillsTab';
import { StoreTab } from './StoreTab';
import { ClaudeImportTab } from './ClaudeImportTab';
import { TrackedUpdatesTab } from './TrackedUpdatesTab';
import { PreviewTab } from './PreviewTab';
import './ext.css';

const tabMeta: Record<ExtTab, { key: TextKey; icon: ReactNode }> = {
  rules: { key: 'ext.tab.rules', icon: <ScrollText size={15} /> },
  skills: { key: 'ext.tab.skills', icon: <Sparkles size={15} /> },
  plugins: { key: 'ext.tab.plugins', icon: <Plug size={15} /> },
  store: { key: 'src.tab.store', icon: <Store size={15} /> },
  claude: { key: 'src.tab.claude', icon: <Download size={15} /> },
  updates: { key: 'src.tab.updates', icon: <History size={15} /> },
  preview: { key: 'ext.tab.preview', icon: <Eye size={15} /> },
};

export function ExtensionsPage({ params }: PageProps) {
  const t = useTranslate();
  const overview = useLoader(() => api.extOverview(), []);
  const projects = useLoader(() => api.projectsList(), []);
  const [tab, setTab] = useState<ExtTab>(() => initialExtTab(params.tab));
  const o = overview.data;
  const stats = o ? extStats(o) : null;
  const projectList = projects.data ?? [];
  const reload = overview.reload;

  const changeRoot = async () => {
    if (!o) return;
    const picked = await pickPath({ directory: true, defaultPath: o.root });
    if (typeof picked !== 'string') return;
    // Declining the move still changes the folder; the installed items stay where they are.
    const moveFiles = await confirmDialog(t('ext.root.move'));
    try {
      const res = await api.extRootSet(picked, moveFiles);
      toast.ok(t('ext.root.moved', { path: res.root }));
      if (res.skipped.length > 0) toast.info(t('ext.root.skipped', { list: res.skipped.join(', ') }));
    } catch (e) {
      toast.err(e);
    }
    reload();
  };

  const count = (id: ExtTab): number | null => {
    if (!o) return null;
    if (id === 'rules') return o.rules.length;
    if (id === 'skills') return o.skills.length;
    if (id === 'plugins') return o.plugins.length;
    return null;
  };

  const content = (() => {
    if (!o)
      return (
        <div className="row center-spin ext-loading" style={{ gap: 8 }}>
          <Spinner />
          {t('common.loading')}
        </div>
      );
    switch (tab) {
      case 'rules':
        return <RulesTab rules={o.rules} projects={projectList} reload={reload} />;
      case 'skills':
        return <SkillsTab skills={o.skills} root={o.root} projects={projectList} reload={reload} />;
      case 'plugins':
        return <PluginsTab plugins={o.plugins} root={o.root} projects={projectList} reload={reload} />;
      case 'store':
        return <StoreTab reloadOverview={reload} />;
      case 'claude':
        return <ClaudeImportTab reloadOverview={reload} />;
      case 'updates':
        return <TrackedUpdatesTab reloadOverview={reload} />;
      case 'preview':
        return <PreviewTab projects={projectList} />;
    }
  })();

  const tiles: { key: TextKey; value: number | undefined; color: string; icon: ReactNode; to: ExtTab }[] = [
    { key: 'ext.stat.rules', value: stats?.rules, color: '#7c6cff', icon: <ScrollText size={20} />, to: 'rules' },
    { key: 'ext.stat.skills', value: stats?.skills, color: '#ec4899', icon: <Sparkles size={20} />, to: 'skills' },
    { key: 'ext.stat.plugins', value: stats?.plugins, color: '#06b6d4', icon: <Plug size={20} />, to: 'plugins' },
    { key: 'ext.stat.tools', value: stats?.tools, color: '#f59e0b', icon: <Wrench size={20} />, to: 'preview' },
  ];

  return (
    <div className="page ext-page" data-page-view="extensions">
      <PageHeader
        icon={<Puzzle size={24} />}
        title={t('ext.title')}
        subtitle={t('ext.subtitle')}
        helpKey="extensions"
        actions={
          <>
            <Button variant="ghost" icon={<RefreshCw size={16} />} className="ext-refresh" onClick={reload}>
              {t('common.refresh')}
            </Button>
            <Button icon={<FolderOpen size={16} />} className="ext-open-root" onClick={() => openItemFolder('root', null)}>
              {t('ext.openFolder')}
            </Button>
          </>
        }
      />
      <div className="grid ext-stats">
        {tiles.map((tile, i) => (
          <StatCard
            key={tile.key}
            icon={tile.icon}
            label={t(tile.key)}
            value={tile.value ?? '–'}
            color={tile.color}
            delay={i * 0.04}
            onClick={() => setTab(tile.to)}
          />
        ))}
      </div>
      {o && (
        <div className="ext-path row small">
          <span className="muted">{t('ext.folder')}:</span>
          <code className="ltr grow cut" dir="ltr">
            <PathText path={o.root} />
          </code>
          <Button size="sm" className="ext-root-change" onClick={changeRoot}>
            {t('ext.root.change')}
          </Button>
        </div>
      )}
      <Tabs
        layoutId="ext-tabs"
        value={tab}
        onChange={(v) => setTab(v as ExtTab)}
        tabs={(Object.keys(tabMeta) as ExtTab[]).map((id) => {
          const n = count(id);
          return {
            id,
            label: t(tabMeta[id].key),
            icon: tabMeta[id].icon,
            badge: n === null ? undefined : <span className="tab-count">{formatNumber(n)}</span>,
          };
        })}
      />
      <AnimatePresence mode="wait">
        <motion.div
          key={tab}
          className="ext-tab"
          data-tab={tab}
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.22 }}
        >
          {content}
        </motion.div>
      </AnimatePresence>
    </div>
  );
}
