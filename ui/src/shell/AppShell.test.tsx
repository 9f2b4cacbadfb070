import { act, cleanup, render } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';
import { setTransport } from '../bridge';
import { fakeTransport } from '../test/fakeTransport';
import { AppShell, CONNECTED_POLL_MS } from './AppShell';

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

const count = (calls: { name: string }[], name: string) => calls.filter((c) => c.name === name).length;

test('a back end without the connected-servers command is not asked again on the timer', async () => {
  vi.useFakeTimers();
  const missing = fakeTransport((c) => (c.name === 'servers_connected' ? Promise.reject('Command servers_connected not found') : null));
  setTransport(missing.t);
  render(<AppShell />);
  await act(async () => void (await vi.advanceTimersByTimeAsync(CONNECTED_POLL_MS * 3)));
  expect(count(missing.calls, 'servers_connected')).toBe(1);
  cleanup();

  // Any other failure is worth asking about again.
  const failing = fakeTransport((c) => (c.name === 'servers_connected' ? Promise.reject('SSH: timed out') : null));
  setTransport(failing.t);
  render(<AppShell />);
  await act(async () => void (await vi.advanceTimersByTimeAsync(CONNECTED_POLL_MS * 3)));
  expect(count(failing.calls, 'servers_connected')).toBe(4);
});
