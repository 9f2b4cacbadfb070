import { afterEach, describe, expect, test, vi } from 'vitest';
import type { Project } from '../../api';
import {
  LatestLoader,
  LOG_REFRESH_MS,
  lastLines,
  linesFrom,
  logLineClass,
  logQueryFrom,
  managedLogPreset,
  parentOf,
  pinAction,
  proposeLink,
  readLinks,
  remoteJoin,
  serviceStateKind,
  sudoRow,
  unitShown,
  usage,
  writeLinks,
} from './model';

describe('overview', () => {
  test.each([
    [true, 'root', 'root'],
    [false, 'root', 'root'],
    [true, 'deploy', 'sudo'],
    [false, 'deploy', '—'],
  ])('useSudo %s as %s shows %j', (useSudo, whoami, shown) => {
    expect(sudoRow(useSudo, whoami)).toBe(shown);
  });

  test.each([
    ['512', '1024', 50],
    ['512', '0', 0],
    ['512', undefined, 0],
    [undefined, undefined, 0],
    ['x', '100', 0],
  ])('used %j of %j is %d %', (used, total, percent) => {
    expect(usage(used, total).percent).toBe(percent);
  });

  test.each([
    [{ remotePath: '/srv/a', status: 'suggested', pinnedServerId: null }, 'pin'],
    [{ remotePath: '/srv/a', status: 'suggested', pinnedServerId: 'other' }, 'move'],
    [{ remotePath: '/srv/a', status: 'not_found', pinnedServerId: 'other' }, null],
    [{ remotePath: '/srv/a', status: 'missing', pinnedServerId: 'me' }, 'pin'],
    [{ remotePath: '', status: 'suggested', pinnedServerId: null }, null],
    [{ remotePath: '/srv/a', status: 'confirmed', pinnedServerId: 'me' }, null],
  ])('pin button for %j: %s', (m, action) => {
    expect(pinAction(m, 'me')).toBe(action);
  });
});

describe('remote paths and links', () => {
  test.each([
    ['/var', '/'],
    ['/', '/'],
    ['/a/b/', '/a'],
    ['/var/www/app', '/var/www'],
  ])('parent of %j is %j', (path, parent) => {
    expect(parentOf(path)).toBe(parent);
  });

  test('names join under the folder; an absolute name stands alone', () => {
    expect(remoteJoin('/var/www/', 'a.txt')).toBe('/var/www/a.txt');
    expect(remoteJoin('/', 'etc')).toBe('/etc');
    expect(remoteJoin('/var', '/tmp/x')).toBe('/tmp/x');
  });

  const project = (id: string, remotePath?: string, localSubdir = ''): Pick<Project, 'id' | 'deploy'> => ({
    id,
    deploy: remotePath === undefined ? null : { serverId: 's', remotePath, localSubdir, excludes: [], preLocal: [], postRemote: [], deleteExtra: false },
  });

  test.each([
    ['under a deploy folder with a local subfolder', '/var/www/app/js/main.js', [project('p0'), project('p1', '/var/www/app/', 'dist')], { projectId: 'p1', path: 'dist/js/main.js' }],
    ['under a deploy folder without one', '/var/www/app/index.html', [project('p1', '/var/www/app')], { projectId: 'p1', path: 'index.html' }],
    ['a sibling folder that only starts alike', '/var/www/application/x.txt', [project('p0'), project('p1', '/var/www/app')], { projectId: 'p0', path: 'x.txt' }],
    ['outside every deploy folder', '/etc/nginx/nginx.conf', [project('p0'), project('p1', '/var/www/app')], { projectId: 'p0', path: 'nginx.conf' }],
    ['with no project at all', '/etc/hosts', [], { projectId: '', path: 'hosts' }],
  ])('link proposal %s', (_, remote, projects, proposal) => {
    expect(proposeLink(remote, projects)).toEqual(proposal);
  });

  test('links survive a round trip; damaged or foreign storage reads as no links', () => {
    const mem = new Map<string, string>();
    const store = { getItem: (k: string) => mem.get(k) ?? null, setItem: (k: string, v: string) => void mem.set(k, v) };
    writeLinks(store, 's1', { '/etc/a': { projectId: 'p', path: 'a' } });
    expect(mem.has('thb.links.s1')).toBe(true);
    expect(readLinks(store, 's1')).toEqual({ '/etc/a': { projectId: 'p', path: 'a' } });
    expect(readLinks(store, 's2')).toEqual({});
    mem.set('thb.links.s3', '{not json');
    expect(readLinks(store, 's3')).toEqual({});
    mem.set('thb.links.s4', JSON.stringify({ '/a': { projectId: 1 }, '/b': { projectId: 'p', path: 'b' } }));
    expect(readLinks(store, 's4')).toEqual({ '/b': { projectId: 'p', path: 'b' } });
    const throwing = { setItem: () => { throw new Error('quota'); } };
    expect(() => writeLinks(throwing, 's1', {})).not.toThrow();
  });
});

describe('services', () => {
  test.each([
    ['active', 'ok'],
    ['Running', 'ok'],
    ['online', 'ok'],
    ['Up 3 hours', 'ok'],
    ['failed', 'err'],
    ['errored', 'err'],
    ['Exited (1) 2 minutes ago', 'err'],
    ['activating', 'warn'],
    ['Restarting (1)', 'warn'],
    ['Up 2 hours (Paused)', 'ok'],
    ['paused', 'warn'],
    ['inactive', 'neutral'],
    ['', 'neutral'],
  ])('state of %j is %s', (status, kind) => {
    expect(serviceStateKind(status)).toBe(kind);
  });

  test('only-active keeps active and failed units; the search looks in names as typed and descriptions in any case', () => {
    const u = (name: string, active: string, description = '') => ({ name, active, description, sub: '', enabled: '' });
    expect(unitShown(u('a.service', 'inactive'), true, '')).toBe(false);
    expect(unitShown(u('a.service', 'inactive'), false, '')).toBe(true);
    expect(unitShown(u('a.service', 'failed'), true, '')).toBe(true);
    expect(unitShown(u('nginx.service', 'active', 'Web Server'), true, 'web')).toBe(true);
    expect(unitShown(u('nginx.service', 'active', 'Web Server'), true, 'NGINX')).toBe(false);
  });

  test.each([
    [{ kind: 'docker', target: 'web', logFile: '/var/log/app.log' }, { source: 'file', target: '/var/log/app.log' }],
    [{ kind: 'docker', target: 'web', logFile: '' }, { source: 'docker', target: 'web' }],
    [{ kind: 'pm2', target: 'api', logFile: '' }, { source: 'pm2', target: 'api' }],
    [{ kind: 'systemd', target: 'nginx', logFile: '' }, { source: 'journal', target: 'nginx' }],
    [{ kind: 'custom', target: 'x', logFile: '' }, { source: 'journal', target: 'x' }],
  ])('log preset of %j', (s, preset) => {
    expect(managedLogPreset(s)).toEqual(preset);
  });
});

describe('logs', () => {
  test.each([
    ['2026 ERROR boom', 'err-line'],
    ['connection Failed', 'err-line'],
    ['kernel: emerg', 'err-line'],
    ['<b>Exception</b> in thread', 'err-line'],
    ['WARNING low disk', 'meta-line'],
    ['all good', undefined],
  ])('line %j has class %s', (line, cls) => {
    expect(logLineClass(line)).toBe(cls);
  });

  test.each([
    ['', 200],
    ['0', 200],
    ['abc', 200],
    ['50', 50],
  ])('lines field %j → %d', (text, n) => {
    expect(linesFrom(text)).toBe(n);
  });

  test('a preset overlays the start query', () => {
    expect(logQueryFrom(null)).toEqual({ source: 'journal', target: '', lines: 300, filter: '', since: '' });
    expect(logQueryFrom({ source: 'pm2', target: 'api' })).toMatchObject({ source: 'pm2', target: 'api', lines: 300 });
  });

  test('at most the last 200 lines go to the assistant', () => {
    const text = Array.from({ length: 250 }, (_, i) => `line ${i}`).join('\n') + '\n';
    const sent = lastLines(text).split('\n');
    expect(sent).toHaveLength(200);
    expect(sent[0]).toBe('line 50');
    expect(sent[199]).toBe('line 249');
    expect(lastLines('a\nb')).toBe('a\nb');
  });
});

describe('log refresh', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  function deferred<T>() {
    let resolve!: (v: T) => void;
    const promise = new Promise<T>((r) => (resolve = r));
    return { promise, resolve };
  }

  test('a tick is skipped while a load runs, and an older answer never replaces a newer one', async () => {
    vi.useFakeTimers();
    const calls: { q: string; d: ReturnType<typeof deferred<string>> }[] = [];
    const shown: string[] = [];
    const loader = new LatestLoader<string, string>(
      (q) => {
        const d = deferred<string>();
        calls.push({ q, d });
        return d.promise;
      },
      (v) => shown.push(v),
      () => {},
    );
    const timer = setInterval(() => loader.tick('tick'), LOG_REFRESH_MS);

    await vi.advanceTimersByTimeAsync(LOG_REFRESH_MS);
    expect(calls.map((c) => c.q)).toEqual(['tick']);
    // the first load hangs: the next two ticks do not pile up more
    await vi.advanceTimersByTimeAsync(2 * LOG_REFRESH_MS);
    expect(calls).toHaveLength(1);

    // the user refreshes; the slow first answer then comes last and is dropped
    void loader.load('button');
    calls[1].d.resolve('new');
    await vi.advanceTimersByTimeAsync(0);
    calls[0].d.resolve('old');
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual(['new']);
    expect(loader.busy).toBe(false);

    // idle again: the next tick loads
    await vi.advanceTimersByTimeAsync(LOG_REFRESH_MS);
    expect(calls).toHaveLength(3);
    clearInterval(timer);
  });

  test('a failure of an outdated request is not reported', async () => {
    const errors: unknown[] = [];
    let n = 0;
    const loader = new LatestLoader<number, string>(
      () => (++n === 1 ? Promise.reject(new Error('late')) : Promise.resolve('ok')),
      () => {},
      (e) => errors.push(e),
    );
    const first = loader.load(1);
    loader.forget();
    await first;
    expect(errors).toEqual([]);
  });
});
