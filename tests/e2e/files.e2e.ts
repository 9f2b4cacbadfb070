import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { freshFolder, openBrowser, rawKeysOnPage, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';
import { holdEvents, releaseEvents } from './eventStream';
import { confirmDialog, openProjectTab } from './projectTabs';

let backend: Backend;
let browser: Browser;
let root: string;
let name: string;

const HOSTILE = '<img src=x onerror=alert(1)>.txt';
const APP = 'export function App(props: { n: number }) {\n  return <div>{props.n}</div>;\n}\n';

suiteSetup(async () => {
  root = freshFolder('thb-e2e-files-');
  name = basename(root);
  const files: Record<string, string> = {
    'src/App.tsx': APP,
    'src/y/z.ts': 'export const z = 1;\n',
    'src2/a.ts': 'export const a = 2;\n',
    'srcmap.txt': 'map\n',
    Makefile: 'all:\n\techo hi\n',
    [HOSTILE]: 'x\n',
  };
  for (const [p, text] of Object.entries(files)) {
    mkdirSync(join(root, p, '..'), { recursive: true });
    writeFileSync(join(root, p), text);
  }
  writeFileSync(join(root, 'big.txt'), 'x'.repeat(6 * 1024 * 1024));
  backend = await startBackend();
  await backend.call('project_add_folder', { path: root });
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
  // English, so texts can be compared with the dictionary's.
  await browser.page.click('.lang-toggle');
  await openProjectTab(browser.page, name, 'files');
  await browser.page.waitForSelector('.explorer .tree-row');
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

const row = (path: string) => browser.page.locator(`.tree-row[data-path="${path}"]`);
const tabNames = () => browser.page.locator('.editor-tab').allInnerTexts();
const activeDirty = () => browser.page.locator('.editor-tab.active .dirty').count();

async function open(path: string) {
  await row(path).click();
  await browser.page.waitForSelector('.editor-tab.active');
}

async function typeAtEnd(text: string) {
  const { page } = browser;
  await page.locator('.code-editor .cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

describe('project files', () => {
  test('a .tsx file is highlighted, a Makefile is plain text; no compare without deploy settings', async () => {
    const { page } = browser;
    await row('src').click();
    await open('src/App.tsx');
    await page.waitForSelector('.code-editor .cm-line');
    await expect.poll(() => page.locator('.code-editor .cm-line span').count()).toBeGreaterThan(5);
    expect(await page.locator('.status-bar').innerText()).toContain('4 lines');
    await shot(page, 'files-editor-en-dark');
    await open('Makefile');
    await page.waitForSelector('.code-editor .cm-line');
    expect(await page.locator('.code-editor .cm-line span').count()).toBe(0);
    // the toolbar holds history and save, nothing that compares with a server
    expect(await page.locator('.file-toolbar .btn').count()).toBe(2);
    // a name is text, never markup
    await open(HOSTILE);
    expect(await page.locator('.editor-tab.active').innerText()).toBe(HOSTILE);
    expect(await page.locator('.explorer img').count()).toBe(0);
    await page.locator('.editor-tab.active .tab-x').click();
  });

  test('an edit marks the tab, Ctrl+S writes it, and history shows and restores the old version', async () => {
    const { page } = browser;
    await open('src/App.tsx');
    expect(await activeDirty()).toBe(0);
    await typeAtEnd('// edited\n');
    expect(await activeDirty()).toBe(1);
    await page.keyboard.press('Control+s');
    await expect.poll(activeDirty).toBe(0);
    expect(readFileSync(join(root, 'src/App.tsx'), 'utf8')).toBe(`${APP}// edited\n`);

    // the save kept a backup of the version it replaced
    await page.click('.file-toolbar [data-act="history"]');
    await page.locator('.history-list .list-item').first().click();
    await page.waitForSelector('.modal .diff-view .cm-mergeView');
    await expect.poll(() => page.locator('.modal .diff-view .cm-changedLine').count()).toBeGreaterThan(0);
    await shot(page, 'files-history-en-dark');
    await page.locator('.modal .modal-foot .btn.primary').click();
    await page.locator('.modal').waitFor({ state: 'detached' });
    // restored into the tab, not yet written
    expect(await activeDirty()).toBe(1);
    expect(readFileSync(join(root, 'src/App.tsx'), 'utf8')).toBe(`${APP}// edited\n`);
    await page.locator('.code-editor .cm-content').click();
    await page.keyboard.press('Control+s');
    await expect.poll(activeDirty).toBe(0);
    expect(readFileSync(join(root, 'src/App.tsx'), 'utf8')).toBe(APP);
  });

  test('renaming an open file moves its tab with it', async () => {
    const { page } = browser;
    await row('src/App.tsx').click({ button: 'right' });
    await page.click('.action-panel [data-act="rename"]');
    await confirmDialog(page, 'Main.tsx');
    await expect.poll(() => page.locator('.editor-tab.active').innerText()).toBe('Main.tsx');
    expect(existsSync(join(root, 'src/Main.tsx'))).toBe(true);
    expect(existsSync(join(root, 'src/App.tsx'))).toBe(false);
    await row('src/Main.tsx').waitFor();
  });

  test('deleting the folder src closes the tabs inside it only', async () => {
    const { page } = browser;
    await row('src/y').click();
    await open('src/y/z.ts');
    await row('src2').click();
    await open('src2/a.ts');
    await open('srcmap.txt');
    expect(await tabNames()).toEqual(['Main.tsx', 'Makefile', 'z.ts', 'a.ts', 'srcmap.txt']);
    await row('src').click({ button: 'right' });
    await page.click('.action-panel [data-act="delete"]');
    await confirmDialog(page);
    await expect.poll(tabNames).toEqual(['Makefile', 'a.ts', 'srcmap.txt']);
    expect(existsSync(join(root, 'src'))).toBe(false);
    await expect.poll(() => row('src').count()).toBe(0);
  });

  test('a 6 MB file shows the too-large text in its tab', async () => {
    const { page } = browser;
    await open('big.txt');
    await expect.poll(() => page.locator('.editor-wrap .empty').innerText()).toContain('File is too large');
    expect(await page.locator('.code-editor').count()).toBe(0);
    await page.locator('.editor-tab.active .tab-x').click();
    await expect.poll(tabNames).toEqual(['Makefile', 'a.ts', 'srcmap.txt']);
    expect(browser.errors).toEqual([]);
  });

  test('a new file opens at once; a search hit opens its file', async () => {
    const { page } = browser;
    await page.locator('.pane-toolbar .btn').first().click();
    await confirmDialog(page, 'docs/new.md');
    await expect.poll(() => page.locator('.editor-tab.active').innerText()).toBe('new.md');
    expect(readFileSync(join(root, 'docs/new.md'), 'utf8')).toBe('');
    // The tab comes at once and its figures once the file is read.
    await expect.poll(() => page.locator('.status-bar').innerText()).toMatch(/1 lines\s+0 B/);
    await row('docs').waitFor();

    await page.locator('.pane-toolbar .btn').nth(2).click();
    await page.fill('.modal input.input', 'export const');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal .search-hit');
    expect(await page.locator('.modal .search-group > .bold').allInnerTexts()).toEqual(['src2/a.ts']);
    await page.locator('.modal .search-hit').first().click();
    await page.locator('.modal').waitFor({ state: 'detached' });
    await expect.poll(() => page.locator('.editor-tab.active').getAttribute('title')).toBe('src2/a.ts');
  });

  test('closing a tab with unsaved edits asks first; a clean tab closes at once', async () => {
    const { page } = browser;
    // only these three stay open from here on
    await page.locator('.editor-tab', { hasText: 'new.md' }).locator('.tab-x').click();
    await open('srcmap.txt');
    await typeAtEnd('more');
    const x = page.locator('.editor-tab.active .tab-x');
    await x.click();
    // cancelled: the tab and its edit stay
    await page.locator('.modal .modal-foot .btn').first().click();
    await page.locator('.modal').waitFor({ state: 'detached' });
    expect(await tabNames()).toEqual(['Makefile', 'a.ts', 'srcmap.txt']);
    expect(await activeDirty()).toBe(1);
    await x.click();
    await confirmDialog(page);
    await expect.poll(tabNames).toEqual(['Makefile', 'a.ts']);
    expect(readFileSync(join(root, 'srcmap.txt'), 'utf8')).toBe('map\n');
    await page.locator('.editor-tab.active .tab-x').click();
    await expect.poll(tabNames).toEqual(['Makefile']);
    expect(await page.locator('.modal').count()).toBe(0);
  });

  test('unsaved text in the editor outlives a cut event stream and the reload that follows it', async () => {
    const { page } = browser;
    await open('Makefile');
    await typeAtEnd('# not saved yet');
    expect(await activeDirty()).toBe(1);
    await holdEvents(backend);
    await backend.call('project_add_folder', { path: freshFolder('thb-e2e-files-resync-') });
    // The shell asks again at once for what the lost events changed.
    const asked = page.waitForRequest((r) => new URL(r.url()).pathname === '/ipc/servers_connected', { timeout: 20000 });
    await releaseEvents(backend, page);
    await asked;
    expect(await page.locator('.code-editor .cm-content').innerText()).toContain('# not saved yet');
    expect(await activeDirty()).toBe(1);
    expect(await tabNames()).toEqual(['Makefile']);
    // left as it was found
    await page.locator('.editor-tab.active .tab-x').click();
    await confirmDialog(page);
    await expect.poll(tabNames).toEqual([]);
    await open('Makefile');
  });

  test('in Persian and the light theme every text is translated', async () => {
    const { page } = browser;
    await page.click('.lang-toggle');
    await page.click('.titlebar .theme-toggle');
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe('light');
    await open('src2/a.ts');
    await page.waitForSelector('.code-editor .cm-line');
    await row('src2/a.ts').click({ button: 'right' });
    await page.waitForSelector('.action-panel');
    expect(await rawKeysOnPage(page)).toEqual([]);
    await shot(page, 'files-editor-fa-light');
    await page.click('.file-toolbar [data-act="history"]');
    await page.waitForSelector('.modal .empty');
    expect(await rawKeysOnPage(page)).toEqual([]);
    await page.keyboard.press('Escape');
  });
});
