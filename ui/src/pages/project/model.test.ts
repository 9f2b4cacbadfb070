import { describe, expect, test } from 'vitest';
import type { Project } from '../../api';
import { MAX_LANG_SEGMENTS, dependencies, groupTasks, initialTab, languageShares, pinChip, scripts, tagsFromText, warningKind } from './model';

describe('overview', () => {
  test('ten languages: eight segments whose shares are of all ten, palette wrapping', () => {
    const langs = Array.from({ length: 10 }, (_, i) => ({ name: `L${i}`, lines: 10 }));
    const shares = languageShares(langs);
    const bar = shares.slice(0, MAX_LANG_SEGMENTS);
    expect(bar).toHaveLength(8);
    expect(bar.reduce((a, l) => a + l.share, 0)).toBeCloseTo(0.8);
    // nine palette colours: the tenth language takes the first again
    expect([shares[8].color, shares[9].color]).toEqual(['#64748b', '#7c6cff']);
  });

  test('no lines at all divides by one', () => {
    expect(languageShares([{ name: 'x', lines: 0 }])[0].share).toBe(0);
    expect(languageShares(null)).toEqual([]);
  });

  test('dependencies in manifest order: objects first, then pip and go lists without versions', () => {
    const deps = dependencies({
      go: { require: ['golang.org/x/net'] },
      pip: { dependencies: ['flask'] },
      composer: { require: { php: '>=8' } },
      cargo: { dependencies: { serde: { version: '1.0' }, rand: '0.8' } },
      npm: { dependencies: { react: '^19' } },
    });
    expect(deps).toEqual([
      { name: 'react', version: '^19' },
      { name: 'serde', version: '1.0' },
      { name: 'rand', version: '0.8' },
      { name: 'php', version: '>=8' },
      { name: 'flask', version: '' },
      { name: 'golang.org/x/net', version: '' },
    ]);
    expect(dependencies(null)).toEqual([]);
  });

  test('scripts come from npm, else composer, at most twelve', () => {
    const many = Object.fromEntries(Array.from({ length: 15 }, (_, i) => [`s${i}`, `run ${i}`]));
    expect(scripts({ npm: { scripts: many } })).toHaveLength(12);
    expect(scripts({ npm: { scripts: {} }, composer: { scripts: { test: ['phpunit', 'lint'] } } })).toEqual([['test', 'phpunit && lint']]);
  });

  test.each([
    ['secrets_found', 'err'],
    ['env_not_ignored', 'err'],
    ['no_readme', 'warn'],
    ['uncommitted', 'warn'],
  ])('warning %s is drawn as %s', (code, kind) => {
    expect(warningKind(code)).toBe(kind);
  });
});

describe('page frame', () => {
  test.each([
    ['deploy', 'deploy'],
    [undefined, 'overview'],
    ['nope', 'overview'],
  ])('tab parameter %j opens %j', (param, tab) => {
    expect(initialTab(param)).toBe(tab);
  });

  test.each([
    [{ serverId: null, remotePath: '' }, null],
    [{ serverId: 's1', remotePath: '/var/www' }, { server: 'prod', remotePath: '/var/www', text: 'prod · /var/www' }],
    [{ serverId: 'gone', remotePath: '' }, { server: 'VPS', remotePath: '', text: 'VPS' }],
  ])('pin chip of %j', (p, want) => {
    expect(pinChip(p as Pick<Project, 'serverId' | 'remotePath'>, [{ id: 's1', name: 'prod' }])).toEqual(want);
  });
});

describe('tasks and notes', () => {
  test('quick actions group by first appearance', () => {
    const g = groupTasks([
      { group: 'npm', label: 'build', command: 'npm run build' },
      { group: 'git', label: 'status', command: 'git status' },
      { group: 'npm', label: 'test', command: 'npm test' },
    ]);
    expect(g.map((x) => [x.group, x.tasks.map((t) => t.label)])).toEqual([
      ['npm', ['build', 'test']],
      ['git', ['status']],
    ]);
  });

  test.each([
    ['alpha, beta', ['alpha', 'beta']],
    [' alpha ,, beta , ', ['alpha', 'beta']],
    ['', []],
    ['one', ['one']],
  ])('tags typed as %j are %j', (text, tags) => {
    expect(tagsFromText(text)).toEqual(tags);
  });
});
