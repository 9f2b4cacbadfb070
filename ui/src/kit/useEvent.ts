// The one way a component listens to a back-end event: subscribed on mount, removed on unmount
// (also when the subscription resolves after the unmount). The handler may be a new function on
// every render; the latest one is called and the subscription stays.
import { useEffect, useRef } from 'react';
import { onEvent, type EventName, type Events } from '../api';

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
