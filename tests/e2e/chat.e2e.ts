// The AI chat page and the AI tab of the settings page, against the stand-in model provider (an
// OpenAI-compatible API on a free loopback port with scripted answers) and the fake command-line
// tools first on the back end's PATH; screenshots of both pages in both themes and languages.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import type { Page, Route } from 'playwright-core';
import { en } from '../../ui/src/i18n/en';
import { fa } from '../../ui/src/i18n/fa';
import { delayStanding, holdEvents, questionHeard, questionsOnOpen, releaseEvents, watchTurnEnd } from './eventStream';
import { inEachLook } from './serverTabs';
import { CHAT, startAiStandIn, text, toolCall, type AiStandIn } from './aiStandIn';
import { freshFolder, openBrowser, rawKeysOnPage, repoRoot, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

// The fake claude, gemini and x-terminal-emulator of the command-line tool tests.
const fakeCliDir = join(repoRoot, 'tests', 'stand-ins', 'ai-cli');
const haveFakeCli = existsSync(join(fakeCliDir, 'claude'));

let backend: Backend;
let browser: Browser;
let standIn: AiStandIn;
let base = '';
let projectDir = '';
let projectId = '';
let terminalLog = '';

const tell = (msg: Record<string, unknown>) => standIn.tell(msg);
const stream = (events: string[], delayMs = 50) => tell({ method: 'POST', path: CHAT, sse: [...events, '[DONE]'], delayMs });

suiteSetup(async () => {
  standIn = await startAiStandIn();
  base = standIn.base;

  projectDir = freshFolder('thb-e2e-chat-');
  writeFileSync(join(projectDir, 'notes.txt'), 'old line\n');
  writeFileSync(join(projectDir, 'package.json'), '{"name":"chat-fixture"}\n');
  backend = await startBackend({
    prepare: (tmp, env) => {
      // The fake console writes its arguments to <FAKE_TERM_DIR>/argv; the fake tools record
      // their runs under FAKE_CLI_DIR.
      terminalLog = join(tmp, 'terminal', 'argv');
      mkdirSync(join(tmp, 'terminal'));
      mkdirSync(join(tmp, 'cli-calls'));
      if (haveFakeCli) env.PATH = `${fakeCliDir}:${env.PATH}`;
      env.FAKE_TERM_DIR = join(tmp, 'terminal');
      env.FAKE_CLI_DIR = join(tmp, 'cli-calls');
      mkdirSync(join(tmp, 'home', '.claude'), { recursive: true });
    },
  });
  await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
  projectId = (await backend.call<{ id: string }>('project_add_folder', { path: projectDir })).id;
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  standIn?.stop();
});

const go = async (page: Page, id: string) => {
  await page.locator(`.nav-item[data-page="${id}"]`).click();
  await page.waitForSelector(`[data-page-view="${id}"]`);
};

// Answers the newest dialog; one opened beneath it (the provider dialog) stays.
const confirm = async (page: Page, yes: boolean) => {
  const modals = page.locator('.modal');
  await modals.last().waitFor();
  const open = await modals.count();
  await modals.last().locator('.modal-foot .btn').nth(yes ? 1 : 0).click();
  await expect.poll(() => modals.count()).toBe(open - 1);
};

const errorToasts = (page: Page) => page.locator('[data-sonner-toast][data-type="error"]').count();

// The chat_send calls of the page, as it sent them.
function sends(page: Page): { sessionId: string; text: string; opts: Record<string, string> }[] {
  return sendLog.get(page) ?? [];
}
const sendLog = new WeakMap<Page, { sessionId: string; text: string; opts: Record<string, string> }[]>();
function recordSends(page: Page) {
  if (sendLog.has(page)) return;
  const log: { sessionId: string; text: string; opts: Record<string, string> }[] = [];
  sendLog.set(page, log);
  page.on('request', (r) => {
    if (r.url().endsWith('/ipc/chat_send')) log.push(r.postDataJSON());
  });
}

describe('settings › AI', () => {
  test('no provider: the chat page leads to ten presets; the OpenAI preset at the stand-in saves, tests, fetches models; delete asks first', async () => {
    const { page } = browser;
    await go(page, 'ai');
    await page.locator('.chat-go-settings').click();
    await page.waitForSelector('[data-page-view="settings"] [data-tab="ai"] .preset-card');
    expect(await page.locator('.preset-card').count()).toBe(10);

    await page.locator('.preset-card', { hasText: /^OpenAI$/ }).click();
    await expect.poll(() => page.locator('.modal .provider-base').inputValue()).toBe('https://api.openai.com/v1');
    await page.locator('.modal .provider-base').fill(`${base}/v1`);
    await page.locator('.modal .provider-key').fill('sk-e2e-secret');
    await page.locator('.modal .provider-save').click();
    const card = page.locator('.provider-card', { hasText: 'OpenAI' });
    await card.waitFor();
    expect(await card.innerText()).toContain('API key ✓');

    // The reply is cut to its first 60 characters.
    await tell({ method: 'POST', path: CHAT, json: { choices: [{ message: { role: 'assistant', content: 'y'.repeat(200) } }] } });
    await card.locator('.provider-test').click();
    await expect.poll(() => card.locator('.provider-test-result').innerText()).toBe(`Connection OK: ${'y'.repeat(60)}`);

    await tell({ method: 'GET', path: '/v1/models', json: { data: [{ id: 'gpt-e2e-a' }, { id: 'gpt-e2e-b' }] } });
    await card.locator('.provider-edit').click();
    await page.locator('.modal .provider-fetch').click();
    await expect.poll(() => page.locator('.modal .provider-count').innerText()).toBe('2 models');
    expect(await page.locator('.modal datalist option').evaluateAll((os) => os.map((o) => o.getAttribute('value')))).toEqual(['gpt-e2e-a', 'gpt-e2e-b']);
    await page.locator('.modal .modal-foot .btn').first().click();

    // Delete asks first; a refusal keeps the provider.
    await card.locator('.provider-delete').click();
    expect(await page.locator('.modal').last().innerText()).toContain('Delete service “OpenAI”?');
    await confirm(page, false);
    expect(await page.locator('.provider-card').count()).toBe(1);
    // The key never reaches the page.
    expect(await page.content()).not.toContain('sk-e2e-secret');
  });

  (haveFakeCli ? test : test.skip)('the CLI panel: the fake claude is found; Sign in opens the terminal with /login; "Full" + Cancel keeps "Read only"', async () => {
    const { page } = browser;
    await go(page, 'settings');
    await page.locator('.tabs .tab').nth(1).click();
    await page.locator('.provider-add').click();
    await page.locator('.modal .preset-row .btn', { hasText: 'Claude Pro/Max (Claude Code)' }).click();
    await expect.poll(() => page.locator('.modal .cli-status').innerText(), { timeout: 30000 }).toMatch(/^Installed \(version .+\)/);
    await page.locator('.modal .cli-login').click();
    await expect.poll(() => (existsSync(terminalLog) ? readFileSync(terminalLog, 'utf8') : ''), { timeout: 15000 }).toContain('/login');
    await page.locator('.modal .segmented button', { hasText: 'Full (run commands)' }).click();
    await confirm(page, false);
    expect(await page.locator('.modal .segmented button[aria-pressed="true"]').innerText()).toBe('Read only');
    await page.locator('.modal .modal-foot .btn').first().click();
  });
});

describe('chat', () => {
  test('a first message creates a chat titled by it; the answer streams; Deny leaves the file, Approve writes it', async () => {
    const { page } = browser;
    recordSends(page);
    await go(page, 'ai');
    await stream([text('Looking '), text('at '), text('your notes.')], 400);
    await page.locator('.chat-input').fill('Please fix the notes');
    await page.locator('.chat-input').press('Enter');
    // Part of the answer is on screen before the turn ends.
    await page.waitForSelector('.msg.live .markdown');
    await page.locator('.msg.live').waitFor({ state: 'detached', timeout: 20000 });
    await expect.poll(() => page.locator('.chat-item.active .chat-item-title').innerText()).toBe('Please fix the notes');
    expect(await page.locator('.msg.assistant').last().innerText()).toContain('Looking at your notes.');

    // With the project attached the assistant may change its files, after asking. Attaching it
    // keeps the title the first message gave the conversation.
    await page.locator('.chat-project').selectOption(projectId);
    const stored = async () => {
      const id = await page.locator('.chat-item.active').getAttribute('data-session');
      return (await backend.call<{ id: string; title: string; projectId: string | null }[]>('chat_sessions')).find((x) => x.id === id);
    };
    await expect.poll(async () => (await stored())?.projectId).toBe(projectId);
    expect((await stored())?.title).toBe('Please fix the notes');
    expect(await page.locator('.chat-item.active .chat-item-title').innerText()).toBe('Please fix the notes');
    await stream([text('Changing it. '), toolCall('call_1', 'write_file', { path: 'notes.txt', content: 'denied line\n' })]);
    await stream([text('Understood, left as it was.')]);
    await page.locator('.chat-input').fill('Edit the notes');
    await page.locator('.chat-input').press('Enter');
    await page.waitForSelector('.msg.live .tool-step');
    const card = page.locator('.approval-card');
    await card.waitFor();
    // The side-by-side diff of the old and the new file.
    await expect.poll(() => card.locator('.cm-mergeView').count()).toBe(1);
    await expect.poll(() => card.locator('.cm-mergeView').innerText()).toContain('denied line');
    await expect.poll(() => card.locator('.cm-mergeView').innerText()).toContain('old line');
    await card.locator('.approval-deny').click();
    await page.locator('.msg.live').waitFor({ state: 'detached', timeout: 20000 });
    const denied = page.locator('.msg.assistant .tool-step.denied');
    expect(await denied.innerText()).toContain('Denied');
    expect(await denied.locator('.step-denied').count()).toBe(1);
    expect(readFileSync(join(projectDir, 'notes.txt'), 'utf8')).toBe('old line\n');

    await stream([toolCall('call_2', 'write_file', { path: 'notes.txt', content: 'approved line\n' })]);
    await stream([text('Written.')]);
    await page.locator('.chat-input').fill('Now write it');
    await page.locator('.chat-input').press('Enter');
    await page.locator('.approval-card .approval-approve').click();
    await page.locator('.msg.live').waitFor({ state: 'detached', timeout: 20000 });
    expect(await page.locator('.msg.assistant .tool-step .step-ok').count()).toBeGreaterThan(0);
    expect(readFileSync(join(projectDir, 'notes.txt'), 'utf8')).toBe('approved line\n');
  });

  test('Stop during streaming keeps what was streamed, in the page and after a reload, with no toast or error note', async () => {
    const { page } = browser;
    await tell({ method: 'POST', path: CHAT, sse: [text('Thinking slowly…'), text(' more'), text(' and more'), '[DONE]'], delayMs: 2500 });
    await page.locator('.chat-input').fill('Take your time');
    await page.locator('.chat-input').press('Enter');
    await page.waitForSelector('.msg.live .markdown');
    const stopAt = Date.now();
    await page.locator('.chat-stop').click();
    await page.locator('.chat-send').waitFor({ timeout: 20000 });
    console.log(`Send is back ${Date.now() - stopAt} ms after Stop`);
    await page.locator('.msg.live').waitFor({ state: 'detached' });
    const last = page.locator('.msg.assistant').last();
    expect(await last.innerText()).toContain('Thinking slowly…');
    expect(await last.getAttribute('data-stopped')).toBe('true');
    expect(await errorToasts(page)).toBe(0);
    expect(await page.locator('.msg.assistant .callout.err').count()).toBe(0);
    await page.reload();
    await waitReady(page);
    await go(page, 'ai');
    await expect.poll(() => page.locator('.msg.assistant').last().innerText()).toContain('Thinking slowly…');
    expect(await page.locator('.msg.assistant').last().getAttribute('data-stopped')).toBe('true');
  });

  test('an answer with HTML, an image and a javascript: link renders none of them', async () => {
    const { page } = browser;
    await stream([
      text('Hello <img src=x onerror="window.__chatPwned=1"> <script>window.__chatPwned=2</script>\n\n'),
      text('![pic](http://127.0.0.1:9/p.png) and [click me](javascript:window.__chatPwned=3)\n\n<iframe src="javascript:window.__chatPwned=4"></iframe>'),
    ]);
    await page.locator('.chat-input').fill('Show me markup');
    await page.locator('.chat-input').press('Enter');
    await page.locator('.msg.live').waitFor({ state: 'detached', timeout: 20000 });
    const last = page.locator('.msg.assistant').last();
    expect(await last.innerText()).toContain('click me');
    expect(await last.locator('img, script, iframe, a, [onerror], [href], [src]').count()).toBe(0);
    await last.locator('.md-link').click();
    expect(await page.evaluate(() => (window as unknown as { __chatPwned?: number }).__chatPwned)).toBeUndefined();
  });

  test('options: "full" asks first; "auto" of a claude-cli provider goes empty to an HTTP one; effort only for claude-cli; they survive a reload', async () => {
    const { page } = browser;
    recordSends(page);
    await backend.call('ai_provider_save', {
      input: { name: 'Claude Code', kind: 'claude-cli', baseUrl: '', model: 'sonnet', temperature: 0.2, maxTokens: 4096, isDefault: false, options: { permission: 'read' } },
    });
    await page.reload();
    await waitReady(page);
    await go(page, 'ai');
    const opt = (name: string) => page.locator(`.chat-opts [data-opt="${name}"] select`);
    // Under the HTTP provider there is no effort.
    expect(await page.locator('.chat-opts [data-opt="effort"]').count()).toBe(0);
    await opt('mode').selectOption('full');
    await confirm(page, false);
    expect(await opt('mode').inputValue()).toBe('read');

    await page.locator('.chat-provider').selectOption({ label: 'Claude Code · sonnet' });
    await page.locator('.chat-opts [data-opt="effort"]').waitFor();
    await opt('mode').selectOption('auto');
    await opt('effort').selectOption('high');
    await page.reload();
    await waitReady(page);
    await go(page, 'ai');
    await page.locator('.chat-opts [data-opt="effort"]').waitFor();
    expect([await opt('mode').inputValue(), await opt('effort').inputValue()]).toEqual(['auto', 'high']);

    // The same options sent for a conversation of the HTTP provider.
    await page.locator('.chat-provider').selectOption({ label: 'OpenAI · gpt-4.1' });
    await page.locator('.chat-opts [data-opt="effort"]').waitFor({ state: 'detached' });
    await stream([text('ok')]);
    await page.locator('.chat-input').fill('Which options?');
    await page.locator('.chat-input').press('Enter');
    await expect.poll(() => sends(page).at(-1)?.text).toBe('Which options?');
    expect(sends(page).at(-1)?.opts).toEqual({ model: '', effort: '', mode: '' });
    await page.locator('.msg.live').waitFor({ state: 'detached', timeout: 20000 });
    await page.evaluate(() => localStorage.removeItem('chat.opts'));
  });

  test('a pre-fill with autoSend sends by itself; a chat waiting for approval shows its card and Stop again; deleting the current chat opens the next', async () => {
    const { page } = browser;
    recordSends(page);
    await page.reload();
    await waitReady(page);
    await go(page, 'dashboard');
    await page.locator('[data-page-view="dashboard"] .list-item', { hasText: 'thb-e2e-chat-' }).first().click();
    await page.waitForSelector('[data-page-view="project"] .tabs');
    await page.locator('[data-page-view="project"] .tabs .tab').nth(3).click();
    await page.locator('.exec-bar .segmented button', { hasText: 'With AI' }).click();
    await stream([toolCall('call_9', 'write_file', { path: 'waiting.txt', content: 'pending\n' })]);
    await page.locator('.exec-ask-input').fill('add a waiting file');
    await page.locator('.exec-ask-btn').click();
    await page.waitForSelector('[data-page-view="ai"]');
    await expect.poll(() => sends(page).at(-1)?.text ?? '').toContain('add a waiting file');
    const waiting = sends(page).at(-1)!.sessionId;
    await page.locator('.approval-card').waitFor();

    // Away to another chat and back.
    await page.locator('.chat-item:not(.active) .chat-item-open').first().click();
    await page.locator('.approval-card').waitFor({ state: 'detached' });
    expect(await page.locator('.chat-stop').count()).toBe(0);
    await page.locator(`.chat-item[data-session="${waiting}"] .chat-item-open`).click();
    await page.locator('.approval-card').waitFor();
    expect(await page.locator('.chat-stop').count()).toBe(1);
    await stream([text('Stopped waiting.')]);
    await page.locator('.approval-card .approval-deny').click();
    await page.locator('.chat-send').waitFor({ timeout: 20000 });
    expect(existsSync(join(projectDir, 'waiting.txt'))).toBe(false);

    // Deleting the current chat opens the next one in the list.
    const before = await page.locator('.chat-item').evaluateAll((els) => els.map((e) => e.getAttribute('data-session')));
    const current = await page.locator('.chat-item.active').getAttribute('data-session');
    const next = before.filter((id) => id !== current)[0];
    await page.locator('.chat-item.active .chat-item-delete').click();
    expect(await page.locator('.modal').last().innerText()).toContain('Delete this chat?');
    await confirm(page, true);
    await expect.poll(() => page.locator('.chat-item.active').getAttribute('data-session')).toBe(next);
    expect(await page.locator('.chat-item').count()).toBe(before.length - 1);
  });

  test('two questions of about 1 MiB asked at once both reach the page, and a Deny of each writes nothing', async () => {
    const { page } = browser;
    await page.reload();
    await waitReady(page);
    const provider = (await backend.call<{ id: string; kind?: string }[]>('ai_providers_list')).find((p) => p.kind !== 'claude-cli')!;
    const chat = async (title: string) =>
      (
        await backend.call<{ id: string }>('chat_session_save', {
          session: { id: '', title, projectId, serverId: null, remoteRoot: '', providerId: provider.id, createdAt: '', updatedAt: '' },
        })
      ).id;
    const ids = [await chat('big one'), await chat('big two')];
    await go(page, 'ai');
    await page.locator(`.chat-item[data-session="${ids[0]}"] .chat-item-open`).click();
    await expect.poll(() => page.locator('.chat-item.active').getAttribute('data-session')).toBe(ids[0]);

    // Each turn's call comes to the page twice, as the step and as the question: together well over
    // what the page's event stream holds for a reader.
    const big = (n: number) => `${String(n).repeat(1023)}\n`.repeat(1200);
    const files = ['big-1.txt', 'big-2.txt'];
    for (const [i, path] of files.entries()) await stream([toolCall(`call_big_${i}`, 'write_file', { path, content: big(i + 1) })], 0);
    for (let i = 0; i < 2; i++) await stream([text('Left as it was.')], 0);
    await Promise.all(ids.map((sessionId) => backend.call('chat_send', { sessionId, text: 'write a big file', opts: null })));

    for (const id of ids) {
      await page.locator(`.chat-item[data-session="${id}"] .chat-item-open`).click();
      const card = page.locator('.approval-card');
      await card.waitFor({ timeout: 20000 });
      expect(await card.count()).toBe(1);
      await card.locator('.approval-deny').click();
      await card.waitFor({ state: 'detached', timeout: 20000 });
    }
    const ended = async (id: string) => (await backend.call<{ role: string }[]>('chat_messages', { sessionId: id })).at(-1)?.role;
    for (const id of ids) await expect.poll(() => ended(id), { timeout: 20000 }).toBe('assistant');
    for (const path of files) expect(existsSync(join(projectDir, path))).toBe(false);
  });
});

describe('a question the assistant waits on', () => {
  // A new chat with the project attached, open on the page.
  const openNewChat = async (page: Page, title: string) => {
    const provider = (await backend.call<{ id: string; kind?: string }[]>('ai_providers_list')).find((p) => p.kind !== 'claude-cli')!;
    const { id } = await backend.call<{ id: string }>('chat_session_save', {
      session: { id: '', title, projectId, serverId: null, remoteRoot: '', providerId: provider.id, createdAt: '', updatedAt: '' },
    });
    await go(page, 'ai');
    // The list is loaded when the page opens; a chat made meanwhile shows after the next visit.
    if (!(await page.locator(`.chat-item[data-session="${id}"]`).count())) {
      await go(page, 'dashboard');
      await go(page, 'ai');
    }
    await page.locator(`.chat-item[data-session="${id}"] .chat-item-open`).click();
    await expect.poll(() => page.locator('.chat-item.active').getAttribute('data-session')).toBe(id);
    return id;
  };
  const approvals = new WeakMap<Page, { requestId: string; approved: boolean }[]>();
  const answered = (page: Page) => {
    if (!approvals.has(page)) {
      const log: { requestId: string; approved: boolean }[] = [];
      approvals.set(page, log);
      page.on('request', (r) => {
        if (r.url().endsWith('/ipc/ai_approve')) log.push(r.postDataJSON());
      });
    }
    return approvals.get(page)!;
  };
  // `delayMs`: between the pieces of the model's question; `answerDelayMs`: of its answer after it.
  const ask = async (page: Page, file: string, delayMs = 50, answerDelayMs = 50) => {
    await stream([toolCall(`call_${file}`, 'write_file', { path: file, content: `${file} written\n` })], delayMs);
    await stream([text('Done with it.')], answerDelayMs);
    await page.locator('.chat-input').fill(`write ${file}`);
    await page.locator('.chat-input').press('Enter');
  };
  // The question shows once, the turn busy with its Stop.
  const shownOnce = async (page: Page) => {
    const cards = page.locator('.approval-card');
    await cards.first().waitFor({ timeout: 20000 });
    await page.locator('.chat-stop').waitFor();
    expect(await cards.count()).toBe(1);
    expect(await page.locator('.chat-send').count()).toBe(0);
  };
  const ended = async (page: Page) => {
    await page.locator('.chat-send').waitFor({ timeout: 20000 });
    expect(await page.locator('.approval-card').count()).toBe(0);
  };
  const file = (name: string) => join(projectDir, name);

  test('away to Projects and back, away to the dashboard as it is asked, and a reload: the question each time, once, with Stop; Allow writes once, Deny nothing', async () => {
    const { page } = browser;
    const log = answered(page);
    await page.reload();
    await waitReady(page);

    // Projects and back.
    await openNewChat(page, 'away and back');
    await ask(page, 'q-away.txt');
    await page.locator('.approval-card').waitFor({ timeout: 20000 });
    await go(page, 'projects');
    await go(page, 'ai');
    await shownOnce(page);
    await page.locator('.approval-card .approval-approve').click();
    await ended(page);
    expect(readFileSync(file('q-away.txt'), 'utf8')).toBe('q-away.txt written\n');
    expect(log.length).toBe(1);

    // To the dashboard right after sending: the question is asked while no chat page is shown.
    const chat = await openNewChat(page, 'asked while away');
    const heard = questionHeard(backend, chat);
    await ask(page, 'q-meanwhile.txt', 1500);
    await go(page, 'dashboard');
    await heard;
    await go(page, 'ai');
    await expect.poll(() => page.locator('.chat-item.active').getAttribute('data-session')).toBe(chat);
    await shownOnce(page);
    await page.locator('.approval-card .approval-deny').click();
    await ended(page);
    expect(existsSync(file('q-meanwhile.txt'))).toBe(false);
    expect(log.at(-1)?.approved).toBe(false);

    // A reload.
    await openNewChat(page, 'reloaded');
    await ask(page, 'q-reload.txt');
    await page.locator('.approval-card').waitFor({ timeout: 20000 });
    await page.reload();
    await waitReady(page);
    await go(page, 'ai');
    await shownOnce(page);
    const before = log.length;
    await page.locator('.approval-card .approval-approve').click();
    await ended(page);
    expect(readFileSync(file('q-reload.txt'), 'utf8')).toBe('q-reload.txt written\n');
    expect(log.length).toBe(before + 1);
  });

  test("a question answered as the page's stream opens again shows no card again", async () => {
    const { page } = browser;
    const chat = await openNewChat(page, 'answered as it reopens');
    const heard = questionHeard(backend, chat);
    // The turn goes on for a while after the answer, so the page would show a question sent again
    // then, not only take it together with the turn's end.
    await ask(page, 'q-reopen.txt', 50, 2500);
    const { requestId } = await heard;
    await page.locator('.approval-card').waitFor({ timeout: 20000 });
    // Every card that appears from here on is counted.
    await page.evaluate(() => {
      const w = window as unknown as { cardsAdded: number };
      w.cardsAdded = 0;
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) if (n instanceof Element && (n.matches('.approval-card') || n.querySelector('.approval-card'))) w.cardsAdded++;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await delayStanding(backend, 2000);
    try {
      await holdEvents(backend);
      await releaseEvents(backend, page);
      // The stream has opened with the question still waiting; it is answered before it is written.
      await backend.call('ai_approve', { requestId, approved: true });
      // The card the page showed before the stream was cut stands for a question gone.
      await page.locator('.approval-card').waitFor({ state: 'detached', timeout: 10000 });
      await ended(page);
    } finally {
      await delayStanding(backend, 0);
    }
    expect(await page.evaluate(() => (window as unknown as { cardsAdded: number }).cardsAdded)).toBe(0);
    expect(readFileSync(file('q-reopen.txt'), 'utf8')).toBe('q-reopen.txt written\n');
  });

  test.each([
    ['en', en],
    ['fa', fa],
  ] as const)(
    'two tabs (%s): a question answered in one leaves the other at once, the next shows once in both, and a Deny that came too late is told',
    async (lang, texts) => {
      const { page: a } = browser;
      await backend.call('setting_set', { key: 'ui.lang', value: lang });
      await a.reload();
      await waitReady(a);
      const chat = await openNewChat(a, `two tabs ${lang}`);
      const b = await browser.context.newPage();
      try {
        await b.goto(backend.url);
        await waitReady(b);
        await go(b, 'ai');
        await b.locator(`.chat-item[data-session="${chat}"] .chat-item-open`).click();
        await expect.poll(() => b.locator('.chat-item.active').getAttribute('data-session')).toBe(chat);

        // One turn, two writes asked one after the other.
        const [first, second] = [`two-1-${lang}.txt`, `two-2-${lang}.txt`];
        await stream([toolCall(`call_${first}`, 'write_file', { path: first, content: 'first\n' })]);
        await stream([toolCall(`call_${second}`, 'write_file', { path: second, content: 'second\n' })]);
        await stream([text('Both asked.')]);
        await a.locator('.chat-input').fill('write two files');
        await a.locator('.chat-input').press('Enter');
        const card = (p: Page, path: string) => p.locator('.approval-card', { hasText: path });
        for (const p of [a, b]) await card(p, first).waitFor({ timeout: 20000 });

        // A's Deny is held on its way to the program while B approves.
        let held: (r: Route) => void = () => {};
        const deny = new Promise<Route>((ok) => (held = ok));
        await a.route('**/ipc/ai_approve', (r) => held(r));
        await card(a, first).locator('.approval-deny').click();
        const late = await deny;
        await card(b, first).locator('.approval-approve').click();
        await expect.poll(() => (existsSync(file(first)) ? readFileSync(file(first), 'utf8') : ''), { timeout: 20000 }).toBe('first\n');
        // The answered card leaves A, whose own answer has not even reached the program.
        await card(a, first).waitFor({ state: 'detached', timeout: 20000 });
        for (const p of [a, b]) {
          await card(p, second).waitFor({ timeout: 20000 });
          expect(await p.locator('.approval-card').count()).toBe(1);
        }
        await shot(b, `chat-next-question-${lang}`);

        // A's Deny reaches the program now: it was not used, and A is told so in its language.
        await late.continue();
        await a.unroute('**/ipc/ai_approve');
        await a.locator('[data-sonner-toast]', { hasText: texts['ai.approval.gone'] }).waitFor({ timeout: 20000 });
        await shot(a, `chat-answer-too-late-${lang}`);
        expect(readFileSync(file(first), 'utf8')).toBe('first\n');
        expect(await a.locator('.approval-card').count()).toBe(1);

        // The next question answered in A leaves B; the turn ends in both.
        await card(a, second).locator('.approval-approve').click();
        await card(b, second).waitFor({ state: 'detached', timeout: 20000 });
        for (const p of [a, b]) await ended(p);
        expect(readFileSync(file(second), 'utf8')).toBe('second\n');
      } finally {
        await b.close();
        await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
      }
    },
  );

  test('a chat deleted while its question waits: its turn ends, and no stream that opens is asked the question', async () => {
    const { page } = browser;
    await page.reload();
    await waitReady(page);
    const chat = await openNewChat(page, 'deleted while asked');
    const heard = questionHeard(backend, chat);
    const { ended: turnEnd } = await watchTurnEnd(backend, chat);
    await stream([toolCall('call_deleted', 'write_file', { path: 'q-deleted.txt', content: 'never\n' })]);
    await page.locator('.chat-input').fill('write a file');
    await page.locator('.chat-input').press('Enter');
    await heard;
    await page.locator('.approval-card').waitFor({ timeout: 20000 });
    expect(await questionsOnOpen(backend)).toContain(chat);

    await page.locator('.chat-item.active .chat-item-delete').click();
    await confirm(page, true);
    expect(await turnEnd).toMatchObject({ kind: 'error', text: 'CANCELLED' });
    expect(await questionsOnOpen(backend)).not.toContain(chat);
    expect(existsSync(file('q-deleted.txt'))).toBe(false);
    expect(await errorToasts(page)).toBe(0);
  });
});

describe('screenshots', () => {
  test('the chat page and the AI settings in both themes and both languages, without raw text keys', async () => {
    const { page } = browser;
    await backend.call('chat_session_save', {
      session: { id: '', title: 'Release checklist', projectId, serverId: null, remoteRoot: '', providerId: null, createdAt: '', updatedAt: '' },
    });
    await backend.call('setting_set', { key: 'ui.animations', value: 'false' });
    const both = async (look: string) => {
      await go(page, 'ai');
      await page.locator('.chat-item').first().waitFor();
      expect(await rawKeysOnPage(page)).toEqual([]);
      await shot(page, `chat-${look}`);
      await go(page, 'settings');
      await page.locator('.tabs .tab').nth(1).click();
      await page.locator('.provider-card').first().waitFor();
      expect(await rawKeysOnPage(page)).toEqual([]);
      await shot(page, `settings-ai-${look}`);
    };
    await page.reload();
    await waitReady(page);
    await both('en-dark');
    await inEachLook(backend, page, both);
    await backend.call('setting_set', { key: 'ui.animations', value: 'true' });
  }, 240000);
});
