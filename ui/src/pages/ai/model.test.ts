import { describe, expect, test } from 'vitest';
import type { AiEvent, AiProvider, ChatSession, Project, Server } from '../../api';
import {
  applyAiEvent,
  effectiveProvider,
  modelChoices,
  normaliseOpts,
  pickedModel,
  prefillContext,
  projectChange,
  readOpts,
  serverChange,
  shownMode,
  startedTurn,
  stepDetail,
  type LiveTurn,
} from './model';

const provider = (kind: string, extra: Partial<AiProvider> = {}): AiProvider => ({
  id: kind || 'none',
  name: kind,
  kind,
  baseUrl: '',
  model: 'own-model',
  temperature: 0.2,
  maxTokens: 4096,
  isDefault: false,
  hasKey: false,
  options: null,
  ...extra,
});

describe('turn options', () => {
  test.each([
    ['no provider', null, { model: 'm', effort: 'high', mode: 'full' }, { model: '', effort: '', mode: '' }],
    ['claude-cli keeps effort and auto', provider('claude-cli'), { model: 'opus', effort: 'high', mode: 'auto' }, { model: 'opus', effort: 'high', mode: 'auto' }],
    ['an HTTP provider drops auto and the effort', provider('openai'), { model: '', effort: 'high', mode: 'auto' }, { model: '', effort: '', mode: '' }],
    ['a provider without a kind is an HTTP one', provider(''), { model: '', effort: '', mode: 'plan' }, { model: '', effort: '', mode: 'plan' }],
    ['gemini-cli has no plan and no effort', provider('gemini-cli'), { model: 'x', effort: 'low', mode: 'plan' }, { model: 'x', effort: '', mode: '' }],
    ['an unknown effort is dropped', provider('claude-cli'), { model: '', effort: 'huge', mode: 'edit' }, { model: '', effort: '', mode: 'edit' }],
  ])('%s', (_name, p, opts, sent) => {
    expect(normaliseOpts(opts, p)).toEqual(sent);
  });

  test.each([
    [null, { model: '', effort: '', mode: '' }],
    ['{not json', { model: '', effort: '', mode: '' }],
    ['[1,2]', { model: '', effort: '', mode: '' }],
    ['{"mode":"full","model":7}', { model: '', effort: '', mode: 'full' }],
    ['{"model":"opus","effort":"max","mode":"auto","x":1}', { model: 'opus', effort: 'max', mode: 'auto' }],
  ])('stored %j reads as %j', (raw, opts) => {
    expect(readOpts({ getItem: () => raw })).toEqual(opts);
  });

  test('the model chip offers the own model, the list and the choice once each, and picking the own model stores the default', () => {
    const p = provider('openai');
    expect(modelChoices(p, ['a', 'own-model', 'b'], 'chosen')).toEqual(['own-model', 'a', 'b', 'chosen']);
    expect(modelChoices(provider('openai', { model: '' }), [], '')).toEqual(['']);
    expect(modelChoices(p, Array.from({ length: 300 }, (_, i) => `m${i}`), '')).toHaveLength(201);
    expect(pickedModel('own-model', p)).toBe('');
    expect(pickedModel('a', p)).toBe('a');
  });

  test.each([
    ['chosen mode wins', provider('openai'), 'edit', 'edit'],
    ["the provider's permission when offered", provider('claude-cli', { options: { permission: 'edit' } }), '', 'edit'],
    ['an unoffered permission falls back to read', provider('gemini-cli', { options: { permission: 'plan' } }), '', 'read'],
  ])('shown mode: %s', (_n, p, mode, shown) => {
    expect(shownMode({ model: '', effort: '', mode }, p)).toBe(shown);
  });

  test('the effective provider is the conversation’s, else the default, else the first', () => {
    const list = [provider('a'), provider('b', { isDefault: true }), provider('c')];
    const s = (providerId: string | null) => ({ providerId }) as ChatSession;
    expect(effectiveProvider(list, s('c'))?.id).toBe('c');
    expect(effectiveProvider(list, s('gone'))?.id).toBe('b');
    expect(effectiveProvider([list[0], list[2]], null)?.id).toBe('a');
    expect(effectiveProvider([], null)).toBeNull();
  });
});

describe('context', () => {
  const projects = [{ id: 'p1', name: 'P', serverId: 's1', remotePath: '/srv/app' }, { id: 'p2', name: 'Q', serverId: null, remotePath: '' }] as Project[];
  const servers = [{ id: 's1', name: 'S1', defaultPath: '/home/one' }, { id: 's2', name: 'S2', defaultPath: '/home/two' }] as Server[];

  test.each([
    ["the project's own server takes its remote path", { projectId: 'p1' }, { projectId: 'p1', serverId: 's1', remoteRoot: '/srv/app' }],
    ['another server takes its default folder', { projectId: 'p1', serverId: 's2' }, { projectId: 'p1', serverId: 's2', remoteRoot: '/home/two' }],
    ['a given folder wins', { projectId: 'p1', remoteRoot: '/x' }, { projectId: 'p1', serverId: 's1', remoteRoot: '/x' }],
    ['a server alone', { serverId: 's1' }, { projectId: null, serverId: 's1', remoteRoot: '/home/one' }],
    ['an unknown project', { projectId: 'zz' }, { projectId: 'zz', serverId: null, remoteRoot: '' }],
  ])('pre-fill: %s', (_n, prefill, ctx) => {
    expect(prefillContext(prefill, projects, servers)).toEqual(ctx);
  });

  test('choosing a project brings its server; choosing a server keeps a folder already set', () => {
    expect(projectChange(projects[0], servers)).toEqual({ projectId: 'p1', serverId: 's1', remoteRoot: '/srv/app' });
    expect(projectChange(projects[1], servers)).toEqual({ projectId: 'p2' });
    expect(projectChange(null, servers)).toEqual({ projectId: null });
    const s = { remoteRoot: '' } as ChatSession;
    expect(serverChange(servers[1], s)).toEqual({ serverId: 's2', remoteRoot: '/home/two' });
    expect(serverChange(servers[1], { ...s, remoteRoot: '/kept' })).toEqual({ serverId: 's2', remoteRoot: '/kept' });
  });
});

describe('live turn', () => {
  const run = (events: Partial<AiEvent>[], start: LiveTurn | null = startedTurn()) => {
    let live: LiveTurn | undefined = start ?? undefined;
    const effects: string[] = [];
    for (const e of events) {
      const out = applyAiEvent(live, { sessionId: 's', kind: 'delta', ...e } as AiEvent);
      live = out.live;
      for (const fx of out.effects) effects.push(fx.kind === 'toast' ? `toast:${fx.text}` : fx.kind);
    }
    return { live, effects };
  };

  test('text, a tool call that starts a new paragraph, its result, and an approval', () => {
    const asked = run([
      { kind: 'delta', text: 'Let me look' },
      { kind: 'delta' },
      { kind: 'tool_call', data: { id: 't1', name: 'write_file', args: { path: 'a.txt' }, plugin: null } },
      { kind: 'approval', data: { requestId: 'r1', tool: 'write_file', args: { path: 'a.txt', content: 'new' }, preview: { old: 'old' }, plugin: null } },
      { kind: 'cli', data: { cli: 'claude-cli' } },
      { kind: 'ext', data: { rules: ['r'], skills: [], plugins: 'no' } },
    ]);
    expect(asked.live?.approvals.map((a) => [a.requestId, a.preview?.old])).toEqual([['r1', 'old']]);
    const { live, effects } = run(
      [
        { kind: 'tool_result', data: { id: 't1', approved: false, output: 'refused' } },
        { kind: 'delta', text: 'Done.' },
      ],
      asked.live,
    );
    expect(live?.text).toBe('Let me look\n\nDone.');
    expect(live?.steps).toEqual([{ id: 't1', name: 'write_file', args: { path: 'a.txt' }, plugin: null, done: true, approved: false, output: 'refused' }]);
    // The call's result says its question was answered, in whichever window.
    expect(live?.approvals).toEqual([]);
    // Only an extensions value with three lists counts.
    expect(live?.ext).toBeNull();
    expect([...asked.effects, ...effects]).toEqual([]);
  });

  test('a question asked again after the feed came back keeps one card; a page that had no turn shows it busy', () => {
    const ask = (requestId: string) => ({ kind: 'approval', data: { requestId, tool: 'run_command', args: { command: 'ls' } } });
    const once = run([ask('r1'), ask('r1')]);
    expect(once.live?.approvals.map((a) => a.requestId)).toEqual(['r1']);
    const { live } = run([ask('r2'), ask('r2')], once.live);
    expect(live?.approvals.map((a) => a.requestId)).toEqual(['r2']);
    expect(live?.busy).toBe(true);
  });

  // A turn's questions come one after another: each later step of the turn says that every card shown
  // before it was answered, in this window or another.
  test.each([
    ['its result', { kind: 'tool_result', data: { id: 't1', approved: true, output: 'ok' } }, []],
    ['the next call', { kind: 'tool_call', data: { id: 't2', name: 'run_command', args: {} } }, []],
    ['the next question', { kind: 'approval', data: { requestId: 'r2', tool: 'run_command', args: {} } }, ['r2']],
    ['the word that it was answered', { kind: 'answered', data: { requestId: 'r1' } }, []],
    ['the same question asked again', { kind: 'approval', data: { requestId: 'r1', tool: 'write_file', args: {} } }, ['r1']],
    ['more text', { kind: 'delta', text: 'x' }, ['r1']],
  ])('the cards after %s', (_n, ev, cards) => {
    const { live } = run([
      { kind: 'tool_call', data: { id: 't1', name: 'write_file', args: {} } },
      { kind: 'approval', data: { requestId: 'r1', tool: 'write_file', args: {} } },
      ev,
    ]);
    expect(live?.approvals.map((a) => a.requestId)).toEqual(cards);
    expect(live?.busy).toBe(true);
  });

  test.each([
    ['a stop', { kind: 'error', text: 'CANCELLED' }, ['finished']],
    ['a failure', { kind: 'error', text: 'HTTP 500' }, ['toast:HTTP 500', 'finished']],
    ['the end', { kind: 'done' }, ['finished']],
  ])('%s ends the turn and clears its approvals', (_n, ev, effects) => {
    const out = run([{ kind: 'approval', data: { requestId: 'r', tool: 'run_command', args: {} } }, ev]);
    expect(out.effects).toEqual(effects);
    expect(out.live?.busy).toBe(false);
    expect(out.live?.approvals).toEqual([]);
  });

  test('the end of a turn the page never saw leaves nothing behind', () => {
    expect(run([{ kind: 'done' }], null).live).toBeUndefined();
  });
});

test.each([
  [{ args: { path: 'src/a.ts', command: 'ls' } }, 'src/a.ts'],
  [{ args: { path: '', command: 'npm test' } }, 'npm test'],
  [{ args: { target: { host: 'x' } } }, '{"host":"x"}'],
  [{ args: {}, plugin: { name: 'lint', tool: 'check' } }, 'lint · check'],
  [{ args: null }, ''],
])('step detail of %j is %j', (step, detail) => {
  expect(stepDetail(step as never)).toBe(detail);
});
