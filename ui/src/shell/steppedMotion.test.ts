import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { markRenderMode, softwareRendering } from './renderMode';
import { DRIFT_MS, DRIFT_REST_MS, DRIFT_STEP_MS, driftTransform, easeInOut, startSteppedMotion } from './steppedMotion';

let focused = true;

beforeEach(() => {
  focused = true;
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => 'visible');
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('render mode', () => {
  test.each([
    ['?render=software', true],
    ['?view=tray', false],
    ['', false],
    ['?render=hardware', false],
  ])('%s gives soft-render %s', (search, soft) => {
    const root = document.createElement('html');
    expect(softwareRendering(search)).toBe(soft);
    markRenderMode(root, search);
    expect(root.classList.contains('soft-render')).toBe(soft);
  });
});

describe('stepped motion', () => {
  test('the paths match the stylesheet: ease-in-out, back and forth, the spans started 0, 8 and 14 s in', () => {
    expect(easeInOut(0.5)).toBeCloseTo(0.5, 5);
    expect(easeInOut(0.2)).toBeCloseTo(0.0817, 3);
    expect(driftTransform(0, 0)).toBe('translate(0vw, 0vh) scale(1)');
    expect(driftTransform(DRIFT_MS, 0)).toBe('translate(6vw, 4vh) scale(1.12)');
    expect(driftTransform(2 * DRIFT_MS, 0)).toBe('translate(0vw, 0vh) scale(1)');
    expect(driftTransform(DRIFT_MS / 2, 0)).toBe('translate(3vw, 2vh) scale(1.06)');
    // The second span at 5 s stands where the first does at 13 s; on the way back, time runs mirrored.
    expect(driftTransform(5000, 1)).toBe(driftTransform(13000, 0));
    expect(driftTransform(DRIFT_MS + 3000, 0)).toBe(driftTransform(DRIFT_MS - 3000, 0));
  });

  test('moves the spots in steps while the page is active, holds still otherwise, and stops with the animations setting; icons stay put', () => {
    vi.useFakeTimers();
    const root = document.createElement('html');
    root.innerHTML = '<body><div class="aurora"><span></span><span></span><span></span></div><div class="empty-icon float"></div></body>';
    const [spot] = Array.from(root.querySelectorAll<HTMLElement>('.aurora span'));
    const icon = root.querySelector<HTMLElement>('.empty-icon')!;
    const stop = startSteppedMotion(root);
    expect(spot.style.transform).toBe(driftTransform(0, 0));

    // Between two steps nothing is written; each step lands on the path.
    vi.advanceTimersByTime(DRIFT_STEP_MS - 1);
    expect(spot.style.transform).toBe(driftTransform(0, 0));
    vi.advanceTimersByTime(2 * DRIFT_STEP_MS + 1);
    expect(spot.style.transform).toBe(driftTransform(3 * DRIFT_STEP_MS, 0));
    expect(icon.style.transform).toBe('');

    // In the background the motion holds its place and goes on from there.
    focused = false;
    window.dispatchEvent(new Event('blur'));
    const held = spot.style.transform;
    vi.advanceTimersByTime(20000);
    expect(spot.style.transform).toBe(held);
    // Brought back to the front it still rests, its last input being long ago; the next input
    // wakes it, and it goes on from where it held.
    focused = true;
    window.dispatchEvent(new Event('focus'));
    vi.advanceTimersByTime(DRIFT_STEP_MS);
    expect(spot.style.transform).toBe(held);
    window.dispatchEvent(new Event('pointermove'));
    vi.advanceTimersByTime(DRIFT_STEP_MS);
    expect(spot.style.transform).toBe(driftTransform(4 * DRIFT_STEP_MS, 0));

    root.classList.add('no-anim');
    return Promise.resolve().then(() => {
      expect(spot.style.transform).toBe('');
      expect(icon.style.transform).toBe('');
      stop();
    });
  });

  test('in front but untouched for a while, the drift rests where it stood; a key or the pointer wakes it', () => {
    vi.useFakeTimers();
    const root = document.createElement('html');
    root.innerHTML = '<body><div class="aurora"><span></span></div></body>';
    const spot = root.querySelector<HTMLElement>('.aurora span')!;
    const stop = startSteppedMotion(root);
    // Input keeps it going past the rest.
    vi.advanceTimersByTime(DRIFT_REST_MS - 1000);
    window.dispatchEvent(new KeyboardEvent('keydown'));
    vi.advanceTimersByTime(DRIFT_REST_MS - 1000);
    const going = 2 * DRIFT_REST_MS - 2000;
    expect(spot.style.transform).toBe(driftTransform(Math.floor(going / DRIFT_STEP_MS) * DRIFT_STEP_MS, 0));
    expect(root.dataset.motion).toBe('stepped');

    // Then nothing: it holds at the last step before the rest, however long.
    vi.advanceTimersByTime(10 * DRIFT_REST_MS);
    const restAt = 2 * DRIFT_REST_MS - 1000;
    const held = driftTransform(Math.floor(restAt / DRIFT_STEP_MS) * DRIFT_STEP_MS, 0);
    expect(spot.style.transform).toBe(held);
    expect(root.dataset.motion).toBeUndefined();

    // The pointer wakes it; the rest's time is not counted as motion.
    window.dispatchEvent(new Event('pointerdown'));
    expect(root.dataset.motion).toBe('stepped');
    vi.advanceTimersByTime(DRIFT_STEP_MS);
    expect(spot.style.transform).toBe(driftTransform((Math.floor(restAt / DRIFT_STEP_MS) + 1) * DRIFT_STEP_MS, 0));
    stop();
  });
});
