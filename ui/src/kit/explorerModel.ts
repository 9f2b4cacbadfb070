// The file explorer's rules, apart from React: paths, open tabs and the status bar. Paths are the
// store's own texts with "/" as separator.
import type { ReactNode } from 'react';

export interface ExplorerEntry {
  name: string;
  path: string;
  isDir: boolean;
}

export interface ExplorerHit {
  path: string;
  line: number;
  text: string;
}

// What a caller gives the explorer to work on one file store (a project folder, a server).
export interface ExplorerAdapter<E extends ExplorerEntry = ExplorerEntry> {
  // A new id resets the explorer.
  id: string;
  root: string;
  list(path: string): Promise<E[]>;
  read(path: string): Promise<string>;
  write(path: string, content: string): Promise<unknown>;
  create(path: string, isDir: boolean): Promise<unknown>;
  rename(from: string, to: string): Promise<unknown>;
  remove(path: string): Promise<unknown>;
  join(folder: string, name: string): string;
  // Without it the explorer offers no search.
  search?(query: string, regex: boolean, caseSensitive: boolean): Promise<ExplorerHit[]>;
  // The origin under which this store's backups are listed.
  backupOrigin: string;
  // Extra toolbar elements for the open file; `reload` reads the file into its tab again.
  fileActions?(path: string, content: string, reload: () => void): ReactNode;
}

export interface OpenFile {
  path: string;
  content: string;
  saved: string;
  loading?: boolean;
  error?: string;
}

export interface Tabs {
  files: OpenFile[];
  active: string | null;
}

export const isDirty = (f: OpenFile): boolean => f.content !== f.saved;

export function lastSegment(path: string): string {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? path : path.slice(cut + 1);
}

// The new path of an entry renamed to `name`: beside it, in its parent folder.
export function renamedPath(join: (folder: string, name: string) => string, root: string, path: string, name: string): string {
  const cut = path.lastIndexOf('/');
  const parent = cut < 0 ? root : path.slice(0, cut);
  return join(parent === '' ? '/' : parent, name);
}

// The path itself or anything inside it (not a sibling that only starts with the same letters).
export const isWithin = (path: string, folder: string): boolean => path === folder || path.startsWith(`${folder}/`);

export function openTab(tabs: Tabs, path: string): Tabs {
  if (tabs.files.some((f) => f.path === path)) return { ...tabs, active: path };
  return { files: [...tabs.files, { path, content: '', saved: '', loading: true }], active: path };
}

export function patchTab(tabs: Tabs, path: string, patch: Partial<OpenFile>): Tabs {
  return { ...tabs, files: tabs.files.map((f) => (f.path === path ? { ...f, ...patch } : f)) };
}

// Closes the tabs the predicate picks; an active tab that goes hands over to the last one left.
function closeWhere(tabs: Tabs, gone: (path: string) => boolean): Tabs {
  const files = tabs.files.filter((f) => !gone(f.path));
  if (tabs.active === null || !gone(tabs.active)) return { files, active: tabs.active };
  return { files, active: files.length ? files[files.length - 1].path : null };
}

export const closeTab = (tabs: Tabs, path: string): Tabs => closeWhere(tabs, (p) => p === path);

// After a delete: the file's tab, or the tabs of every file inside the folder.
export const closeRemoved = (tabs: Tabs, removed: string): Tabs => closeWhere(tabs, (p) => isWithin(p, removed));

// After a rename: the tab of the renamed file, or of any file inside the renamed folder, takes
// the new path, so a later save does not write to where the file no longer is.
export function renameTab(tabs: Tabs, from: string, to: string): Tabs {
  const moved = (p: string) => (isWithin(p, from) ? to + p.slice(from.length) : p);
  return {
    files: tabs.files.map((f) => (isWithin(f.path, from) ? { ...f, path: moved(f.path) } : f)),
    active: tabs.active === null ? null : moved(tabs.active),
  };
}

export function textStats(text: string): { lines: number; bytes: number } {
  return { lines: text.split(/\r\n|\r|\n/).length, bytes: new TextEncoder().encode(text).length };
}

// Search hits grouped by file, files in order of their first hit.
export function groupHits<H extends ExplorerHit>(hits: H[]): { path: string; hits: H[] }[] {
  const groups = new Map<string, H[]>();
  for (const h of hits) {
    const g = groups.get(h.path);
    if (g) g.push(h);
    else groups.set(h.path, [h]);
  }
  return [...groups].map(([path, list]) => ({ path, hits: list }));
}
