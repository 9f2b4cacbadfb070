// Starts the real back end headless on a fresh data folder and drives the real page in Debian's
// Chromium. Every suite file gets its own back end, browser context and temporary folders; the
// browser itself is its worker's (browsers.ts).
import { spawn, type ChildProcess } from 'node:child_process';
import { createServer, type AddressInfo } from 'node:net';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Locator, type Page, type Request as PageRequest } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, inject } from 'vitest';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const exePath = process.env.TH_EXE ?? join(repoRoot, 'build', 'tarnikhub');
export const shotDir = join(repoRoot, 'build', 'artifacts', 'screenshots');

const LISTEN_LINE = /TarnikHub listening on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([^\s]+))/;

export interface Backend {
  url: string;
  origin: string;
  token: string;
  tmp: string;
  call<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  stop(): Promise<void>;
}

export interface BackendOptions {
  // The program to run instead of the build's (a copy that an update may replace).
  exe?: string;
  env?: Record<string, string>;
  // Adjusts the back end's environment (stand-ins first on PATH ...) inside its temporary folder.
  prepare?: (tmp: string, env: NodeJS.ProcessEnv) => void;
  // The data folder's path inside the temporary folder ("data" unless given).
  dataDir?: string;
}

// A loopback port nobody listens on: taken from the system, then let go.
async function closedPort(): Promise<number> {
  const srv = createServer();
  await new Promise<void>((ok) => srv.listen(0, '127.0.0.1', ok));
  const port = (srv.address() as AddressInfo).port;
  await new Promise<void>((ok) => srv.close(() => ok()));
  return port;
}

// The built program linked (or copied) into a test's folder: it keeps its extensions folder beside
// itself when it can write there, which must not be the build tree.
function programIn(dir: string): string {
  if (!existsSync(exePath)) throw new Error(`the program is not built: ${exePath}`);
  mkdirSync(dir, { recursive: true });
  const exe = join(dir, 'tarnikhub');
  try {
    linkSync(exePath, exe);
  } catch {
    copyFileSync(exePath, exe);
  }
  return exe;
}

export function startBackend(options: BackendOptions = {}): Promise<Backend> {
  return traced('back end start', () => launchBackend(options));
}

async function launchBackend(options: BackendOptions): Promise<Backend> {
  const tmp = mkdtempSync(join(tmpdir(), 'thb-e2e-'));
  const exe = options.exe ?? programIn(join(tmp, 'program'));
  if (!existsSync(exe)) throw new Error(`the program is not built: ${exe}`);
  // The doctor's network check connects only to a closed loopback port in tests.
  const env: NodeJS.ProcessEnv = { ...process.env, THB_TEST_DOCTOR_HOSTS: '127.0.0.1:9', ...options.env };
  // Never touch the real home, data folder or keyring of the machine running the suite.
  for (const [k, sub] of [
    ['HOME', 'home'],
    ['XDG_DATA_HOME', 'xdg-data'],
    ['XDG_CONFIG_HOME', 'xdg-config'],
    ['XDG_CACHE_HOME', 'xdg-cache'],
    ['XDG_STATE_HOME', 'xdg-state'],
  ] as const) {
    const d = join(tmp, sub);
    mkdirSync(d, { recursive: true });
    env[k] = d;
  }
  options.prepare?.(tmp, env);
  const dataDir = join(tmp, options.dataDir ?? 'data');
  mkdirSync(dataDir, { recursive: true });
  const child: ChildProcess = spawn(exe, ['--serve', '--test-hooks', '--data-dir', dataDir], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  const found = await new Promise<RegExpMatchArray>((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no listening line within 30 s:\n${log}`)), 30000);
    const onData = (b: Buffer) => {
      log += b.toString();
      const m = LISTEN_LINE.exec(log);
      if (m) {
        clearTimeout(timer);
        ok(m);
      }
    };
    child.stdout!.on('data', onData);
    child.stderr!.on('data', (b: Buffer) => (log += b.toString()));
    child.once('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`the back end exited (${code}) before listening:\n${log}`));
    });
  });
  const url = found[1];
  const token = found[3];
  const origin = new URL(url).origin;
  const exited = new Promise<void>((r) => child.once('exit', () => r()));
  const backend: Backend = {
    url,
    origin,
    token,
    tmp,
    call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
      return traced(name, async () => {
        let res: Response;
        try {
          // Each call on a connection of its own, closed after its answer. The back end ends a
          // connection idle for 5 s; a connection kept from an earlier call and reused after a test
          // blocked this process longer (a git command run with execFileSync, a machine too busy to
          // run the client's own 4 s timer in time) takes the request onto a socket already closed
          // ("other side closed"), before the back end ever reads it.
          res = await fetch(`${origin}/ipc/${name}`, {
            method: 'POST',
            headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Connection: 'close' },
            body: JSON.stringify(args),
          });
        } catch (e) {
          // Node's fetch says only "fetch failed": name the command, the socket's error and whether
          // the back end is still there (with its last output when it is not).
          const cause = (e as { cause?: { code?: string; message?: string } }).cause;
          const gone = child.exitCode !== null || child.signalCode !== null;
          throw new Error(
            `${name}: ${String(e)}${cause ? ` (${cause.code ?? cause.message})` : ''}; ` +
              (gone ? `the back end ended (${child.exitCode ?? child.signalCode}):\n${log.slice(-3000)}` : 'the back end is running'),
          );
        }
        const text = await res.text();
        if (!res.ok) throw new Error(`${name} failed (${res.status}): ${text}`);
        return (text ? JSON.parse(text) : null) as T;
      });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      rmSync(tmp, { recursive: true, force: true });
    },
  };
  // The page's silent update check must stay on this machine: point it at a closed loopback port.
  await backend.call('setting_set', { key: 'update.url', value: `http://127.0.0.1:${await closedPort()}/update.json` });
  return backend;
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  errors: string[];
  close(): Promise<void>;
}

export interface BrowserOptions {
  // The system's motion preference as the page sees it. Reduced by default: the background's endless
  // drift keeps a core busy while a page is open, and under reduced motion page changes, dialogs and
  // lists appear at once, as they do for a user who asks for that. A file that checks the page's
  // motion itself asks for the system's default ('no-preference'); a test may switch it with
  // `page.emulateMedia`.
  motion?: 'reduce' | 'no-preference';
  // The page's glass: the blur behind the sidebar, the top bar, the cards and the dialogs' backdrop.
  // Chromium draws it again in software for every frame that changes anything near it, which came to
  // a quarter of the end-to-end suite's CPU (hovers, clicks and the frames Playwright waits on before
  // each action). Off by default: a blur moves, covers and colours nothing a test reads (no element
  // of the page positioned against the viewport lies inside a blurred one, so none is placed
  // differently without it). The files that check how the page looks and is laid out (the walk, the
  // quality checks, the look and the Persian page) keep it.
  glass?: boolean;
}

const NO_GLASS = `(() => {
  const add = () => {
    const style = document.createElement('style');
    style.textContent = '*, *::before, *::after { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }';
    document.documentElement.appendChild(style);
  };
  if (document.documentElement) add();
  else document.addEventListener('readystatechange', add, { once: true });
})();`;

export function openBrowser(url: string, options: BrowserOptions = {}): Promise<Browser> {
  return traced('browser start', () => launchBrowser(url, options));
}

// The browser of this file's worker (browsers.ts), reached once per file.
let shared: Promise<import('playwright-core').Browser> | undefined;
function workerBrowser() {
  const all = inject('browsers');
  const mine = all[(Number(process.env.VITEST_POOL_ID ?? 1) - 1) % all.length];
  shared ??= chromium.connect(mine);
  return shared;
}
afterAll(async () => {
  if (shared) await (await shared).close();
});

async function launchBrowser(url: string, options: BrowserOptions): Promise<Browser> {
  const context = await (await workerBrowser()).newContext({
    viewport: { width: 1360, height: 860 },
    reducedMotion: options.motion ?? 'reduce',
  });
  if (!options.glass) await context.addInitScript(NO_GLASS);
  const page = await context.newPage();
  watchActions(page);
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // A first load that does not end, and a test that fails, say which of the page's requests were
  // still waiting, and since when.
  const open = new Map<PageRequest, number>();
  context.on('request', (r) => open.set(r, performance.now()));
  for (const ended of ['requestfinished', 'requestfailed'] as const) context.on(ended, (r) => open.delete(r));
  const waiting = (method?: string) => {
    const now = performance.now();
    return [...open]
      .filter(([r]) => !method || r.method() === method)
      .map(([r, t]) => `${r.method()} ${new URL(r.url()).pathname} for ${((now - t) / 1000).toFixed(1)} s`);
  };
  try {
    // A fresh profile's first load (the page's largest file among it) comes while the other suites
    // start: it gets twice the usual limit.
    await page.goto(url, { timeout: 60000 });
  } catch (e) {
    const still = waiting();
    // Asked again outside the browser, the first of them tells a back end that does not answer from
    // a browser that does not get or read the answer.
    const first = [...open.keys()][0];
    const asked = performance.now();
    const again = first
      ? await fetch(first.url(), { signal: AbortSignal.timeout(5000) })
          .then(async (r) => `${r.status} with ${(await r.arrayBuffer()).byteLength} bytes in ${((performance.now() - asked) / 1000).toFixed(1)} s`)
          .catch((err) => String(err))
      : '';
    await context.close().catch(() => {});
    throw new Error(`${String(e)}\nstill waiting: ${still.join(', ') || 'none'}${again && `; asked again outside the browser: ${again}`}`);
  }
  const browser: Browser = {
    context,
    page,
    errors,
    async close() {
      opened.delete(browser);
      await context.close();
    },
  };
  // The events stream stays open for the page's life: only commands count as waiting.
  opened.set(browser, () => waiting('POST'));
  return browser;
}

// A failed test, above all one that outlived its limit (which says only that), is followed by where
// the page stood: the harness's steps still running, the back end's answers still awaited, and the
// dialog and notices on screen. A step stuck on a busy machine is told from one stuck for good.
const opened = new Map<Browser, () => string[]>();
let testBegan = 0;
beforeEach(() => {
  testBegan = performance.now();
});
afterEach(async (ctx) => {
  if (ctx.task.result?.state !== 'fail' || opened.size === 0) return;
  const lines = [`at the failure, ${((performance.now() - testBegan) / 1000).toFixed(1)} s into the test: ${describeTrail(testBegan)}`];
  for (const [{ page }, waiting] of opened) {
    // a page whose script is stuck answers nothing: it is given a few seconds
    const stuck = new Promise<never>((_, reject) => setTimeout(() => reject(new Error('the page did not answer in 5 s')), 5000).unref());
    const read = page.evaluate(() => {
      const text = (sel: string) =>
        [...document.querySelectorAll<HTMLElement>(sel)].map((el) => el.innerText.replace(/\s+/g, ' ').trim().slice(0, 400));
      return {
        view: text('[data-page-view]').map((t) => t.slice(0, 60)),
        tabs: text('.tabs .tab.active'),
        panels: text('[data-tab]').map((t) => t.slice(0, 200)),
        dialogs: text('.modal'),
        notices: text('[data-sonner-toast]'),
      };
    });
    const screen = await Promise.race([read, stuck]).catch((e) => ({ unreadable: String(e).split('\n')[0] }));
    lines.push(`page ${page.url()}: awaiting ${waiting().join(', ') || 'nothing'}; ${JSON.stringify(screen)}`);
  }
  throw new Error(lines.join('\n'));
});

// The browser actions a test awaits are steps too: a test past its limit names the action it was in
// and the ones before it, with their times. Playwright's classes are reached through the first
// page's objects; their methods are wrapped once for every browser of the file.
const ACTIONS = {
  page: ['goto', 'reload', 'waitForSelector', 'waitForFunction', 'evaluate', 'click', 'fill', 'screenshot'],
  locator: ['click', 'dblclick', 'fill', 'press', 'type', 'check', 'hover', 'focus', 'selectOption', 'dispatchEvent', 'waitFor',
    'innerText', 'textContent', 'inputValue', 'getAttribute', 'count', 'all', 'isDisabled', 'isVisible', 'isChecked', 'evaluate', 'screenshot'],
  keyboard: ['press', 'type', 'down', 'up', 'insertText'],
};
const watched = new WeakSet<object>();
function watchActions(page: Page) {
  const wrap = (target: object, names: string[], label: (self: object, args: unknown[]) => string) => {
    const proto = Object.getPrototypeOf(target) as Record<string, unknown>;
    if (watched.has(proto)) return;
    watched.add(proto);
    for (const name of names) {
      const run = proto[name];
      if (typeof run !== 'function') continue;
      proto[name] = function (this: object, ...args: unknown[]) {
        return traced(`${label(this, args)}.${name}`, () => run.apply(this, args));
      };
    }
  };
  const first = (args: unknown[]) => (typeof args[0] === 'string' ? `(${args[0].replace(/token=\w+/, 'token=…').slice(0, 60)})` : '');
  wrap(page, ACTIONS.page, (_, args) => `page${first(args)}`);
  wrap(page.locator('body'), ACTIONS.locator, (self) => String(self).slice(0, 80));
  wrap(page.keyboard, ACTIONS.keyboard, (_, args) => `keyboard${first(args)}`);
}

// What this file's setup has done so far: each step (the back end's start, a command, the browser,
// the page's first paint, a file's own named steps) with the time it took or has been running. A
// hook that outlives its limit fails saying only that it took too long; a setup run through
// `suiteSetup` fails instead naming the steps still running and the last ones done, so a slow or
// stuck setup on a busy machine says where it was.
interface Step {
  name: string;
  began: number;
  ended?: number;
  times: number;
}
const trail: Step[] = [];
const TRAIL_KEPT = 200;

export async function traced<T>(name: string, run: () => Promise<T> | T): Promise<T> {
  // A poll reads the same thing again and again: one step, counted.
  const last = trail[trail.length - 1];
  let step: Step;
  if (last && last.name === name && last.ended !== undefined) {
    step = last;
    step.ended = undefined;
    step.times += 1;
  } else {
    step = { name, began: performance.now(), times: 1 };
    trail.push(step);
    if (trail.length > TRAIL_KEPT) trail.splice(0, trail.length - TRAIL_KEPT);
  }
  try {
    return await run();
  } finally {
    step.ended = performance.now();
  }
}

function describeTrail(since: number): string {
  const now = performance.now();
  const secs = (ms: number) => `${(ms / 1000).toFixed(1)} s`;
  const steps = trail.filter((s) => s.began >= since);
  const name = (s: Step) => (s.times > 1 ? `${s.name} ×${s.times}` : s.name);
  const running = steps.filter((s) => s.ended === undefined).map((s) => `${name(s)} (${secs(now - s.began)})`);
  const done = steps.filter((s) => s.ended !== undefined).slice(-12).map((s) => `${name(s)} ${secs(s.ended! - s.began)}`);
  return `still running: ${running.join(', ') || 'nothing of the harness'}; before: ${done.join(', ') || 'nothing'}`;
}

// A file's (or a describe block's) setup, failing after `limitMs` with where it stood. The default
// is generous: every file shares the machine with ctest and the other files, and a setup that is
// slow there is not a fault, while one that is stuck still fails, naming the step.
export const SETUP_MS = 300000;
export function suiteSetup(run: () => Promise<void>, limitMs = SETUP_MS) {
  beforeAll(async () => {
    const since = performance.now();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`setup not done after ${limitMs / 1000} s: ${describeTrail(since)}`)), limitMs);
    });
    try {
      await Promise.race([run(), late]);
    } finally {
      clearTimeout(timer);
    }
  }, limitMs + 10000);
}

// The splash has gone once the main window's page has mounted.
export function waitReady(page: Page): Promise<void> {
  return traced('page ready', async () => {
    await page.waitForSelector('.app .sidebar');
    await page.waitForSelector('#splash', { state: 'detached', timeout: 10000 });
  });
}

// Areas of the dictionaries; a visible word made of one of them, a dot and more is a raw key.
const AREAS =
  'app|common|nav|set|platform|level|dash|proj|disc|pd|warn|files|git|tasks|deploy|notes|srv|rfiles|svc|logs|search|docker|ai|tools|act|upd|chatopt|resolver|help|err|ext|link|tray|cat|rules|src|exec|cli|pick';
const RAW_KEY = new RegExp(`(^|[^\\w.])((?:${AREAS})\\.[A-Za-z_][\\w.]*)`, 'g');

export async function rawKeysOnPage(page: Page): Promise<string[]> {
  const text = await page.evaluate(() => {
    // Text that came from outside the page (a program's output, an error it printed) may look like a
    // key ("/var/run/docker.sock"); such elements carry data-outside-text and are left out.
    let body = document.body.innerText;
    document.querySelectorAll<HTMLElement>('[data-outside-text]').forEach((el) => {
      if (el.innerText) body = body.split(el.innerText).join('\n');
    });
    const parts = [body];
    // Titles, placeholders and labels are read by the user too.
    document.querySelectorAll('[title],[placeholder],[aria-label]').forEach((el) => {
      for (const a of ['title', 'placeholder', 'aria-label']) {
        const v = el.getAttribute(a);
        if (v) parts.push(v);
      }
    });
    return parts.join('\n');
  });
  return [...text.matchAll(RAW_KEY)].map((m) => m[2]);
}

// Waits until no spinner turns in the content and nothing is fading in, and it stays so for 100 ms
// (an entrance starts a moment after its element mounts): colours and texts are read on what the
// user finally sees. At most `maxMs`: a view that keeps a spinner is taken as it is.
let calmRuns = 0;
// `steady` names where a spinner is the view's lasting state (a step waiting for the user's answer),
// which no wait would end.
export async function settled(page: Page, maxMs = 2500, steady?: string): Promise<void> {
  await page
    .waitForFunction(
      ({ run, steady }) => {
        const w = window as unknown as { thbCalm?: { run: number; since: number | null; fades: string } };
        if (w.thbCalm?.run !== run) w.thbCalm = { run, since: null, fades: '' };
        const finite = () => document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
        // Opacities set by script: one that still changes is a fade in progress; one held below 1 (a
        // card dimmed on purpose) is settled once it stops changing.
        const fades = [...document.querySelectorAll<HTMLElement>('[style*="opacity"]')].map((e) => e.style.opacity).join(',');
        const fading = fades !== w.thbCalm.fades;
        w.thbCalm.fades = fades;
        const spinning = [...document.querySelectorAll('.content .spin')].some((e) => !steady || !e.closest(steady));
        if (spinning || finite() || fading) {
          w.thbCalm.since = null;
          return false;
        }
        w.thbCalm.since ??= performance.now();
        return performance.now() - w.thbCalm.since >= 100;
      },
      { run: ++calmRuns, steady },
      { timeout: maxMs, polling: 50 },
    )
    .catch(async () => {
      // Profiling: what kept the view from settling.
      if (!process.env.THB_E2E_PROFILE) return;
      const why = await page.evaluate(() => {
        const name = (e: Element | null | undefined) => (e ? `${e.tagName.toLowerCase()}.${e.getAttribute('class') ?? ''}` : '');
        return {
          spinners: [...document.querySelectorAll('.content .spin')].map((e) => `in ${name(e.parentElement)}`),
          animations: document.getAnimations().filter((a) => a.playState === 'running').map((a) => name((a.effect as KeyframeEffect | null)?.target)),
          fades: [...document.querySelectorAll<HTMLElement>('[style*="opacity"]')].map((e) => `${name(e)} ${e.style.opacity}`),
        };
      });
      console.log(`not settled: ${JSON.stringify(why)}`);
    });
}

// Waits until no transform that the page's script sets on an element (a layout animation moves an
// element this way, frame by frame, outside the document's animation list) has changed for 150 ms.
export async function movedByScriptAtRest(page: Page, maxMs = 3000): Promise<void> {
  await page
    .waitForFunction(
      () => {
        const w = window as unknown as { thbMoves?: { was: string; since: number } };
        const now = [...document.querySelectorAll<HTMLElement>('[style*="transform"]')].map((e) => e.style.transform).join('|');
        if (w.thbMoves?.was !== now) w.thbMoves = { was: now, since: performance.now() };
        return performance.now() - w.thbMoves.since >= 150;
      },
      undefined,
      { timeout: maxMs, polling: 50 },
    )
    .catch(() => undefined);
}

// Pictures of the pages for a person to look at: no test compares them, and each costs a frame drawn
// in software, which over a whole run is minutes of CPU on a small machine. They are taken when
// THB_E2E_SHOTS=1 asks for them; a picture of what a failing step saw is taken always (`always`).
export const SHOTS = process.env.THB_E2E_SHOTS === '1';
export async function shot(page: Page, name: string, always = false): Promise<void> {
  if (!SHOTS && !always) return;
  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: join(shotDir, `${name}.png`) });
}

let heldNotices = 0;
// Runs `act` and returns the notification of `type` it brought, one that was not showing before.
// While it comes the document reads as hidden to it, so it holds its countdown from then on: on a
// busy machine its few seconds may pass before it is checked, and one that closed on its own would
// leave nothing to check. Only the notifications read `document.hidden` (the page's own timers
// follow `visibilityState` and its event, which stay as they are), so the page runs on unchanged.
export async function heldNotice(page: Page, type: string, act: () => Promise<unknown>): Promise<Locator> {
  const mark = `data-held-${++heldNotices}`;
  await page.evaluate((mark) => {
    for (const t of document.querySelectorAll('[data-sonner-toast]')) t.setAttribute(mark, 'before');
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
  }, mark);
  try {
    await act();
    const fresh = page.locator(`[data-sonner-toast][data-type="${type}"]:not([${mark}])`).first();
    await fresh.evaluate((el, mark) => el.setAttribute(mark, 'new'), mark);
  } finally {
    await page.evaluate(() => delete (document as { hidden?: boolean }).hidden);
  }
  return page.locator(`[${mark}="new"]`);
}

export function freshFolder(prefix: string): string {
  return mkdtempSync(join(tmpdir(), prefix));
}
