// The page's event stream cut off by the back end, as it cuts a reader that fell behind: `hold`
// ends every open stream and turns new ones away until `release`, so whatever is raised meanwhile
// never reaches the page. The page opens its stream again on its own once it is let in.
import type { Page } from 'playwright-core';
import type { Backend } from './harness';

async function holdHook(backend: Backend, hold: boolean): Promise<number> {
  const res = await fetch(`${backend.origin}/test/events-hold`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${backend.token}`, 'Content-Type': 'application/json', Connection: 'close' },
    body: JSON.stringify({ hold }),
  });
  if (!res.ok) throw new Error(`events-hold failed (${res.status}): ${await res.text()}`);
  return ((await res.json()) as { closed: number }).closed;
}

// Ends the page's stream; resolves once it has been ended.
export async function holdEvents(backend: Backend): Promise<void> {
  const closed = await holdHook(backend, true);
  if (closed === 0) throw new Error('no event stream was open');
}

// Lets the page's stream in again; resolves once the page has it open again.
export async function releaseEvents(backend: Backend, page: Page): Promise<void> {
  const reopened = page.waitForResponse((r) => new URL(r.url()).pathname === '/events' && r.status() === 200, { timeout: 20000 });
  await holdHook(backend, false);
  await reopened;
}

// How long a stream that opens waits before each question it opens with: a test answers one in
// between, as a user may at the moment the page's stream opens again.
export async function delayStanding(backend: Backend, ms: number): Promise<void> {
  const res = await fetch(`${backend.origin}/test/standing-delay`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${backend.token}`, 'Content-Type': 'application/json', Connection: 'close' },
    body: JSON.stringify({ ms }),
  });
  if (!res.ok) throw new Error(`standing-delay failed (${res.status}): ${await res.text()}`);
}

interface AiEvent {
  sessionId?: string;
  kind?: string;
  text?: string;
  data?: { requestId: string; [k: string]: unknown };
}

// An event stream of the main window beside the page's, read until `take` answers something for an
// event (undefined: read on), or `timeoutMs` passed. `opened` is told once the stream is subscribed.
async function readStream<T>(
  backend: Backend,
  take: (name: string, payload: unknown) => T | undefined,
  timeoutMs: number,
  opened?: () => Promise<unknown>,
): Promise<T> {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), timeoutMs);
  try {
    const res = await fetch(`${backend.origin}/events?window=main`, { headers: { Authorization: `Bearer ${backend.token}` }, signal: stop.signal });
    if (!res.ok || !res.body) throw new Error(`event stream: ${res.status}`);
    await opened?.();
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    for (;;) {
      const { done, value } = await reader.read();
      if (done) throw new Error('the event stream ended');
      text += decoder.decode(value, { stream: true });
      let end: number;
      while ((end = text.indexOf('\n\n')) >= 0) {
        const block = text.slice(0, end);
        text = text.slice(end + 2);
        const name = /^event: (.*)$/m.exec(block)?.[1];
        if (!name) continue;
        const data = block
          .split('\n')
          .filter((l) => l.startsWith('data: '))
          .map((l) => l.slice(6))
          .join('\n');
        const found = take(name, JSON.parse(data));
        if (found !== undefined) return found;
      }
    }
  } finally {
    clearTimeout(timer);
    stop.abort();
  }
}

const aiEvent = (name: string, payload: unknown) => (name === 'ai-event' ? (payload as AiEvent) : undefined);

// Resolves with the data of the first assistant question of the conversation `sessionId` that a
// stream opened now hears.
export function questionHeard(backend: Backend, sessionId: string, timeoutMs = 30000): Promise<{ requestId: string; [k: string]: unknown }> {
  return readStream(
    backend,
    (name, payload) => {
      const ev = aiEvent(name, payload);
      return ev?.kind === 'approval' && ev.sessionId === sessionId && ev.data ? ev.data : undefined;
    },
    timeoutMs,
  );
}

// Resolves once a stream opened now is subscribed, with `ended`: the last event ("done" or
// "error") of the conversation's turn, heard on it.
export async function watchTurnEnd(backend: Backend, sessionId: string, timeoutMs = 30000): Promise<{ ended: Promise<AiEvent> }> {
  let subscribed = () => {};
  const open = new Promise<void>((ok) => (subscribed = ok));
  const ended = readStream(
    backend,
    (name, payload) => {
      const ev = aiEvent(name, payload);
      return ev?.sessionId === sessionId && (ev.kind === 'done' || ev.kind === 'error') ? ev : undefined;
    },
    timeoutMs,
    async () => subscribed(),
  );
  await Promise.race([open, ended]);
  return { ended };
}

async function testEmit(backend: Backend, name: string, payload: unknown): Promise<void> {
  const res = await fetch(`${backend.origin}/test/emit`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${backend.token}`, 'Content-Type': 'application/json', Connection: 'close' },
    body: JSON.stringify({ name, payload }),
  });
  if (!res.ok) throw new Error(`emit failed (${res.status}): ${await res.text()}`);
}

// The conversations whose questions a stream that opens now is asked: all it opens with comes before
// anything raised after it opened, so a mark raised then closes the list.
export async function questionsOnOpen(backend: Backend, timeoutMs = 30000): Promise<string[]> {
  const mark = `mark-${Math.random()}`;
  const asked: string[] = [];
  return readStream(
    backend,
    (name, payload) => {
      if (name === 'test-mark' && payload === mark) return asked;
      const ev = aiEvent(name, payload);
      if (ev?.kind === 'approval') asked.push(ev.sessionId ?? '');
      return undefined;
    },
    timeoutMs,
    () => testEmit(backend, 'test-mark', mark),
  );
}
