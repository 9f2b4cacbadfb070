import { describe, expect, it } from 'vitest';
import {
  QUICK_COMMANDS,
  actionDoneText,
  allGood,
  checkPorts,
  dockerTarget,
  fixConfirmText,
  isRunning,
  isUacCancelled,
  jobLabel,
  needsConfirm,
  offersFix,
  parseDisabled,
  quickCommands,
  shownChecks,
  toggleDisabled,
  toolAction,
  toolOpacity,
  visibleTools,
  type CheckLike,
  type ToolLike,
} from './model';

const tool = (id: string, installed: boolean, extra: Partial<ToolLike> = {}): ToolLike => ({
  id,
  binary: id,
  installed,
  install: null,
  uninstall: null,
  homepage: '',
  ...extra,
});

const check = (id: string, severity: string, extra: Partial<CheckLike> = {}): CheckLike => ({
  id,
  severity,
  kind: id,
  detail: '',
  data: null,
  fix: null,
  ...extra,
});

describe('tools', () => {
  const tools = [tool('git', true), tool('docker', false), tool('node', true), tool('bun', false), tool('gh', true)];

  it('orders installed first, hidden last, otherwise as detected', () => {
    expect(visibleTools(tools, ['node'], true).map((t) => t.id)).toEqual(['git', 'gh', 'docker', 'bun', 'node']);
    expect(visibleTools(tools, ['node'], false).map((t) => t.id)).toEqual(['git', 'gh', 'docker', 'bun']);
  });

  it.each([
    [undefined, []],
    ['', []],
    ['not json', []],
    ['{"a":1}', []],
    ['["docker",3,"gh"]', ['docker', 'gh']],
  ])('reads the hidden list %j', (value, ids) => {
    expect(parseDisabled(value)).toEqual(ids);
  });

  it('toggles a hidden id', () => {
    expect(toggleDisabled(['a'], 'b')).toEqual(['a', 'b']);
    expect(toggleDisabled(['a', 'b'], 'a')).toEqual(['b']);
  });

  it('hiding docker drops its quick commands', () => {
    expect(quickCommands(tools, [])).toEqual(QUICK_COMMANDS);
    expect(quickCommands(tools, ['docker'])).toEqual(QUICK_COMMANDS.filter((c) => !c.startsWith('docker ')));
    // docker-compose probes the docker program too.
    const compose = [...tools, { ...tool('docker-compose', false), binary: 'docker' }];
    expect(quickCommands(compose, ['docker-compose'])).not.toContain('docker ps');
  });

  it.each([
    [tool('a', false, { install: 'npm install -g a', homepage: 'https://a' }), 'install'],
    [tool('a', false, { homepage: 'https://a' }), 'download'],
    [tool('a', false), null],
    [tool('a', true, { uninstall: 'npm uninstall -g a' }), 'remove'],
    [tool('a', true, { install: 'x' }), null],
  ])('main action of %j', (t, action) => {
    expect(toolAction(t)).toBe(action);
  });

  it('opacity and job labels', () => {
    expect(toolOpacity(tool('a', true), true)).toBe(0.5);
    expect(toolOpacity(tool('a', true), false)).toBe(1);
    expect(toolOpacity(tool('a', false), false)).toBe(0.8);
    expect(jobLabel('install', 'pnpm')).toBe('install pnpm');
  });
});

describe('doctor', () => {
  const checks = [
    check('reserved_ports', 'ok'),
    check('dynamic_range', 'warn', { fix: true }),
    check('ports_in_use', 'info', {
      kind: 'portsInUse',
      data: { ports: [{ name: 'Vite dev', pid: 9, port: 5173, process: 'node' }, { bad: 1 }] },
    }),
  ];

  it('shows passed checks only when asked', () => {
    expect(shownChecks(checks, false).map((c) => c.id)).toEqual(['dynamic_range', 'ports_in_use']);
    expect(shownChecks(checks, true)).toHaveLength(3);
  });

  it('all good only after a scan where every check passed, while passed ones are hidden', () => {
    const ok = [check('a', 'ok'), check('b', 'ok')];
    expect(allGood(null, false)).toBe(false);
    expect(allGood([], false)).toBe(false);
    expect(allGood(ok, false)).toBe(true);
    expect(allGood(ok, true)).toBe(false);
    expect(allGood(checks, false)).toBe(false);
  });

  it('ports to free, fixes and their confirmation', () => {
    expect(checkPorts(checks[2])).toEqual([{ port: 5173, process: 'node' }]);
    expect(checkPorts(checks[1])).toEqual([]);
    expect(offersFix(checks[1])).toBe(true);
    expect(offersFix(check('x', 'ok', { fix: true }))).toBe(false);
    expect(fixConfirmText(checks[1], 'Reset it.', 'Admin.')).toBe('Reset it.\n\nAdmin.');
    expect(fixConfirmText(check('e', 'warn', { fix: false }), 'Allow.', 'Admin.')).toBe('Allow.');
    expect(isUacCancelled('UAC_CANCELLED')).toBe(true);
    expect(isUacCancelled('sysctl: permission denied')).toBe(false);
  });
});

describe('local docker', () => {
  it('acts on containers by name and on images by ID', () => {
    const image = { ID: 'sha256:0a1b', Repository: 'postgres', Tag: '16' };
    expect(dockerTarget(image, 'images')).toBe('sha256:0a1b');
    expect(dockerTarget({ Names: 'db', ID: '3f2a' }, 'containers')).toBe('db');
    expect(isRunning({ State: 'running' })).toBe(true);
    expect(isRunning({ State: 'exited' })).toBe(false);
    expect(['stop', 'remove', 'remove-image', 'start', 'logs'].map(needsConfirm)).toEqual([true, true, true, false, false]);
    expect(actionDoneText('start', 'db')).toBe('start db ✓');
  });
});
