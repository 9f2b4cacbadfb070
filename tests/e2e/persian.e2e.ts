// The Persian page as its reader meets it: paths in their own order and drawn in a font that joins
// Persian letters, Persian digits on every page, text of the other direction read as written, and
// tab rows of a small window that show they go on.
import { execFileSync } from 'node:child_process';
import { appendFileSync, closeSync, mkdirSync, openSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { freshFolder, openBrowser, settled, shot, suiteSetup, traced, waitReady, type Backend, type Browser } from './harness';
import { PROJECT_TABS, git } from './projectTabs';
import { SERVER_TABS, openServerTab } from './serverTabs';
import { startStoreBackend, type StoreBackend } from './storeBackend';
import { readsBefore, textBoxes } from './textBoxes';
import { connectTestServer } from './testServer';
import { en } from '../../ui/src/i18n/en';
import { fa } from '../../ui/src/i18n/fa';

let store: StoreBackend;
let backend: Backend;
let browser: Browser;
const HAVE_SSHD = !!process.env.THB_SSH_HOST && !!process.env.THB_SSH_USER_NOPASSWD;
let serverId: string | null = null;

// Two Persian names in a row, the inner one with a hyphen: drawn wrongly, the inner stands left of
// the outer.
const OUTER = 'پروژه‌های من';
const INNER = 'سایت-فروشگاه';
const LONG_NAME = `the-project-whose-name-goes-on-${'and-on-'.repeat(6)}and-never-stops`;
// A project pinned to the test server, deployed once into a remote folder of the two names.
const PINNED = 'deploy-site';
const REMOTE_ROOT = `/srv/thb-fa-e2e${process.pid}`;
const REMOTE = `${REMOTE_ROOT}/${OUTER}/${INNER}`;
// A file only the server holds, in the two names again: the deploy deletes it.
const STALE = `${OUTER}/${INNER}/old.txt`;
// A project whose deploy stops at a file of the two names that the server refuses.
const FAILING = 'deploy-refused';
const REFUSED_FILE = 'درباره.html';
// A project deployed from the page in each language: a file in the two names goes up and one only
// the server holds goes away, each a line of the log.
const LIVE = 'deploy-live';
const LIVE_REMOTE = `${REMOTE_ROOT}/live`;
let shopPath = '';
let livePath = '';

interface Project {
  id: string;
  name: string;
  path: string;
}

const OFFERS = [
  { name: 'formatter', description: 'Tidies code before each commit', category: 'development', version: '1.2.0' },
  { name: 'release-notes', description: 'یادداشت انتشار را از تاریخچه می‌نویسد', category: 'productivity', version: '2.3.1' },
  { name: 'security-review-with-a-name-that-goes-on-and-on-and-on', description: 'Reads every change for secrets', category: 'security', version: '0.9.0' },
];

suiteSetup(async () => {
  // The data folder, shown on the settings page, ends in the two names too.
  store = await startStoreBackend(OFFERS, { dataDir: join(OUTER, INNER) });
  backend = store.backend;
  await traced('projects', async () => {
    shopPath = join(freshFolder('thb-e2e-fa-'), OUTER, INNER);
    mkdirSync(shopPath, { recursive: true });
    writeFileSync(join(shopPath, 'package.json'), '{"name":"shop","version":"1.0.0"}\n');
    git(shopPath, 'init', '-q');
    git(shopPath, '-c', 'user.name=t', '-c', 'user.email=t@t', 'add', '-A');
    git(shopPath, '-c', 'user.name=t', '-c', 'user.email=t@t', 'commit', '-q', '-m', 'نخستین نسخه');
    const shop = await backend.call<Project>('project_add_folder', { path: shopPath });
    await backend.call('project_update', { project: { ...shop, favorite: true } });
    const long = join(freshFolder('thb-e2e-fa-'), LONG_NAME);
    mkdirSync(long);
    writeFileSync(join(long, 'go.mod'), 'module long\n');
    await backend.call('project_add_folder', { path: long });
  });
  if (HAVE_SSHD) {
    const id = await traced('server login', () => connectTestServer(backend, 'persian-server', '/tmp'));
    serverId = id;
    await traced('pinned project deployed', async () => {
      mkdirSync(join(REMOTE, OUTER, INNER), { recursive: true });
      writeFileSync(join(REMOTE, STALE), 'only on the server\n');
      execFileSync('chown', ['-R', process.env.THB_SSH_USER_NOPASSWD!, REMOTE_ROOT]);
      const site = join(freshFolder('thb-e2e-fa-'), PINNED);
      mkdirSync(site);
      writeFileSync(join(site, 'index.html'), '<p>needle</p>\n');
      writeFileSync(join(site, 'about.html'), '<p>about</p>\n');
      const deployed = await deployOnce(id, site, REMOTE, true);
      if (deployed.status !== 'success') throw new Error(`the deploy failed: ${deployed.summary}`);
    });
    await traced('refused deploy', async () => {
      // The server's folder of the two names belongs to root: the login user's upload is refused.
      const remote = `${REMOTE_ROOT}/refused`;
      mkdirSync(join(remote, OUTER, INNER), { recursive: true });
      execFileSync('chown', [process.env.THB_SSH_USER_NOPASSWD!, remote]);
      const site = join(freshFolder('thb-e2e-fa-'), FAILING);
      mkdirSync(join(site, OUTER, INNER), { recursive: true });
      writeFileSync(join(site, OUTER, INNER, REFUSED_FILE), '<p>about</p>\n');
      const refused = await deployOnce(id, site, remote, false);
      if (refused.status === 'success') throw new Error('the deploy into a folder of root went through');
    });
    await traced('project to deploy from the page', async () => {
      mkdirSync(join(LIVE_REMOTE, OUTER, INNER), { recursive: true });
      execFileSync('chown', ['-R', process.env.THB_SSH_USER_NOPASSWD!, LIVE_REMOTE]);
      livePath = join(freshFolder('thb-e2e-fa-'), LIVE);
      mkdirSync(join(livePath, OUTER, INNER), { recursive: true });
      writeFileSync(join(livePath, 'index.html'), '<p>live</p>\n');
      await deployable(id, livePath, LIVE_REMOTE, true);
    });
  }
  // An English message around a Persian name, last: among the few the dashboard lists.
  await backend.call('ext_rule_save', {
    rule: { id: '', title: 'زبان پاسخ', content: 'همیشه به فارسی پاسخ بده.', enabled: true, scope: 'global', projectIds: [], priority: 2, createdAt: '', updatedAt: '', builtin: false },
  });
  browser = await openBrowser(backend.url, { glass: true });
  await waitReady(browser.page);
});

// Adds the folder as a project that deploys to `remote`.
async function deployable(serverId: string, folder: string, remote: string, deleteExtra: boolean) {
  const added = await backend.call<Project>('project_add_folder', { path: folder });
  const deploy = { serverId, remotePath: remote, localSubdir: '', excludes: [], preLocal: [], postRemote: [], deleteExtra };
  await backend.call('project_update', { project: { ...added, deploy } });
  await backend.call('project_pin', { projectId: added.id, serverId, remotePath: remote });
  return added;
}

// Adds the folder as a project that deploys to `remote` and deploys it once; answers its record.
async function deployOnce(serverId: string, folder: string, remote: string, deleteExtra: boolean) {
  const added = await deployable(serverId, folder, remote, deleteExtra);
  await backend.call('deploy_run', { projectId: added.id });
  // the deploy's record, polled (no test is running yet to poll with)
  for (const end = Date.now() + 90000; ; await new Promise((r) => setTimeout(r, 250))) {
    const [done] = await backend.call<{ status: string; summary: string }[]>('deploys_list', { projectId: added.id });
    if (done) return done;
    if (Date.now() > end) throw new Error('the deploy left no record within 90 s');
  }
}

afterAll(async () => {
  await browser?.close();
  await store?.stop();
  if (HAVE_SSHD) rmSync(REMOTE_ROOT, { recursive: true, force: true });
});

async function inLook(lang: 'fa' | 'en', size = { width: 1366, height: 768 }) {
  const { page } = browser;
  await page.setViewportSize(size);
  for (const [key, value] of [['ui.lang', lang], ['ui.theme', 'dark'], ['ui.animations', 'false']]) await backend.call('setting_set', { key, value });
  await page.reload();
  await waitReady(page);
}

async function nav(page: Page, id: string) {
  await page.click(`.nav-item[data-page="${id}"]`);
  await page.waitForSelector(`[data-page-view="${id}"]`);
}

async function openProject(page: Page, name: string) {
  await nav(page, 'projects');
  await page.locator('.project-card', { hasText: name }).first().click();
  await page.waitForSelector('[data-page-view="project"] .tabs');
}

// The fonts the browser drew the text of the first element matching `selector` with.
async function fontsDrawn(page: Page, selector: string): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const names = new Set<string>();
    // the fonts of the element's own text and of every element inside it
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId, selector: '*' });
    for (const id of [nodeId, ...nodeIds]) {
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId: id });
      for (const f of fonts) names.add(f.familyName);
    }
    return [...names];
  } finally {
    await cdp.detach();
  }
}

describe('paths in a Persian page', () => {
  test('a path of two Persian folder names reads in its own order on the project card, the project header and the activity details, in a font that joins its letters', async () => {
    const { page } = browser;
    await inLook('fa');
    const places: [string, string, () => Promise<void>][] = [
      ['project card', '.project-card .pc-path', () => nav(page, 'projects')],
      ['project header', '[data-page-view="project"] .pd-path', () => openProject(page, INNER)],
      ['activity details', '.activity-table .act-details', () => nav(page, 'activity').then(() => page.waitForSelector('.activity-table tbody tr'))],
    ];
    for (const [where, selector, go] of places) {
      await go();
      await page.locator(selector, { hasText: INNER }).first().waitFor();
      const boxes = await textBoxes(page, selector, INNER, [OUTER, INNER]);
      expect(boxes, where).not.toBeNull();
      const [outer, inner] = boxes!.parts;
      // left to right: the outer folder, then the inner one
      expect(outer!.right, `${where}: ${JSON.stringify(boxes)}`).toBeLessThanOrEqual(inner!.left + 0.5);
    }
    // The path in the log is monospace: its Persian letters come from the page's Persian font.
    await page.evaluate((inner) => {
      const el = [...document.querySelectorAll('.activity-table .act-details')].find((e) => e.textContent?.includes(inner));
      el?.setAttribute('data-probe', '');
    }, INNER);
    const fonts = await fontsDrawn(page, '.act-details[data-probe]');
    expect(fonts.some((f) => f.startsWith('Vazirmatn')), fonts.join(', ')).toBe(true);
  });
});

describe('text of the other direction', () => {
  test('an English activity message with a Persian name reads as written, in the log and on the dashboard', async () => {
    const { page } = browser;
    await inLook('fa');
    for (const id of ['activity', 'dashboard'] as const) {
      await nav(page, id);
      await page.locator('.act-message', { hasText: 'AI rule saved' }).first().waitFor();
      const boxes = await textBoxes(page, '.act-message', 'AI rule saved', ['AI', 'saved:', 'زبان', 'پاسخ']);
      expect(boxes, id).not.toBeNull();
      const [ai, saved, first, second] = boxes!.parts;
      expect(ai!.right).toBeLessThanOrEqual(saved!.left);
      // the Persian name after the English words, itself right to left
      expect(saved!.right).toBeLessThanOrEqual(Math.min(first!.left, second!.left) + 0.5);
      expect(second!.right).toBeLessThanOrEqual(first!.left + 0.5);
    }
  });
});

// Three tests a language, each of steps that need nothing of the others: one test of them all ran
// past any sensible limit on a busy machine with nothing stuck.
describe('paths in either language', () => {
  test.each(['fa', 'en'] as const)('%s: the folders to search, the data folder, the pin and the deploy history read in their own order', async (lang) => {
    const { page } = browser;
    await inLook(lang, { width: 800, height: 600 });
    const { faults, inOrder, atEdge } = pathChecks(page, lang);
    await nav(page, 'projects');
    await page.locator('.discover-btn').click();
    await page.locator('.disc-add-folder').click();
    await page.locator('.modal .path-input').fill(shopPath);
    await page.locator('.modal .path-ok').click();
    await inOrder('discovery folders', '.disc-folder', 'paths-discovery-fa-800x600');
    await page.keyboard.press('Escape');
    await page.locator('.modal').waitFor({ state: 'detached' });

    await nav(page, 'settings');
    await page.locator('[data-page-view="settings"] .tabs .tab').nth(SETTINGS_TABS.indexOf('security')).click();
    await inOrder('data folder', '.data-dir', 'paths-data-folder-fa-800x600');

    if (serverId) {
      await openProject(page, PINNED);
      await inOrder('pin badge', '.pin-chip', 'paths-pin-fa-800x600');

      await page.locator('[data-page-view="project"] .tabs .tab').nth(PROJECT_TABS.indexOf('deploy')).click();
      const summary = '.deploy-record summary';
      await page.locator(summary, { hasText: 'uploaded' }).scrollIntoViewIfNeeded();
      if (lang === 'fa') await shot(page, 'deploy-history-fa-800x600');
      // "2 uploaded, 0 deleted, 0 unchanged": its leading count stays left of its word
      const boxes = await textBoxes(page, summary, 'uploaded', ['2', 'uploaded']);
      const [count, uploaded] = boxes?.parts ?? [];
      if (!count || !uploaded || count.right > uploaded.left + 0.5) faults.push(`deploy summary: ${JSON.stringify(boxes)}`);
      // the file the run deleted, in the log the history keeps
      await page.locator(summary, { hasText: 'uploaded' }).click();
      await inOrder('deleted file in the kept log', '.deploy-record[open] pre', 'paths-deploy-deleted-fa-800x600');
      await atEdge('kept log', '.deploy-record[open] pre', INNER);
      // the confirmation of a deploy names its folder, and says the run deletes
      await page.locator('.deploy-tab [data-action="deploy"]').click();
      await inOrder('deploy confirmation', '.modal .modal-body p', 'paths-deploy-confirm-fa-800x600');
      expect(await page.locator('.modal .modal-body p').innerText()).toContain(lang === 'en' ? 'also deletes the files on the server' : 'حذف می‌کند');
      await page.keyboard.press('Escape');
      await page.locator('.modal').waitFor({ state: 'detached' });
    }
    expect(faults, faults.join('\n')).toEqual([]);
  });

  test.each(['fa', 'en'] as const)('%s: a deploy from the page reads in its own order in the live log and in its record', async (lang) => {
    const { page } = browser;
    await inLook(lang, { width: 800, height: 600 });
    const { faults, inOrder, atEdge } = pathChecks(page, lang);
    if (serverId) {
      // A deploy from the page uploads a file and deletes one, both in the two names: the live log,
      // which becomes the run's record, and the record in the history. In a wide window, where a
      // line started at the other edge stands well apart from the "plan:" line.
      await page.setViewportSize({ width: 1366, height: 768 });
      const added = `new-${lang}.html`;
      const gone = `کهنه-${lang}.html`;
      writeFileSync(join(livePath, OUTER, INNER, added), '<p>new</p>\n');
      writeFileSync(join(LIVE_REMOTE, OUTER, INNER, gone), 'only on the server\n');
      execFileSync('chown', [process.env.THB_SSH_USER_NOPASSWD!, join(LIVE_REMOTE, OUTER, INNER, gone)]);
      await openProject(page, LIVE);
      await page.locator('[data-page-view="project"] .tabs .tab').nth(PROJECT_TABS.indexOf('deploy')).click();
      await page.locator('.deploy-tab [data-action="deploy"]').click();
      await page.locator('.modal .modal-foot .btn.primary').click();
      await page.locator('.deploy-progress[data-phase="done"], .deploy-progress[data-phase="failed"]').waitFor({ timeout: 90000 });
      expect(await page.locator('.deploy-progress').getAttribute('data-phase'), await page.locator('.deploy-log').innerText()).toBe('done');
      await page.locator('.deploy-log', { hasText: gone }).waitFor();
      await inOrder('file in the live log', '.deploy-log', 'paths-deploy-live-fa-1366x768');
      await atEdge('live log', '.deploy-log', gone);
      await page.locator('.deploy-record summary').first().click();
      await page.locator('.deploy-record[open] pre', { hasText: gone }).waitFor();
      await atEdge('record of the live deploy', '.deploy-record[open] pre', gone);
      await page.setViewportSize({ width: 800, height: 600 });
    }
    expect(faults, faults.join('\n')).toEqual([]);
  });

  test.each(['fa', 'en'] as const)('%s: a failed deploy\'s summary and the remote preview read in their own order', async (lang) => {
    const { page } = browser;
    await inLook(lang, { width: 800, height: 600 });
    const { faults, inOrder } = pathChecks(page, lang);
    if (serverId) {
      // a failed run's summary that begins with the file it stopped at: the path in its order, then why
      await openProject(page, FAILING);
      await page.locator('[data-page-view="project"] .tabs .tab').nth(PROJECT_TABS.indexOf('deploy')).click();
      // (it wraps in the narrow column: its lines read from the top)
      const failed = '.deploy-record[data-status="failed"] summary';
      await page.locator(failed).first().scrollIntoViewIfNeeded();
      await settled(page);
      if (lang === 'fa') await shot(page, 'paths-deploy-failed-fa-800x600');
      // One word of each name: a name breaks at its space or hyphen where the line ends, and a box
      // over two lines says nothing of the order. Which line that is depends on the run's folder name.
      const refused = await textBoxes(page, failed, REFUSED_FILE, [OUTER.split(' ')[0], INNER.split('-')[1], 'درباره', 'Permission']);
      const [outerName, innerName, file, reason] = refused?.parts ?? [];
      if (!readsBefore(outerName, innerName) || !readsBefore(innerName, file) || !readsBefore(file, reason)) {
        faults.push(`failed deploy summary: ${JSON.stringify(refused)}`);
      }

      await nav(page, 'servers');
      await page.locator(`.srv-card[data-id="${serverId}"]`).click();
      await openServerTab(page, 'search');
      await page.locator('.srv-tab [data-field="root"]').fill(REMOTE_ROOT);
      await page.locator('.srv-tab [data-field="query"]').fill('needle');
      await page.locator('.srv-tab [data-field="query"]').press('Enter');
      await page.locator('.srv-hit').first().click();
      await inOrder('remote preview title', '.modal .modal-title', 'paths-search-preview-fa-800x600');
      await page.keyboard.press('Escape');
      await page.locator('.modal').waitFor({ state: 'detached' });
    }
    expect(faults, faults.join('\n')).toEqual([]);
  });
});

// A file written to all the time stops a deploy before it: the live log ends as the history does,
// with the page's message and the file's name, not with the code the back end reports.
describe('a deploy stopped by a file that keeps changing', () => {
  test.each(['fa', 'en'] as const)("%s: the live log's last line is the page's message naming the file", async (lang) => {
    if (!serverId) return;
    const { page } = browser;
    await inLook(lang, { width: 1366, height: 768 });
    const name = `busy-${lang}`;
    const folder = join(freshFolder('thb-e2e-fa-'), name);
    mkdirSync(join(folder, 'logs'), { recursive: true });
    const busy = join(folder, 'logs', 'app-2.log');
    // Long enough that no read of it ends between two writes.
    writeFileSync(busy, 'l'.repeat(16 << 20));
    const remote = `${REMOTE_ROOT}/${name}`;
    mkdirSync(remote, { recursive: true });
    execFileSync('chown', [process.env.THB_SSH_USER_NOPASSWD!, remote]);
    await deployable(serverId, folder, remote, false);
    const fd = openSync(busy, 'a');
    const writer = setInterval(() => appendFileSync(fd, '+'), 1);
    try {
      await openProject(page, name);
      await page.locator('[data-page-view="project"] .tabs .tab').nth(PROJECT_TABS.indexOf('deploy')).click();
      await page.locator('.deploy-tab [data-action="deploy"]').click();
      await page.locator('.modal .modal-foot .btn.primary').click();
      // (a failed run's progress bar is empty, and so not visible)
      await page.locator('.deploy-progress[data-phase="done"], .deploy-progress[data-phase="failed"]').waitFor({ state: 'attached', timeout: 90000 });
    } finally {
      clearInterval(writer);
      closeSync(fd);
    }
    if (lang === 'fa') await shot(page, 'deploy-keeps-changing-fa-1366x768');
    const log = await page.locator('.deploy-log').innerText();
    expect(await page.locator('.deploy-progress').getAttribute('data-phase'), log).toBe('failed');
    const words = lang === 'fa' ? fa : en;
    expect(log.trim().split('\n').at(-1)).toBe(`${words['err.FILE_KEEPS_CHANGING']} — logs/app-2.log`);
  });
});

// The checks of the paths tests, each adding what it found wrong to `faults`.
function pathChecks(page: Page, lang: 'fa' | 'en') {
  const faults: string[] = [];
  // Every file line of the two names in the first element of `selector` holding `whole` starts
  // where its "plan:" line starts.
  const atEdge = async (where: string, selector: string, whole: string) => {
    const lines = (await lineStarts(page, selector, whole)) ?? [];
    const plan = lines.find((l) => l.text.startsWith('plan:'));
    const files = lines.filter((l) => /^[↑✕] /.test(l.text) && l.text.includes(INNER));
    if (!plan || files.length === 0 || files.some((f) => Math.abs(f.left - plan.left) > 1)) faults.push(`${where}: ${JSON.stringify(lines)}`);
  };
  // The two names left to right in the first element of `selector` holding the inner one.
  const inOrder = async (where: string, selector: string, shotName: string) => {
    const el = page.locator(selector, { hasText: INNER }).first();
    await el.waitFor();
    await el.scrollIntoViewIfNeeded();
    await settled(page);
    if (lang === 'fa') await shot(page, shotName);
    const boxes = await textBoxes(page, selector, INNER, [OUTER, INNER]);
    const [outer, inner] = boxes?.parts ?? [];
    if (!outer || !inner || outer.right > inner.left + 0.5) faults.push(`${where}: ${JSON.stringify(boxes)}`);
  };
  return { faults, inOrder, atEdge };
}

// Each line of the first element of `selector` whose text holds `whole`: its text and the left of
// its first letter as drawn.
function lineStarts(page: Page, selector: string, whole: string) {
  return page.evaluate(
    ({ selector, whole }) => {
      const el = [...document.querySelectorAll(selector)].find((e) => (e.textContent ?? '').includes(whole));
      if (!el) return null;
      const lines: { text: string; left: number }[] = [];
      let line: { text: string; left: number } | null = null;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode() as Text | null; n; n = walker.nextNode() as Text | null) {
        for (let i = 0; i < n.data.length; i++) {
          if (n.data[i] === '\n') {
            line = null;
            continue;
          }
          if (!line) {
            const r = document.createRange();
            r.setStart(n, i);
            r.setEnd(n, i + 1);
            line = { text: '', left: r.getBoundingClientRect().left };
            lines.push(line);
          }
          line.text += n.data[i];
        }
      }
      return lines;
    },
    { selector, whole },
  );
}

// Every text node of the content and sidebar with a Latin digit, outside left-to-right content
// (versions, paths, code, names of unknown direction) and outside text from elsewhere.
function latinDigits(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const LTR = '[dir="ltr"], [dir="auto"], bdi, .ltr, .mono, code, pre, kbd, .cm-editor, .xterm, .console, [data-outside-text], svg, script, style';
    const out: string[] = [];
    const walker = document.createTreeWalker(document.querySelector('.app')!, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      // a digit inside a word with Latin letters is part of a name ("PM2", "3rdparty")
      const text = (n as Text).data.replace(/[\w.+-]*[A-Za-z][\w.+-]*/g, '');
      if (!/[0-9]/.test(text)) continue;
      const el = n.parentElement;
      if (!el || el.closest(LTR)) continue;
      if (el.getClientRects().length === 0) continue;
      out.push(`"${text.trim().slice(0, 60)}" in ${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`);
    }
    return out;
  });
}

// Left-to-right text cut with an ellipsis to fit: its start must stay in view (a path is cut at its
// start on purpose and is left out).
function cutAtStart(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>('.app *')) {
      if (el.scrollWidth <= el.clientWidth + 1 || el.closest('.keep-end')) continue;
      const style = getComputedStyle(el);
      if (style.textOverflow !== 'ellipsis' || style.overflowX !== 'hidden') continue;
      const text = (el.textContent ?? '').trim();
      // left-to-right text: its first strong letter is Latin
      const strong = /[A-Za-z\u0590-\u08ff]/.exec(text);
      if (!strong || !/[A-Za-z]/.test(strong[0])) continue;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      let first: Text | null = null;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if ((n as Text).data.trim()) {
          first = n as Text;
          break;
        }
      }
      if (!first) continue;
      const at = first.data.search(/\S/);
      const r = document.createRange();
      r.setStart(first, at);
      r.setEnd(first, at + 1);
      const b = r.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      if (b.width > 0 && (b.left < box.left - 1 || b.right > box.right + 1)) out.push(`"${text.slice(0, 40)}" in ${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`);
    }
    return out;
  });
}

const EXT_TABS = ['rules', 'skills', 'plugins', 'store', 'claude', 'updates', 'preview'] as const;
const SETTINGS_TABS = ['general', 'ai', 'security', 'about'] as const;

describe('every page in Persian', () => {
  test('no Latin digit outside left-to-right content, and no left-to-right name cut at its start', async () => {
    const { page } = browser;
    await inLook('fa');
    const faults: string[] = [];
    const check = async (where: string) => {
      await settled(page);
      for (const f of await latinDigits(page)) faults.push(`${where}: Latin digit ${f}`);
      for (const f of await cutAtStart(page)) faults.push(`${where}: cut at its start ${f}`);
    };
    for (const id of ['dashboard', 'projects', 'servers', 'ai', 'tools', 'activity', 'updates', 'help']) {
      await nav(page, id);
      await check(id);
    }
    for (const name of [INNER, LONG_NAME]) {
      await openProject(page, name);
      for (const [i, tab] of PROJECT_TABS.entries()) {
        await page.locator('[data-page-view="project"] .tabs .tab').nth(i).click();
        await page.waitForSelector(`.pd-tab[data-tab="${tab}"]`);
        await check(`project ${name.slice(0, 12)} ${tab}`);
      }
    }
    if (serverId) {
      await nav(page, 'servers');
      await page.locator(`.srv-card[data-id="${serverId}"]`).click();
      for (const [i, tab] of SERVER_TABS.entries()) {
        await page.locator('[data-page-view="server"] .tabs .tab').nth(i).click();
        await page.waitForSelector(`.srv-tab[data-tab="${tab}"]`);
        await check(`server ${tab}`);
      }
    }
    await nav(page, 'extensions');
    for (const [i, tab] of EXT_TABS.entries()) {
      await page.locator('[data-page-view="extensions"] .tabs .tab').nth(i).click();
      await page.waitForSelector(tab === 'store' ? '.ext-tab[data-tab="store"] .store-card' : `.ext-tab[data-tab="${tab}"]`);
      await check(`extensions ${tab}`);
    }
    await nav(page, 'settings');
    for (const [i, tab] of SETTINGS_TABS.entries()) {
      await page.locator('[data-page-view="settings"] .tabs .tab').nth(i).click();
      await page.waitForSelector(`[data-page-view="settings"] [data-tab="${tab}"]`);
      await check(`settings ${tab}`);
    }
    expect(faults, faults.join('\n')).toEqual([]);
    expect(browser.errors).toEqual([]);
  }, 240000);
});

describe('tab rows in a small window', () => {
  test.each(['fa', 'en'] as const)('%s: a row that does not fit shows that it goes on, and the chosen tab stays in view', async (lang) => {
    const { page } = browser;
    // The page is loaded at this size: its rows are measured as they first come, with the font
    // arriving after them.
    await inLook(lang, { width: 800, height: 600 });
    const rows: [string, () => Promise<void>][] = [
      ['project', () => openProject(page, INNER)],
      ['extensions', () => nav(page, 'extensions')],
    ];
    if (serverId) {
      rows.push([
        'server',
        async () => {
          await nav(page, 'servers');
          await page.locator(`.srv-card[data-id="${serverId}"]`).click();
        },
      ]);
    }
    for (const [scope, go] of rows) {
      await go();
      const wrap = page.locator(`[data-page-view="${scope}"] .tabs-wrap`);
      const tabs = page.locator(`[data-page-view="${scope}"] .tabs .tab`);
      await tabs.first().waitFor();
      const inRow = (tab: string) =>
        page.evaluate(
          ({ scope, tab }) => {
            const el = document.querySelector<HTMLElement>(`[data-page-view="${scope}"] .tabs ${tab}`)!;
            const r = el.getBoundingClientRect();
            const row = el.parentElement!.getBoundingClientRect();
            return r.left >= row.left - 1 && r.right <= row.right + 1;
          },
          { scope, tab },
        );
      // from the first tab: the row goes on past its end, and says so with its chevron
      await tabs.first().click();
      await expect.poll(() => wrap.getAttribute('data-more-end'), `${scope} ${lang}`).toBe('true');
      await expect.poll(() => page.locator(`[data-page-view="${scope}"] .tabs-more.end`).isVisible()).toBe(true);
      await shot(page, `tabs-${scope}-${lang}-800x600`);
      // the last tab chosen comes whole into view, and stays so as the window narrows
      await tabs.last().click();
      await expect.poll(() => inRow('.tab.active'), `${scope} ${lang}`).toBe(true);
      await expect.poll(() => wrap.getAttribute('data-more-start'), `${scope} ${lang}`).toBe('true');
      await page.setViewportSize({ width: 720, height: 600 });
      await expect.poll(() => inRow('.tab.active'), `${scope} ${lang} narrower`).toBe(true);
      await page.setViewportSize({ width: 800, height: 600 });
      await tabs.first().click();
    }
  });
});
