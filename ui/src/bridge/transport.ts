// The two ways the page reaches the back end. Everything above this file is the same in both.
//
// Desktop (WebKit): the shell registers a script message handler with reply named "thb".
//   command:          postMessage({ cmd: "<name>", args: {...} })
//   window operation: postMessage({ window: "<op>", args: {...} })
//   Each message carries the page's request id ("id"). The reply is the JSON text of the answer; an
//   error reply rejects with the error text. An answer that comes long after its request reaches the
//   page as `window.__thb_reply(<id>, "<JSON text>")` instead, and its reply is then undefined.
//   Events: the shell evaluates `window.__thb_event("<name>", <payload as a JSON literal>)` in the
//   target window(s), in emit order. Once the page can take them it sends postMessage({ events:
//   "open" }), and the shell sends first what still waits on it.
//
// Headless (HTTP on 127.0.0.1): the page is opened as http://127.0.0.1:<port>/?token=<token>.
//   The token is taken from the address once, kept in sessionStorage and removed from the visible
//   address. Every request carries `Authorization: Bearer <token>`.
//   command:          POST /ipc/<name>            body: JSON args
//   window operation: POST /window/<op>?window=<label>  body: JSON args
//   answer: 2xx with the JSON result (an empty body is null); otherwise the body is the JSON
//   error string (plain text is taken as it is).
//   events: GET /events?window=<label>, a streamed response framed as server-sent events
//   ("event: <name>\ndata: <json>\n\n"). EventSource cannot send the header, so it is read with
//   fetch and a stream reader. The server ends a stream whose reader falls behind; the stream is then
//   opened again, and the page is told to reload what it shows, since the events in between are lost.
//   The desktop shell's events never drop.

export type EventSink = (name: string, payload: unknown) => void;
// Told when the event feed was opened again after it dropped: events raised in between were lost.
export type ResyncSink = () => void;

// Whether the back end can be reached: "absent" when the page was opened with no way to reach it
// (no desktop shell, no token), "down" when the program stopped answering, "refused" when it
// turned the token away.
export type LinkState = 'up' | 'down' | 'refused' | 'absent';
export type LinkSink = (state: LinkState) => void;

export interface Transport {
  readonly kind: 'desktop' | 'http' | 'none';
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  windowOp(op: string, args: Record<string, unknown>): Promise<unknown>;
  // Starts the event feed once; later calls only replace the sinks. `opened` is told each time the
  // feed opens, the first time too: events raised from then on reach the page.
  startEvents(sink: EventSink, resync?: ResyncSink, opened?: () => void): void;
}

export const TOKEN_KEY = 'thb.token';
export const EVENT_FN = '__thb_event';
export const REPLY_FN = '__thb_reply';

interface WebkitHandler {
  postMessage(msg: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> };
    __thb_event?: (name: string, payload: unknown) => void;
    __thb_reply?: (id: unknown, text: unknown) => void;
  }
}

// The error text of a failure in any form a transport may produce.
export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) {
    const m = (e as { message: unknown }).message;
    if (typeof m === 'string') return m;
  }
  return String(e);
}

export function windowLabelFrom(search: string): 'main' | 'tray-menu' {
  return new URLSearchParams(search).get('view') === 'tray' ? 'tray-menu' : 'main';
}

function webkitHandler(): WebkitHandler | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.webkit?.messageHandlers?.thb;
}

export function desktopTransport(handler: WebkitHandler): Transport {
  // Requests whose answer may still come through the reply function, by id.
  const late = new Map<number, (text: unknown) => void>();
  let nextId = 1;
  window[REPLY_FN] = (id, text) => {
    const settle = typeof id === 'number' ? late.get(id) : undefined;
    if (!settle) return;
    late.delete(id as number);
    settle(text);
  };
  const send = async (msg: Record<string, unknown>): Promise<unknown> => {
    const id = nextId++;
    const viaFunction = new Promise<unknown>((resolve) => late.set(id, resolve));
    let reply: unknown;
    try {
      reply = await Promise.race([
        handler.postMessage({ ...msg, id }).then((r) => (r === undefined ? viaFunction : r)),
        viaFunction,
      ]);
    } catch (e) {
      throw failureText(e);
    } finally {
      late.delete(id);
    }
    if (typeof reply !== 'string' || reply === '') return reply ?? null;
    try {
      return JSON.parse(reply);
    } catch {
      throw `bridge: unreadable answer`;
    }
  };
  return {
    kind: 'desktop',
    invoke: (name, args) => send({ cmd: name, args }),
    windowOp: (op, args) => send({ window: op, args }),
    startEvents(sink, _resync, opened) {
      const first = !window[EVENT_FN];
      window[EVENT_FN] = (name, payload) => sink(name, payload);
      opened?.();
      // Events sent before this page could take them (a reload's) are gone: the shell tells again
      // what still waits on the page, such as the assistant's questions.
      if (first) void send({ events: 'open' }).catch(() => undefined);
    },
  };
}

// Reads the token from the address (once) or from sessionStorage, and takes it out of the
// visible address so it is not shown, bookmarked or leaked in a referrer.
export function takeToken(loc: Location, hist: History, store: Storage | null): string | null {
  const url = new URL(loc.href);
  const fromUrl = url.searchParams.get('token');
  if (fromUrl) {
    try {
      store?.setItem(TOKEN_KEY, fromUrl);
    } catch {
      /* storage may be unavailable; the token still works for this page's life */
    }
    url.searchParams.delete('token');
    try {
      hist.replaceState(hist.state, '', url.pathname + url.search + url.hash);
    } catch {
      /* ignore */
    }
    return fromUrl;
  }
  try {
    return store?.getItem(TOKEN_KEY) ?? null;
  } catch {
    return null;
  }
}

type Fetch = typeof fetch;

async function readAnswer(res: Response): Promise<unknown> {
  const body = await res.text();
  if (res.ok) {
    if (body === '') return null;
    try {
      return JSON.parse(body);
    } catch {
      throw `bridge: unreadable answer`;
    }
  }
  if (body === '') throw `HTTP ${res.status}`;
  let v: unknown;
  try {
    v = JSON.parse(body);
  } catch {
    throw body;
  }
  throw typeof v === 'string' ? v : body;
}

// Splits a server-sent event stream into events. Fed chunks of text, it calls `emit` for every
// complete event; `data` lines are joined by line breaks and parsed as JSON.
export function sseParser(emit: EventSink): (chunk: string) => void {
  let buf = '';
  let event = '';
  let data: string[] = [];
  const dispatch = () => {
    if (data.length > 0) {
      const text = data.join('\n');
      let payload: unknown = null;
      let ok = true;
      try {
        payload = text === '' ? null : JSON.parse(text);
      } catch {
        ok = false;
      }
      if (ok) emit(event || 'message', payload);
    }
    event = '';
    data = [];
  };
  return (chunk) => {
    buf += chunk;
    for (;;) {
      const m = /\r\n|\r|\n/.exec(buf);
      if (!m) break;
      // A lone "\r" at the end may be the first half of "\r\n": wait for more.
      if (m[0] === '\r' && m.index === buf.length - 1) break;
      const line = buf.slice(0, m.index);
      buf = buf.slice(m.index + m[0].length);
      if (line === '') {
        dispatch();
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') event = value;
      else if (field === 'data') data.push(value);
    }
  };
}

export interface HttpOptions {
  token: string;
  label: string;
  fetch?: Fetch;
  // Delay before the event stream is opened again after it ended or failed.
  retryMs?: number;
  // Told whenever a request or the event stream reaches the back end or fails to.
  onLink?: LinkSink;
}

const refusedStatus = (status: number) => status === 401 || status === 403;

export function httpTransport(opts: HttpOptions): Transport {
  const doFetch: Fetch = opts.fetch ?? ((...a) => fetch(...a));
  const auth = { Authorization: `Bearer ${opts.token}` };
  const link = opts.onLink ?? (() => {});
  const post = async (path: string, args: Record<string, unknown>) => {
    let res: Response;
    try {
      res = await doFetch(path, {
        method: 'POST',
        headers: { ...auth, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
    } catch (e) {
      link('down');
      throw failureText(e);
    }
    link(refusedStatus(res.status) ? 'refused' : 'up');
    return readAnswer(res);
  };
  let sink: EventSink = () => {};
  let resync: ResyncSink = () => {};
  let opened: () => void = () => {};
  let started = false;
  let wasOpen = false;
  const label = encodeURIComponent(opts.label);
  const stream = async () => {
    for (;;) {
      let reading = false;
      try {
        const res = await doFetch(`/events?window=${label}`, { headers: auth });
        link(refusedStatus(res.status) ? 'refused' : 'up');
        if (res.ok && res.body) {
          // The server subscribes the stream before it answers: whatever is read from here on was
          // raised after the subscription, so a reload now misses nothing.
          if (wasOpen) resync();
          wasOpen = true;
          opened();
          reading = true;
          const reader = res.body.getReader();
          const decoder = new TextDecoder();
          const feed = sseParser((n, p) => sink(n, p));
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            feed(decoder.decode(value, { stream: true }));
          }
        } else if (refusedStatus(res.status)) {
          return; // a wrong token will not become right by asking again
        }
      } catch {
        // The stream dropped or could not be opened; open it again below. A stream the server cut
        // off (its reader fell behind) says nothing of the program: whether it still answers is
        // told by the next attempt to open one.
        if (!reading) link('down');
      }
      await new Promise((r) => setTimeout(r, opts.retryMs ?? 1000));
    }
  };
  return {
    kind: 'http',
    invoke: (name, args) => post(`/ipc/${encodeURIComponent(name)}`, args),
    windowOp: (op, args) => post(`/window/${encodeURIComponent(op)}?window=${label}`, args),
    startEvents(s, r, o) {
      sink = s;
      resync = r ?? (() => {});
      opened = o ?? (() => {});
      if (!started) {
        started = true;
        void stream();
      }
    },
  };
}

export function noTransport(): Transport {
  const fail = () => Promise.reject('bridge unavailable');
  return { kind: 'none', invoke: fail, windowOp: fail, startEvents() {} };
}

export function detectTransport(onLink?: LinkSink): Transport {
  const handler = webkitHandler();
  if (handler) return desktopTransport(handler);
  if (typeof window === 'undefined') return noTransport();
  let store: Storage | null = null;
  try {
    store = window.sessionStorage;
  } catch {
    store = null;
  }
  const token = takeToken(window.location, window.history, store);
  if (token) return httpTransport({ token, label: windowLabelFrom(window.location.search), onLink });
  onLink?.('absent');
  return noTransport();
}
