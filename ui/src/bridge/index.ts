// The page's one client to the back end: commands, events and the current window's operations.
// It holds no state beyond the transport and the listener table, and adds nothing to an answer:
// no retry, no cache, no queue, no time-out of its own. A failed command rejects with the error
// text (a string).
import { detectTransport, failureText, windowLabelFrom, type LinkState, type Transport } from './transport';

export { failureText, type LinkState } from './transport';

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}
export type UnlistenFn = () => void;

let transport: Transport | null = null;
const listeners = new Map<string, Set<(e: BridgeEvent) => void>>();

function dispatch(name: string, payload: unknown) {
  const set = listeners.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h({ event: name, payload });
    } catch (e) {
      console.error('event handler failed', name, e);
    }
  }
}

const resyncWatchers = new Set<() => void>();

function resync() {
  for (const w of [...resyncWatchers]) {
    try {
      w();
    } catch (e) {
      console.error('resync handler failed', e);
    }
  }
}

// Called each time the event feed was opened again after it dropped (never on its first opening):
// the events raised in between are lost, so what was built from them is to be loaded again.
export function onResync(cb: () => void): UnlistenFn {
  current();
  resyncWatchers.add(cb);
  return () => {
    resyncWatchers.delete(cb);
  };
}

let link: LinkState = 'up';
const linkWatchers = new Set<() => void>();

function setLink(next: LinkState) {
  if (next === link) return;
  link = next;
  for (const w of [...linkWatchers]) w();
}

// Whether the back end answers; see LinkState.
export function linkState(): LinkState {
  current();
  return link;
}

export function watchLink(cb: () => void): UnlistenFn {
  linkWatchers.add(cb);
  return () => {
    linkWatchers.delete(cb);
  };
}

let feedIsOpen: () => void = () => {};
const feedOpen = new Promise<void>((resolve) => {
  feedIsOpen = resolve;
});

// Resolves once the event feed first opened: an event raised from then on reaches this page's
// listeners (a headless server may otherwise not have subscribed the page yet).
export function eventsOpen(): Promise<void> {
  current();
  return feedOpen;
}

function current(): Transport {
  if (!transport) {
    transport = detectTransport(setLink);
    transport.startEvents(dispatch, resync, feedIsOpen);
  }
  return transport;
}

// Replaces the transport (tests, or a shell that injects its own).
export function setTransport(t: Transport | null): void {
  transport = t;
  setLink(t && t.kind === 'none' ? 'absent' : 'up');
  t?.startEvents(dispatch, resync, feedIsOpen);
}

// True inside the desktop shell, where the window has no native title bar.
export function inDesktopShell(): boolean {
  return current().kind === 'desktop';
}

// True when any back end is reachable (desktop shell or the headless server).
export function hasBackend(): boolean {
  return current().kind !== 'none';
}

export function windowLabel(): 'main' | 'tray-menu' {
  return typeof window === 'undefined' ? 'main' : windowLabelFrom(window.location.search);
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  let t: Transport;
  try {
    t = current();
  } catch (e) {
    return Promise.reject(failureText(e));
  }
  return t.invoke(name, args) as Promise<T>;
}

// Registers a handler for an event raised for this window (or for every window). Resolves with
// the function that removes it.
export function listen<T = unknown>(
  event: string,
  handler: (e: BridgeEvent<T>) => void,
): Promise<UnlistenFn> {
  current();
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const h = handler as (e: BridgeEvent) => void;
  set.add(h);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(h);
  });
}

// How many event handlers are registered, over every event: a page that is left gives back its own.
export function listenerCount(): number {
  let n = 0;
  for (const set of listeners.values()) n += set.size;
  return n;
}

// ---- window operations of the current window ----

function windowOp<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return current().windowOp(op, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(failureText(e));
  }
}

export const appWindow = {
  minimize: () => windowOp<void>('minimize'),
  toggleMaximize: () => windowOp<void>('toggle_maximize'),
  isMaximized: async () => (await windowOp<boolean>('is_maximized')) === true,
  close: () => windowOp<void>('close'),
  hide: () => windowOp<void>('hide'),
  // Call from a mousedown on a drag region: the shell moves the window with the pointer.
  startDragging: () => windowOp<void>('start_dragging'),
  // The window was resized (also after maximise and restore).
  onResized(cb: () => void): UnlistenFn {
    const h = () => cb();
    window.addEventListener('resize', h);
    return () => window.removeEventListener('resize', h);
  },
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

// The native folder or file picker. Resolves with the chosen path, the list of paths when
// `multiple` is set, or null when the user cancelled.
export async function openDialog(opts: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const r = await windowOp<unknown>('dialog_open', {
    directory: opts.directory ?? false,
    multiple: opts.multiple ?? false,
    defaultPath: opts.defaultPath ?? null,
    filters: opts.filters ?? [],
    title: opts.title ?? null,
  });
  if (r === null || r === undefined) return null;
  if (Array.isArray(r)) {
    const paths = r.filter((p): p is string => typeof p === 'string');
    return opts.multiple ? (paths.length ? paths : null) : (paths[0] ?? null);
  }
  return typeof r === 'string' && r !== '' ? r : null;
}

// Paths typed in the page's own dialog, where the system's picker cannot open (in a browser): the
// back end checks them as the picker would let them be chosen (a full path to something there, of
// the kind asked for, that it may read) and answers them as the picker does, or fails with the
// first one's fault ("PATH_MISSING::<path>" and its kin).
export function checkTypedPaths(paths: string[], opts: { directory: boolean; multiple: boolean }): Promise<unknown> {
  return windowOp('dialog_open', { directory: opts.directory, multiple: opts.multiple, typed: paths });
}

// True for an absolute http or https address; nothing else is handed to the system's opener.
export function isWebAddress(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

// Opens an outside address with the system's handler.
export function openUrl(url: string): Promise<void> {
  if (!isWebAddress(url)) return Promise.reject('only http and https addresses can be opened');
  return windowOp<void>('open_url', { url });
}

// Tells the desktop shell the page's resolved theme, so the toolkit draws what the page cannot style
// (the open list of a drop-down) alike. Elsewhere there is nothing to tell.
export function tellShellTheme(theme: 'dark' | 'light'): void {
  if (typeof window === 'undefined') return;
  const handler = window.webkit?.messageHandlers?.thbTheme;
  if (!handler) return;
  Promise.resolve()
    .then(() => handler.postMessage(theme))
    .catch(() => {});
}
