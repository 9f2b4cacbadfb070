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
