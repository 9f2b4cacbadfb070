// The store, updates and preview tabs of the extensions page against the real back end, with a
// marketplace served from a local bare git repository that the GitHub address is mapped to.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { freshFolder, openBrowser, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

let backend: Backend;
let browser: Browser;
let projectId: string;

const git = (cwd: string, ...args: string[]) =>
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', '-c', 'init.defaultBranch=main', ...args], { cwd, stdio: 'pipe' });

function write(root: string, files: Record<string, string>) {
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    writeFileSync(join(root, rel), text);
  }
}

// A marketplace repository with two plugins, served bare where https://github.com/acme/ points.
function makeMarket(tmp: string, env: NodeJS.ProcessEnv) {
  const work = join(tmp, 'market-work');
  mkdirSync(work, { recursive: true });
  write(work, {
    '.claude-plugin/marketplace.json': JSON.stringify({
      name: 'market',
      plugins: [
        { name: 'formatter', version: '1.0.0', source: './plugins/formatter', description: 'Tidies code', category: 'dev', keywords: ['Lint'] },
        { name: 'notes', version: '2.0.0', source: './plugins/notes', description: 'Writes release notes', category: 'docs' },
      ],
    }),
    'plugins/formatter/plugin.json': JSON.stringify({ name: 'formatter', version: '1.0.0', description: 'Tidies code' }),
    'plugins/notes/plugin.json': JSON.stringify({ name: 'notes', version: '2.0.0', description: 'Writes release notes' }),
  });
  git(work, 'init', '-q');
  git(work, 'add', '-A');
  git(work, 'commit', '-q', '-m', 'catalogue');
  const remotes = join(tmp, 'remotes');
  mkdirSync(join(remotes, 'acme'), { recursive: true });
  git(tmp, 'clone', '-q', '--bare', work, join(remotes, 'acme', 'market.git'));
  const gitconfig = join(tmp, 'gitconfig');
  writeFileSync(gitconfig, `[url "file://${remotes}/"]\n\tinsteadOf = https://github.com/\n`);
  env.GIT_CONFIG_GLOBAL = gitconfig;
  env.GIT_CONFIG_NOSYSTEM = '1';
}

// A Claude Code configuration folder holding two skills.
function makeClaudeHome(tmp: string, env: NodeJS.ProcessEnv) {
  const home = join(tmp, 'claude');
  write(home, {
    'skills/greeter/SKILL.md': '---\nname: greeter\ndescription: Greets people\n---\nSay hello.\n',
    'skills/summary/SKILL.md': '---\nname: summary\ndescription: Summarises text\n---\nBe brief.\n',
  });
  env.CLAUDE_CONFIG_DIR = home;
}

const extTab = async (label: string) => {
  await browser.page.locator('[data-page-view="extensions"] .tabs .tab', { hasText: label }).click();
};

suiteSetup(async () => {
  backend = await startBackend({
    prepare: (tmp, env) => {
      makeMarket(tmp, env);
      makeClaudeHome(tmp, env);
    },
  });
  await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
  // The default extensions folder sits beside the program and outlives the run: use a fresh one.
  await backend.call('ext_root_set', { path: freshFolder('thb-e2e-extroot-'), moveFiles: false });
  const project = freshFolder('thb-e2e-extsrc-');
  writeFileSync(join(project, 'AGENTS.md'), '# Agents\nAlways use tabs for indentation.\n');
  projectId = (await backend.call<{ id: string }>('project_add_folder', { path: project })).id;
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
  await browser.page.locator('.nav-item[data-page="extensions"]').click();
  await browser.page.waitForSelector('[data-page-view="extensions"] .ext-rule');
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe('extension sources', () => {
  test('a marketplace is added, searched by keyword and a plugin installed from it; the default stays', async () => {
    const { page } = browser;
    await extTab('Store');
    await page.locator('.store-add').click();
    const modal = page.locator('.modal');
    await modal.locator('.store-source-input').fill('acme/market');
    await modal.locator('.store-add-ok').click();
    await modal.waitFor({ state: 'detached' });
    await page.locator('.store-card[data-plugin="formatter"]').waitFor();
    // The new marketplace is selected in the filter.
    expect(await page.locator('.store-market').inputValue()).toBe('market');
    expect(await page.locator('.store-count').innerText()).toBe('2 of 2 plugins');

    await page.locator('.store-search').fill('lint');
    await expect.poll(() => page.locator('.store-card').count()).toBe(1);
    expect(await page.locator('.store-count').innerText()).toBe('1 of 2 plugins');

    await page.locator('.store-card[data-plugin="formatter"] .store-install').click();
    await page.locator('.import-entry[data-ok="true"]', { hasText: 'formatter' }).waitFor();
    await page.locator('.store-card[data-plugin="formatter"] .store-installed').waitFor();
    expect(await page.locator('.store-card[data-plugin="formatter"] .store-install').count()).toBe(0);
    const plugins = (await backend.call<{ plugins: { id: string }[] }>('ext_overview')).plugins;
    expect(plugins.map((p) => p.id)).toContain('formatter');
    // The plugins tab's count follows the install.
    await expect.poll(() => page.locator('.tab', { hasText: 'Plugins' }).locator('.tab-count').innerText()).toBe('1');

    expect(await page.locator('.store-source[data-market="claude-plugins-official"] .store-remove').count()).toBe(0);
    expect(await page.locator('.store-source[data-market="market"] .store-remove').count()).toBe(1);
  });

  test('the installed plugin is tracked; a check finds nothing newer', async () => {
    const { page } = browser;
    await extTab('Updates');
    const row = page.locator('.match-row[data-key="plugin:formatter"]');
    await row.waitFor();
    await row.locator('.tracked-check').click();
    await row.locator('.tracked-uptodate').waitFor();
    expect(await row.locator('.tracked-update').count()).toBe(0);
    expect(await row.locator('.tracked-check').count()).toBe(1);
  });

  test('Import all takes the skills from Claude Code, after which they show as installed', async () => {
    const { page } = browser;
    await extTab('From Claude Code');
    const all = page.locator('.claude-import-all');
    await expect.poll(() => all.innerText()).toBe('Import all (2)');
    await all.click();
    const confirm = page.locator('.modal').last();
    expect(await confirm.innerText()).toContain('Import 2 item(s) from Claude Code?');
    await confirm.locator('.modal-foot .btn').last().click();
    await expect.poll(() => page.locator('.import-entry[data-ok="true"]').count()).toBe(2);
    await expect.poll(() => page.locator('.src-item .src-installed').count()).toBe(2);
    await expect.poll(() => all.innerText()).toBe('Import all (0)');
    expect(await all.isDisabled()).toBe(true);
    const skills = (await backend.call<{ skills: { name: string }[] }>('ext_overview')).skills.map((x) => x.name);
    expect(skills).toEqual(expect.arrayContaining(['greeter', 'summary']));
  });

  test('the preview follows the chosen project, and "No project" asks without one', async () => {
    const { page } = browser;
    await extTab('Preview');
    const none = await backend.call<{ prompt: string }>('ext_preview', { projectId: null });
    const withProject = await backend.call<{ prompt: string }>('ext_preview', { projectId });
    expect(withProject.prompt).toContain('Always use tabs');
    expect(none.prompt).not.toContain('Always use tabs');

    const shown = () => page.locator('.ext-tab[data-tab="preview"]').innerText();
    await page.locator('.preview-project').selectOption(projectId);
    await expect.poll(shown).toContain('Always use tabs');
    await page.locator('.preview-project').selectOption('');
    await expect.poll(shown).not.toContain('Always use tabs');
  });
});
