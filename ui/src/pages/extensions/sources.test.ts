import { describe, expect, test } from 'vitest';
import type { ClaudeItem, InstallReport, MarketPlugin, TrackedItem } from '../../api';
import {
  STORE_CARD_CAP,
  afterCheck,
  afterUpdate,
  claudeNewKeys,
  importOutcome,
  storeAction,
  storeCategories,
  storeOffersAction,
  storeView,
  trackedVersionLine,
  type StoreFilter,
} from './sources';

const plugin = (over: Partial<MarketPlugin>): MarketPlugin => ({
  name: 'p',
  description: '',
  version: '1.0.0',
  category: '',
  author: '',
  homepage: '',
  keywords: [],
  marketplace: 'm1',
  installedId: null,
  installedVersion: null,
  update: false,
  ...over,
});

const all: StoreFilter = { search: '', market: '', category: '', onlyInstalled: false };

describe('store filter', () => {
  const catalogue = [
    plugin({ name: 'Formatter', description: 'Tidies code', keywords: ['Lint', 'style'], category: 'dev' }),
    plugin({ name: 'notes', description: 'Writes RELEASE notes', marketplace: 'm2', category: 'docs', installedId: 'notes' }),
    plugin({ name: 'bare', keywords: [] }),
  ];
  test.each<[string, Partial<StoreFilter>, string[]]>([
    ['nothing set shows all', {}, ['Formatter', 'notes', 'bare']],
    ['keyword, any case', { search: 'LINT' }, ['Formatter']],
    ['name, any case', { search: 'formAT' }, ['Formatter']],
    ['description', { search: 'release' }, ['notes']],
    ['blank search', { search: '   ' }, ['Formatter', 'notes', 'bare']],
    // The haystack joins with blanks, so a phrase across name and description still matches.
    ['across fields', { search: 'formatter tidies' }, ['Formatter']],
    ['marketplace', { market: 'm2' }, ['notes']],
    ['category', { category: 'dev' }, ['Formatter']],
    ['installed only', { onlyInstalled: true }, ['notes']],
    ['filters combine', { market: 'm2', search: 'lint' }, []],
  ])('%s', (_, f, names) => {
    const view = storeView(catalogue, { ...all, ...f });
    expect(view.shown.map((p) => p.name)).toEqual(names);
    expect(view.count).toBe(names.length);
  });

  test('more matches than the cap: cards stop at the cap, the count tells all', () => {
    const many = Array.from({ length: STORE_CARD_CAP + 25 }, (_, i) => plugin({ name: `p${i}` }));
    const view = storeView(many, all);
    expect(view.shown).toHaveLength(300);
    expect(view.count).toBe(325);
    expect(view.shown[299].name).toBe('p299');
  });

  test('categories: distinct, sorted, blanks left out', () => {
    expect(storeCategories([plugin({ category: 'z' }), plugin({ category: '' }), plugin({ category: 'a' }), plugin({ category: 'z' })])).toEqual(['a', 'z']);
    expect(storeCategories([plugin({})])).toEqual([]);
  });
});

describe('store install or update', () => {
  test.each<[string, Partial<MarketPlugin>, ReturnType<typeof storeAction>, boolean]>([
    ['not installed', {}, { cmd: 'install', marketplace: 'm1', name: 'p' }, true],
    ['installed, current', { installedId: 'p-local' }, { cmd: 'install', marketplace: 'm1', name: 'p' }, false],
    ['update with an installed id', { installedId: 'p-local', update: true }, { cmd: 'update', id: 'p-local' }, true],
    // Without the installed id nothing could be updated in place.
    ['update without an installed id', { update: true }, { cmd: 'install', marketplace: 'm1', name: 'p' }, true],
  ])('%s', (_, over, action, offered) => {
    expect(storeAction(plugin(over))).toEqual(action);
    expect(storeOffersAction(plugin(over))).toBe(offered);
  });
});

describe('import from Claude Code', () => {
  const item = (kind: 'skill' | 'plugin', key: string, installed: boolean): ClaudeItem => ({
    kind,
    key,
    name: key,
    description: '',
    version: '',
    marketplace: '',
    enabled: true,
    installed,
    unsupported: [],
  });

  test('import all takes only the items not yet installed, keyed by kind', () => {
    const items = [item('plugin', 'a@mk', false), item('plugin', 'b@mk', true), item('skill', 'a@mk', false)];
    expect(claudeNewKeys(items)).toEqual(['plugin:a@mk', 'skill:a@mk']);
    expect(claudeNewKeys([item('skill', 's', true)])).toEqual([]);
  });

  const rep = (ok: boolean): InstallReport => ({ kind: 'plugin', id: 'x', name: 'x', ok, tools: 0, skills: 0, unsupported: [], warnings: [] });
  test.each([
    [[rep(true), rep(true)], { kind: 'ok', n: 2 }],
    [[rep(true), rep(false)], { kind: 'some', ok: 1, n: 2 }],
    [[rep(false)], { kind: 'some', ok: 0, n: 1 }],
  ])('outcome %#', (report, outcome) => {
    expect(importOutcome(report)).toEqual(outcome);
  });
});

describe('tracked updates', () => {
  const item = (over: Partial<TrackedItem>): TrackedItem => ({
    kind: 'plugin',
    id: 'x',
    origin: 'git',
    current: 'aaa',
    latest: '',
    available: false,
    note: '',
    ...over,
  });

  test.each<[Partial<TrackedItem>, string]>([
    [{}, 'aaa'],
    [{ current: '' }, '—'],
    [{ latest: 'aaa' }, 'aaa'],
    [{ latest: 'bbb', available: true, note: 'ignored while an update waits' }, 'aaa → bbb'],
    [{ note: 'manual' }, 'aaa · manual'],
  ])('version line %j', (over, line) => {
    expect(trackedVersionLine(item(over))).toBe(line);
  });

  test('a check replaces the row and marks it checked', () => {
    expect(afterCheck(item({ latest: 'aaa' }))).toEqual({ ...item({ latest: 'aaa' }), checked: true });
  });

  test.each<[Partial<TrackedItem>, string]>([
    [{ latest: 'bbb', available: true }, 'bbb'],
    // Nothing newer known: the version stays what it was.
    [{ latest: '', available: true }, 'aaa'],
  ])('after an update %j', (over, current) => {
    const row = afterUpdate({ ...item(over), checked: false });
    expect(row).toMatchObject({ checked: true, available: false, current });
  });
});
