// The page as a user meets it: in both languages and themes, at a large and a small window, with
// the keyboard and an accessibility checker, with long outside texts, and without the back end.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { CHAT, startAiStandIn, text as aiText, toolCall as aiToolCall, type AiStandIn } from './aiStandIn';
import { publishRepo, startGitHost, viaGitHost, type GitHost } from './gitHttpStandIn';
import { freshFolder, openBrowser, settled, shot, startBackend, suiteSetup, traced, waitReady, type Backend, type Browser } from './harness';
import { PROJECT_TABS } from './projectTabs';
import { SERVER_TABS } from './serverTabs';
import { misplacedControls } from './placement';
import { textBoxes } from './textBoxes';
import { connectTestServer } from './testServer';

const require = createRequire(join(process.cwd(), 'package.json'));
// Evaluated through the browser's debugging protocol: the page's own policy allows no inline script.
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
// axe gives each finding its rule's impact, so a rule of minor or moderate impact can never fail the
// walk: only the rules that can are run (and the heading order where it is asked for), with the
// rules of WCAG 2.2 AA (target size) that axe leaves off by default. The rule table is axe's own;
// without it every rule runs.
const AXE_SERIOUS: string[] | null = (() => {
  const audit = (require('axe-core') as { _audit?: { rules?: { id: string; impact?: string; enabled?: boolean; tags?: string[] }[] } })._audit;
  const rules = audit?.rules?.filter((r) => r.enabled !== false || r.tags?.includes('wcag22aa'));
  if (!rules?.length || rules.some((r) => !r.impact)) return null;
  return rules.filter((r) => r.impact === 'serious' || r.impact === 'critical').map((r) => r.id);
})();

let backend: Backend;
let browser: Browser;
let standIn: AiStandIn;
let gitHost: GitHost;
const gitRoot = freshFolder('thb-e2e-githost-');
let serverId: string | null = null;
const HAVE_SSHD = !!process.env.THB_SSH_HOST && !!process.env.THB_SSH_USER_NOPASSWD;
// THB_E2E_PROFILE=1 prints where the walk spends its time, by phase.
const spent = new Map<string, { ms: number; n: number }>();
async function phase<T>(name: string, run: () => Promise<T>): Promise<T> {
  const t = performance.now();
  try {
    return await run();
  } finally {
    const s = spent.get(name) ?? { ms: 0, n: 0 };
    s.ms += performance.now() - t;
    s.n += 1;
    spent.set(name, s);
  }
}
const aiStream = (events: string[], delayMs = 20) => standIn.tell({ method: 'POST', path: CHAT, sse: [...events, '[DONE]'], delayMs });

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

interface Offer {
  name: string;
  description?: string;
  category?: string;
  version?: string;
}

// A marketplace repository: its catalogue and a folder with a manifest for each plugin.
function marketFiles(name: string, offers: Offer[]): Record<string, string> {
  const files: Record<string, string> = {
    '.claude-plugin/marketplace.json': JSON.stringify({ name, plugins: offers.map((o) => ({ ...o, source: `./plugins/${o.name}` })) }),
  };
  for (const o of offers) files[`plugins/${o.name}/.claude-plugin/plugin.json`] = JSON.stringify({ name: o.name, version: o.version ?? '1.0.0' });
  return files;
}

const OFFICIAL: Offer[] = [
  { name: 'formatter', description: 'Tidies code before each commit', category: 'development', version: '1.0.0' },
  { name: 'release-notes', description: 'Writes release notes from the history of the branch', category: 'productivity', version: '2.3.1' },
  {
    name: 'security-review-with-a-name-that-goes-on-and-on-and-on',
    description: 'Reads every change for secrets, injections and unsafe paths, and explains each finding in plain words',
    category: 'security',
    version: '0.9.0',
  },
  { name: 'commit-helper', description: 'پیام‌های کامیت را از تغییرات می‌نویسد؛ works with git 2.30+.', category: 'development', version: '1.2.0' },
  { name: 'bare' },
];
const TEAM: Offer[] = [
  { name: 'deploy-checks', description: 'Checks a server before each deploy', category: 'devops', version: '0.3.0' },
  { name: 'lint-rules', description: 'The team’s lint rules', category: 'development', version: '4.0.0' },
];

// The store's catalogue: the built-in marketplace (its GitHub address mapped to the loopback git
// host) and one added by its address there; one plugin installed as it is, one with an update.
async function stockStore() {
  const { markets } = await backend.call<{ markets: { url: string }[] }>('market_list', { refresh: false });
  const official = new URL(markets[0].url).pathname.slice(1);
  publishRepo(gitRoot, official, marketFiles('official', OFFICIAL));
  publishRepo(gitRoot, 'acme/team-tools.git', marketFiles('team-tools', TEAM));
  const team = await backend.call<{ name: string }>('market_add', { source: `${gitHost.base}/acme/team-tools.git` });
  const listed = await backend.call<{ errors: string[]; plugins: unknown[] }>('market_list', { refresh: true });
  expect(listed.errors).toEqual([]);
  expect(listed.plugins).toHaveLength(OFFICIAL.length + TEAM.length);
  const { name: officialName } = (await backend.call<{ markets: { name: string }[] }>('market_list', { refresh: false })).markets[0];
  await backend.call('market_install', { marketplace: officialName, name: 'formatter' });
  await backend.call('market_install', { marketplace: team.name, name: 'lint-rules' });
  publishRepo(gitRoot, official, marketFiles('official', OFFICIAL.map((o) => (o.name === 'formatter' ? { ...o, version: '1.1.0' } : o))));
  const again = await backend.call<{ errors: string[]; plugins: { name: string; update: boolean }[] }>('market_list', { refresh: true });
  expect(again.plugins.filter((p) => p.update).map((p) => p.name)).toEqual(['formatter']);
}

// The setup does real work on a machine that runs the other suites beside it (a git host, a store
// with installs, a server login, a browser), in named steps so that a slow one says where it was.
suiteSetup(async () => {
  gitHost = await traced('git host', () => startGitHost(gitRoot));
  backend = await traced('back end', () =>
    startBackend({ prepare: viaGitHost(gitHost) }),
  );
  // The default extensions folder sits beside the program: a fresh one for this run.
  await traced('extensions folder', () => backend.call('ext_root_set', { path: freshFolder('thb-e2e-extroot-'), moveFiles: false }));
  await traced('store', stockStore);
  const added = await traced('projects', async () => {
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
    writeFileSync(join(added[1].path, 'main.go'), 'package main\n');
    return added;
  });
  standIn = await traced('AI stand-in', () => startAiStandIn());
  await traced('AI provider and chat', async () => {
    await backend.call('ai_provider_save', {
      input: { name: 'Stand-in', kind: 'openai', baseUrl: `${standIn.base}/v1`, model: 'gpt-e2e', temperature: 0.2, maxTokens: 4096, isDefault: true, options: {} },
    });
    await backend.call('chat_session_save', {
      session: { id: '', title: 'A long conversation about the release', projectId: added[1].id, serverId: null, remoteRoot: '', providerId: null, createdAt: '', updatedAt: '' },
    });
  });
  if (HAVE_SSHD) serverId = await traced('server login', () => connectTestServer(backend, 'quality-server', '/tmp'));
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
});

afterAll(async () => {
  if (process.env.THB_E2E_PROFILE) {
    for (const [name, { ms, n }] of [...spent].sort((a, b) => b[1].ms - a[1].ms)) console.log(`phase ${name}: ${(ms / 1000).toFixed(1)} s in ${n}`);
  }
  await browser?.close();
  await backend?.stop();
  standIn?.stop();
  await gitHost?.stop();
  rmSync(gitRoot, { recursive: true, force: true });
});

async function withSettings(values: Record<string, string>) {
  for (const [key, value] of Object.entries(values)) await backend.call('setting_set', { key, value });
  await browser.page.reload();
  await waitReady(browser.page);
}

async function open(page: Page, id: 'dashboard' | 'activity') {
  await page.click(`.nav-item[data-page="${id}"]`);
  await page.waitForSelector(`[data-page-view="${id}"]`).catch(async (e: Error) => {
    // A page that never came: say what the window showed instead.
    const state = await page.evaluate(() => ({
      active: document.querySelector('.nav-item.active')?.getAttribute('data-page'),
      views: [...document.querySelectorAll('[data-page-view]')].map((v) => v.getAttribute('data-page-view')),
      modal: !!document.querySelector('.modal, .drawer'),
      focus: document.activeElement?.outerHTML.slice(0, 120),
    }));
    await shot(page, `open-${id}-missing`);
    throw new Error(`${e.message}\nthe window showed: ${JSON.stringify(state)}`);
  });
  if (id === 'activity') await page.waitForSelector('.activity-table tbody tr');
  else await page.waitForSelector('.dash-favorites .list-item');
  // entering cards and rows fade in; let them settle before measuring colours
  await settled(page, 900);
}

async function axeViolations(page: Page, headings = true): Promise<string[]> {
  const found = await axeRun(page, headings);
  if (found.length === 0) return found;
  // A card still fading in measures paler than it ends (motion keeps fading opacity even with
  // reduced motion), so what is found is measured once more after the page has had time to end its
  // fades: a real fault is still there.
  await page.waitForTimeout(1500);
  await settled(page);
  return axeRun(page, headings);
}

async function axeRun(page: Page, headings: boolean, within?: string): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  const rules = AXE_SERIOUS && (headings ? [...AXE_SERIOUS, 'heading-order'] : AXE_SERIOUS);
  const found = await page.evaluate(async ({ headings, rules, within }) => {
    const axe = (window as unknown as { axe: { run: (c: unknown, o: unknown) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[]; failureSummary: string }[] }[] }> } }).axe;
    const r = await axe.run(within ? { include: [[within]] } : document, {
      resultTypes: ['violations'],
      ...(rules ? { runOnly: { type: 'rule', values: rules } } : { rules: { 'target-size': { enabled: true } } }),
    });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical' || (headings && v.id === 'heading-order'))
      .flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(' ')}: ${n.failureSummary.split('\n').slice(0, 2).join(' ')}`));
  }, { headings, rules, within });
  return found;
}

// The notification kinds differ only in their colours, which the notification's kind attribute picks:
// one real notification (the deploy tab's "Saved") is checked in each kind in turn, then closed.
const NOTICE_KINDS = ['success', 'info', 'warning', 'error'] as const;
async function noticeFindings(page: Page): Promise<string[]> {
  await page.locator('.deploy-tab [data-action="save"]').click();
  await page.locator('[data-sonner-toast][data-type="success"]').first().evaluate((el) => el.setAttribute('data-walk-notice', ''));
  const notice = page.locator('[data-walk-notice]');
  await settled(page);
  const out: string[] = [];
  for (const kind of NOTICE_KINDS) {
    await notice.evaluate((el, kind) => el.setAttribute('data-type', kind), kind);
    for (const v of await axeRun(page, false, '[data-sonner-toaster]')) out.push(`notification ${kind}: ${v}`);
  }
  await notice.evaluate((el) => el.setAttribute('data-type', 'success'));
  await page.locator('[data-sonner-toast] [data-close-button]').first().click();
  await page.locator('[data-sonner-toast]').first().waitFor({ state: 'detached' });
  return out;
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
    // An element inside a row that scrolls sideways on purpose (a tab row) is reached by scrolling.
    const scrolls = (el: Element) => {
      for (let a = el.parentElement; a && a !== root; a = a.parentElement) {
        const x = getComputedStyle(a).overflowX;
        if ((x === 'auto' || x === 'scroll') && a.scrollWidth > a.clientWidth + 1) return true;
      }
      return false;
    };
    for (const el of root.querySelectorAll<HTMLElement>('.page *, .chat-page *')) {
      if (el.closest('.cut') && !el.classList.contains('cut')) continue;
      // drawing parts of an icon, and the terminal's own measuring helpers
      if (!(el instanceof HTMLElement) || el.closest('svg, .xterm')) continue;
      // a decoration placed in a gutter on purpose (a timeline's dot)
      if (el.getAttribute('aria-hidden') === 'true' && getComputedStyle(el).position === 'absolute') continue;
      if (scrolls(el)) continue;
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
        await phase('looks reach', () => open(page, id));
        const where = `${id} ${lang} ${theme} ${size.width}x${size.height}`;
        await phase('looks shot', () => shot(page, `${id}-${lang}-${theme}-${size.width}x${size.height}`));
        for (const v of await phase('looks axe', () => axeViolations(page))) faults.push(`${where}: ${v}`);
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
    // One line per fault, so a failure names every one rather than a shortened list.
    expect(faults, faults.join('\n')).toEqual([]);
    expect(browser.errors).toEqual([]);
  });
});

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

describe('small window tab rows', () => {
  test.each(['en', 'fa'] as const)('%s: a tab row that does not fit says so and reaches its last tab by keyboard and by pointer', async (lang) => {
    const { page } = browser;
    await withSettings({ 'ui.lang': lang, 'ui.theme': 'dark', 'ui.animations': 'false' });
    await page.setViewportSize({ width: 800, height: 600 });
    await openProject(page);
    const wrap = page.locator('[data-page-view="project"] .tabs-wrap');
    const tabs = page.locator('[data-page-view="project"] .tabs .tab');
    const inRow = (i: number) =>
      tabs.nth(i).evaluate((el) => {
        const r = el.getBoundingClientRect();
        const row = el.parentElement!.getBoundingClientRect();
        return r.left >= row.left - 1 && r.right <= row.right + 1;
      });
    const last = (await tabs.count()) - 1;
    // from the first tab (the page may come back on the tab chosen last time)
    await tabs.first().click();
    await expect.poll(() => wrap.getAttribute('data-more-end')).toBe('true');
    await expect.poll(() => inRow(last)).toBe(false);
    // the keyboard: End goes to the last tab, which comes into view; Enter opens it
    await tabs.first().focus();
    await page.keyboard.press('End');
    expect(await tabs.nth(last).evaluate((el) => el === document.activeElement)).toBe(true);
    await expect.poll(() => inRow(last)).toBe(true);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`.pd-tab[data-tab="${PROJECT_TABS[last]}"]`);
    await expect.poll(() => wrap.getAttribute('data-more-start')).toBe('true');
    // the pointer: each press of a chevron scrolls most of a row's width, until that end is reached
    // and its chevron goes
    for (const [end, i] of [['start', 0], ['end', last]] as const) {
      const chevron = page.locator(`[data-page-view="project"] .tabs-more.${end}`);
      for (let n = 0; n < 4 && (await chevron.count()) > 0; n++) {
        // a scroll still running from the press before may reach the end and take the chevron away
        await chevron.click({ timeout: 3000 }).catch(() => {});
        await page.waitForTimeout(500);
      }
      await expect.poll(() => inRow(i)).toBe(true);
      await expect.poll(() => chevron.count()).toBe(0);
    }
    await shot(page, `project-tabs-${lang}-800x600`);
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

  test('Persian page: an English sentence in a Persian answer reads left to right, each paragraph in its own direction', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'fa', 'ui.theme': 'dark' });
    await page.setViewportSize({ width: 1280, height: 800 });
    await nav(page, 'ai');
    await page.waitForSelector('.chat-input');
    await aiStream([aiText('ساخت برنامه در مرحله سوم شکست خورد.\n\n'), aiText('The build failed at step 3.\n\n- گام بعدی: دوباره بسازید.\n- Run npm ci first.')]);
    await page.locator('.chat-input').fill('چرا ساخت شکست خورد؟');
    await page.locator('.chat-input').press('Enter');
    await page.locator('.msg.live').waitFor({ state: 'detached', timeout: 20000 });
    const en = await textBoxes(page, '.msg.assistant .markdown p', 'The build failed', ['The', 'build', 'failed', '3', '.']);
    expect(en).not.toBeNull();
    const [the, build, failed, three, stop] = en!.parts;
    expect(the!.right).toBeLessThanOrEqual(build!.left);
    expect(build!.right).toBeLessThanOrEqual(failed!.left);
    // the full stop ends the sentence on its right, and the line starts at the paragraph's left edge
    expect(stop!.left).toBeGreaterThanOrEqual(three!.right - 0.5);
    expect(Math.abs(en!.text.left - en!.box.left)).toBeLessThan(2);
    // the Persian paragraph above it stays right to left, at its right edge
    const fa = await textBoxes(page, '.msg.assistant .markdown p', 'ساخت برنامه', ['ساخت', 'برنامه']);
    expect(fa!.parts[1]!.right).toBeLessThanOrEqual(fa!.parts[0]!.left);
    expect(Math.abs(fa!.text.right - fa!.box.right)).toBeLessThan(2);
    // list items too: the English one reads left to right
    const item = await textBoxes(page, '.msg.assistant .markdown li', 'Run npm ci', ['Run', 'npm']);
    expect(item!.parts[0]!.right).toBeLessThanOrEqual(item!.parts[1]!.left);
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

  test('a sidebar click while the page before is still coming or going shows the chosen page', async () => {
    const { page } = browser;
    // With the page's motion on, as a user has it (the suite's pages open under reduced motion, under
    // which the change is instant): the change takes its time.
    await withSettings({ 'ui.animations': 'true' });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    // Enter on a stat card opens the projects page; the activity entry is clicked at different points
    // of that change (the dashboard leaving, the projects page arriving with its list).
    for (const wait of [0, 120, 240, 360]) {
      await open(page, 'dashboard');
      await page.locator('button.stat').first().focus();
      await page.keyboard.press('Enter');
      await page.waitForTimeout(wait);
      await open(page, 'activity');
    }
    await page.emulateMedia({ reducedMotion: 'reduce' });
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

// ---------------------------------------------------------------------------------------------
// Every page, every tab and the dialogs and drawers a user meets on them, in both languages and
// themes, in a large and a small window: no serious accessibility fault, nothing scrolls sideways,
// and each dialog or drawer takes focus, closes on Escape and gives focus back.

interface View {
  name: string;
  go: (page: Page) => Promise<void>;
}

async function nav(page: Page, id: string) {
  await page.click(`.nav-item[data-page="${id}"]`);
  await page.waitForSelector(`[data-page-view="${id}"]`);
}

async function openProject(page: Page) {
  if (await page.locator('[data-page-view="project"] .tabs').count()) return;
  await nav(page, 'dashboard');
  await page.locator('[data-page-view="dashboard"] .list-item', { hasText: 'api-server' }).first().click();
  await page.waitForSelector('[data-page-view="project"] .tabs');
}

async function openServer(page: Page) {
  if (await page.locator('[data-page-view="server"] .tabs').count()) return;
  await nav(page, 'servers');
  await page.locator(`.srv-card[data-id="${serverId}"]`).click();
  await page.waitForSelector('[data-page-view="server"] .tabs');
}

const tabbed = (scope: string, names: readonly string[], open: (page: Page) => Promise<void>, panel: (name: string) => string): View[] =>
  names.map((name, i) => ({
    name: `${scope} ${name}`,
    go: async (page) => {
      await open(page);
      const tab = page.locator(`[data-page-view="${scope}"] .tabs .tab`).nth(i);
      // A click is made again if the tab did not take it: on a busy machine the row can still be
      // moving (its fonts, its measure) when the pointer lands.
      await expect
        .poll(async () => {
          if ((await tab.getAttribute('aria-selected')) !== 'true') await tab.click();
          return tab.getAttribute('aria-selected');
        }, { timeout: 60000, interval: 2000 })
        .toBe('true');
      await page.waitForSelector(panel(name));
    },
  }));

const EXT_TABS = ['rules', 'skills', 'plugins', 'store', 'claude', 'updates', 'preview'] as const;
const SETTINGS_TABS = ['general', 'ai', 'security', 'about'] as const;

const VIEWS: View[] = [
  { name: 'dashboard', go: (p) => nav(p, 'dashboard') },
  { name: 'projects', go: (p) => nav(p, 'projects') },
  ...tabbed('project', PROJECT_TABS, openProject, (n) => `.pd-tab[data-tab="${n}"]`),
  { name: 'servers', go: (p) => nav(p, 'servers') },
  ...(HAVE_SSHD ? tabbed('server', SERVER_TABS, openServer, (n) => `.srv-tab[data-tab="${n}"]`) : []),
  { name: 'ai', go: (p) => nav(p, 'ai').then(() => p.waitForSelector('.chat-input')) },
  // the store with its catalogue loaded: cards, both filters, installed and updatable plugins
  ...tabbed('extensions', EXT_TABS, (p) => nav(p, 'extensions'), (n) => (n === 'store' ? '.ext-tab[data-tab="store"] .store-card .store-install' : `.ext-tab[data-tab="${n}"]`)),
  { name: 'tools', go: (p) => nav(p, 'tools') },
  { name: 'activity', go: (p) => nav(p, 'activity') },
  { name: 'updates', go: (p) => nav(p, 'updates') },
  { name: 'help', go: (p) => nav(p, 'help') },
  ...tabbed('settings', SETTINGS_TABS, (p) => nav(p, 'settings'), (n) => `[data-page-view="settings"] [data-tab="${n}"]`),
];

interface Layer {
  name: string;
  // Goes where the layer is opened from and answers the element that opens it.
  at: (page: Page) => Promise<string>;
  // Opens it from the focused opener (the keyboard's way, unless given).
  open?: (page: Page) => Promise<void>;
  root: string;
}

const LAYERS: Layer[] = [
  { name: 'help drawer', at: async (p) => (await nav(p, 'dashboard'), '.ph-help'), root: '.drawer' },
  {
    name: 'provider dialog',
    at: async (p) => {
      await VIEWS.find((v) => v.name === 'settings ai')!.go(p);
      await p.waitForSelector('.provider-card .provider-edit');
      return '.provider-card .provider-edit';
    },
    root: '.modal',
  },
  {
    name: 'store details',
    at: async (p) => {
      await VIEWS.find((v) => v.name === 'extensions store')!.go(p);
      return '.store-card[data-plugin="release-notes"] .store-card-open';
    },
    root: '.modal',
  },
  {
    name: 'prompt preview',
    at: async (p) => {
      await VIEWS.find((v) => v.name === 'project rules')!.go(p);
      return '.rules-preview';
    },
    root: '.modal',
  },
  {
    name: 'update dialog',
    at: async (p) => (await nav(p, 'updates'), '[data-testid="update-check"]'),
    // Opened as the update check opens it, without a download behind it.
    open: (p) =>
      p.evaluate((lang) => {
        const never = () => new Promise<void>(() => {});
        window.TarnikUpdater!.open({ lang, app: 'TarnikHub', current: '1.5.3', version: '1.6.0', notes: ['Faster scans', 'Fixes'], size: 4_000_000, download: never, install: never, restart: () => {}, cancel: () => {}, later: () => {} });
      }, document_lang),
    root: '.tku',
  },
];
let document_lang = 'en';

// Tags the element in focus so it can be found again after a dialog has closed.
const markFocus = (page: Page) =>
  page.evaluate(() => {
    document.querySelectorAll('[data-opener]').forEach((e) => e.removeAttribute('data-opener'));
    (document.activeElement as HTMLElement | null)?.setAttribute('data-opener', '1');
  });

// The chosen tab of a row that does not fit is scrolled clear of the row's chevrons.
async function coveredTabs(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('.content .tabs-wrap')].flatMap((wrap) => {
      const tab = wrap.querySelector('.tab.active');
      if (!tab) return [];
      const range = document.createRange();
      range.selectNodeContents(tab);
      const text = range.getBoundingClientRect();
      return [...wrap.querySelectorAll('.tabs-more')]
        .filter((c) => {
          const b = c.getBoundingClientRect();
          return b.left < text.right && b.right > text.left;
        })
        .map((c) => `the ${c.className} chevron covers the tab "${tab.textContent?.trim()}"`);
    }),
  );
}

async function sidewaysScroll(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const doc = document.scrollingElement!;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push(`the document scrolls sideways: ${doc.scrollWidth} > ${doc.clientWidth}`);
    const content = document.querySelector<HTMLElement>('.content');
    if (content && content.scrollWidth > content.clientWidth + 1) out.push(`the content scrolls sideways: ${content.scrollWidth} > ${content.clientWidth}`);
    return out;
  });
}

// Presses `key` from the focused element until focus comes back to one already met (or `max`
// presses) and answers what the keyboard missed among `wanted` (selectors; each element counts),
// and what it met without a visible focus ring.
async function keyboardMisses(page: Page, wanted: string[], key = 'Tab', max = 150): Promise<string[]> {
  await page.evaluate(() => document.querySelectorAll('[data-kb]').forEach((e) => e.removeAttribute('data-kb')));
  const noRing: string[] = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(key);
    const step = await page.evaluate(() => {
      const a = document.activeElement as HTMLElement | null;
      if (!a || a === document.body) return { again: false, what: '' };
      const again = a.dataset.kb === '1';
      a.dataset.kb = '1';
      const style = getComputedStyle(a);
      const ring = style.outlineStyle !== 'none' || style.boxShadow !== 'none';
      return { again, what: ring ? '' : `${a.tagName.toLowerCase()}.${[...a.classList].join('.')} has no focus ring` };
    });
    if (step.again) break;
    if (step.what) noRing.push(step.what);
  }
  const missed = await page.evaluate(
    (wanted) => wanted.flatMap((sel) => [...document.querySelectorAll<HTMLElement>(sel)].filter((e) => e.dataset.kb !== '1').map((e) => `${sel} "${e.textContent?.trim() ?? ''}" not reached by the keyboard`)),
    wanted,
  );
  return [...missed, ...noRing];
}

// Every view is walked in the large window in all four looks; in the small window, where colours
// and names are those of the large one and only the layout differs, in one look of each language
// and of each theme (its screenshots are the small window's pictures in both languages). The
// store's cards and the dialogs and drawers are checked in every look at both sizes. This keeps the
// walk within minutes.
const SMALL_LOOKS = new Set(['fa light', 'en dark']);

describe('every view, dialog and drawer', () => {
  test.each(LOOKS)(
    '$lang $theme: axe-clean, nothing sideways, dialogs keep focus',
    async ({ lang, theme }) => {
      const { page } = browser;
      document_lang = lang;
      await phase('walk reload', () => withSettings({ 'ui.lang': lang, 'ui.theme': theme, 'ui.animations': 'false' }));
      const faults: string[] = [];
      const check = async (where: string, shotName?: string, steady?: string) => {
        const t0 = performance.now();
        await phase('walk settle', () => settled(page, undefined, steady));
        if (process.env.THB_E2E_PROFILE && performance.now() - t0 > 1000) console.log(`slow settle ${where}: ${Math.round(performance.now() - t0)} ms`);
        if (shotName) await phase('walk shot', () => shot(page, shotName));
        for (const v of await phase('walk axe', () => axeViolations(page, false))) faults.push(`${where}: ${v}`);
        await phase('walk layout', async () => {
          let misplaced = await misplacedControls(page);
          if (misplaced.length) {
            // A control beside a layout still moving (a step that unfolds, a list that scrolls to its
            // end) is looked at again once the page has settled: what stays misplaced is the fault.
            await page.evaluate(() =>
              Promise.all(
                document
                  .getAnimations()
                  .filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime)))
                  .map((a) => a.finished.catch(() => null)),
              ),
            );
            await settled(page, undefined, steady);
            const again = new Set(await misplacedControls(page));
            misplaced = misplaced.filter((o) => again.has(o));
          }
          for (const o of misplaced) faults.push(`${where}: ${o}`);
          for (const o of await sidewaysScroll(page)) faults.push(`${where}: ${o}`);
          for (const o of await overflowing(page)) faults.push(`${where}: overflow ${o}`);
          for (const o of await coveredTabs(page)) faults.push(`${where}: ${o}`);
        });
      };
      for (const size of [{ width: 1366, height: 768 }, SIZES[1]]) {
        await page.setViewportSize(size);
        const small = size.width < 1000;
        const walk = !small || SMALL_LOOKS.has(`${lang} ${theme}`);
        // The small window's pictures, one look of each language and of each theme.
        const picture = (name: string) => (small && walk ? `${name}-${lang}-${theme}-800x600` : undefined);
        for (const view of VIEWS.filter((v) => walk || v.name === 'extensions store')) {
          const where = `${view.name} ${lang} ${theme} ${size.width}`;
          await phase('walk reach view', () => view.go(page));
          await check(where, picture(`view-${view.name.replace(/ /g, '-')}`));
          // The notifications of each kind, in each theme and language (their colours do not change
          // with the window's size).
          if (view.name === 'project deploy' && !small && (await page.locator('.deploy-tab [data-action="save"]').count())) {
            for (const v of await phase('walk notices', () => noticeFindings(page))) faults.push(`${where}: ${v}`);
          }
          if (view.name === 'extensions store') {
            await page.locator('.store-search').focus();
            const wanted = ['.store-market', '.store-category', '.store-card-open', '.store-install', '.store-add', '.store-refresh'];
            for (const miss of await phase('walk keyboard', () => keyboardMisses(page, wanted))) faults.push(`${where}: ${miss}`);
            const name = picture('view-extensions-store-cards');
            if (name) {
              await page.locator('.store-card-open').first().focus();
              await shot(page, name);
            }
          }
        }
        // The approval of a file write, with its side-by-side diff.
        await nav(page, 'ai');
        await page.locator('.chat-item', { hasText: 'A long conversation' }).locator('.chat-item-open').click();
        await aiStream([aiText('I will change it. '), aiToolCall('call_q', 'write_file', { path: 'main.go', content: 'package main\n\nfunc main() {}\n' })]);
        await aiStream([aiText('Left as it was.')]);
        await page.locator('.chat-input').fill('Add a main function');
        await page.locator('.chat-input').press('Enter');
        await page.locator('.approval-card .cm-mergeView').waitFor();
        // The written file's step spins until it is answered.
        await check(`approval ${lang} ${theme} ${size.width}`, picture('view-approval'), '.tool-step.running');
        // The diff keeps its full height where the chat has room; in a short chat the card, buttons
        // too, fits the visible height.
        const fit = await page.evaluate(() => {
          const area = document.querySelector<HTMLElement>('.chat-scroll')!;
          const pad = parseFloat(getComputedStyle(area).paddingTop) + parseFloat(getComputedStyle(area).paddingBottom);
          const h = (sel: string) => document.querySelector(sel)!.getBoundingClientRect().height;
          return { room: area.clientHeight - pad, card: h('.approval-card'), diff: h('.approval-card .diff-view') };
        });
        if (small ? fit.card > fit.room + 1 : Math.round(fit.diff) !== 340) faults.push(`approval ${lang} ${theme} ${size.width}: ${JSON.stringify(fit)}`);
        // The approval is a card in the conversation, not a dialog: the keyboard reaches its buttons
        // back from the input, and answers with them.
        await page.locator('.chat-input').focus();
        for (const miss of await keyboardMisses(page, ['.approval-card .approval-deny', '.approval-card .approval-approve'], 'Shift+Tab', 40)) {
          faults.push(`approval ${lang} ${theme} ${size.width}: ${miss}`);
        }
        await page.locator('.approval-card .approval-deny').focus();
        await page.keyboard.press('Enter');
        await page.locator('.chat-send').waitFor({ timeout: 20000 });

        for (const layer of LAYERS) {
          const where = `${layer.name} ${lang} ${theme} ${size.width}`;
          const opener = await phase('walk reach layer', () => layer.at(page));
          await page.locator(opener).first().focus();
          await markFocus(page);
          if (layer.open) await layer.open(page);
          else await page.keyboard.press('Enter');
          await page.locator(layer.root).first().waitFor();
          const took = await expect
            .poll(() => page.evaluate((root) => !!document.activeElement?.closest(root), layer.root))
            .toBe(true)
            .then(() => true, () => false);
          if (!took) faults.push(`${where}: does not take focus`);
          await check(where, picture(`layer-${layer.name.replace(/ /g, '-')}`));
          await page.keyboard.press('Escape');
          const closed = await page.locator(layer.root).first().waitFor({ state: 'detached', timeout: 15000 }).then(() => true, () => false);
          if (!closed) {
            faults.push(`${where}: Escape does not close it`);
            await page.reload();
            await waitReady(page);
            continue;
          }
          const back = await expect
            .poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-opener') === '1'))
            .toBe(true)
            .then(() => true, () => false);
          if (!back) faults.push(`${where}: focus does not go back to its opener`);
        }
      }
      // One line per fault, so a failure names every one rather than a shortened list.
      expect(faults, faults.join('\n')).toEqual([]);
      expect(browser.errors).toEqual([]);
    },
    600000,
  );
});
