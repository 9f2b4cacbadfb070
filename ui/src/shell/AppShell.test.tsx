import { Profiler } from 'react';
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';
import { setTransport } from '../bridge';
import { fakeTransport } from '../test/fakeTransport';
import { useAppStore } from '../stores/appStore';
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

test('the waiting folders are taken at start and again when the event feed comes back, and added one after another in order', async () => {
  let pending: string[] = ['/srv/own', '/srv/one', '/srv/two'];
  // Each add answers only when the test lets it: the next must not start before.
  const adds: { path: unknown; done: () => void }[] = [];
  const fake = fakeTransport((c) => {
    if (c.name === 'cli_take_pending') return pending.shift() ?? null;
    if (c.name === 'project_add_folder')
      return new Promise((resolve) => adds.push({ path: c.args.path, done: () => resolve({ id: `p${adds.length}` }) }));
    return null;
  });
  setTransport(fake.t);
  render(<AppShell />);
  await act(async () => {});
  // Taken until none is left.
  expect(count(fake.calls, 'cli_take_pending')).toBe(4);
  const added = () => adds.map((a) => a.path);
  expect(added()).toEqual(['/srv/own']);
  // A folder sent as an event (the page had taken everything) joins the line too.
  await act(async () => fake.emit('cli-add-folder', '/srv/event'));
  expect(added()).toEqual(['/srv/own']);
  for (let i = 0; i < 3; i++) await act(async () => adds[i].done());
  expect(added()).toEqual(['/srv/own', '/srv/one', '/srv/two', '/srv/event']);
  adds[3].done();

  // Handed over while the feed was down: kept by the back end for the page that comes back.
  pending = ['/srv/handed', '/srv/handed too'];
  await act(async () => fake.resync());
  expect(count(fake.calls, 'cli_take_pending')).toBe(7);
  await act(async () => adds[4].done());
  expect(added().slice(4)).toEqual(['/srv/handed', '/srv/handed too']);
  adds[5].done();
});

test('a poll that brings the same connected servers renders nothing; a change shows in the badge', async () => {
  vi.useFakeTimers();
  let connected = ['s1'];
  const fake = fakeTransport((c) => (c.name === 'servers_connected' ? [...connected] : null));
  setTransport(fake.t);
  let commits = 0;
  const { container } = render(
    <Profiler id="shell" onRender={() => void commits++}>
      <AppShell />
    </Profiler>,
  );
  const badge = () => container.querySelector('.nav-badge.live')?.textContent;
  // One poll at a time: an act batches every update inside it into one render.
  const polls = async (n: number) => {
    for (let i = 0; i < n; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(CONNECTED_POLL_MS)));
  };
  // Past the first answer, the silent update check and the one extra render React may make before
  // it finds a state unchanged.
  await polls(4);
  // the count in the page's digits (Persian by default)
  expect(badge()).toBe('۱');
  // At rest every render repaints the window: the same answer must not cause one.
  const settled = commits;
  await polls(3);
  expect(count(fake.calls, 'servers_connected')).toBeGreaterThanOrEqual(7);
  expect(commits).toBe(settled);

  connected = ['s1', 's2'];
  await polls(1);
  expect(badge()).toBe('۲');
});

test.each([
  ['animations off', false, ''],
  ['a window drawn in software', true, '?render=software'],
])('with %s a page change shows the new page at once, with nothing left of the old', async (_name, animations, search) => {
  window.history.replaceState(null, '', `/${search}`);
  // Pages watch their size; the test's document has no layout to watch.
  vi.stubGlobal('ResizeObserver', class { observe() {} unobserve() {} disconnect() {} });
  try {
    setTransport(fakeTransport().t);
    useAppStore.setState({ animations, page: 'dashboard', params: {} });
    const { container } = render(<AppShell />);
    await act(async () => {});
    // Whatever the start-up's preferences brought, the case's setting holds for the change.
    act(() => useAppStore.setState({ animations }));
    const click = (id: string) => act(() => (container.querySelector(`.sidebar [data-page="${id}"]`) as HTMLElement).click());
    for (const id of ['settings', 'help', 'dashboard']) {
      const before = container.querySelector('.content > .page-anim');
      click(id);
      const shown = container.querySelectorAll<HTMLElement>('.content > .page-anim');
      expect(useAppStore.getState().page).toBe(id);
      expect(shown).toHaveLength(1);
      expect(shown[0]).not.toBe(before);
      expect(shown[0].style.opacity || '1').toBe('1');
      expect(shown[0].style.transform || 'none').toBe('none');
    }
  } finally {
    window.history.replaceState(null, '', '/');
    vi.unstubAllGlobals();
  }
  // Three whole pages are rendered: a busy machine needs more than the default time.
});

test('turning the animations setting off or on keeps the page shown, its focus and its state', async () => {
  vi.stubGlobal('ResizeObserver', class { observe() {} unobserve() {} disconnect() {} });
  try {
    setTransport(fakeTransport().t);
    useAppStore.setState({ animations: true, page: 'settings', params: {} });
    const { container } = render(<AppShell />);
    await act(async () => {});
    act(() => useAppStore.setState({ animations: true }));
    const shown = container.querySelector('.content > .page-anim');
    const field = container.querySelector<HTMLElement>('.content button')!;
    field.focus();
    for (const animations of [false, true, false]) {
      act(() => useAppStore.setState({ animations }));
      expect(container.querySelector('.content > .page-anim')).toBe(shown);
      expect(field.isConnected && document.activeElement === field).toBe(true);
    }
    // The next page change takes the setting's form.
    act(() => (container.querySelector('.sidebar [data-page="help"]') as HTMLElement).click());
    expect(container.querySelectorAll('.content > .page-anim')).toHaveLength(1);
  } finally {
    vi.unstubAllGlobals();
  }
});
