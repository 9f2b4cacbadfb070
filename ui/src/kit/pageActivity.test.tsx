import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { keepStillWhenInactive, usePageActive, useVisibleInterval, useVisibleTimeout } from './pageActivity';

let visibility: DocumentVisibilityState = 'visible';
let focused = true;

function set(next: { visible?: boolean; focused?: boolean }) {
  act(() => {
    if (next.visible !== undefined) {
      visibility = next.visible ? 'visible' : 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
    }
    if (next.focused !== undefined) {
      focused = next.focused;
      window.dispatchEvent(new Event(focused ? 'focus' : 'blur'));
    }
  });
}

beforeEach(() => {
  visibility = 'visible';
  focused = true;
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('page activity', () => {
  test('active only while visible and focused; the root is "still" otherwise', () => {
    const root = document.createElement('html');
    const off = keepStillWhenInactive(root);
    const { result } = renderHook(() => usePageActive());
    expect(result.current).toBe(true);
    expect(root.classList.contains('still')).toBe(false);
    set({ focused: false });
    expect(result.current).toBe(false);
    expect(root.classList.contains('still')).toBe(true);
    set({ focused: true, visible: false });
    expect(result.current).toBe(false);
    expect(root.classList.contains('still')).toBe(true);
    set({ visible: true });
    expect(result.current).toBe(true);
    expect(root.classList.contains('still')).toBe(false);
    off();
  });

  test('an interval pauses while hidden, not while merely unfocused, and catches up once', () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    const { unmount } = renderHook(() => useVisibleInterval(fn, 1000));
    act(() => vi.advanceTimersByTime(3000));
    expect(fn).toHaveBeenCalledTimes(3);
    set({ focused: false });
    act(() => vi.advanceTimersByTime(1000));
    expect(fn).toHaveBeenCalledTimes(4);
    set({ visible: false });
    act(() => vi.advanceTimersByTime(10_000));
    expect(fn).toHaveBeenCalledTimes(4);
    set({ visible: true });
    expect(fn).toHaveBeenCalledTimes(5); // one catch-up for the ten missed ticks
    act(() => vi.advanceTimersByTime(999));
    expect(fn).toHaveBeenCalledTimes(5);
    act(() => vi.advanceTimersByTime(1));
    expect(fn).toHaveBeenCalledTimes(6);
    // Hidden and shown again before a tick was due: no extra call.
    set({ visible: false });
    set({ visible: true });
    expect(fn).toHaveBeenCalledTimes(6);
    unmount();
    act(() => vi.advanceTimersByTime(5000));
    expect(fn).toHaveBeenCalledTimes(6);
  });

  test('a null period stops the interval', () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    const { rerender } = renderHook(({ ms }) => useVisibleInterval(fn, ms), { initialProps: { ms: 1000 as number | null } });
    act(() => vi.advanceTimersByTime(1000));
    rerender({ ms: null });
    act(() => vi.advanceTimersByTime(5000));
    expect(fn).toHaveBeenCalledTimes(1);
  });

  test('a timeout counts visible time only and fires once', () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    renderHook(() => useVisibleTimeout(fn, 6000));
    act(() => vi.advanceTimersByTime(4000));
    set({ visible: false });
    act(() => vi.advanceTimersByTime(60_000));
    expect(fn).not.toHaveBeenCalled();
    set({ visible: true });
    act(() => vi.advanceTimersByTime(1999));
    expect(fn).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(fn).toHaveBeenCalledTimes(1);
    set({ visible: false });
    set({ visible: true });
    act(() => vi.advanceTimersByTime(60_000));
    expect(fn).toHaveBeenCalledTimes(1);
  });
});
