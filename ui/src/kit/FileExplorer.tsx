// A two-pane file browser and multi-tab editor over any file store. The caller's adapter says how
// to list, read and change files; the explorer knows nothing of where they live.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import {
  ChevronDown,
  ChevronLeft,
  ChevronRight,
  File,
  FilePlus,
  Folder,
  FolderOpen,
  FolderPlus,
  History,
  RefreshCw,
  Save,
  Search,
  X,
} from 'lucide-react';
import { useTranslate } from '../i18n';
import { describeError } from '../i18n/describeError';
import { useAppStore } from '../stores/appStore';
import { Badge, Button, Spinner } from './controls';
import { confirmDialog, promptDialog } from './dialogs';
import { CodeEditor } from './editors';
import { HistoryDialog, SearchDialog } from './explorerDialogs';
import { PathText } from './text';
import {
  closeRemoved,
  closeTab,
  isDirty,
  lastSegment,
  openTab,
  patchTab,
  renameTab,
  renamedPath,
  textStats,
  type ExplorerAdapter,
  type ExplorerEntry,
  type Tabs,
} from './explorerModel';
import { formatBytes, formatNumber } from './format';
import { EASE, EmptyState } from './layout';
import { toast } from './toast';

export type { ExplorerAdapter, ExplorerEntry, ExplorerHit } from './explorerModel';

export interface FileExplorerProps {
  adapter: ExplorerAdapter;
  height?: number | string;
  // A file to open at once.
  initialPath?: string;
}

const NO_TABS: Tabs = { files: [], active: null };

export function FileExplorer({ adapter, height = 'calc(100vh - 250px)', initialPath }: FileExplorerProps) {
  const t = useTranslate();
  const lang = useAppStore((s) => s.lang);
  const [rootEntries, setRootEntries] = useState<ExplorerEntry[] | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [tabs, setTabsState] = useState<Tabs>(NO_TABS);
  const [refreshCount, setRefreshCount] = useState(0);
  const [panel, setPanel] = useState<ExplorerEntry | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);

  // The latest adapter and tabs, for callbacks that outlive the render that made them.
  const adapterRef = useRef(adapter);
  adapterRef.current = adapter;
  const tabsRef = useRef(tabs);
  const setTabs = useCallback((next: (t: Tabs) => Tabs) => {
    tabsRef.current = next(tabsRef.current);
    setTabsState(tabsRef.current);
  }, []);

  const loadRoot = useCallback(() => {
    const a = adapterRef.current;
    a.list(a.root).then(
      (entries) => {
        if (adapterRef.current.id === a.id) setRootEntries(entries);
      },
      (e) => {
        if (adapterRef.current.id !== a.id) return;
        toast.err(e);
        setRootEntries([]);
      },
    );
  }, []);

  const readInto = useCallback(
    (path: string) => {
      const a = adapterRef.current;
      setTabs((s) => patchTab(s, path, { loading: true, error: undefined }));
      a.read(path).then(
        (text) => {
          if (adapterRef.current.id === a.id) setTabs((s) => patchTab(s, path, { content: text, saved: text, loading: false }));
        },
        (e) => {
          if (adapterRef.current.id === a.id) setTabs((s) => patchTab(s, path, { loading: false, error: describeError(e) }));
        },
      );
    },
    [setTabs],
  );

  const openFile = useCallback(
    (path: string) => {
      const known = tabsRef.current.files.some((f) => f.path === path);
      setTabs((s) => openTab(s, path));
      if (!known) readInto(path);
    },
    [readInto, setTabs],
  );

  // A different store, or another root in it, starts over.
  useEffect(() => {
    setTabs(() => NO_TABS);
    setExpanded(new Set());
    setPanel(null);
    setRootEntries(null);
    loadRoot();
    if (initialPath) openFile(initialPath);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [adapter.id, adapter.root]);

  const refresh = () => {
    loadRoot();
    setRefreshCount((n) => n + 1);
  };

  const toggle = (path: string) =>
    setExpanded((s) => {
      const n = new Set(s);
      if (n.has(path)) n.delete(path);
      else n.add(path);
      return n;
    });

  const active = tabs.files.find((f) => f.path === tabs.active) ?? null;

  const save = () => {
    const f = tabsRef.current.files.find((x) => x.path === tabsRef.current.active);
    if (!f || f.error !== undefined || f.loading || !isDirty(f)) return;
    const { path, content } = f;
    adapterRef.current.write(path, content).then(
      () => {
        setTabs((s) => patchTab(s, path, { saved: content }));
        toast.ok(t('common.saved'));
      },
      (e) => toast.err(e),
    );
  };

  const close = async (path: string) => {
    const f = tabsRef.current.files.find((x) => x.path === path);
    if (f && isDirty(f) && !(await confirmDialog(t('files.closeUnsaved'), { danger: true }))) return;
    setTabs((s) => closeTab(s, path));
  };

  const create = async (isDir: boolean, folder?: string) => {
    const name = (
      await promptDialog(t('files.namePrompt'), { title: t(isDir ? 'files.newFolder' : 'files.newFile') })
    )?.trim();
    if (!name) return;
    const a = adapterRef.current;
    const path = a.join(folder ?? a.root, name);
    try {
      await a.create(path, isDir);
    } catch (e) {
      toast.err(e);
      return;
    }
    refresh();
    if (!isDir) openFile(path);
  };

  const rename = async (entry: ExplorerEntry) => {
    const name = (await promptDialog(t('files.namePrompt'), { title: t('common.rename'), value: entry.name }))?.trim();
    if (!name || name === entry.name) return;
    const a = adapterRef.current;
    const to = renamedPath(a.join.bind(a), a.root, entry.path, name);
    try {
      await a.rename(entry.path, to);
    } catch (e) {
      toast.err(e);
      return;
    }
    setTabs((s) => renameTab(s, entry.path, to));
    refresh();
  };

  const remove = async (entry: ExplorerEntry) => {
    if (!(await confirmDialog(t('files.deleteConfirm', { name: entry.name }), { danger: true }))) return;
    try {
      await adapterRef.current.remove(entry.path);
    } catch (e) {
      toast.err(e);
      return;
    }
    setTabs((s) => closeRemoved(s, entry.path));
    refresh();
  };

  const showPanel = (e: MouseEvent, entry: ExplorerEntry) => {
    e.preventDefault();
    setPanel(entry);
  };

  const panelAct = (act: () => void) => () => {
    setPanel(null);
    act();
  };

  const stats = active && !active.loading && active.error === undefined ? textStats(active.content) : null;

  return (
    <div className="split explorer" style={{ height }}>
      <div className="pane-side">
        <div className="pane-toolbar">
          <span className="bold grow ellipsis">{t('files.explorer')}</span>
          <Button size="sm" variant="ghost" iconOnly tip={t('files.newFile')} icon={<FilePlus size={15} />} onClick={() => void create(false)} />
          <Button size="sm" variant="ghost" iconOnly tip={t('files.newFolder')} icon={<FolderPlus size={15} />} onClick={() => void create(true)} />
          {adapter.search && (
            <Button size="sm" variant="ghost" iconOnly tip={t('files.searchIn')} icon={<Search size={15} />} onClick={() => setSearchOpen(true)} />
          )}
          <Button size="sm" variant="ghost" iconOnly tip={t('common.refresh')} icon={<RefreshCw size={15} />} onClick={refresh} />
        </div>
        {/* Focusable, so the keyboard can scroll a long listing. */}
        <div className="tree" tabIndex={0} role="region" aria-label={t('files.explorer')}>
          {rootEntries === null ? (
            <div className="tree-loading">
              <Spinner />
            </div>
          ) : (
            rootEntries.map((e) => (
              <TreeNode
                key={e.path}
                entry={e}
                level={0}
                adapter={adapter}
                expanded={expanded}
                refreshCount={refreshCount}
                activePath={tabs.active}
                rtl={lang === 'fa'}
                onToggle={toggle}
                onOpen={openFile}
                onMenu={showPanel}
              />
            ))
          )}
        </div>
        <AnimatePresence>
          {panel && (
            <motion.div
              className="action-panel"
              initial={{ y: '100%', opacity: 0 }}
              animate={{ y: 0, opacity: 1 }}
              exit={{ y: '100%', opacity: 0 }}
              transition={{ duration: 0.25, ease: EASE }}
            >
              <div className="row">
                <span className="bold grow ellipsis ltr" title={panel.path}>
                  {panel.name}
                </span>
                <Button size="sm" variant="ghost" iconOnly tip={t('common.close')} icon={<X size={14} />} onClick={() => setPanel(null)} />
              </div>
              <div className="row wrap">
                {panel.isDir && (
                  <Button size="sm" data-act="new-file" icon={<FilePlus size={14} />} onClick={panelAct(() => void create(false, panel.path))}>
                    {t('files.newFile')}
                  </Button>
                )}
                <Button size="sm" data-act="rename" onClick={panelAct(() => void rename(panel))}>
                  {t('common.rename')}
                </Button>
                <Button size="sm" variant="danger" data-act="delete" onClick={panelAct(() => void remove(panel))}>
                  {t('common.delete')}
                </Button>
              </div>
            </motion.div>
          )}
        </AnimatePresence>
      </div>

      <div className="pane-main">
        {active === null ? (
          <EmptyState icon={lang === 'fa' ? <ChevronLeft size={36} /> : <ChevronRight size={36} />} title={t('files.noFile')} />
        ) : (
          <>
            <div className="editor-tabs">
              {tabs.files.map((f) => (
                <div
                  key={f.path}
                  className={f.path === tabs.active ? 'editor-tab active' : 'editor-tab'}
                  title={f.path}
                  onClick={() => setTabs((s) => ({ ...s, active: f.path }))}
                >
                  <File size={13} />
                  <span className="ltr">{lastSegment(f.path)}</span>
                  {isDirty(f) && <span className="dirty" />}
                  <span
                    className="tab-x"
                    role="button"
                    aria-label={t('common.close')}
                    onClick={(e) => {
                      e.stopPropagation();
                      void close(f.path);
                    }}
                  >
                    <X size={12} />
                  </span>
                </div>
              ))}
            </div>
            <div className="file-toolbar">
              <span className="ltr ellipsis grow small muted" title={active.path}>
                <PathText path={active.path} />
              </span>
              {isDirty(active) && <Badge kind="warn">{t('common.unsaved')}</Badge>}
              {adapter.fileActions?.(active.path, active.content, () => readInto(active.path))}
              <Button size="sm" variant="ghost" data-act="history" icon={<History size={14} />} onClick={() => setHistoryOpen(true)}>
                {t('files.history')}
              </Button>
              <Button size="sm" variant="primary" data-act="save" icon={<Save size={14} />} disabled={!isDirty(active) || active.error !== undefined} onClick={save}>
                {t('common.save')}
              </Button>
            </div>
            <div className="editor-wrap">
              {active.loading ? (
                <div className="editor-loading">
                  <Spinner />
                </div>
              ) : active.error !== undefined ? (
                <EmptyState icon={<File size={36} />} title={active.error} />
              ) : (
                <CodeEditor
                  key={active.path}
                  path={active.path}
                  value={active.content}
                  onChange={(text) => setTabs((s) => patchTab(s, active.path, { content: text }))}
                  onSave={save}
                />
              )}
            </div>
            <div className="status-bar">
              {stats && (
                <>
                  <span>
                    {formatNumber(stats.lines)} {t('common.lines')}
                  </span>
                  <span>{formatBytes(stats.bytes)}</span>
                </>
              )}
              <span className="grow" />
              <span className="kbd">Ctrl+S</span>
            </div>
          </>
        )}
      </div>

      {adapter.search && (
        <SearchDialog
          open={searchOpen}
          onClose={() => setSearchOpen(false)}
          search={adapter.search.bind(adapter)}
          onPick={(path) => {
            setSearchOpen(false);
            openFile(path);
          }}
        />
      )}
      {active && (
        <HistoryDialog
          open={historyOpen}
          onClose={() => setHistoryOpen(false)}
          origin={adapter.backupOrigin}
          path={active.path}
          current={active.content}
          onRestore={(text) => {
            setTabs((s) => patchTab(s, active.path, { content: text }));
            setHistoryOpen(false);
          }}
        />
      )}
    </div>
  );
}

interface TreeNodeProps {
  entry: ExplorerEntry;
  level: number;
  adapter: ExplorerAdapter;
  expanded: Set<string>;
  refreshCount: number;
  activePath: string | null;
  rtl: boolean;
  onToggle: (path: string) => void;
  onOpen: (path: string) => void;
  onMenu: (e: MouseEvent, entry: ExplorerEntry) => void;
}

function TreeNode(props: TreeNodeProps) {
  const { entry, level, adapter, expanded, refreshCount, activePath, rtl, onToggle, onOpen, onMenu } = props;
  const open = entry.isDir && expanded.has(entry.path);
  const [children, setChildren] = useState<ExplorerEntry[]>([]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    // A folder that cannot be listed simply shows nothing.
    adapter.list(entry.path).then(
      (list) => live && setChildren(list),
      () => live && setChildren([]),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, refreshCount, adapter.id, entry.path]);

  const closedChevron = rtl ? <ChevronLeft size={13} /> : <ChevronRight size={13} />;
  return (
    <>
      <div
        className={activePath === entry.path && !entry.isDir ? 'tree-row active' : 'tree-row'}
        style={{ paddingLeft: 8 + level * 14 }}
        title={entry.path}
        data-path={entry.path}
        onClick={() => (entry.isDir ? onToggle(entry.path) : onOpen(entry.path))}
        onContextMenu={(e) => onMenu(e, entry)}
      >
        {entry.isDir ? (
          <>
            {open ? <ChevronDown size={13} /> : closedChevron}
            {open ? <FolderOpen size={15} className="tree-folder" /> : <Folder size={15} className="tree-folder" />}
          </>
        ) : (
          <>
            <span className="tree-gap" />
            <File size={15} className="faint" />
          </>
        )}
        <span className="ellipsis" dir="auto">{entry.name}</span>
      </div>
      {open &&
        children.map((c) => <TreeNode key={c.path} {...props} entry={c} level={level + 1} />)}
    </>
  );
}
