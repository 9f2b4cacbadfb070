import { readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { freshFolder, openBrowser, rawKeysOnPage, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';
import { confirmDialog, git, openProjectTab } from './projectTabs';

let backend: Backend;
let browser: Browser;
let root: string;
let name: string;

suiteSetup(async () => {
  root = freshFolder('thb-e2e-git-');
  name = basename(root);
  git(root, 'init', '-q', '-b', 'main');
  git(root, 'config', 'user.name', 'Fixture');
  git(root, 'config', 'user.email', 'fixture@example.invalid');
  writeFileSync(join(root, 'README.md'), '# one\n');
  writeFileSync(join(root, 'keep.txt'), 'keep\n');
  git(root, 'add', '-A');
  git(root, 'commit', '-q', '-m', 'first commit');
  backend = await startBackend();
  await backend.call('project_add_folder', { path: root });
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
  await browser.page.click('.lang-toggle');
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

const fileRow = (path: string) => browser.page.locator(`.git-file[data-path="${path}"]`);
const toastTexts = () => browser.page.locator('[data-sonner-toast]').allInnerTexts();
const reload = () => browser.page.click('.git-changes .ct-actions .btn');

describe('project git tab', () => {
  test('a changed file shows "M" with discard, a new file "U" without it; diffs open colored', async () => {
    const { page } = browser;
    writeFileSync(join(root, 'README.md'), '# one\nadded line\n');
    writeFileSync(join(root, 'new.txt'), 'new\n');
    await openProjectTab(page, name, 'git');
    await fileRow('README.md').waitFor();
    expect(await fileRow('README.md').locator('.git-letter').innerText()).toBe('M');
    expect(await fileRow('README.md').locator('.git-letter').getAttribute('class')).toContain('warn');
    expect(await fileRow('README.md').locator('.git-discard').count()).toBe(1);
    expect(await fileRow('new.txt').locator('.git-letter').innerText()).toBe('U');
    expect(await fileRow('new.txt').locator('.git-letter').getAttribute('class')).toContain('info');
    expect(await fileRow('new.txt').locator('.git-discard').count()).toBe(0);
    // no remote: pull, push and fetch are off; no ahead or behind badge
    for (const b of ['.git-pull', '.git-push', '.git-fetch']) expect(await page.locator(b).isDisabled()).toBe(true);
    expect(await page.locator('.git-changes .ct-actions .badge').count()).toBe(1);
    await shot(page, 'git-tab-en-dark');

    await fileRow('README.md').click();
    await page.waitForSelector('.git-diff .ok-line');
    expect(await page.locator('.git-diff .ok-line').allInnerTexts()).toEqual(['+added line']);
    expect(await page.locator('.git-diff .meta-line').count()).toBe(1);
    // The dialog hears its keys once it has taken the focus, a moment after it shows on a busy machine.
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest('.modal'))).toBe(true);
    await page.keyboard.press('Escape');
    await page.locator('.git-diff').waitFor({ state: 'detached' });
    await fileRow('new.txt').click();
    await expect.poll(() => page.locator('.git-diff').innerText()).toBe('(new file)');
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest('.modal'))).toBe(true);
    await page.keyboard.press('Escape');
    await page.locator('.git-diff').waitFor({ state: 'detached' });
  });

  test('discard puts the file back as committed', async () => {
    const { page } = browser;
    await fileRow('README.md').locator('.git-discard').click();
    await confirmDialog(page);
    await expect.poll(() => fileRow('README.md').count()).toBe(0);
    expect(readFileSync(join(root, 'README.md'), 'utf8')).toBe('# one\n');
  });

  test('a commit empties the message and the list and shows in the history', async () => {
    const { page } = browser;
    expect(await page.locator('.git-commit').isDisabled()).toBe(true);
    await page.fill('.git-message', 'add the new file');
    await page.click('.git-commit');
    await expect.poll(() => page.locator('.git-message').inputValue()).toBe('');
    // git's answer is several lines; the notification tells the last
    await expect.poll(() => toastTexts()).toContainEqual(expect.stringContaining('create mode 100644 new.txt'));
    await expect.poll(() => page.locator('.git-commit-row').first().innerText()).toContain('add the new file');
    expect(await page.locator('.git-commit-row').count()).toBe(2);
    await expect.poll(() => page.locator('.git-file').count()).toBe(0);
    expect(git(root, 'status', '--porcelain')).toBe('');
  });

  test('with a remote the buttons work; a push, silent on its output, tells "Done"', async () => {
    const { page } = browser;
    const bare = freshFolder('thb-e2e-bare-');
    git(bare, 'init', '-q', '--bare', '-b', 'main');
    git(root, 'remote', 'add', 'origin', bare);
    git(root, 'push', '-q', '-u', 'origin', 'main');
    writeFileSync(join(root, 'keep.txt'), 'changed\n');
    git(root, 'commit', '-q', '-am', 'second');
    await reload();
    await expect.poll(() => page.locator('.git-push').isDisabled()).toBe(false);
    await expect.poll(() => page.locator('.git-changes .ct-actions .badge.info').innerText()).toBe('1 ahead');
    await expect.poll(toastTexts, { timeout: 20000 }).toEqual([]);
    await page.click('.git-push');
    await expect.poll(toastTexts).toEqual(['Done']);
    await expect.poll(() => page.locator('.git-changes .ct-actions .badge.info').count()).toBe(0);
    expect(git(bare, 'log', '--format=%s', '-1')).toBe('second\n');
    expect(browser.errors).toEqual([]);
  });

  test('in Persian and the light theme every text is translated', async () => {
    const { page } = browser;
    writeFileSync(join(root, 'keep.txt'), 'again\n');
    await page.click('.lang-toggle');
    await page.click('.titlebar .theme-toggle');
    await reload();
    await fileRow('keep.txt').waitFor();
    expect(await rawKeysOnPage(page)).toEqual([]);
    await shot(page, 'git-tab-fa-light');
  });
});
