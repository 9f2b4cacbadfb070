import { act, cleanup, render } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';

type Handler = (e: { event: string; payload: unknown }) => void;
const handlers = new Map<string, Set<Handler>>();
const pending: (() => void)[] = [];
const calls: string[] = [];

const fresh = { projects: 0, servers: 0, connected: [], deployCount: 0, unscanned: 0, byPlatform: {}, favorites: [], recent: [], activity: [], serverList: [], deploys: [] };

vi.mock('../../bridge', () => ({
  onResync: () => () => {},
  invoke: (name: string) => {
    calls.push(name);
    if (name === 'dashboard') return new Promise((r) => pending.push(() => r(fresh)));
    return Promise.resolve([]);
  },
  listen: (name: string, h: Handler) => {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name)!.add(h);
    return Promise.resolve(() => handlers.get(name)!.delete(h));
  },
}));

const { DashboardPage } = await import('./Page');

afterEach(cleanup);

const settle = async () => {
  while (pending.length) await act(async () => pending.shift()!());
};

test('a burst of activity events costs one call in flight and one queued; unmount stops listening', async () => {
  const view = render(<DashboardPage />);
  await act(async () => {});
  await settle();
  const before = calls.filter((c) => c === 'dashboard').length;
  expect(before).toBe(1);
  await act(async () => {
    for (let i = 0; i < 30; i++) handlers.get('activity')?.forEach((h) => h({ event: 'activity', payload: {} }));
  });
  await settle();
  await settle();
  expect(calls.filter((c) => c === 'dashboard').length - before).toBe(2);
  view.unmount();
  expect(handlers.get('activity')?.size ?? 0).toBe(0);
});
