import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { en } from '../../i18n/en';
import { DialogHost } from '../../kit';
import { useAppStore } from '../../stores/appStore';

const calls: { name: string; args: unknown }[] = [];
let fixAnswer: () => Promise<unknown> = () => Promise.resolve('');

const checks = [
  { id: 'reserved_ports', severity: 'ok', kind: 'reservedPorts', detail: '', data: { ports: [], ranges: 0 }, fix: null },
  { id: 'dynamic_range', severity: 'warn', kind: 'dynamicRange', detail: 'start=1025 count=64511', data: { num: 64511, start: 1025 }, fix: true },
];

vi.mock('../../bridge', () => ({
  onResync: () => () => {},
  invoke: (name: string, args: unknown) => {
    calls.push({ name, args });
    if (name === 'resolver_scan') return Promise.resolve(checks);
    if (name === 'resolver_fix') return fixAnswer();
    return Promise.resolve(null);
  },
  listen: () => Promise.resolve(() => {}),
}));

const { ResolverCard } = await import('./Page');

beforeEach(() => {
  calls.length = 0;
  useAppStore.setState({ lang: 'en' });
});
afterEach(() => {
  cleanup();
  useAppStore.setState({ lang: 'fa' });
});

async function scanAndAskToFix() {
  render(
    <>
      <ResolverCard />
      <DialogHost />
    </>,
  );
  // Nothing is scanned before the user asks.
  expect(calls).toEqual([]);
  await act(async () => fireEvent.click(screen.getByText(en['resolver.scan'])));
  expect(screen.getByText(en['resolver.dynamicRange.title'])).toBeTruthy();
  // Passed checks are hidden at first.
  expect(screen.queryByText(en['resolver.reservedPorts.title'])).toBeNull();
  expect(screen.getByText(en['resolver.admin'])).toBeTruthy();
  await act(async () => fireEvent.click(screen.getByText(en['resolver.fix'])));
}

test('a fix that needs administrator rights says so before it runs, and runs on confirmation', async () => {
  fixAnswer = () => Promise.resolve('net.ipv4.ip_local_port_range = 32768 60999\n');
  await scanAndAskToFix();
  const dialog = document.querySelector('.modal')!;
  expect(dialog.textContent).toContain(en['resolver.dynamicRange.fixConfirm']);
  expect(dialog.textContent).toContain(en['resolver.adminNote']);
  await act(async () => fireEvent.click(document.querySelector('.modal-foot .btn.primary')!));
  expect(calls.filter((c) => c.name === 'resolver_fix')).toEqual([{ name: 'resolver_fix', args: { id: 'dynamic_range' } }]);
  expect(document.querySelector('.fix-output')?.textContent).toContain('32768 60999');
  // Scanned again after the fix.
  expect(calls.filter((c) => c.name === 'resolver_scan')).toHaveLength(2);
});

test('a refused elevation shows its own text under the check', async () => {
  fixAnswer = () => Promise.reject('UAC_CANCELLED');
  await scanAndAskToFix();
  await act(async () => fireEvent.click(document.querySelector('.modal-foot .btn.primary')!));
  expect(document.querySelector('.fix-output')?.textContent).toBe(en['resolver.uacCancelled']);
});
