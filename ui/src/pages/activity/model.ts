// What the activity page shows of the log: pure, without React.
import type { ActivityEntry } from '../../api';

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
