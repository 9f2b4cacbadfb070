import { describe, expect, test } from 'vitest';
import { isWebAddress } from '../../bridge';
import { EARLY_OUTPUT_MAX, TerminalSession, terminalLinkHandler, type TerminalTransport } from './terminal';

const b64 = (s: string) => btoa(s);
const text = (chunks: Uint8Array[]) => chunks.map((c) => new TextDecoder().decode(c)).join('');

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

// A transport that records every call; opens and writes answer when the test says so.
function fake() {
  const opened = deferred<string>();
  const writes: { id: string; data: string; done: ReturnType<typeof deferred<null>> }[] = [];
  const calls: string[] = [];
  const transport: TerminalTransport = {
    open: (cols, rows) => {
      calls.push(`open ${cols}x${rows}`);
      return opened.promise;
    },
    write: (id, data) => {
      const done = deferred<null>();
      writes.push({ id, data, done });
      return done.promise;
    },
    resize: async (id, cols, rows) => void calls.push(`resize ${id} ${cols}x${rows}`),
    close: async (id) => void calls.push(`close ${id}`),
  };
  const out: Uint8Array[] = [];
  let exits = 0;
  const session = new TerminalSession(transport, { data: (b) => out.push(b), exit: () => exits++ });
  return { session, opened, writes, calls, out, exits: () => exits };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('terminal session', () => {
  test('output that comes before the open answers is replayed for this terminal only, in order', async () => {
    const f = fake();
    const opening = f.session.open(80, 24);
    f.session.onData({ termId: 't1', data: b64('Welcome\r\n') });
    f.session.onData({ termId: 'other', data: b64('not mine') });
    f.session.onData({ termId: 't1', data: b64('$ ') });
    f.opened.resolve('t1');
    expect(await opening).toBe(true);
    expect(text(f.out)).toBe('Welcome\r\n$ ');
    f.session.onData({ termId: 'other', data: b64('x') });
    f.session.onData({ termId: 't1', data: b64('hi') });
    expect(text(f.out)).toBe('Welcome\r\n$ hi');
  });

  test('an exit before the open answers is replayed too; kept early output is bounded', async () => {
    const f = fake();
    const opening = f.session.open(80, 24);
    const big = 'A'.repeat(EARLY_OUTPUT_MAX);
    f.session.onData({ termId: 't1', data: b64('ok') });
    f.session.onData({ termId: 't1', data: big });
    f.session.onExit({ termId: 't1' });
    f.opened.resolve('t1');
    await opening;
    expect(text(f.out)).toBe('ok');
    expect(f.exits()).toBe(1);
  });

  test('one write at a time: keys typed meanwhile go together in the next write', async () => {
    const f = fake();
    const opening = f.session.open(80, 24);
    f.opened.resolve('t1');
    await opening;
    f.session.input('e');
    f.session.input('c');
    f.session.input('ho');
    expect(f.writes.map((w) => w.data)).toEqual(['e']);
    f.writes[0].done.resolve(null);
    await flush();
    expect(f.writes.map((w) => w.data)).toEqual(['e', 'cho']);
    // a failed write does not stop the ones after it
    f.session.input('\r');
    f.writes[1].done.reject(new Error('gone'));
    await flush();
    expect(f.writes.map((w) => w.data)).toEqual(['e', 'cho', '\r']);
    expect(f.writes.every((w) => w.id === 't1')).toBe(true);
  });

  test('leaving while the open is under way closes the new terminal at once', async () => {
    const f = fake();
    const opening = f.session.open(80, 24);
    f.session.dispose();
    f.opened.resolve('t9');
    expect(await opening).toBe(false);
    await flush();
    expect(f.calls).toEqual(['open 80x24', 'close t9']);
    f.session.onData({ termId: 't9', data: b64('late') });
    expect(f.out).toEqual([]);
  });

  test('resizes keep at least 2 columns and 1 row; disposal closes once', async () => {
    const f = fake();
    f.session.resize(100, 30); // no id yet: nothing to resize
    const opening = f.session.open(80, 24);
    f.opened.resolve('t1');
    await opening;
    f.session.resize(120, 40);
    f.session.resize(0, 0);
    f.session.dispose();
    f.session.dispose();
    f.session.input('x');
    await flush();
    expect(f.calls).toEqual(['open 80x24', 'resize t1 120x40', 'resize t1 2x1', 'close t1']);
    expect(f.writes).toEqual([]);
  });
});

describe('terminal links', () => {
  test('only http and https addresses reach the opener', () => {
    const opened: string[] = [];
    const handler = terminalLinkHandler((u) => opened.push(u), isWebAddress);
    for (const uri of ['https://example.test/a', 'http://127.0.0.1:8080/', 'file:///etc/passwd', 'javascript:alert(1)', 'ssh://host', 'not a url'])
      handler.activate(new MouseEvent('click'), uri);
    expect(opened).toEqual(['https://example.test/a', 'http://127.0.0.1:8080/']);
  });
});
