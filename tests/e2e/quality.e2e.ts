// The page as a user meets it: in both languages and themes, at a large and a small window, with
// the keyboard and an accessibility checker, with long outside texts, and without the back end.
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { freshFolder, openBrowser, shot, startBackend, waitReady, type Backend, type Browser } from './harness';

const require = createRequire(join(process.cwd(), 'package.json'));
// Evaluated through the browser's debugging protocol: the page's own policy allows no inline script.
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let backend: Backend;
let browser: Browser;

interface Project {
  id: string;
  name: string;
  path: string;
  favorite: boolean;
  [k: string]: unknown;
}

// A folder whose path is well over 300 characters, ending in a long name.
function deepFolder(): string {
  let dir = freshFolder('thb-e2e-deep-');
  for (let i = 0; dir.length < 260; i++) dir = join(dir, `nested-folder-level-${i}-with-a-long-name`);
  dir = join(dir, `the-project-whose-name-goes-on-${'and-on-'.repeat(8)}end`);
  mkdirSync(dir, { recursive: true });
  return dir;
}

const item = (path: string, name: string, stacks: string[]) => ({ name, path, stacks, platform: 'web', markers: [], alreadyAdded: false });

beforeAll(async () => {
  backend = await startBackend();
  const deep = deepFolder();
  expect(deep.length).toBeGreaterThan(300);
  await backend.call('project_add_folder', { path: deep });
  // Three at once: an English message that starts with a number ("3 project(s) added").
  const added = await backend.call<Project[]>('projects_add', {
    items: [
      item(freshFolder('thb-e2e-a-'), 'پروژه نمونه 2', ['React', 'TypeScript', 'Vite', 'Tailwind', 'Vitest']),
      item(freshFolder('thb-e2e-b-'), 'api-server', ['Go']),
      item(freshFolder('thb-e2e-c-'), 'mobile-app', ['Flutter', 'Dart']),
    ],
  });
  await backend.call('project_update', { project: { ...added[0], favorite: true } });
  browser = await openBrowser(backend.url);
  await browser.page.emulateMedia({ reducedMotion: 'reduce' });
  await waitReady(browser.page);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

async function withSettings(values: Record<string, string>) {
  for (const [key, value] of Object.entries(values)) await backend.call('setting_set', { key, value });
  await browser.page.reload();
  await waitReady(browser.page);
}

async function open(page: Page, id: 'dashboard' | 'activity') {
  await page.click(`.nav-item[data-page="${id}"]`);
  await page.waitForSelector(`[data-page-view="${id}"]`);
  if (id === 'activity') await page.waitForSelector('.activity-table tbody tr');
  else await page.waitForSelector('.dash-favorites .list-item');
  // entering cards and rows fade in; let them settle before measuring colours
  await page.waitForTimeout(900);
}

async function axeViolations(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (c: unknown, o: unknown) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[]; failureSummary: string }[] }[] }> } }).axe;
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical' || v.id === 'heading-order')
      .flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(' ')}: ${n.failureSummary.split('\n').slice(0, 2).join(' ')}`));
  });
  return found;
}

// Elements that stick out of their parent sideways; text cut by an ellipsis is inside its box on
// purpose and not counted.
async function overflowing(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const root = document.querySelector('.content');
    if (!root) return ['no content area'];
    const content = root.getBoundingClientRect();
    if (root.scrollWidth > root.clientWidth + 1) out.push(`content scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
    for (const el of root.querySelectorAll<HTMLElement>('.page *')) {
      if (el.closest('.cut') && !el.classList.contains('cut')) continue;
      const parent = el.parentElement;
      if (!parent) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const p = parent.getBoundingClientRect();
      if (r.right > p.right + 1 || r.left < p.left - 1 || r.right > content.right + 1 || r.left < content.left - 1) {
        out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} (${Math.round(r.width)} px) in ${parent.tagName.toLowerCase()}.${[...parent.classList].join('.')} (${Math.round(p.width)} px)`);
      }
    }
    return out.slice(0, 10);
  });
}

const LOOKS = [
  { lang: 'fa', theme: 'dark' },
  { lang: 'fa', theme: 'light' },
  { lang: 'en', theme: 'dark' },
  { lang: 'en', theme: 'light' },
] as const;
const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
] as const;

describe('both languages and themes, both sizes', () => {
  test.each(LOOKS)('$lang $theme: no serious accessibility fault, headings in order, nothing wider than its column', async ({ lang, theme }) => {
    const { page } = browser;
    await withSettings({ 'ui.lang': lang, 'ui.theme': theme, 'ui.animations': 'false' });
    const faults: string[] = [];
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const id of ['dashboard', 'activity'] as const) {
        await open(page, id);
        const where = `${id} ${lang} ${theme} ${size.width}x${size.height}`;
        await shot(page, `${id}-${lang}-${theme}-${size.width}x${size.height}`);
        for (const v of await axeViolations(page)) faults.push(`${where}: ${v}`);
        for (const o of await overflowing(page)) faults.push(`${where}: overflow ${o}`);
        if (id === 'dashboard') {
          const look = await page.evaluate(() => ({
            rows: [...document.querySelectorAll('.dash-row')].map((r) => new Set([...r.children].map((c) => Math.round(c.getBoundingClientRect().left))).size),
            bars: [...document.querySelectorAll('.bar-track')].map((b) => Math.round(b.getBoundingClientRect().width)),
          }));
          // side by side when wide; one card a line in the small window; a bar never shrinks to nothing
          const want = size.width < 1000 ? 1 : 2;
          if (look.rows.some((n) => (want === 1 ? n !== 1 : n < 2))) faults.push(`${where}: row columns ${look.rows.join(',')}`);
          if (look.bars.length === 0 || look.bars.some((w) => w < 40)) faults.push(`${where}: bars ${look.bars.join(',')}`);
          await page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 1e6));
          await shot(page, `${id}-${lang}-${theme}-${size.width}x${size.height}-end`);
          await page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 0));
        }
      }
    }
    expect(faults).toEqual([]);
    expect(browser.errors).toEqual([]);
  });
});

// The box of the first occurrence of `part` in the text of the first element matching `selector`
// whose text contains `whole`.
async function textBoxes(page: Page, selector: string, whole: string, parts: string[]) {
  return page.evaluate(
    ({ selector, whole, parts }) => {
      const el = [...document.querySelectorAll<HTMLElement>(selector)].find((e) => (e.textContent ?? '').includes(whole));
      if (!el) return null;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const texts: Text[] = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n as Text);
      const box = (part: string) => {
        for (const t of texts) {
          const at = t.data.indexOf(part);
          if (at < 0) continue;
          const r = document.createRange();
          r.setStart(t, at);
          r.setEnd(t, at + part.length);
          const b = r.getBoundingClientRect();
          return { left: b.left, right: b.right };
        }
        return null;
      };
      const all = document.createRange();
      all.selectNodeContents(el);
      const text = all.getBoundingClientRect();
      const own = el.getBoundingClientRect();
      return { parts: parts.map(box), text: { left: text.left, right: text.right }, box: { left: own.left, right: own.right } };
    },
    { selector, whole, parts },
  );
}

describe('small window', () => {
  test.each(['en', 'fa'] as const)('%s: a page header with many actions keeps its title clear of them', async (lang) => {
    const { page } = browser;
    await withSettings({ 'ui.lang': lang, 'ui.theme': 'dark', 'ui.animations': 'false' });
    await page.setViewportSize({ width: 800, height: 600 });
    await open(page, 'dashboard');
    // the project with the longest name and path
    await page.locator('[data-page-view="dashboard"] .list-item', { hasText: 'the-project-whose-name' }).first().click();
    await page.waitForSelector('[data-page-view="project"] .page-header .ph-actions .btn');
    const boxes = await page.evaluate(() => {
      const box = (el: Element) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
      };
      const head = document.querySelector('[data-page-view="project"] .page-header')!;
      return { title: box(head.querySelector('.grow')!), actions: [...head.querySelectorAll('.ph-actions .btn')].map(box) };
    });
    expect(boxes.title.width).toBeGreaterThan(200);
    const overlapping = boxes.actions.filter(
      (a) => a.left < boxes.title.right && a.right > boxes.title.left && a.top < boxes.title.bottom && a.bottom > boxes.title.top,
    );
    expect(overlapping).toEqual([]);
    await shot(page, `project-header-${lang}-800x600`);
  });
});

describe('outside text in the other direction', () => {
  test('Persian page: an English message starting with a number reads left to right, at the column start', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'fa', 'ui.theme': 'dark' });
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const id of ['activity', 'dashboard'] as const) {
      await open(page, id);
      const b = await textBoxes(page, '.act-message', 'project(s) added', ['3', 'project(s)', 'added']);
      expect(b, id).not.toBeNull();
      const [three, projects, added] = b!.parts;
      expect(three!.right).toBeLessThanOrEqual(projects!.left);
      expect(projects!.right).toBeLessThanOrEqual(added!.left);
      // aligned to the start of a right-to-left column: its right edge
      expect(Math.abs(b!.text.right - b!.box.right)).toBeLessThan(2);
    }
    // "+2" of the project's stack chips: the sign stands before the number
    const chip = await textBoxes(page, '.dash-favorites .chips .badge', '+', ['+', '۲']);
    expect(chip).not.toBeNull();
    expect(chip!.parts[0]!.right).toBeLessThan(chip!.parts[1]!.left + 0.5);
  });

  test('English page: a Persian name reads right to left, at the column start', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'en', 'ui.theme': 'dark' });
    await open(page, 'dashboard');
    const b = await textBoxes(page, '.dash-favorites .list-item .cut', 'پروژه', ['پروژه', 'نمونه', '2']);
    expect(b).not.toBeNull();
    const [first, second, two] = b!.parts;
    // right to left: the first word rightmost, the number at the far (left) end
    expect(second!.right).toBeLessThanOrEqual(first!.left);
    expect(two!.right).toBeLessThanOrEqual(second!.left);
    expect(Math.abs(b!.text.left - b!.box.left)).toBeLessThan(2);
    // the long path in the log keeps its end in view
    await open(page, 'activity');
    const path = await textBoxes(page, '.act-details', 'end', ['end']);
    expect(path).not.toBeNull();
    expect(path!.parts[0]!.right).toBeLessThanOrEqual(path!.box.right + 1);
    expect(path!.parts[0]!.left).toBeGreaterThanOrEqual(path!.box.left);
  });
});

// Presses Tab until focus comes back to an element it has already visited (or `max` presses), and
// answers each focused element's description once, in order.
async function tabCycle(page: Page, max = 120): Promise<string[]> {
  const seen: string[] = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    const step = await page.evaluate(() => {
      const a = document.activeElement as HTMLElement | null;
      if (!a || a === document.body) return { again: false, what: 'body' };
      const again = a.dataset.tabSeen === '1';
      a.dataset.tabSeen = '1';
      const ring = getComputedStyle(a).outlineStyle !== 'none' || getComputedStyle(a).boxShadow !== 'none';
      const tag = a.tagName.toLowerCase();
      return { again, what: `${tag}.${[...a.classList].join('.')}${ring ? '' : ' NO-RING'}` };
    });
    if (step.again) break;
    if (step.what !== 'body') seen.push(step.what);
  }
  return seen;
}

describe('tray popup', () => {
  test('in English the tray popup is laid out left to right', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'en' });
    await page.goto(`${backend.origin}/?view=tray`);
    await page.waitForSelector('.tray-shell');
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('.tray-shell')!).direction)).toBe('ltr');
    await page.goto(`${backend.origin}/`);
    await waitReady(page);
  });
});

describe('keyboard', () => {
  test('Tab reaches every clickable stat card, checklist tile, quick tile and list row, each with a focus ring', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'en', 'ui.theme': 'light' });
    await page.setViewportSize({ width: 1280, height: 800 });
    await open(page, 'dashboard');
    const want = await page.evaluate(() => ({
      stats: document.querySelectorAll('button.stat').length,
      steps: document.querySelectorAll('.dash-step').length,
      quick: document.querySelectorAll('.quick-tile').length,
      rows: document.querySelectorAll('[data-page-view="dashboard"] .list-item').length,
    }));
    expect(want.stats).toBe(3);
    expect(want.steps).toBe(4);
    expect(want.rows).toBeGreaterThanOrEqual(4);
    await page.locator('.nav-item[data-page="dashboard"]').focus();
    const seen = await tabCycle(page);
    expect(seen.filter((s) => s.startsWith('button.card.hover.stat'))).toHaveLength(want.stats);
    expect(seen.filter((s) => s.startsWith('button.dash-step'))).toHaveLength(want.steps);
    expect(seen.filter((s) => s.startsWith('button.quick-tile'))).toHaveLength(want.quick);
    expect(seen.filter((s) => s.startsWith('button.list-item'))).toHaveLength(want.rows);
    expect(seen.filter((s) => s.endsWith('NO-RING'))).toEqual([]);
    // Enter on a focused stat card opens its page
    await page.locator('button.stat').first().focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.evaluate(() => document.querySelector('.nav-item.active')?.getAttribute('data-page'))).toBe('projects');
  });

  test('the clear-log confirm takes focus, keeps Tab inside, and gives focus back when closed', async () => {
    const { page } = browser;
    await open(page, 'activity');
    const clear = page.locator('.ph-actions .btn.danger');
    await clear.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal');
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest('.modal'))).toBe(true);
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      expect(await page.evaluate(() => !!document.activeElement?.closest('.modal')), key).toBe(true);
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.classList.contains('danger'))).toBe(true);
    // the log was kept
    expect(await page.locator('.activity-table tbody tr').count()).toBeGreaterThan(0);
  });

  test('a filter that hides everything says so and clears with one press', async () => {
    const { page } = browser;
    await open(page, 'activity');
    await page.fill('[data-page-view="activity"] input.input', 'no entry holds this text');
    await page.waitForSelector('[data-page-view="activity"] .empty');
    const said = await page.locator('[data-page-view="activity"] .empty').innerText();
    expect(said).toContain('No entries match');
    await page.locator('[data-page-view="activity"] .empty .btn').click();
    await page.waitForSelector('.activity-table tbody tr');
    expect(await page.inputValue('[data-page-view="activity"] input.input')).toBe('');
  });
});

describe('without the back end', () => {
  test('opened without the token: one panel says what to do, and no command is sent', async () => {
    const other = await openBrowser('about:blank');
    try {
      const asked: string[] = [];
      other.page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname.startsWith('/ipc/') || u.pathname.startsWith('/events') || u.pathname.startsWith('/window/')) asked.push(u.pathname);
      });
      await other.page.goto(`${backend.origin}/`);
      await other.page.waitForSelector('.no-conn[data-link="absent"]');
      expect(await other.page.locator('.app').count()).toBe(0);
      expect(await other.page.locator('.no-conn code').innerText()).toBe('./run.sh');
      await other.page.waitForTimeout(1500);
      expect(asked).toEqual([]);
      await shot(other.page, 'no-connection');
    } finally {
      await other.close();
    }
  });

  test('the program stops while the page is open: the panel says it stopped answering', async () => {
    const spare = await startBackend();
    const other = await openBrowser(spare.url);
    try {
      await waitReady(other.page);
      expect(await other.page.locator('.no-conn').count()).toBe(0);
      await spare.stop();
      await other.page.waitForSelector('.no-conn[data-link="down"]', { timeout: 15000 });
    } finally {
      await other.close();
      await spare.stop();
    }
  });
});
