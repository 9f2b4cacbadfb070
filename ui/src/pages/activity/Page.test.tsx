import { act, cleanup, render } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';

type Handler = (e: { event: string; payload: unknown }) => void;
const handlers = new Map<string, Set<Handler>>();
const pending: (() => void)[] = [];

const entry = (id: number, message: string) => ({ id, ts: '2026-01-01T00:00:00+00:00', level: 'info', category: 'project', message, details: '' });

vi.mock('../../bridge', () => ({
  invoke: (name: string) => {
    // The log as read before the event's entry was written, answered only after the event came.
    if (name === 'activity_list') return new Promise((r) => pending.push(() => r([entry(1, 'older')])));
    return Promise.resolve(null);
  },
  listen: (name: string, h: Handler) => {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name)!.add(h);
    return Promise.resolve(() => handlers.get(name)!.delete(h));
  },
}));

const { ActivityPage } = await import('./Page');

afterEach(cleanup);

test('an entry that comes while the log is loading is still listed, first', async () => {
  const view = render(<ActivityPage />);
  await act(async () => {});
  await act(async () => handlers.get('activity')?.forEach((h) => h({ event: 'activity', payload: entry(2, 'newer') })));
  await act(async () => pending.shift()!());
  const rows = [...view.container.querySelectorAll('.activity-table tbody tr')].map((r) => r.textContent ?? '');
  expect(rows).toHaveLength(2);
  expect(rows[0]).toContain('newer');
  expect(rows[1]).toContain('older');
});
