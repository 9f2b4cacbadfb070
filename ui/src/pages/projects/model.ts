// The projects page's filters, groups, selection and discovery grouping: pure, without React.
import type { DiscoveredProject, Project, ScanProgress } from '../../api';
import type { Tone } from '../../kit';

export const categories = ['public', 'private', 'tools', ''] as const;
export type Category = (typeof categories)[number];
export type CategoryTab = 'all' | Category;

export const platformFilters = ['all', 'desktop', 'mobile', 'web', 'backend', 'library', 'unknown'] as const;
export type PlatformFilter = (typeof platformFilters)[number];

export const CAT_STORAGE_KEY = 'thb.projects.cat';

export const categoryTones: Record<CategoryTab, Tone> = {
  all: 'accent',
  public: 'ok',
  private: 'violet',
  tools: 'warn',
  '': 'slate',
};

export function categoryOf(p: Pick<Project, 'category'>): Category {
  const c = p.category ?? '';
  return (categories as readonly string[]).includes(c) ? (c as Category) : '';
}

export interface Filters {
  tab: CategoryTab;
  platform: PlatformFilter;
  favoritesOnly: boolean;
  search: string;
}

const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function matchesSearch(p: Project, search: string): boolean {
  const q = search.toLowerCase();
  if (!q) return true;
  const hay = [p.name ?? '', p.path ?? '', list(p.stacks).join(' '), list(p.tags).join(' ')].join('').toLowerCase();
  return hay.includes(q);
}

export function visibleProjects(projects: Project[], f: Filters): Project[] {
  return projects.filter(
    (p) =>
      (f.platform === 'all' || p.platform === f.platform) &&
      (f.tab === 'all' || categoryOf(p) === f.tab) &&
      (!f.favoritesOnly || p.favorite) &&
      matchesSearch(p, f.search),
  );
}

// Counts over all projects, whatever the filters.
export function categoryCounts(projects: Project[]): Record<CategoryTab, number> {
  const counts: Record<CategoryTab, number> = { all: projects.length, public: 0, private: 0, tools: 0, '': 0 };
  for (const p of projects) counts[categoryOf(p)]++;
  return counts;
}

// The tabs shown: "all", then each category; the no-category tab only while some project has none.
export function categoryTabs(projects: Project[]): CategoryTab[] {
  const counts = categoryCounts(projects);
  return ['all', ...categories.filter((c) => c !== '' || counts[''] > 0)];
}

export interface Group {
  category: CategoryTab;
  projects: Project[];
}

export function groupProjects(visible: Project[], tab: CategoryTab): Group[] {
  if (tab !== 'all') return [{ category: tab, projects: visible }];
  return categories
    .map((c) => ({ category: c as CategoryTab, projects: visible.filter((p) => categoryOf(p) === c) }))
    .filter((g) => g.projects.length > 0);
}

export function readCategoryTab(storage: Pick<Storage, 'getItem'> | null): CategoryTab {
  try {
    const v = storage?.getItem(CAT_STORAGE_KEY);
    return v === 'all' || (categories as readonly string[]).includes(v ?? 'x') ? (v as CategoryTab) : 'all';
  } catch {
    return 'all';
  }
}

export function writeCategoryTab(storage: Pick<Storage, 'setItem'> | null, tab: CategoryTab): void {
  try {
    storage?.setItem(CAT_STORAGE_KEY, tab);
  } catch {
    // storage full or refused: the tab simply is not remembered
  }
}

// The text handed to the assistant for a bulk analysis: the heading, then one line per selected
// project in list order.
export function bulkAiText(heading: string, projects: Project[], selected: ReadonlySet<string>): string {
  const lines = projects.filter((p) => selected.has(p.id)).map((p) => `${p.name} (${p.path})`);
  return [heading, ...lines].join('\n');
}

export function selectedInOrder(projects: Project[], selected: ReadonlySet<string>): Project[] {
  return projects.filter((p) => selected.has(p.id));
}

export interface Progress {
  i: number;
  n: number;
}

// The scan progress shown after one "scan-progress" event: null once the last project is done.
export function progressFrom(e: Pick<ScanProgress, 'index' | 'total' | 'done'>): Progress | null {
  if (e.done && e.index + 1 >= e.total) return null;
  return { i: e.index + 1, n: e.total };
}

export interface RootGroup {
  root: string;
  items: DiscoveredProject[];
}

// Each result goes under the first chosen folder (in list order) that its path starts with, else
// under a group with an empty name; groups keep the folders' order, the empty one last.
export function groupByRoot(results: DiscoveredProject[], roots: string[]): RootGroup[] {
  const groups = new Map<string, DiscoveredProject[]>();
  for (const r of roots) groups.set(r, []);
  const rest: DiscoveredProject[] = [];
  for (const item of results) {
    const root = roots.find((r) => item.path.startsWith(r));
    if (root === undefined) rest.push(item);
    else groups.get(root)!.push(item);
  }
  const out: RootGroup[] = [];
  for (const [root, items] of groups) if (items.length) out.push({ root, items });
  if (rest.length) out.push({ root: '', items: rest });
  return out;
}

// The paths ticked by "select all" (and right after a search): every result not already added.
export function tickable(results: DiscoveredProject[]): Set<string> {
  return new Set(results.filter((r) => !r.alreadyAdded).map((r) => r.path));
}

export function addFolders(current: string[], picked: string[]): string[] {
  const out = [...current];
  for (const p of picked) if (p && !out.includes(p)) out.push(p);
  return out;
}
