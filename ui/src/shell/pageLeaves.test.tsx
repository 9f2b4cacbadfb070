import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { listenerCount, setTransport } from '../bridge';
import { navItems } from '../pages/registry';
import { useAppStore } from '../stores/appStore';
import { fakeTransport } from '../test/fakeTransport';
import { PageView } from './PageView';

// What a page may leave behind once it is gone: handlers on the window or the document, handlers
// of the back end's events, timers that repeat and size observers. The window lives all day and
// pages are switched thousands of times, so each of these must come back to where it was.
interface Held {
  dom: { target: string; type: string; fn: unknown; capture: boolean }[];
  intervals: Set<unknown>;
  observers: Set<unknown>;
}

function watch(): { held: Held; stop: () => void } {
  const held: Held = { dom: [], intervals: new Set(), observers: new Set() };
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {
        held.observers.add(this);
      }
      unobserve() {}
      disconnect() {
        held.observers.delete(this);
      }
    },
  );
  const undo: (() => void)[] = [];
  const capture = (o: unknown) => (typeof o === 'boolean' ? o : !!(o as { capture?: boolean } | undefined)?.capture);
  for (const [name, target] of [
    ['window', window],
    ['document', document],
  ] as const) {
    const add = target.addEventListener;
    const remove = target.removeEventListener;
    const same = (type: string, fn: unknown, o: unknown) => (e: Held['dom'][number]) => e.target === name && e.type === type && e.fn === fn && e.capture === capture(o);
    target.addEventListener = function (this: typeof target, type: string, fn: unknown, o?: unknown) {
      if (fn && !held.dom.some(same(type, fn, o))) held.dom.push({ target: name, type, fn, capture: capture(o) });
      return add.call(this, type, fn as EventListener, o as AddEventListenerOptions);
    } as typeof target.addEventListener;
    target.removeEventListener = function (this: typeof target, type: string, fn: unknown, o?: unknown) {
      const i = held.dom.findIndex(same(type, fn, o));
      if (i >= 0) held.dom.splice(i, 1);
      return remove.call(this, type, fn as EventListener, o as EventListenerOptions);
    } as typeof target.removeEventListener;
    undo.push(() => {
      target.addEventListener = add;
      target.removeEventListener = remove;
    });
  }
  const setI = window.setInterval;
  const clearI = window.clearInterval;
  window.setInterval = ((...a: Parameters<typeof setI>) => {
    const id = setI(...a);
    held.intervals.add(id);
    return id;
  }) as typeof setI;
  window.clearInterval = ((id?: number) => {
    held.intervals.delete(id);
    clearI(id);
  }) as typeof clearI;
  undo.push(() => {
    window.setInterval = setI;
    window.clearInterval = clearI;
  });
  undo.push(() => vi.unstubAllGlobals());
  return { held, stop: () => undo.forEach((u) => u()) };
}

// Lists answer empty, anything else with nothing: every page comes up in its empty state.
const answer = ({ name }: { name: string }) => (/_list$|_sessions$|^servers_connected$/.test(name) ? [] : name === 'settings_all' ? {} : null);

let watching: ReturnType<typeof watch>;
beforeEach(() => {
  useAppStore.setState({ lang: 'en' });
  setTransport(fakeTransport(answer).t);
  watching = watch();
});
afterEach(() => {
  cleanup();
  watching.stop();
  setTransport(null);
});

const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 20))));

const state = (held: Held) => ({
  dom: held.dom.map((e) => `${e.target}:${e.type}`).sort(),
  bridge: listenerCount(),
  intervals: held.intervals.size,
  observers: held.observers.size,
});

// A first visit may set up what its modules keep for good (the renderer's own document handlers,
// a shared resize handler): only what is left per visit after it counts.
test.each(navItems.map((n) => n.id))('the %s page holds no handler, timer or observer once left', async (id) => {
  const { held } = watching;
  const visit = async () => {
    const view = render(<PageView page={id} params={{}} />);
    await settle();
    expect(view.container.querySelector(`[data-page-view="${id}"]`)).not.toBeNull();
    view.unmount();
    await settle();
  };
  await visit();
  const before = state(held);
  await visit();
  await visit();
  expect(state(held)).toEqual(before);
});
