// The extensions page (rules, skills, plugins with a real MCP server) and the project's rules tab
// and execution bar, against the real back end.
import { existsSync, mkdirSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { freshFolder, openBrowser, repoRoot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';
import { openProjectTab } from './projectTabs';

let backend: Backend;
let browser: Browser;
let extRoot: string;
let pluginDir: string;
let projectId: string;

const everything = join(repoRoot, 'tests/fixtures/mcp/node_modules/.bin/mcp-server-everything');

interface Rule {
  id: string;
  title: string;
  content: string;
  enabled: boolean;
  builtin: boolean;
}
interface Overview {
  root: string;
  rules: Rule[];
  plugins: { id: string; state: { autoApprove?: boolean } }[];
}
const overview = () => backend.call<Overview>('ext_overview');

const go = async (page: string) => {
  await browser.page.locator(`.nav-item[data-page="${page}"]`).click();
  await browser.page.waitForSelector(`[data-page-view="${page}"]`);
};

const extTab = async (label: string) => {
  await browser.page.locator('[data-page-view="extensions"] .tabs .tab', { hasText: label }).click();
};

// Answers the open confirmation: the first footer button refuses, the last one agrees.
async function answerConfirm(yes: boolean) {
  const modal = browser.page.locator('.modal').last();
  const foot = modal.locator('.modal-foot .btn');
  await (yes ? foot.last() : foot.first()).click();
  await modal.waitFor({ state: 'detached' });
}

// Processes whose working folder is the plugin's: MCP servers the plugin test left running.
function serversLeft(): string[] {
  const left: string[] = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readlinkSync(`/proc/${pid}/cwd`) === pluginDir) left.push(pid);
    } catch {
      // gone, or not ours to read
    }
  }
  return left;
}

suiteSetup(async () => {
  expect(existsSync(everything), 'run scripts/deps.sh: the MCP fixture servers are not installed').toBe(true);
  backend = await startBackend();
  await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
  extRoot = (await overview()).root;
  const skill = join(extRoot, 'skills', 'greeting');
  mkdirSync(skill, { recursive: true });
  writeFileSync(join(skill, 'SKILL.md'), '---\nname: greeting\ndescription: Greets the user warmly.\n---\n\n# Greeting\nSay hello.\n');
  pluginDir = join(extRoot, 'plugins', 'demo');
  mkdirSync(pluginDir, { recursive: true });
  writeFileSync(
    join(pluginDir, 'plugin.json'),
    JSON.stringify({
      name: 'Demo',
      version: '1.2.0',
      tools: [{ name: 'greet', description: 'says hi', command: 'echo' }],
      mcpServers: { everything: { command: everything, args: ['stdio'] } },
    }),
  );
  const project = freshFolder('thb-e2e-ext-');
  writeFileSync(join(project, 'AGENTS.md'), '# Agents\nUse tabs.\n');
  projectId = (await backend.call<{ id: string }>('project_add_folder', { path: project })).id;
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
  await go('extensions');
  await browser.page.waitForSelector('[data-page-view="extensions"] .ext-rule');
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe('extensions page', () => {
  test('lists the rules, the skill and the plugin with their counts', async () => {
    const { page } = browser;
    const rules = (await overview()).rules;
    expect(rules.length).toBeGreaterThan(0);
    await expect.poll(() => page.locator('.ext-rule').count()).toBe(rules.length);
    expect(await page.locator('.tab', { hasText: 'Rules' }).locator('.tab-count').innerText()).toBe(String(rules.length));
    await extTab('Skills');
    expect(await page.locator('.ext-card[data-skill="greeting"]').innerText()).toContain('Greets the user warmly.');
    await extTab('Plugins');
    const card = page.locator('.ext-card[data-plugin="demo"]');
    expect(await card.innerText()).toMatch(/Demo[\s\S]*v1\.2\.0[\s\S]*1 tools[\s\S]*1 MCP servers/);
    // The extra-tools tile counts the tool and the MCP server of the enabled plugin.
    expect(await page.locator('.stat', { hasText: 'Extra tools' }).locator('.stat-value').innerText()).toBe('2');
  });

  test('the "Plan first" template opens the editor filled and saves a new rule', async () => {
    const { page } = browser;
    await extTab('Rules');
    await page.locator('.rule-template', { hasText: 'Plan first' }).click();
    const modal = page.locator('.modal');
    expect(await modal.locator('.rule-title-input').inputValue()).toBe('Plan first');
    expect(await modal.locator('.rule-content-input').inputValue()).toBe(
      'Before changing files, briefly list your plan; after changing them, summarize what changed and why.',
    );
    await modal.locator('.rule-save').click();
    await modal.waitFor({ state: 'detached' });
    const saved = (await overview()).rules.find((r) => r.title === 'Plan first' && !r.builtin);
    expect(saved).toMatchObject({ enabled: true, priority: 0 });
    await expect.poll(() => page.locator(`.ext-rule[data-rule="${saved!.id}"]`).count()).toBe(1);
  });

  test('Restore with Cancel adds the missing built-in rules only', async () => {
    const { page } = browser;
    const builtins = (await overview()).rules.filter((r) => r.builtin);
    const [gone, edited] = builtins;
    await backend.call('ext_rule_delete', { id: gone.id });
    await backend.call('ext_rule_save', { rule: { ...edited, content: 'my own wording' } });
    await page.locator('.ext-refresh').click();
    await page.locator('.rules-restore').click();
    await answerConfirm(false);
    await expect.poll(async () => (await overview()).rules.filter((r) => r.builtin).length).toBe(builtins.length);
    const after = (await overview()).rules;
    expect(after.find((r) => r.id === edited.id)?.content).toBe('my own wording');
    await expect.poll(() => page.locator('.ext-rule').count()).toBe(after.length);
  });

  test('Ctrl+S in the skill editor saves SKILL.md', async () => {
    const { page } = browser;
    await extTab('Skills');
    await page.locator('.ext-card[data-skill="greeting"] .skill-edit').click();
    const editor = page.locator('.modal .cm-content');
    await editor.waitFor();
    await editor.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('\nWave too.');
    await page.keyboard.press('Control+s');
    await page.locator('.modal').waitFor({ state: 'detached' });
    expect(await backend.call<string>('ext_skill_read', { id: 'greeting' })).toMatch(/Say hello\.\n+Wave too\./);
  });

  test('Test lists the MCP server tools and leaves no server running', async () => {
    const { page } = browser;
    await extTab('Plugins');
    await page.locator('.ext-card[data-plugin="demo"] .plugin-test').click();
    const modal = page.locator('.modal', { hasText: 'Test of Demo' });
    await modal.waitFor({ timeout: 60000 });
    expect(await modal.locator('.callout').first().innerText()).toContain('15 tools loaded');
    const rows = await modal.locator('.plugin-test-tools tr').allInnerTexts();
    expect(rows[0]).toMatch(/greet\s+command\s+says hi/);
    expect(rows.filter((r) => r.includes('MCP everything'))).toHaveLength(14);
    expect(serversLeft()).toEqual([]);
    await modal.locator('.modal-head button').click();
    await modal.waitFor({ state: 'detached' });
  });

  test('turning trust on and refusing the confirmation leaves it off', async () => {
    const { page } = browser;
    const trust = page.locator('.ext-card[data-plugin="demo"] .ext-card-foot [role="switch"]').first();
    await trust.click();
    await answerConfirm(false);
    expect(await trust.getAttribute('aria-checked')).toBe('false');
    expect((await overview()).plugins.find((p) => p.id === 'demo')?.state.autoApprove).toBeFalsy();
  });
});

describe('project rules and execution mode', () => {
  test('policy files switched off are dimmed and the choice is stored', async () => {
    const { page } = browser;
    await openProjectTab(page, 'thb-e2e-ext-', 'rules');
    const row = page.locator('.rules-files .match-row[data-file="AGENTS.md"]');
    await row.waitFor();
    expect(await row.evaluate((el) => getComputedStyle(el).opacity)).toBe('1');
    await page.locator('.rules-files .card-title [role="switch"]').click();
    await expect.poll(() => row.evaluate((el) => getComputedStyle(el).opacity)).toBe('0.5');
    expect((await backend.call<{ filesEnabled: boolean }>('project_ai_rules', { projectId })).filesEnabled).toBe(false);
  });

  test('mode "ai" survives a reload and a task asks for a review that may fail', async () => {
    const { page } = browser;
    await openProjectTab(page, 'thb-e2e-ext-', 'tasks');
    await page.locator('.exec-bar .segmented button', { hasText: 'With AI' }).click();
    await page.waitForSelector('.exec-bar.ai .exec-ask-input');
    await expect.poll(async () => (await backend.call<Record<string, string>>('settings_all'))[`exec.mode.${projectId}`]).toBe('ai');
    await page.reload();
    await waitReady(page);
    await openProjectTab(page, 'thb-e2e-ext-', 'tasks');
    await page.waitForSelector('.exec-bar.ai');
    await page.fill('.task-input', 'echo reviewed');
    await page.press('.task-input', 'Enter');
    // No assistant is configured: the review fails and the user may still run the command.
    const run = page.locator('.modal .review-run');
    await expect.poll(() => page.locator('.modal .exec-verdict.err').count(), { timeout: 30000 }).toBe(1);
    expect(await run.innerText()).toBe('Run anyway');
    await run.click();
    await expect.poll(() => page.locator('.tasks-console .console').first().innerText()).toContain('reviewed');
  });
});
