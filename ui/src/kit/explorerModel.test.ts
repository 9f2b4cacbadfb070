import { describe, expect, test } from 'vitest';
import { projectJoin } from '../pages/project/files/model';
import { formatBytes } from './format';
import { closeRemoved, closeTab, groupHits, openTab, patchTab, renameTab, renamedPath, textStats, type Tabs } from './explorerModel';

// A server's store: absolute paths.
const remoteJoin = (folder: string, name: string) => (folder.endsWith('/') ? folder + name : `${folder}/${name}`);

const tabsOf = (paths: string[], active: string | null): Tabs => ({
  files: paths.map((path) => ({ path, content: '', saved: '' })),
  active,
});
const pathsOf = (t: Tabs) => t.files.map((f) => f.path);

describe('explorer rules', () => {
  test.each([
    [projectJoin, '.', 'src/a.ts', 'b.ts', 'src/b.ts'],
    [projectJoin, '.', 'a.ts', 'b.ts', 'b.ts'],
    [projectJoin, '.', 'src/deep/a.ts', 'sub/b.ts', 'src/deep/sub/b.ts'],
    [remoteJoin, '/var/www', '/var/www/a.ts', 'b.ts', '/var/www/b.ts'],
    [remoteJoin, '/', '/a.ts', 'b.ts', '/b.ts'],
  ])('rename join %#: %s in %s to %s', (join, root, from, name, to) => {
    expect(renamedPath(join, root, from, name)).toBe(to);
  });

  test('deleting the folder src closes the tabs inside it and no others', () => {
    const open = tabsOf(['src/x.ts', 'src2/a.ts', 'src/y/z.ts', 'srcmap.txt', 'src'], 'src/y/z.ts');
    const after = closeRemoved(open, 'src');
    expect(pathsOf(after)).toEqual(['src2/a.ts', 'srcmap.txt']);
    // the active tab went, so the last one left takes over
    expect(after.active).toBe('srcmap.txt');
    expect(closeRemoved(tabsOf(['a.ts', 'b.ts'], 'a.ts'), 'b.ts').active).toBe('a.ts');
    expect(closeRemoved(tabsOf(['src/a.ts'], 'src/a.ts'), 'src')).toEqual({ files: [], active: null });
  });

  test('closing a tab hands over to the last one left only when it was active', () => {
    const open = tabsOf(['a', 'b', 'c'], 'b');
    expect(closeTab(open, 'b')).toMatchObject({ active: 'c' });
    expect(closeTab(open, 'c')).toMatchObject({ active: 'b' });
    expect(pathsOf(closeTab(open, 'a'))).toEqual(['b', 'c']);
  });

  test('a renamed file keeps its tab, its text and its place as the active one', () => {
    let open = openTab(tabsOf(['src/a.ts', 'srcx/a.ts'], null), 'src/a.ts');
    open = patchTab(open, 'src/a.ts', { content: 'edited', saved: 'old' });
    const after = renameTab(open, 'src/a.ts', 'src/b.ts');
    expect(pathsOf(after)).toEqual(['src/b.ts', 'srcx/a.ts']);
    expect(after.active).toBe('src/b.ts');
    expect(after.files[0]).toMatchObject({ content: 'edited', saved: 'old' });
    // a renamed folder carries the files open inside it, not its look-alike neighbour
    const moved = renameTab(tabsOf(['src/a.ts', 'srcx/a.ts', 'src/y/z.ts'], 'src/y/z.ts'), 'src', 'lib');
    expect(pathsOf(moved)).toEqual(['lib/a.ts', 'srcx/a.ts', 'lib/y/z.ts']);
    expect(moved.active).toBe('lib/y/z.ts');
  });

  test('opening an open file only activates it', () => {
    const open = tabsOf(['a'], null);
    expect(openTab(open, 'a')).toEqual({ files: open.files, active: 'a' });
    expect(openTab(open, 'b').files[1]).toEqual({ path: 'b', content: '', saved: '', loading: true });
  });

  test.each([
    ['', 1, '0 B'],
    ['one', 1, '3 B'],
    ['a\nb\n', 3, '4 B'],
    ['a\r\nb', 2, '4 B'],
    ['ä€', 1, '5 B'],
  ])('status bar of %j: %i lines, %s', (text, lines, size) => {
    const s = textStats(text);
    expect(s.lines).toBe(lines);
    expect(formatBytes(s.bytes, 'en')).toBe(size);
  });

  test('search hits are grouped by file in order of first appearance', () => {
    const hits = [
      { path: 'b.ts', line: 3, text: 'x' },
      { path: 'a.ts', line: 1, text: 'y' },
      { path: 'b.ts', line: 9, text: 'z' },
    ];
    expect(groupHits(hits).map((g) => [g.path, g.hits.map((h) => h.line)])).toEqual([
      ['b.ts', [3, 9]],
      ['a.ts', [1]],
    ]);
  });
});
