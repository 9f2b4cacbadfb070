// Whether anybody can see the page, and whether it is in front. The program lives in the tray all
// day: decorative motion runs only while the page is visible and its window focused ("active"), and
// timers that poll the back end pause while the page is hidden ("visible" is false) and catch up
// once when it is shown again.
import { useEffect, useRef, useSyncExternalStore } from 'react';

export type PageActivity = { visible: boolean; active: boolean };

function read(): PageActivity {
  const visible = document.visibilityState !== 'hidden';
  return { visible, active: visible && document.hasFocus() };
}

let current: PageActivity | null = null;
const listeners = new Set<() => void>();

function refresh() {
  const next = read();
  if (current && next.visible === current.visible && next.active === current.active) return;
  current = next;
  listeners.forEach((l) => l());
}

const EVENTS = ['focus', 'blur', 'pageshow', 'pagehide'] as const;

function subscribe(listener: () => void): () => void {
  if (listeners.size === 0) {
    document.addEventListener('visibilitychange', refresh);
    EVENTS.forEach((e) => window.addEventListener(e, refresh));
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) {
      document.removeEventListener('visibilitychange', refresh);
      EVENTS.forEach((e) => window.removeEventListener(e, refresh));
      current = null;
    }
  };
}

export function pageActivity(): PageActivity {
  if (!current || listeners.size === 0) current = read();
  return current;
}

// Calls `fn` with the activity now and after every change; returns the unsubscribe.
export function watchPageActivity(fn: (a: PageActivity) => void): () => void {
  const off = subscribe(() => fn(pageActivity()));
  fn(pageActivity());
  return off;
}

export function usePageActivity(): PageActivity {
  return useSyncExternalStore(subscribe, pageActivity);
}

// Visible and focused: decorative motion may run.
export function usePageActive(): boolean {
  return usePageActivity().active;
}

// Marks the document's root with the class "still" while the page is not active; the stylesheet
// pauses every endless animation under it.
export function keepStillWhenInactive(root: HTMLElement = document.documentElement): () => void {
  return watchPageActivity((a) => root.classList.toggle('still', !a.active));
}

// Runs `fn` every `ms` while the page is visible. Hidden, the timer stops; shown again, `fn` runs
// once at once when a tick was due meanwhile, and the rhythm starts over. `fn` may change between
// renders; the latest one runs. `ms` null stops the timer.
export function useVisibleInterval(fn: () => void, ms: number | null): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (ms === null) return;
    let timer: ReturnType<typeof setInterval> | undefined;
    let last = Date.now();
    const tick = () => {
      last = Date.now();
      latest.current();
    };
    const start = () => {
      if (timer === undefined) timer = setInterval(tick, ms);
    };
    const stop = () => {
      clearInterval(timer);
      timer = undefined;
    };
    let wasVisible = pageActivity().visible;
    if (wasVisible) start();
    const off = subscribe(() => {
      const { visible } = pageActivity();
      if (visible === wasVisible) return;
      wasVisible = visible;
      if (!visible) return stop();
      if (Date.now() - last >= ms) tick();
      start();
    });
    return () => {
      off();
      stop();
    };
  }, [ms]);
}

// Runs `fn` once after `ms` of visible time: the countdown pauses while the page is hidden.
export function useVisibleTimeout(fn: () => void, ms: number | null): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (ms === null) return;
    let left = ms;
    let since = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let done = false;
    const start = () => {
      if (done || timer !== undefined) return;
      since = Date.now();
      timer = setTimeout(() => {
        done = true;
        timer = undefined;
        latest.current();
      }, left);
    };
    const pause = () => {
      if (timer === undefined) return;
      clearTimeout(timer);
      timer = undefined;
      left = Math.max(0, left - (Date.now() - since));
    };
    if (pageActivity().visible) start();
    const off = subscribe(() => (pageActivity().visible ? start() : pause()));
    return () => {
      off();
      pause();
    };
  }, [ms]);
}
