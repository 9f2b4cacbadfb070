// The dashboard's reading of the summary and its getting-started checklist: pure, without React.
import type { Dashboard } from '../../api';

// Every key the page reads, with its default while it is missing from the summary.
export function summaryOf(d: Partial<Dashboard> | null | undefined) {
  const arr = <T,>(v: T[] | undefined | null): T[] => (Array.isArray(v) ? v : []);
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    projects: num(d?.projects),
    servers: num(d?.servers),
    connected: arr(d?.connected),
    deployCount: num(d?.deployCount),
    unscanned: num(d?.unscanned),
    byPlatform: d?.byPlatform && typeof d.byPlatform === 'object' ? d.byPlatform : {},
    favorites: arr(d?.favorites),
    recent: arr(d?.recent),
    activity: arr(d?.activity),
    serverList: arr(d?.serverList),
    deploys: arr(d?.deploys),
  };
}

export type Summary = ReturnType<typeof summaryOf>;

export interface ChecklistStep {
  n: 1 | 2 | 3 | 4;
  done: boolean;
}

export function checklist(s: Summary, providers: number): ChecklistStep[] {
  return [
    { n: 1, done: s.projects > 0 },
    { n: 2, done: s.projects > 0 && s.unscanned === 0 },
    { n: 3, done: s.servers > 0 },
    { n: 4, done: providers > 0 },
  ];
}
