// The page the quality checks meet, shared by quality.e2e.ts and the walk's files (walk-*.e2e.ts):
// one back end with a git host and a store with installs, projects with long names and paths, a
// model stand-in with a conversation, a server login and a browser; and the checks they share.
import { appendFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { afterAll, expect } from 'vitest';
import type { Page } from 'playwright-core';
import { CHAT, startAiStandIn, type AiStandIn } from './aiStandIn';
import { publishRepo, startGitHost, viaGitHost, type GitHost } from './gitHttpStandIn';
import { freshFolder, openBrowser, settled, shot, startBackend, suiteSetup, traced, waitReady, type Backend, type Browser } from './harness';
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

export let backend: Backend;
export let browser: Browser;
let standIn: AiStandIn;
let gitHost: GitHost;
const gitRoot = freshFolder('thb-e2e-githost-');
export let serverId: string | null = null;
export const HAVE_SSHD = !!process.env.THB_SSH_HOST && !!process.env.THB_SSH_USER_NOPASSWD;
// THB_E2E_PROFILE=1 prints where the walk spends its time, by phase.
const spent = new Map<string, { ms: number; n: number }>();
export async function phase<T>(name: string, run: () => Promise<T>): Promise<T> {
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
// THB_E2E_CHECKS=<file> lists every check the walk and the looks tests make, one line each, where
// and what (scripts/test-inventory.sh compares two checkouts' lists).
const checksMade: string[] = [];
export function checked(line: string) {
  if (process.env.THB_E2E_CHECKS) checksMade.push(line);
}
afterAll(() => {
  if (process.env.THB_E2E_CHECKS) appendFileSync(process.env.THB_E2E_CHECKS, checksMade.map((l) => `${l}\n`).join(''));
});
export const aiStream = (events: string[], delayMs = 20) => standIn.tell({ method: 'POST', path: CHAT, sse: [...events, '[DONE]'], delayMs });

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
// A file that checks the page in one look gives it here: its settings are in place before the page
// first loads, so that its test starts on a page loaded in that look and need not load it again.
export function qualitySetup(look?: { lang: string; theme: string }) {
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
    if (look) await traced('look', () => setSettings(lookSettings(look)));
    browser = await openBrowser(backend.url, { glass: true });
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
}

async function setSettings(values: Record<string, string>) {
  for (const [key, value] of Object.entries(values)) await backend.call('setting_set', { key, value });
}

// The settings of a look, as the walk and the looks tests set them.
export const lookSettings = ({ lang, theme }: { lang: string; theme: string }) => ({ 'ui.lang': lang, 'ui.theme': theme, 'ui.animations': 'false' });

export async function withSettings(values: Record<string, string>) {
  await setSettings(values);
  await browser.page.reload();
  await waitReady(browser.page);
}

export async function open(page: Page, id: 'dashboard' | 'activity') {
  await page.click(`.nav-item[data-page="${id}"]`);
  await page.waitForSelector(`[data-page-view="${id}"]`).catch(async (e: Error) => {
    // A page that never came: say what the window showed instead.
    const state = await page.evaluate(() => ({
      active: document.querySelector('.nav-item.active')?.getAttribute('data-page'),
      views: [...document.querySelectorAll('[data-page-view]')].map((v) => v.getAttribute('data-page-view')),
      modal: !!document.querySelector('.modal, .drawer'),
      focus: document.activeElement?.outerHTML.slice(0, 120),
    }));
    await shot(page, `open-${id}-missing`, true);
    throw new Error(`${e.message}\nthe window showed: ${JSON.stringify(state)}`);
  });
  if (id === 'activity') await page.waitForSelector('.activity-table tbody tr');
  else await page.waitForSelector('.dash-favorites .list-item');
  // entering cards and rows fade in; let them settle before measuring colours
  await settled(page, 900);
}

export async function axeViolations(page: Page, headings = true): Promise<string[]> {
  const found = await axeRun(page, headings);
  if (found.length === 0) return found;
  // A card still fading in measures paler than it ends (motion keeps fading opacity even with
  // reduced motion), so what is found is measured once more after the page has had time to end its
  // fades: a real fault is still there.
  await page.waitForTimeout(1500);
  await settled(page);
  return axeRun(page, headings);
}

export async function axeRun(page: Page, headings: boolean, within?: string): Promise<string[]> {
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

// Elements that stick out of their parent sideways; text cut by an ellipsis is inside its box on
// purpose and not counted.
export async function overflowing(page: Page): Promise<string[]> {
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

export const LOOKS = [
  { lang: 'fa', theme: 'dark' },
  { lang: 'fa', theme: 'light' },
  { lang: 'en', theme: 'dark' },
  { lang: 'en', theme: 'light' },
] as const;
export const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
] as const;

export async function nav(page: Page, id: string) {
  await page.click(`.nav-item[data-page="${id}"]`);
  await page.waitForSelector(`[data-page-view="${id}"]`);
}

export async function openProject(page: Page) {
  if (await page.locator('[data-page-view="project"] .tabs').count()) return;
  await nav(page, 'dashboard');
  await page.locator('[data-page-view="dashboard"] .list-item', { hasText: 'api-server' }).first().click();
  await page.waitForSelector('[data-page-view="project"] .tabs');
}

export async function openServer(page: Page) {
  if (await page.locator('[data-page-view="server"] .tabs').count()) return;
  await nav(page, 'servers');
  await page.locator(`.srv-card[data-id="${serverId}"]`).click();
  await page.waitForSelector('[data-page-view="server"] .tabs');
}
