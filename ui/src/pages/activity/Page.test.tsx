import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';

type Handler = (e: { event: string; payload: unknown }) => void;
const handlers = new Map<string, Set<Handler>>();
const pending: (() => void)[] = [];
const resyncs = new Set<() => void>();

const entry = (id: number, message: string) => ({ id, ts: '2026-01-01T00:00:00+00:00', level: 'info', category: 'project', message, details: '' });
// The stored log, as read when the answer goes out.
let log = [entry(1, 'older')];

vi.mock('../../bridge', () => ({
  onResync: (cb: () => void) => {
    resyncs.add(cb);
    return () => resyncs.delete(cb);
  },
  invoke: (name: string) => {
    // Answered only when the test says so.
    if (name === 'activity_list') return new Promise((r) => pending.push(() => r(log)));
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
  log = [entry(1, 'older')];
  const view = render(<ActivityPage />);
  await act(async () => {});
  await act(async () => handlers.get('activity')?.forEach((h) => h({ event: 'activity', payload: entry(2, 'newer') })));
  await act(async () => pending.shift()!());
  const rows = [...view.container.querySelectorAll('.activity-table tbody tr')].map((r) => r.textContent ?? '');
  expect(rows).toHaveLength(2);
  expect(rows[0]).toContain('newer');
  expect(rows[1]).toContain('older');
});

test('an entry logged while the event feed was down is listed once it is back; the typed search stays', async () => {
  log = [entry(1, 'older')];
  const view = render(<ActivityPage />);
  await act(async () => {});
  await act(async () => pending.shift()!());
  const search = view.container.querySelector('input[type="search"]') as HTMLInputElement;
  fireEvent.change(search, { target: { value: 'while' } });
  log = [entry(2, 'logged while away'), entry(1, 'older')];
  await act(async () => resyncs.forEach((cb) => cb()));
  await act(async () => pending.shift()!());
  const rows = [...view.container.querySelectorAll('.activity-table tbody tr')].map((r) => r.textContent ?? '');
  expect(rows).toHaveLength(1);
  expect(rows[0]).toContain('logged while away');
  expect(search.value).toBe('while');
  view.unmount();
  expect(resyncs.size).toBe(0);
});
