import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { setTransport } from '../bridge';
import { useAppStore } from '../stores/appStore';
import { fakeTransport } from '../test/fakeTransport';
import { api, call, connectWithTrust, hostKeyFingerprint } from './index';

describe('argument objects the client sends', () => {
  let fake: ReturnType<typeof fakeTransport>;
  beforeEach(() => {
    fake = fakeTransport();
    setTransport(fake.t);
  });
  afterEach(() => setTransport(null));

  test.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['activity list without category', () => api.activityList(1000), 'activity_list', { limit: 1000, category: null }],
    ['deploys of all projects', () => api.deploysList(), 'deploys_list', { projectId: null }],
    ['chat turn without options', () => api.chatSend('s1', 'hi'), 'chat_send', { sessionId: 's1', text: 'hi', opts: null }],
    ['chat turn with options', () => api.chatSend('s1', 'hi', { model: 'm', effort: '', mode: 'read' }), 'chat_send',
      { sessionId: 's1', text: 'hi', opts: { model: 'm', effort: '', mode: 'read' } }],
    ['git pull', () => api.gitOp('p', 'pull'), 'git_op', { projectId: 'p', op: 'pull' }],
    ['git discard', () => api.gitOp('p', 'discard', 'src/a.ts'), 'git_op', { projectId: 'p', op: 'discard', arg: 'src/a.ts' }],
    ['git log default limit', () => api.gitLog('p'), 'git_log', { projectId: 'p', limit: 50 }],
    ['git diff unstaged by default', () => api.gitDiff('p', 'a'), 'git_diff', { projectId: 'p', path: 'a', staged: false }],
    ['git commit of all changes', () => api.gitCommit('p', 'msg'), 'git_commit', { projectId: 'p', message: 'msg', paths: [] }],
    ['open in a program, rel left out', () => api.projectOpen('p', 'code'), 'project_open', { id: 'p', with: 'code' }],
    ['remote mkdir', () => api.remoteFsOp('s', 'mkdir', '/x'), 'remote_fs_op', { id: 's', op: 'mkdir', path: '/x' }],
    ['remote rename', () => api.remoteFsOp('s', 'rename', '/x', '/y'), 'remote_fs_op', { id: 's', op: 'rename', path: '/x', to: '/y' }],
    ['remote write without link', () => api.remoteWrite('s', '/a', 'c'), 'remote_write', { id: 's', path: '/a', content: 'c', syncLocal: null }],
    ['unpin', () => api.projectPin('p', null, ''), 'project_pin', { projectId: 'p', serverId: null, remotePath: '' }],
    ['job without project or label', () => api.jobRun('ls'), 'job_run', { command: 'ls', projectId: null }],
    ['job with label', () => api.jobRun('ls', 'p', 'build'), 'job_run', { command: 'ls', projectId: 'p', label: 'build' }],
    ['CLI status with empty path', () => api.aiCliStatus('claude-cli', ''), 'ai_cli_status', { kind: 'claude-cli', path: null }],
    ['CLI login with empty folder', () => api.aiCliLogin('claude-cli', '/usr/bin/claude', ''), 'ai_cli_login',
      { kind: 'claude-cli', path: '/usr/bin/claude', configDir: null }],
    ['extension root open', () => api.extOpen('root'), 'ext_open', { kind: 'root', id: null }],
    ['prompt preview without project', () => api.extPreview(null), 'ext_preview', { projectId: null }],
    ['no arguments', () => api.projectsList(), 'projects_list', {}],
    ['a direct command by name', () => call('tray_action', { id: 'nav:settings' }), 'tray_action', { id: 'nav:settings' }],
  ])('%s', async (_, run, name, args) => {
    await run();
    expect(fake.calls).toEqual([{ name, args }]);
  });

  test('an answer and a failure come back unchanged', async () => {
    setTransport(
      fakeTransport((c) => {
        if (c.name === 'fs_read') throw 'FILE_TOO_LARGE';
        return ['a', 'b'];
      }).t,
    );
    await expect(api.serversConnected()).resolves.toEqual(['a', 'b']);
    await expect(api.fsRead('p', 'big.bin')).rejects.toBe('FILE_TOO_LARGE');
  });
});

describe('connectWithTrust', () => {
  beforeEach(() => useAppStore.setState({ lang: 'en' }));
  afterEach(() => setTransport(null));
  const fp = 'SHA256:' + 'b'.repeat(43);

  test('takes the fingerprint between the first and second "::", trimmed', () => {
    expect(hostKeyFingerprint(`HOSTKEY_UNKNOWN:: ${fp} `)).toBe(fp);
    expect(hostKeyFingerprint(`SSH: HOSTKEY_MISMATCH::${fp}::extra`)).toBe(fp);
  });

  test('refusing ends with the translated "stopped" text and sends no trust', async () => {
    const fake = fakeTransport((c) => {
      if (c.name === 'server_connect') throw `HOSTKEY_MISMATCH::${fp}`;
      return null;
    });
    setTransport(fake.t);
    const asked: { message: string; danger?: boolean }[] = [];
    const err = await connectWithTrust('s1', async (message, o) => {
      asked.push({ message, danger: o.danger });
      return false;
    }).catch((e: unknown) => e);
    expect((err as Error).message).toBe('Stopped');
    expect(fake.calls.map((c) => c.name)).toEqual(['server_connect']);
    expect(asked[0].danger).toBe(true);
    expect(asked[0].message.endsWith(`:\n${fp}`)).toBe(true);
  });

  test('accepting trusts the key and connects once more; a second key failure is not asked again', async () => {
    let connects = 0;
    const fake = fakeTransport((c) => {
      if (c.name === 'server_connect') {
        connects++;
        throw `HOSTKEY_UNKNOWN::${fp}`;
      }
      return null;
    });
    setTransport(fake.t);
    let asks = 0;
    await expect(
      connectWithTrust('s1', async () => {
        asks++;
        return true;
      }),
    ).rejects.toBe(`HOSTKEY_UNKNOWN::${fp}`);
    expect(asks).toBe(1);
    expect(connects).toBe(2);
    expect(fake.calls[1]).toEqual({ name: 'server_trust', args: { id: 's1', fingerprint: fp } });
  });

  test('other failures pass through without a question', async () => {
    setTransport(
      fakeTransport(() => {
        throw 'SSH: AUTH_FAILED';
      }).t,
    );
    await expect(connectWithTrust('s1', async () => true)).rejects.toBe('SSH: AUTH_FAILED');
  });
});

describe('command names', () => {
  afterEach(() => setTransport(null));

  test('every method sends a name of the back end\'s command table, one method per command', async () => {
    const { readFileSync } = await import('node:fs');
    const { resolve } = await import('node:path');
    // the page's tests run from ui/; the back end's one command table is beside it
    const table = readFileSync(resolve(process.cwd(), '../src/core/dispatcher.cpp'), 'utf8');
    const backEnd = new Set([...table.matchAll(/\{"([a-z_]+)", Mode::/g)].map((m) => m[1]));
    expect(backEnd.size).toBe(127);
    const fake = fakeTransport();
    setTransport(fake.t);
    const methods = Object.values(api) as ((...a: unknown[]) => Promise<unknown>)[];
    for (const m of methods) await m('x', 'y', 'z', 'w', 'v');
    const sent = fake.calls.map((c) => c.name);
    expect(methods).toHaveLength(111);
    expect(new Set(sent).size).toBe(111);
    expect(sent.filter((n) => !backEnd.has(n))).toEqual([]);
  });
});
