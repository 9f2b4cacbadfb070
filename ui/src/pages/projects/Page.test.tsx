import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';

const project = (i: number) => ({
  id: `id${i}`,
  name: `p${i}`,
  path: `/home/u/p${i}`,
  stacks: ['node'],
  platform: 'web',
  tags: [],
  favorite: false,
  color: '',
  notes: '',
  deploy: null,
  serverId: null,
  remotePath: '',
  remoteExtra: [],
  createdAt: '',
  updatedAt: '',
  lastScanAt: null,
  category: i % 2 ? 'public' : 'private',
});
let many = Array.from({ length: 500 }, (_, i) => project(i));

vi.mock('../../bridge', () => ({
  onResync: () => () => {},
  invoke: (name: string) => Promise.resolve(name === 'projects_list' ? many : []),
  listen: () => Promise.resolve(() => {}),
}));

// jsdom lays nothing out: the test says when the end of the drawn cards is near the view.
let observers: { cb: IntersectionObserverCallback; els: Element[]; live: boolean }[] = [];
class FakeObserver {
  private o: (typeof observers)[number];
  constructor(cb: IntersectionObserverCallback) {
    this.o = { cb, els: [], live: true };
    observers.push(this.o);
  }
  observe(el: Element) {
    this.o.els.push(el);
  }
  disconnect() {
    this.o.live = false;
  }
  unobserve() {}
  takeRecords() {
    return [];
  }
}
const endComesNear = async () => {
  const live = observers.filter((o) => o.live && o.els.length);
  expect(live.length).toBe(1);
  await act(async () => live[0].cb(live[0].els.map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry), null as never));
};

beforeEach(() => {
  useAppStore.setState({ lang: 'en' });
  many = Array.from({ length: 500 }, (_, i) => project(i));
  observers = [];
  vi.stubGlobal('IntersectionObserver', FakeObserver);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

// A page of cards renders slowly in jsdom on a busy machine.
const { ProjectsPage } = await import('./Page');
const { useAppStore } = await import('../../stores/appStore');
const { firstBatch, nextBatch } = await import('./nearView');

test('of 500 projects only the first cards are drawn and more as the end nears the view; counts and search take the whole list', async () => {
  const view = render(<ProjectsPage params={{}} />);
  await act(async () => {});
  const cards = () => view.container.querySelectorAll('.project-card').length;
  expect(cards()).toBe(firstBatch);
  // The counts and the group heads are those of the whole list, not of the drawn part.
  expect(view.container.querySelector('.cat-tab.active .cat-count')?.textContent).toBe('500');
  expect(view.container.querySelectorAll('.cat-section').length).toBe(1);

  await endComesNear();
  expect(cards()).toBe(firstBatch + nextBatch);

  // A search narrows the list to what it finds, all of it drawn.
  fireEvent.change(view.container.querySelector('.proj-search')!, { target: { value: 'p49' } });
  expect(cards()).toBe(11);
  expect(view.container.querySelector('.near-end')).toBeNull();
});

test('scrolling on draws the list to its end, the next group with its head, and then stops watching', async () => {
  many = Array.from({ length: firstBatch + nextBatch + 8 }, (_, i) => project(i));
  const view = render(<ProjectsPage params={{}} />);
  await act(async () => {});
  await endComesNear();
  await endComesNear();
  expect(view.container.querySelectorAll('.project-card').length).toBe(many.length);
  expect(view.container.querySelectorAll('.cat-head').length).toBe(2);
  expect(view.container.querySelector('.near-end')).toBeNull();
  expect(observers.filter((o) => o.live).length).toBe(0);
});

test('select-all and the list view reach projects not drawn yet', async () => {
  const view = render(<ProjectsPage params={{}} />);
  await act(async () => {});
  fireEvent.click(view.container.querySelector('.project-card .pc-check .checkbox')!);
  fireEvent.click([...view.container.querySelectorAll('.selection-bar button')].find((b) => b.textContent === 'Select all')!);
  expect(view.container.querySelector('.sel-count')?.textContent).toBe('500 selected');
  expect(view.container.querySelectorAll('.project-card').length).toBe(firstBatch);

  fireEvent.click(view.container.querySelectorAll('.segmented button')[1]);
  expect(view.container.querySelectorAll('.proj-row').length).toBe(firstBatch);
  await endComesNear();
  expect(view.container.querySelectorAll('.proj-row').length).toBe(firstBatch + nextBatch);
});
