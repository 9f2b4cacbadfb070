import { describe, expect, test } from 'vitest';
import type { ActivityEntry } from '../api';
import { activityCategories, filterActivity } from './ActivityPage';
import { checklist, summaryOf } from './DashboardPage';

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

describe('dashboard checklist', () => {
  test('a missing or broken summary counts as a fresh install', () => {
    const s = summaryOf({ projects: undefined, byPlatform: null as never, favorites: 'x' as never });
    expect(s.projects).toBe(0);
    expect(s.favorites).toEqual([]);
    expect(s.byPlatform).toEqual({});
    expect(checklist(summaryOf(null), 0).map((x) => x.done)).toEqual([false, false, false, false]);
  });

  test.each([
    [{ projects: 0, unscanned: 0, servers: 0 }, 0, [false, false, false, false]],
    [{ projects: 2, unscanned: 1, servers: 0 }, 0, [true, false, false, false]],
    [{ projects: 2, unscanned: 0, servers: 1 }, 1, [true, true, true, true]],
  ])('%j with %i providers', (d, providers, done) => {
    expect(checklist(summaryOf(d), providers).map((x) => x.done)).toEqual(done);
  });
});
