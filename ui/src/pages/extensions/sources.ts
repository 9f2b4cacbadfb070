// Pure readings behind the store, import, updates and preview tabs.
import type { ClaudeItem, InstallReport, MarketPlugin, TrackedItem } from '../../api';

// The marketplace the application ships with; the page never offers to remove it.
export const DEFAULT_MARKET = 'claude-plugins-official';
// More cards than this make the grid sluggish; the count line still tells the full numbers.
export const STORE_CARD_CAP = 300;

export interface StoreFilter {
  search: string;
  market: string; // '' = all
  category: string; // '' = all
  onlyInstalled: boolean;
}

export const isInstalled = (p: MarketPlugin): boolean => !!p.installedId;

export function storeMatches(p: MarketPlugin, f: StoreFilter): boolean {
  if (f.market && p.marketplace !== f.market) return false;
  if (f.category && p.category !== f.category) return false;
  if (f.onlyInstalled && !isInstalled(p)) return false;
  const needle = f.search.trim().toLowerCase();
  if (!needle) return true;
  const hay = `${p.name} ${p.description} ${(p.keywords ?? []).join(' ')}`.toLowerCase();
  return hay.includes(needle);
}

export function storeView(plugins: MarketPlugin[], f: StoreFilter): { shown: MarketPlugin[]; count: number } {
  const matching = plugins.filter((p) => storeMatches(p, f));
  return { shown: matching.slice(0, STORE_CARD_CAP), count: matching.length };
}

export function storeCategories(plugins: MarketPlugin[]): string[] {
  return [...new Set(plugins.map((p) => p.category).filter((c) => !!c))].sort();
}

export const storeBusyKey = (p: MarketPlugin): string => `${p.marketplace}/${p.name}`;

// An installed plugin with a newer version is updated in place; anything else comes from its marketplace.
export type StoreAction = { cmd: 'update'; id: string } | { cmd: 'install'; marketplace: string; name: string };
export function storeAction(p: MarketPlugin): StoreAction {
  if (p.update && p.installedId) return { cmd: 'update', id: p.installedId };
  return { cmd: 'install', marketplace: p.marketplace, name: p.name };
}

// The card offers a button when there is something to do.
export const storeOffersAction = (p: MarketPlugin): boolean => !isInstalled(p) || p.update;

export const claudeKey = (item: Pick<ClaudeItem, 'kind' | 'key'>): string => `${item.kind}:${item.key}`;
export const claudeNewKeys = (items: ClaudeItem[]): string[] => items.filter((i) => !i.installed).map(claudeKey);

export type ImportOutcome = { kind: 'ok'; n: number } | { kind: 'some'; ok: number; n: number };
export function importOutcome(report: InstallReport[]): ImportOutcome {
  const ok = report.filter((r) => r.ok).length;
  return ok === report.length ? { kind: 'ok', n: ok } : { kind: 'some', ok, n: report.length };
}

export interface TrackedRow extends TrackedItem {
  checked: boolean;
}
export const trackedKey = (item: Pick<TrackedItem, 'kind' | 'id'>): string => `${item.kind}:${item.id}`;

export function afterCheck(answer: TrackedItem): TrackedRow {
  return { ...answer, checked: true };
}

export function afterUpdate(row: TrackedRow): TrackedRow {
  return { ...row, checked: true, available: false, current: row.latest || row.current };
}

// The version line: current, the newer version when it differs, and the note when nothing is to be done.
export function trackedVersionLine(row: TrackedItem): string {
  let line = row.current || '—';
  if (row.latest && row.latest !== row.current) line += ` → ${row.latest}`;
  if (row.note && !row.available) line += ` · ${row.note}`;
  return line;
}
