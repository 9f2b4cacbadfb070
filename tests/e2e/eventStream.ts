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

// An event stream of the main window beside the page's: resolves with the data of the first
// assistant question of the conversation `sessionId` that it hears.
export async function questionHeard(backend: Backend, sessionId: string, timeoutMs = 30000): Promise<{ requestId: string; [k: string]: unknown }> {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), timeoutMs);
  try {
    const res = await fetch(`${backend.origin}/events?window=main`, { headers: { Authorization: `Bearer ${backend.token}` }, signal: stop.signal });
    if (!res.ok || !res.body) throw new Error(`event stream: ${res.status}`);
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
        if (!/^event: ai-event$/m.test(block)) continue;
        const data = block
          .split('\n')
          .filter((l) => l.startsWith('data: '))
          .map((l) => l.slice(6))
          .join('\n');
        const ev = JSON.parse(data) as { sessionId?: string; kind?: string; data?: { requestId: string } };
        if (ev.kind === 'approval' && ev.sessionId === sessionId && ev.data) return ev.data;
      }
    }
  } finally {
    clearTimeout(timer);
    stop.abort();
  }
}
