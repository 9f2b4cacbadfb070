// Runs `fn` for a burst of triggers at most twice: one call in flight and one queued behind it.
// Triggers that arrive while a call is queued join that queued call.
export function coalesce(fn: () => Promise<unknown>): { trigger: () => void; stop: () => void } {
  let inFlight = false;
  let queued = false;
  let stopped = false;
  const run = () => {
    inFlight = true;
    Promise.resolve()
      .then(fn)
      .catch(() => {})
      .finally(() => {
        inFlight = false;
        if (queued && !stopped) {
          queued = false;
          run();
        }
      });
  };
  return {
    trigger() {
      if (stopped) return;
      if (inFlight) queued = true;
      else run();
    },
    stop() {
      stopped = true;
      queued = false;
    },
  };
}
