import { describe, expect, test } from 'vitest';
import type { DiscoveredProject, Project } from '../../api';
import {
  addFolders,
  bulkAiText,
  categoryCounts,
  categoryTabs,
  groupByRoot,
  groupProjects,
  progressFrom,
  readCategoryTab,
  tickable,
  visibleProjects,
  type Filters,
} from './model';

const proj = (id: string, over: Partial<Project> = {}): Project =>
  ({ id, name: id, path: `/w/${id}`, stacks: [], tags: [], platform: 'web', favorite: false, category: '', ...over }) as Project;

const all: Project[] = [
  proj('Shop', { stacks: ['React', 'vite'], category: 'public', favorite: true }),
  proj('api', { platform: 'backend', tags: ['Billing'], category: 'private' }),
  proj('cli', { platform: 'desktop', category: 'tools' }),
  proj('misc', { category: undefined as unknown as string }),
];
const none: Filters = { tab: 'all', platform: 'all', favoritesOnly: false, search: '' };

describe('filters', () => {
  test.each([
    ['stack, any case', { search: 'REACT' }, ['Shop']],
    ['tag', { search: 'billing' }, ['api']],
    ['path', { search: '/w/cl' }, ['cli']],
    ['platform', { platform: 'backend' }, ['api']],
    ['favourites', { favoritesOnly: true }, ['Shop']],
    ['category tab', { tab: 'tools' }, ['cli']],
    ['no-category tab takes a missing category', { tab: '' }, ['misc']],
    ['all filters at once', { tab: 'public', search: 'shop', favoritesOnly: true, platform: 'web' }, ['Shop']],
    ['nothing matches', { search: 'zzz' }, []],
  ] as const)('%s', (_name, f, ids) => {
    expect(visibleProjects(all, { ...none, ...f } as Filters).map((p) => p.id)).toEqual(ids);
  });

  test('counts are over all projects; the no-category tab goes once every project has one', () => {
    expect(categoryCounts(all)).toEqual({ all: 4, public: 1, private: 1, tools: 1, '': 1 });
    expect(categoryTabs(all)).toEqual(['all', 'public', 'private', 'tools', '']);
    expect(categoryTabs(all.slice(0, 3))).toEqual(['all', 'public', 'private', 'tools']);
  });

  test('groups follow the category order, empty ones left out; another tab is one group', () => {
    const visible = visibleProjects(all, { ...none, favoritesOnly: false }).filter((p) => p.id !== 'Shop');
    expect(groupProjects(visible, 'all').map((g) => [g.category, g.projects.map((p) => p.id)])).toEqual([
      ['private', ['api']],
      ['tools', ['cli']],
      ['', ['misc']],
    ]);
    expect(groupProjects(visible, 'tools')).toHaveLength(1);
  });

  test.each([
    [null, 'all'],
    ['tools', 'tools'],
    ['', ''],
    ['bogus', 'all'],
  ])('a stored tab %j reads as %j', (stored, tab) => {
    expect(readCategoryTab({ getItem: () => stored })).toBe(tab);
  });
  test('unreadable storage reads as all', () => {
    expect(
      readCategoryTab({
        getItem: () => {
          throw new Error('denied');
        },
      }),
    ).toBe('all');
  });
});

describe('bulk actions', () => {
  test('the assistant text lists the selected projects in list order', () => {
    expect(bulkAiText('Analyse:', all, new Set(['cli', 'Shop']))).toBe('Analyse:\nShop (/w/Shop)\ncli (/w/cli)');
  });

  test.each([
    [{ index: 0, total: 3, done: false }, { i: 1, n: 3 }],
    [{ index: 1, total: 3, done: true }, { i: 2, n: 3 }],
    [{ index: 2, total: 3, done: false }, { i: 3, n: 3 }],
    [{ index: 2, total: 3, done: true }, null],
  ])('progress of %j is %j', (e, want) => {
    expect(progressFrom(e)).toEqual(want);
  });
});

describe('discovery', () => {
  const found = (path: string, alreadyAdded = false): DiscoveredProject => ({ name: path, path, stacks: [], platform: 'web', markers: [], alreadyAdded });

  test('a result goes under the first chosen folder it starts with, even when a later one is nearer', () => {
    const results = [found('/a/b/x'), found('/a/y'), found('/c/z', true), found('/elsewhere/q')];
    expect(groupByRoot(results, ['/a', '/a/b', '/c']).map((g) => [g.root, g.items.map((i) => i.path)])).toEqual([
      ['/a', ['/a/b/x', '/a/y']],
      ['/c', ['/c/z']],
      ['', ['/elsewhere/q']],
    ]);
    expect([...tickable(results)]).toEqual(['/a/b/x', '/a/y', '/elsewhere/q']);
  });

  test('added folders keep their order and are not repeated', () => {
    expect(addFolders(['/a'], ['/b', '/a', '', '/b', '/c'])).toEqual(['/a', '/b', '/c']);
  });
});
