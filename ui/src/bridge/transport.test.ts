import { afterEach, describe, expect, test } from 'vitest';
import { appWindow, invoke, isWebAddress, listen, onResync, openDialog, openUrl, setTransport } from './index';
import { desktopTransport, httpTransport, sseParser, takeToken, TOKEN_KEY, windowLabelFrom } from './transport';
import { fakeTransport } from '../test/fakeTransport';

describe('server-sent event framing', () => {
  test('events split across chunks, multi-line data, comments and CRLF', () => {
    const got: [string, unknown][] = [];
    const feed = sseParser((n, p) => got.push([n, p]));
    feed('event: activity\nda');
    feed('ta: {"id":1,\ndata: "message":"a"}\n');
    feed('\n: keep-alive\n\n');
    feed('event: tray-navigate\r\ndata: "settings"\r');
    feed('\n\r\n');
    feed('event: tray-add-folder\ndata: null\n\n');
    expect(got).toEqual([
      ['activity', { id: 1, message: 'a' }],
      ['tray-navigate', 'settings'],
      ['tray-add-folder', null],
    ]);
  });

  test('an event with unreadable data is dropped, the next one still arrives', () => {
    const got: string[] = [];
    const feed = sseParser((n) => got.push(n));
    feed('event: a\ndata: {broken\n\nevent: b\ndata: 1\n\n');
    expect(got).toEqual(['b']);
  });
});

describe('the token of the headless page', () => {
  test('is taken from the address once, kept for the session and removed from the address', () => {
    const store = window.sessionStorage;
    store.clear();
    window.history.replaceState(null, '', '/?view=tray&token=abc123#x');
    expect(takeToken(window.location, window.history, store)).toBe('abc123');
    expect(window.location.search).toBe('?view=tray');
    expect(window.location.hash).toBe('#x');
    expect(store.getItem(TOKEN_KEY)).toBe('abc123');
    // a reload of the page no longer has it in the address
    expect(takeToken(window.location, window.history, store)).toBe('abc123');
    expect(windowLabelFrom(window.location.search)).toBe('tray-menu');
    expect(windowLabelFrom('')).toBe('main');
  });
});

function response(status: number, body: string | ReadableStream<Uint8Array>) {
  return new Response(body, { status });
}

describe('headless transport', () => {
  test('posts the arguments with the token and reads answers and error strings', async () => {
    const seen: { url: string; init?: RequestInit }[] = [];
    const answers = [
      response(200, '{"version":"1.5.3"}'),
      response(200, ''),
      response(500, '"HOSTKEY_UNKNOWN::SHA256:x"'),
      response(400, 'invalid args: missing key id'),
      response(502, ''),
    ];
    const t = httpTransport({
      token: 'tok',
      label: 'main',
      fetch: async (url, init) => {
        seen.push({ url: String(url), init });
        return answers.shift()!;
      },
    });
    await expect(t.invoke('app_info', {})).resolves.toEqual({ version: '1.5.3' });
    await expect(t.invoke('activity_clear', {})).resolves.toBeNull();
    await expect(t.invoke('server_connect', { id: 's' })).rejects.toBe('HOSTKEY_UNKNOWN::SHA256:x');
    await expect(t.invoke('server_connect', {})).rejects.toBe('invalid args: missing key id');
    await expect(t.invoke('dashboard', {})).rejects.toBe('HTTP 502');
    expect(seen[0].url).toBe('/ipc/app_info');
    expect(seen[0].init?.method).toBe('POST');
    expect((seen[0].init?.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    expect(seen[2].init?.body).toBe('{"id":"s"}');
  });

  test('a network failure rejects with its text; the link follows what the server does', async () => {
    const links: string[] = [];
    const answers: (() => Response)[] = [
      () => {
        throw new TypeError('Failed to fetch');
      },
      () => response(401, '"unauthorized"'),
      () => response(500, '"DB: locked"'),
    ];
    const t = httpTransport({
      token: 'tok',
      label: 'main',
      onLink: (s) => links.push(s),
      fetch: async () => answers.shift()!(),
    });
    await expect(t.invoke('dashboard', {})).rejects.toBe('Failed to fetch');
    await expect(t.invoke('dashboard', {})).rejects.toBe('unauthorized');
    // a failing command is still an answering program
    await expect(t.invoke('dashboard', {})).rejects.toBe('DB: locked');
    expect(links).toEqual(['down', 'refused', 'up']);
  });

  test('reads the window\'s event stream with the token', async () => {
    const enc = new TextEncoder();
    let urlSeen = '';
    let auth = '';
    const stream = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(enc.encode('event: tray-menu-show\ndata: null\n\nevent: activity\n'));
        c.enqueue(enc.encode('data: {"id":7}\n\n'));
      },
    });
    const t = httpTransport({
      token: 'tok',
      label: 'tray-menu',
      retryMs: 60_000,
      fetch: async (url, init) => {
        urlSeen = String(url);
        auth = (init?.headers as Record<string, string>).Authorization;
        return response(200, stream);
      },
    });
    const got: [string, unknown][] = [];
    await new Promise<void>((resolve) => {
      t.startEvents((n, p) => {
        got.push([n, p]);
        if (got.length === 2) resolve();
      });
    });
    expect(urlSeen).toBe('/events?window=tray-menu');
    expect(auth).toBe('Bearer tok');
    expect(got).toEqual([
      ['tray-menu-show', null],
      ['activity', { id: 7 }],
    ]);
  });
});

describe('the event stream after a drop', () => {
  // One stream that sends `event` and then stays open until `end` is called, ending cleanly or
  // cut off as the server cuts a reader that fell behind.
  function stream(event: string) {
    let ctl!: ReadableStreamDefaultController<Uint8Array>;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        ctl = c;
        c.enqueue(new TextEncoder().encode(`: connected\n\nevent: ${event}\ndata: null\n\n`));
      },
    });
    return { res: () => response(200, body), end: (cut: boolean) => (cut ? ctl.error(new TypeError('network error')) : ctl.close()) };
  }

  test('is told once per reopening, never for the first opening, and a cut stream is no lost program; each opening is told before its events', async () => {
    const first = stream('a');
    const second = stream('b');
    const third = stream('c');
    const opens: (() => Response)[] = [
      first.res,
      () => {
        throw new TypeError('Failed to fetch');
      },
      () => response(503, '"event streams held"'),
      second.res,
      third.res,
    ];
    const log: string[] = [];
    const t = httpTransport({
      token: 'tok',
      label: 'main',
      retryMs: 0,
      onLink: (s) => log.push(`link:${s}`),
      fetch: async () => opens.shift()!(),
    });
    const next = (what: string) =>
      new Promise<void>((resolve) => {
        const check = () => (log.includes(what) ? resolve() : setTimeout(check, 1));
        check();
      });
    t.startEvents(
      (name) => log.push(`event:${name}`),
      () => log.push('resync'),
      () => log.push('open'),
    );
    await next('event:a');
    first.end(true);
    await next('event:b');
    second.end(false);
    await next('event:c');
    expect(log).toEqual([
      'link:up',
      'open',
      'event:a',
      // the cut stream itself says nothing of the link; the failed attempt to reopen it does
      'link:down',
      'link:up',
      'link:up',
      'resync',
      'open',
      'event:b',
      'link:up',
      'resync',
      'open',
      'event:c',
    ]);
  });
});

describe('desktop transport', () => {
  test('sends commands and window operations to the message handler and parses the reply', async () => {
    const sent: unknown[] = [];
    const t = desktopTransport({
      async postMessage(msg) {
        sent.push(msg);
        if ((msg as { cmd?: string }).cmd === 'fs_read') throw new Error('BINARY_FILE');
        return '{"ok":true}';
      },
    });
    await expect(t.invoke('app_info', {})).resolves.toEqual({ ok: true });
    await expect(t.invoke('fs_read', { projectId: 'p', path: 'a' })).rejects.toBe('BINARY_FILE');
    await t.windowOp('minimize', {});
    expect(sent).toEqual([
      { cmd: 'app_info', args: {}, id: 1 },
      { cmd: 'fs_read', args: { projectId: 'p', path: 'a' }, id: 2 },
      { window: 'minimize', args: {}, id: 3 },
    ]);
  });

  test('a late answer comes through the reply function by id, before or after its undefined reply', async () => {
    const replies: Array<(v: unknown) => void> = [];
    const t = desktopTransport({ postMessage: () => new Promise((r) => replies.push(r)) });
    const first = t.invoke('projects_list', {});
    const second = t.invoke('app_info', {});
    // The first: undefined reply, then the function.
    replies[0](undefined);
    await Promise.resolve();
    window.__thb_reply!(1, '[1,2]');
    await expect(first).resolves.toEqual([1, 2]);
    // The second: the function first; an unknown or settled id is ignored.
    window.__thb_reply!(2, '{"v":"1"}');
    window.__thb_reply!(2, '"again"');
    window.__thb_reply!(99, '0');
    replies[1](undefined);
    await expect(second).resolves.toEqual({ v: '1' });
  });

  test('events arrive through the global function the shell calls', () => {
    const t = desktopTransport({ postMessage: async () => 'null' });
    const got: unknown[] = [];
    t.startEvents(
      (n, p) => got.push([n, p]),
      undefined,
      () => got.push('open'),
    );
    window.__thb_event!('cli-add-folder', '/home/u/proj');
    expect(got).toEqual(['open', ['cli-add-folder', '/home/u/proj']]);
  });
});

describe('client', () => {
  afterEach(() => setTransport(null));

  test('listeners get the payload of their own event until removed', async () => {
    const fake = fakeTransport();
    setTransport(fake.t);
    const got: unknown[] = [];
    const off = await listen<{ jobId: string }>('job-exit', (e) => got.push(e.payload));
    fake.emit('job-output', { jobId: 'a' });
    fake.emit('job-exit', { jobId: 'a' });
    off();
    fake.emit('job-exit', { jobId: 'b' });
    expect(got).toEqual([{ jobId: 'a' }]);
  });

  test('a throwing listener does not stop the others', async () => {
    const fake = fakeTransport();
    setTransport(fake.t);
    const got: string[] = [];
    const origError = console.error;
    console.error = () => {};
    await listen('activity', () => {
      throw new Error('boom');
    });
    await listen('activity', () => got.push('second'));
    fake.emit('activity', {});
    console.error = origError;
    expect(got).toEqual(['second']);
  });

  test('a reopened event feed reaches every resync subscriber until it leaves', () => {
    const fake = fakeTransport();
    setTransport(fake.t);
    const got: string[] = [];
    const origError = console.error;
    console.error = () => {};
    const offs = [
      onResync(() => {
        throw new Error('boom');
      }),
      onResync(() => got.push('a')),
      onResync(() => got.push('b')),
    ];
    fake.resync();
    offs[1]();
    fake.resync();
    console.error = origError;
    offs.forEach((off) => off());
    fake.resync();
    expect(got).toEqual(['a', 'b', 'b']);
  });

  test('without a back end every command fails with a text', async () => {
    setTransport(null);
    window.sessionStorage.clear();
    window.history.replaceState(null, '', '/');
    await expect(invoke('app_info')).rejects.toBe('bridge unavailable');
  });

  test('only http and https addresses are handed to the opener', async () => {
    const fake = fakeTransport();
    setTransport(fake.t);
    for (const bad of ['javascript:alert(1)', 'file:///etc/passwd', 'ms-settings:', '/relative', 'notaurl']) {
      expect(isWebAddress(bad)).toBe(false);
      await expect(openUrl(bad)).rejects.toBeTypeOf('string');
    }
    await openUrl('https://example.org/docs');
    expect(fake.windowOps).toEqual([{ name: 'open_url', args: { url: 'https://example.org/docs' } }]);
  });

  test('window operations and the picker answer', async () => {
    const fake = fakeTransport((c) => {
      if (c.name === 'window:is_maximized') return true;
      if (c.name === 'window:dialog_open') return c.args.multiple ? ['/a', '/b'] : ['/a'];
      return null;
    });
    setTransport(fake.t);
    await expect(appWindow.isMaximized()).resolves.toBe(true);
    await expect(openDialog({ directory: true })).resolves.toBe('/a');
    await expect(openDialog({ directory: true, multiple: true })).resolves.toEqual(['/a', '/b']);
    expect(fake.windowOps[1].args).toEqual({
      directory: true,
      multiple: false,
      defaultPath: null,
      filters: [],
      title: null,
    });
  });
});
