// What the activity page shows of the log: pure, without React.
import type { ActivityEntry } from '../../api';
import { isTextKey, type TextKey } from '../../i18n';

export type LevelFilter = 'all' | 'success' | 'warning' | 'error';

export const ACTIVITY_LIMIT = 1000;

export interface ActivityFilter {
  category: string;
  level: LevelFilter;
  search: string;
}

export function filterActivity(list: ActivityEntry[], f: ActivityFilter): ActivityEntry[] {
  const needle = f.search.toLowerCase();
  return list.filter(
    (e) =>
      (!f.category || e.category === f.category) &&
      (f.level === 'all' || e.level === f.level) &&
      (!needle || `${e.message ?? ''}${e.details ?? ''}`.toLowerCase().includes(needle)),
  );
}

// Distinct categories sorted by character code (not by locale).
export function activityCategories(list: ActivityEntry[]): string[] {
  return [...new Set(list.map((e) => e.category))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

// The dictionary key of a category's name; a category the page has no name for is shown as it is.
export function categoryKey(category: string): TextKey | null {
  const key = `act.cat.${category}`;
  return isTextKey(key) ? key : null;
}

export function categoryText(t: (key: TextKey) => string, category: string): string {
  const key = categoryKey(category);
  return key ? t(key) : category;
}

// The log as loaded, with the entries that arrived as events since the load began. An entry can come
// both ways, or come while the load is still on its way with an answer read before it was written:
// each entry is kept once, newest (highest id) first.
export function mergeActivity(loaded: ActivityEntry[], live: ActivityEntry[]): ActivityEntry[] {
  const byId = new Map<number, ActivityEntry>();
  for (const e of [...live, ...loaded]) if (!byId.has(e.id)) byId.set(e.id, e);
  return [...byId.values()].sort((a, b) => b.id - a.id).slice(0, ACTIVITY_LIMIT);
}

export function isFiltered(f: ActivityFilter): boolean {
  return f.category !== '' || f.level !== 'all' || f.search !== '';
}

// A remote command's exit status is logged in the wrapped form "exit Some(0)"; the reader sees the
// plain code.
export function shownDetails(details: string): string {
  return details.replace(/^exit Some\((-?\d+)\)$/, 'exit $1');
}
