import { describe, expect, test } from 'vitest';
import type { ActivityEntry } from '../../api';
import { activityCategories, filterActivity, shownDetails } from './model';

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
