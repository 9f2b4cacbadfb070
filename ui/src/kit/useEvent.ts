// The one way a component listens to a back-end event: subscribed on mount, removed on unmount
// (also when the subscription resolves after the unmount). The handler may be a new function on
// every render; the latest one is called and the subscription stays.
import { useEffect, useRef } from 'react';
import { onEvent, type EventName, type Events } from '../api';
import { onResync } from '../bridge';

export function useEvent<K extends EventName>(name: K, handler: (payload: Events[K]) => void): void {
  const latest = useRef(handler);
  latest.current = handler;

  useEffect(() => {
    let alive = true;
    let off: (() => void) | null = null;
    onEvent(name, (e) => latest.current(e.payload)).then(
      (u) => (alive ? (off = u) : u()),
      () => {},
    );
    return () => {
      alive = false;
      off?.();
    };
  }, [name]);
}

// Runs `reload` when the event feed came back after a drop, for a component whose state was built
// from events: it loads that state again from the back end. It must only load data, never reset what
// the user typed. The latest `reload` is called; the subscription lasts from mount to unmount.
export function useResync(reload: () => void): void {
  const latest = useRef(reload);
  latest.current = reload;
  useEffect(() => onResync(() => latest.current()), []);
}
