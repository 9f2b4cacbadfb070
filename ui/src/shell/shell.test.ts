import { afterEach, describe, expect, test, vi } from 'vitest';
import { coalesce } from './coalesce';
import { isTrayView } from './startup';

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('coalesce', () => {
  test('a burst runs one call in flight and one queued, never more', async () => {
    const gates: ReturnType<typeof deferred>[] = [];
    const fn = vi.fn(() => {
      const d = deferred();
      gates.push(d);
      return d.promise;
    });
    const c = coalesce(fn);
    for (let i = 0; i < 50; i++) c.trigger();
    await tick();
    expect(fn).toHaveBeenCalledTimes(1);
    gates[0].resolve();
    await tick();
    expect(fn).toHaveBeenCalledTimes(2);
    gates[1].resolve();
    await tick();
    expect(fn).toHaveBeenCalledTimes(2);
    // Quiet again: the next trigger runs at once.
    c.trigger();
    await tick();
    expect(fn).toHaveBeenCalledTimes(3);
  });

  test('a failing call does not stop later ones; stop drops the queued one', async () => {
    let n = 0;
    const fn = vi.fn(() => (++n === 1 ? Promise.reject(new Error('x')) : Promise.resolve()));
    const c = coalesce(fn);
    c.trigger();
    c.trigger();
    await tick();
    await tick();
    expect(fn).toHaveBeenCalledTimes(2);
    const gate = deferred();
    const slow = vi.fn(() => gate.promise);
    const s = coalesce(slow);
    s.trigger();
    s.trigger();
    s.stop();
    gate.resolve();
    await tick();
    expect(slow).toHaveBeenCalledTimes(1);
  });
});

describe('tray view', () => {
  test.each([
    ['?view=tray', true],
    ['?x=1&view=tray', true],
    ['?view=trays', false],
    ['', false],
  ])('tray view of %j is %s', (search, want) => {
    expect(isTrayView(search)).toBe(want);
  });
});

afterEach(() => vi.restoreAllMocks());
