// Every dialog a user opens from the pages, in both languages and themes at a large window and in
// two looks at a small one: each takes the focus, has no serious or critical accessibility finding,
// closes on Escape and gives the focus back to what opened it.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { freshFolder, openBrowser, settled, shot, suiteSetup, traced, waitReady, type Backend, type Browser } from './harness';
import { SIX_LOOKS, axeFindings } from './looks';
import { git } from './projectTabs';
import { startStoreBackend, type StoreBackend } from './storeBackend';

let store: StoreBackend;
let backend: Backend;
let browser: Browser;
let projectDir = '';

suiteSetup(async () => {
  store = await startStoreBackend([
    { name: 'formatter', description: 'Tidies code before each commit', category: 'development', version: '1.2.0' },
    { name: 'release-notes', description: 'Writes release notes from the history of the branch', category: 'productivity', version: '2.3.1' },
  ]);
  backend = store.backend;
  await traced('project with changes', async () => {
    // A repository with a changed file: its diff has a hunk header, removed and added lines.
    projectDir = join(freshFolder('thb-e2e-dlg-'), 'shop');
    const id = ['-c', 'user.name=t', '-c', 'user.email=t@t'];
    mkdirSync(projectDir);
    git(projectDir, 'init', '-q');
    writeFileSync(join(projectDir, 'app.js'), 'const a = 1;\nconst b = 2;\nconsole.log(a + b);\n');
    git(projectDir, ...id, 'add', '-A');
    git(projectDir, ...id, 'commit', '-q', '-m', 'first');
    writeFileSync(join(projectDir, 'app.js'), 'const a = 1;\nconst b = 3;\nconsole.log(a + b);\n');
    await backend.call('project_add_folder', { path: projectDir });
  });
  await traced('server, provider, chat', async () => {
    // Saved only: the dialogs of a server need no connection.
    await backend.call('server_save', {
      input: { name: 'staging', host: '127.0.0.1', port: 22, username: 'deploy', password: null, authType: 'key', keyPath: '/nonexistent/id_ed25519', passphrase: null, useSudo: false, sudoPassword: null, kind: 'vps', tags: [], color: '', notes: '', defaultPath: '/srv' },
    });
    await backend.call('ai_provider_save', {
      input: { name: 'Local model', kind: 'openai', baseUrl: 'http://127.0.0.1:9/v1', model: 'qwen2.5-coder', temperature: 0.2, maxTokens: 4096, isDefault: true, options: {} },
    });
    await backend.call('chat_session_save', {
      session: { id: '', title: 'گفتگو درباره انتشار', projectId: null, serverId: null, remoteRoot: '', providerId: null, createdAt: '', updatedAt: '' },
    });
  });
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
});

afterAll(async () => {
  await browser?.close();
  await store?.stop();
});

async function nav(page: Page, id: string) {
  await page.click(`.nav-item[data-page="${id}"]`);
  await page.waitForSelector(`[data-page-view="${id}"]`);
}

async function tab(page: Page, scope: string, i: number, panel: string) {
  await page.locator(`[data-page-view="${scope}"] .tabs .tab`).nth(i).click();
  await page.waitForSelector(panel);
}

// Serious and critical findings of the accessibility checker inside `within` (the open dialog).
const findings = (page: Page, within = '.modal') => axeFindings(page, within);

// The AI tab of the settings, with its provider listed; answers `opener`.
async function aiSettings(page: Page, opener: string): Promise<string> {
  await nav(page, 'settings');
  await tab(page, 'settings', 1, '[data-page-view="settings"] .provider-card');
  return opener;
}

interface Dialog {
  name: string;
  // Goes where the dialog is opened from; answers the selector of its opener.
  at: (page: Page) => Promise<string>;
  // What is done in the dialog before it is checked.
  inside?: (page: Page) => Promise<void>;
  // A part of the page it is opened from, checked too.
  beside?: string;
}

const DIALOGS: Dialog[] = [
  { name: 'discovery', at: async (p) => (await nav(p, 'projects'), '.discover-btn') },
  {
    name: 'typed path with its error',
    at: async (p) => (await nav(p, 'projects'), '.add-folder-btn'),
    inside: async (p) => {
      await p.locator('.modal .path-input').fill(join(projectDir, 'no such folder'));
      await p.locator('.modal .path-input').press('Enter');
      await p.locator('.modal .path-error').waitFor();
    },
  },
  {
    name: 'git diff',
    at: async (p) => {
      await nav(p, 'projects');
      await p.locator('.project-card', { hasText: 'shop' }).first().click();
      await tab(p, 'project', 2, '.pd-tab[data-tab="git"] .git-file');
      return '.git-file-open';
    },
    inside: (p) => p.locator('.modal .git-diff .meta-line').waitFor(),
    // the project's platform ("unknown" here) in its header
    beside: '[data-page-view="project"] .pd-badges',
  },
  {
    name: 'store details',
    at: async (p) => {
      await nav(p, 'extensions');
      await tab(p, 'extensions', 3, '.ext-tab[data-tab="store"] .store-card');
      return '.store-card[data-plugin="release-notes"] .store-card-open';
    },
  },
  {
    name: 'rule editor',
    at: async (p) => {
      await nav(p, 'extensions');
      await tab(p, 'extensions', 0, '.ext-tab[data-tab="rules"] .rule-new');
      return '.ext-tab .rule-new';
    },
  },
  { name: 'server add', at: async (p) => (await nav(p, 'servers'), '[data-page-view="servers"] .srv-add') },
  { name: 'server edit', at: async (p) => (await nav(p, 'servers'), '.srv-card .srv-edit') },
  { name: 'server delete', at: async (p) => (await nav(p, 'servers'), '.srv-card .srv-delete') },
  { name: 'provider add', at: (p) => aiSettings(p, '.provider-add') },
  { name: 'provider edit', at: (p) => aiSettings(p, '.provider-card .provider-edit') },
  { name: 'clear log', at: async (p) => (await nav(p, 'activity'), '[data-page-view="activity"] .ph-actions .btn.danger') },
  { name: 'delete chat', at: async (p) => (await nav(p, 'ai'), '.chat-item .chat-item-delete') },
];

const LOOKS = SIX_LOOKS;

describe('dialogs', () => {
  test.each(LOOKS)('$lang $theme $width×$height: each takes the focus, is free of serious findings and gives the focus back', async (look) => {
    const { page } = browser;
    await page.setViewportSize({ width: look.width, height: look.height });
    for (const [key, value] of [['ui.lang', look.lang], ['ui.theme', look.theme], ['ui.animations', 'false']]) await backend.call('setting_set', { key, value });
    await page.reload();
    await waitReady(page);
    const faults: string[] = [];
    for (const dialog of DIALOGS) {
      const where = `${dialog.name} (${look.lang} ${look.theme} ${look.width})`;
      const opener = page.locator(await dialog.at(page)).first();
      if (dialog.beside) {
        await settled(page);
        for (const f of await findings(page, dialog.beside)) faults.push(`${where}, the page beside: ${f}`);
      }
      await opener.focus();
      await page.evaluate(() => {
        document.querySelectorAll('[data-opener]').forEach((e) => e.removeAttribute('data-opener'));
        document.activeElement?.setAttribute('data-opener', '');
      });
      await page.keyboard.press('Enter');
      await page.locator('.modal').waitFor();
      const inside = () => page.evaluate(() => !!document.activeElement?.closest('.modal'));
      if (!(await expect.poll(inside).toBe(true).then(() => true, () => false))) faults.push(`${where}: does not take the focus`);
      await dialog.inside?.(page);
      await settled(page);
      if (look.width < 1000 && look.lang === 'fa') await shot(page, `dialog-${dialog.name.replace(/ /g, '-')}-fa-${look.theme}-800x600`);
      for (const f of await findings(page)) faults.push(`${where}: ${f}`);
      await page.keyboard.press('Escape');
      await page.locator('.modal').waitFor({ state: 'detached' });
      const back = () => page.evaluate(() => document.activeElement?.hasAttribute('data-opener') ?? false);
      if (!(await expect.poll(back).toBe(true).then(() => true, () => false))) faults.push(`${where}: the focus does not go back to its opener`);
    }
    expect(faults, faults.join('\n')).toEqual([]);
    expect(browser.errors).toEqual([]);
  }, 240000);

  test('closing the diff or the store details with the pointer gives the focus back to the row or card clicked', async () => {
    const { page } = browser;
    for (const name of ['git diff', 'store details']) {
      const dialog = DIALOGS.find((d) => d.name === name)!;
      const opener = await dialog.at(page);
      // a click on the row or card itself, away from its button
      const row = page.locator(opener).first().locator('xpath=ancestor::*[contains(@class, "git-file") or contains(@class, "store-card")][1]');
      await row.click({ position: { x: 4, y: 4 } });
      await page.locator('.modal').waitFor();
      await dialog.inside?.(page);
      await page.locator('.modal .modal-head .btn').last().click();
      await page.locator('.modal').waitFor({ state: 'detached' });
      await expect.poll(() => page.evaluate((sel) => document.activeElement === document.querySelector(sel), opener), name).toBe(true);
    }
  });
});
