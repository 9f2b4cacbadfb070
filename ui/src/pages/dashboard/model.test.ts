import { describe, expect, test } from 'vitest';
import { checklist, summaryOf } from './model';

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
