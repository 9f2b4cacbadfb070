// The chat page across a restart of the headless program as an update restarts it: the listening
// socket and the access key go to the new program, and the open page goes on by itself, without a
// reload. The turns that ran went with the old program.
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { CHAT, startAiStandIn, text, toolCall, type AiStandIn } from './aiStandIn';
import { freshFolder, openBrowser, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

let backend: Backend;
let browser: Browser;
let standIn: AiStandIn;
let projectId = '';
let projectDir = '';

suiteSetup(async () => {
  standIn = await startAiStandIn();
  projectDir = freshFolder('thb-e2e-chat-restart-');
  writeFileSync(join(projectDir, 'package.json'), '{"name":"chat-restart-fixture"}\n');
  backend = await startBackend();
  await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
  projectId = (await backend.call<{ id: string }>('project_add_folder', { path: projectDir })).id;
  await backend.call('ai_provider_save', {
    input: { name: 'Stand-in', kind: 'openai', baseUrl: `${standIn.base}/v1`, model: 'gpt-e2e', temperature: 0.2, maxTokens: 1024, isDefault: true, apiKey: 'sk-e2e', options: null },
  });
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
});

// The programs serving this file's data folder: the first, and the one its restart started, which
// is nobody's child here.
function programsOn(dataDir: string): number[] {
  const out: number[] = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const args = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      if (args.includes('--serve') && args[args.indexOf('--data-dir') + 1] === dataDir) out.push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

afterAll(async () => {
  await browser?.close();
  if (backend) {
    const dataDir = join(backend.tmp, 'data');
    for (const pid of programsOn(dataDir)) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    for (let i = 0; i < 100 && programsOn(dataDir).length; i++) await new Promise((r) => setTimeout(r, 50));
    for (const pid of programsOn(dataDir)) process.kill(pid, 'SIGKILL');
    await backend.stop();
  }
  standIn?.stop();
});

const go = async (page: Page, id: string) => {
  await page.locator(`.nav-item[data-page="${id}"]`).click();
  await page.waitForSelector(`[data-page-view="${id}"]`);
};

const openChat = async (page: Page, id: string) => {
  await page.locator(`.chat-item[data-session="${id}"] .chat-item-open`).click();
  await expect.poll(() => page.locator('.chat-item.active').getAttribute('data-session')).toBe(id);
};

const send = async (page: Page, message: string) => {
  await page.locator('.chat-input').fill(message);
  await page.locator('.chat-input').press('Enter');
};

// Idle as the program holds it: Send instead of Stop, no live answer, no card, the stored question.
const idle = async (page: Page, question: string) => {
  await page.locator('.chat-send').waitFor({ timeout: 10000 });
  // Send comes back as the turn ends; its live answer gives way to the stored messages a moment later.
  await expect.poll(() => page.locator('.chat-stop, .msg.live, .approval-card').count(), { timeout: 10000 }).toBe(0);
  await page.locator('.msg.user', { hasText: question }).waitFor();
};

describe('a restart as after an update', () => {
  test('while one chat waits on a question and another streams its answer: both end on the page with their stored messages and Send, with no reload', async () => {
    const { page } = browser;
    const chat = async (title: string) =>
      (
        await backend.call<{ id: string }>('chat_session_save', {
          session: { id: '', title, projectId, serverId: null, remoteRoot: '', providerId: null, createdAt: '', updatedAt: '' },
        })
      ).id;
    const asked = await chat('waits on a question');
    const streaming = await chat('streams its answer');
    await page.reload();
    await waitReady(page);
    await go(page, 'ai');

    await openChat(page, asked);
    await standIn.tell({ method: 'POST', path: CHAT, sse: [toolCall('call_restart', 'write_file', { path: 'restart.txt', content: 'never\n' }), '[DONE]'] });
    await send(page, 'write a file');
    await page.locator('.approval-card').waitFor({ timeout: 20000 });

    // The stand-in holds the answer after its first piece until it stops.
    await openChat(page, streaming);
    await standIn.tell({ method: 'POST', path: CHAT, sse: [text('Half of '), text('the answer'), '[DONE]'], stallBefore: 1 });
    await send(page, 'tell me more');
    await page.locator('.msg.live .markdown', { hasText: 'Half of' }).waitFor({ timeout: 20000 });
    expect(await page.locator('.chat-item .dot.ok').count()).toBe(2);

    const [first] = programsOn(join(backend.tmp, 'data'));
    await page.evaluate(() => ((window as unknown as { beforeRestart: number }).beforeRestart = 1));
    const back = page.waitForResponse((r) => new URL(r.url()).pathname === '/events' && r.status() === 200, { timeout: 60000 });
    // The program answers, then ends; the new one takes over its socket and key.
    await backend.call('app_update_restart').catch(() => {});
    await back;
    const now = programsOn(join(backend.tmp, 'data'));
    expect(now).toHaveLength(1);
    expect(now).not.toContain(first);

    await idle(page, 'tell me more');
    await expect.poll(() => page.locator('.chat-item .dot.ok').count(), { timeout: 10000 }).toBe(0);
    await openChat(page, asked);
    await idle(page, 'write a file');
    expect(await page.evaluate(() => (window as unknown as { beforeRestart?: number }).beforeRestart)).toBe(1);
    expect(existsSync(join(projectDir, 'restart.txt'))).toBe(false);
  });
});
