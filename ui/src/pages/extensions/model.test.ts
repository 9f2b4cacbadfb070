import { describe, expect, test } from 'vitest';
import type { ExtOverview, ExtState, PluginInfo } from '../../api';
import { execModeOf, kbText, newProjectRule, reviewLook, reviewTexts } from '../project/rules/model';
import { extStats, initialExtTab, installTarget, priorityOf, scopeBadge, sourceBadge, withState } from './model';

const projects = [
  { id: 'a', name: 'Alpha' },
  { id: 'b', name: 'Beta' },
  { id: 'c', name: 'Gamma' },
];

describe('scope badge', () => {
  test.each([
    ['global', [], { kind: 'global' }],
    ['anything else', ['a'], { kind: 'global' }],
    // Every listed project was removed since.
    ['projects', ['gone1', 'gone2'], { kind: 'none' }],
    ['projects', [], { kind: 'none' }],
    ['projects', ['a', 'gone'], { kind: 'names', text: 'Alpha', tip: 'Alpha' }],
    ['projects', ['b', 'a'], { kind: 'names', text: 'Beta · Alpha', tip: 'Beta، Alpha' }],
    ['projects', ['a', 'b', 'c'], { kind: 'count', n: 3, tip: 'Alpha، Beta، Gamma' }],
  ])('%s %j', (scope, ids, expected) => {
    expect(scopeBadge(scope, ids, projects)).toEqual(expected);
  });
});

test.each([
  ['12', 12],
  [' -3 ', -3],
  ['', 0],
  ['abc', 0],
  ['7.9', 7],
])('priority box %j gives %d', (text, n) => {
  expect(priorityOf(text)).toBe(n);
});

test.each([
  ['skills', 'skills'],
  ['preview', 'preview'],
  ['store', 'store'],
  ['nope', 'rules'],
  [undefined, 'rules'],
])('tab parameter %j opens %s', (param, tab) => {
  expect(initialExtTab(param)).toBe(tab);
});

const state = (enabled: boolean): ExtState => ({ enabled, scope: 'global', projectIds: [] });
const plugin = (enabled: boolean, tools: number, mcp: number) =>
  ({ state: state(enabled), tools: Array.from({ length: tools }, (_, i) => ({ name: `t${i}` })), mcpServers: Array(mcp).fill('m') }) as unknown as PluginInfo;

test('statistics count enabled items only; extra tools are tools plus MCP servers of enabled plugins', () => {
  const o = {
    root: '/x',
    rules: [{ enabled: true }, { enabled: false }, { enabled: true }],
    skills: [{ state: state(true) }, { state: state(false) }],
    plugins: [plugin(true, 2, 1), plugin(false, 5, 4), plugin(true, 0, 2)],
  } as unknown as ExtOverview;
  expect(extStats(o)).toEqual({ rules: 2, skills: 1, plugins: 2, tools: 5 });
});

test('a state change sends every field, filling the defaults the back end expects', () => {
  expect(withState({ enabled: true, scope: '', projectIds: undefined as unknown as string[] }, { mode: 'always' })).toEqual({
    enabled: true,
    scope: 'global',
    projectIds: [],
    mode: 'always',
    autoApprove: false,
  });
  expect(withState({ enabled: false, scope: 'projects', projectIds: ['a'], mode: 'always', autoApprove: true }, { enabled: true })).toEqual({
    enabled: true,
    scope: 'projects',
    projectIds: ['a'],
    mode: 'always',
    autoApprove: true,
  });
});

test.each([
  [null, null],
  [{ origin: 'claude', source: 's' }, { key: 'src.origin.claude', kind: 'accent', tip: '' }],
  [{ origin: 'marketplace', source: 's', marketplace: 'acme' }, { key: 'src.origin.marketplace', kind: 'info', tip: 'acme' }],
  [{ origin: 'git', source: 's' }, { key: 'src.origin.git', kind: undefined, tip: '' }],
])('source badge of %j', (source, expected) => {
  expect(sourceBadge(source)).toEqual(expected);
});

test.each([
  ['/home/u/.tarnik/3rdparty', 'skill', '/home/u/.tarnik/3rdparty/skills'],
  ['/home/u/ext/', 'plugin', '/home/u/ext/plugins'],
  ['C:\\Users\\u\\ext', 'plugin', 'C:\\Users\\u\\ext\\plugins'],
] as const)('install target under %s', (root, kind, expected) => {
  expect(installTarget(root, kind)).toBe(expected);
});

describe('execution mode', () => {
  test.each([
    [{ 'exec.mode.p1': 'ai' }, 'ai'],
    [{ 'exec.mode.p1': 'AI' }, 'manual'],
    [{ 'exec.mode.p1': 'manual' }, 'manual'],
    [{ 'exec.mode.p2': 'ai' }, 'manual'],
    [{}, 'manual'],
    [null, 'manual'],
  ])('%j is %s', (settings, mode) => {
    expect(execModeOf(settings, 'p1')).toBe(mode);
  });

  test.each([
    ['safe', false, { tone: 'ok', verdictKey: 'exec.verdict.safe', run: 'exec.run', variant: 'primary' }],
    ['caution', false, { tone: 'warn', verdictKey: 'exec.verdict.caution', run: 'exec.runAnyway', variant: 'primary' }],
    ['danger', false, { tone: 'err', verdictKey: 'exec.verdict.danger', run: 'exec.runAnyway', variant: 'danger' }],
    ['odd', false, { tone: 'warn', verdictKey: 'exec.verdict.caution', run: 'exec.runAnyway', variant: 'primary' }],
    [null, true, { tone: 'err', verdictKey: 'exec.verdict.caution', run: 'exec.runAnyway', variant: 'danger' }],
  ] as const)('verdict %s (failed %s)', (verdict, failed, look) => {
    expect(reviewLook(verdict === null ? null : { verdict: verdict as 'safe' }, failed)).toEqual(look);
  });

  test('review texts take what the model answered, whatever its shape', () => {
    expect(reviewTexts({ verdict: 'caution', summary: 'Deletes files', risks: ['rm -rf', '', 3], suggestion: null, provider: 'p' })).toEqual({
      summary: 'Deletes files',
      risks: ['rm -rf', '3'],
      suggestion: '',
    });
    expect(reviewTexts({ verdict: 'safe', summary: { a: 1 }, risks: 'none', suggestion: 'ok', provider: '' }).risks).toEqual([]);
  });
});

test('a new project rule is scoped to that project; sizes show in KB with one decimal', () => {
  expect(newProjectRule('p9')).toMatchObject({ id: '', scope: 'projects', projectIds: ['p9'], enabled: true, priority: 0 });
  expect([kbText(0), kbText(1536), kbText(524287)]).toEqual(['0.0 KB', '1.5 KB', '512.0 KB']);
});
