// A transport that records every call and answers from a handler, for tests above the bridge.
import type { EventSink, ResyncSink, Transport } from '../bridge/transport';

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export function fakeTransport(answer: (c: Call) => unknown = () => null) {
  const calls: Call[] = [];
  const windowOps: Call[] = [];
  let sink: EventSink = () => {};
  let resync: ResyncSink = () => {};
  const t: Transport = {
    kind: 'http',
    async invoke(name, args) {
      const c = { name, args };
      calls.push(c);
      return answer(c);
    },
    async windowOp(op, args) {
      windowOps.push({ name: op, args });
      return answer({ name: `window:${op}`, args });
    },
    startEvents(s, r, opened) {
      sink = s;
      resync = r ?? (() => {});
      opened?.();
    },
  };
  return {
    t,
    calls,
    windowOps,
    emit: (name: string, payload: unknown) => sink(name, payload),
    // The event feed came back after a drop.
    resync: () => resync(),
  };
}
