import { useCallback, useEffect, useRef, useState, type DependencyList, type Dispatch, type SetStateAction } from 'react';

export interface Loader<T> {
  data: T | null;
  loading: boolean;
  error: unknown;
  reload: () => void;
  // Replaces `data` locally (as after an edit); also takes an updater of the current value.
  setData: Dispatch<SetStateAction<T | null>>;
}

export function useLoader<T>(load: () => Promise<T>, deps: DependencyList = []): Loader<T> {
  const [data, setData] = useState<T | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<unknown>(null);
  const [counter, setCounter] = useState(0);
  const loadRef = useRef(load);
  loadRef.current = load;

  useEffect(() => {
    let live = true;
    setLoading(true);
    loadRef.current().then(
      (v) => {
        if (!live) return;
        setData(v);
        setError(null);
        setLoading(false);
      },
      (e) => {
        if (!live) return;
        setError(e);
        setLoading(false);
      },
    );
    // A newer run or an unmount drops this run's outcome.
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, counter]);

  const reload = useCallback(() => setCounter((c) => c + 1), []);
  return { data, loading, error, reload, setData };
}
