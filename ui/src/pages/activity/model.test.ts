import { describe, expect, test } from 'vitest';
import type { ActivityEntry } from '../../api';
import { activityCategories, filterActivity, mergeActivity, shownDetails } from './model';

const entry = (id: number, level: ActivityEntry['level'], category: string, message: string, details = ''): ActivityEntry => ({
  id,
  ts: '2026-01-01T00:00:00+00:00',
  level,
  category,
  message,
  details,
});

const log = [
  entry(1, 'info', 'project', 'Scanned alpha', 'took 3 s'),
  entry(2, 'success', 'server', 'Connected', 'root@host'),
  entry(3, 'warning', 'Zeta', 'Slow DISK', ''),
  entry(4, 'error', 'ai', 'Failed', 'E42'),
];

describe('activity filter', () => {
  test.each([
    [{ category: '', level: 'all', search: '' }, [1, 2, 3, 4]],
    [{ category: '', level: 'success', search: '' }, [2]],
    [{ category: 'server', level: 'all', search: '' }, [2]],
    [{ category: 'server', level: 'error', search: '' }, []],
    // message and details are searched as one text, lower-cased on both sides
    [{ category: '', level: 'all', search: 'ALPHATOOK' }, [1]],
    [{ category: '', level: 'all', search: 'disk' }, [3]],
  ] as const)('%j shows %j', (f, ids) => {
    expect(filterActivity(log, f).map((e) => e.id)).toEqual(ids);
  });

  test('categories are distinct and in character-code order', () => {
    expect(activityCategories([...log, entry(5, 'info', 'ai', 'x')])).toEqual(['Zeta', 'ai', 'project', 'server']);
  });
});

test.each([
  ['exit Some(0)', 'exit 0'],
  ['exit Some(-1)', 'exit -1'],
  ['exit None', 'exit None'],
  ['took exit Some(3) here', 'took exit Some(3) here'],
])('details %s are shown as %s', (stored, shown) => {
  expect(shownDetails(stored)).toBe(shown);
});

describe('the loaded log with the entries that came as events', () => {
  const ids = (l: ActivityEntry[]) => l.map((e) => e.id);
  test.each([
    // an event that came before a load whose answer was read before the entry was written
    ['event before a stale load', [entry(1, 'info', 'x', 'a')], [entry(2, 'info', 'x', 'b')], [2, 1]],
    // the same entry both ways is shown once
    ['both ways', [entry(2, 'info', 'x', 'b'), entry(1, 'info', 'x', 'a')], [entry(2, 'info', 'x', 'b')], [2, 1]],
    // events arriving out of order still list newest first
    ['out of order', [], [entry(3, 'info', 'x', 'c'), entry(5, 'info', 'x', 'e'), entry(4, 'info', 'x', 'd')], [5, 4, 3]],
    ['nothing yet', [], [], []],
  ] as const)('%s', (_name, loaded, live, want) => {
    expect(ids(mergeActivity([...loaded], [...live]))).toEqual(want);
  });

  test('no more than the page shows', () => {
    const loaded = Array.from({ length: 1000 }, (_, i) => entry(1000 - i, 'info', 'x', `m${i}`));
    const merged = mergeActivity(loaded, [entry(1001, 'info', 'x', 'new')]);
    expect(merged).toHaveLength(1000);
    expect(merged[0].id).toBe(1001);
  });
});
