import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { setTransport } from '../bridge';
import { fakeTransport } from '../test/fakeTransport';
import { api, call, commands } from './index';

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

// The back end prints the names it registers, one a line; the program is the one the end-to-end
// suite runs (TH_EXE, else the build folder beside ui/).
function backEndCommands(): string[] {
  const exe = process.env.TH_EXE ?? resolve(dirname(fileURLToPath(import.meta.url)), '../../../build/tarnikhub');
  if (!existsSync(exe)) throw new Error(`the program is not built: ${exe} (build it or set TH_EXE)`);
  const out = execFileSync(exe, ['--list-commands'], { encoding: 'utf8', timeout: 30000 });
  return out.split('\n').filter((line) => line !== '');
}

describe('command names', () => {
  afterEach(() => setTransport(null));

  // Subsystems register their commands as they are built; the client already names all 127, so
  // every registered name must be one of them, spelled the same.
  test('the client holds every command the back end registers, and 127 in all', () => {
    const backEnd = backEndCommands();
    expect(new Set(backEnd).size).toBe(backEnd.length);
    expect(backEnd.filter((n) => !Object.hasOwn(commands, n))).toEqual([]);
    expect(Object.keys(commands)).toHaveLength(127);
  });

  test('every method sends a command of the client, one method per command', async () => {
    const fake = fakeTransport();
    setTransport(fake.t);
    const methods = Object.values(api) as ((...a: unknown[]) => Promise<unknown>)[];
    for (const m of methods) await m('x', 'y', 'z', 'w', 'v');
    const sent = fake.calls.map((c) => c.name);
    expect(sent).toHaveLength(methods.length);
    expect(new Set(sent).size).toBe(methods.length);
    expect(sent.filter((n) => !Object.hasOwn(commands, n))).toEqual([]);
  });
});
