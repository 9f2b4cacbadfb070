// The servers page (cards, form, host-key trust) and the server page against the real test sshd.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { existsSync, readFileSync } from 'node:fs';
import { freshFolder, heldNotice, openBrowser, rawKeysOnPage, settled, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';
import { misplacedControls } from './placement';
import { confirmDialog } from './projectTabs';
import { inEachLook, openServerTab } from './serverTabs';
import { hostPrints } from './testServer';

const env = process.env;
const HAVE_SSHD = !!env.THB_SSH_HOST && !!env.THB_SSH_USER_NOPASSWD;

interface Server {
  id: string;
  name: string;
  host: string;
  hasPassword: boolean;
  hostFingerprint: string | null;
}

let backend: Backend;
let browser: Browser;
let prints: string[] = [];

// A server of the password user with passwordless sudo, as the form would send it.
function serverInput(name: string) {
  const login = { host: env.THB_SSH_HOST, port: Number(env.THB_SSH_PORT), username: env.THB_SSH_USER_NOPASSWD, password: env.THB_SSH_PASSWORD };
  const rest = { authType: 'password', keyPath: '', useSudo: false, kind: 'vps', tags: [], color: '', notes: '', defaultPath: '/var' };
  return { name, ...login, ...rest, passphrase: null, sudoPassword: null };
}

const servers = () => backend.call<Server[]>('servers_list');
const byName = async (name: string) => (await servers()).find((s) => s.name === name)!;
const card = (page: Page, name: string) => page.locator('.srv-card', { has: page.locator('.pc-name', { hasText: name }) });
const modal = (page: Page) => page.locator('.modal').last();
const toasts = () => browser.page.locator('[data-sonner-toast]').allInnerTexts();

async function goServers(page: Page) {
  await page.click('.nav-item[data-page="servers"]');
  await page.waitForSelector('[data-page-view="servers"]');
}

async function openServer(page: Page, name: string) {
  await goServers(page);
  await card(page, name).locator('.srv-open').click();
  await page.waitForSelector('[data-page-view="server"] .tabs', { timeout: 30000 });
}

describe.skipIf(!HAVE_SSHD)('servers', () => {
  suiteSetup(async () => {
    prints = hostPrints();
    backend = await startBackend();
    browser = await openBrowser(backend.url);
    await waitReady(browser.page);
    await browser.page.click('.lang-toggle');
  });

  afterAll(async () => {
    await browser?.close();
    await backend?.stop();
  });

  test('the add form opens from a parameter, saves an empty name as the host and turns a blank port into 22', async () => {
    const { page } = browser;
    // the dashboard's quick action opens the page with the form already open
    await page.click('.nav-item[data-page="dashboard"]');
    await page.locator('.quick-tile', { hasText: 'Add a server' }).click();
    await page.waitForSelector('.servers-page .empty');
    const modal = page.locator('.modal');
    await modal.waitFor();
    await modal.locator('[data-field="name"]').fill('   ');
    await modal.locator('[data-field="host"]').fill(env.THB_SSH_HOST!);
    await modal.locator('[data-field="port"]').fill('');
    await modal.locator('[data-field="username"]').fill(env.THB_SSH_USER_NOPASSWD!);
    await modal.locator('[data-field="password"]').fill(env.THB_SSH_PASSWORD!);
    await shot(page, 'servers-form-en-dark');
    expect(await rawKeysOnPage(page)).toEqual([]);
    await modal.locator('.srv-save').click();
    await modal.waitFor({ state: 'detached' });
    const saved = (await servers())[0];
    expect(saved).toMatchObject({ name: env.THB_SSH_HOST, host: env.THB_SSH_HOST, port: 22, hasPassword: true });
    await backend.call('server_delete', { id: saved.id });
  });

  test('a host with blanks inside is refused with the translated error and the form stays open', async () => {
    const { page } = browser;
    await page.reload();
    await waitReady(page);
    await goServers(page);
    await page.locator('.page-header .srv-add').click();
    const modal = page.locator('.modal');
    await modal.locator('[data-field="host"]').fill('bad host');
    await modal.locator('.srv-save').click();
    await expect.poll(toasts).toContainEqual(expect.stringMatching(/address|host/i));
    expect(await toasts()).not.toContainEqual(expect.stringContaining('INVALID_HOST'));
    expect(await modal.count()).toBe(1);
    await modal.locator('.modal-foot .btn').first().click();
    await modal.waitFor({ state: 'detached' });
  });

  test('connect asks to trust the host key; refusing stops, trusting connects and lights the card', async () => {
    const { page } = browser;
    await backend.call('server_save', { input: serverInput('alpha') });
    await page.reload();
    await waitReady(page);
    await goServers(page);
    const c = card(page, 'alpha');
    await c.locator('.srv-connect').click();
    const modal = page.locator('.modal');
    await modal.waitFor();
    const text = await modal.innerText();
    expect(prints.some((p) => text.includes(p))).toBe(true);
    expect(await modal.locator('.btn.danger').count()).toBe(0);
    await modal.locator('.modal-foot .btn').first().click();
    await expect.poll(toasts).toContainEqual('Stopped');
    expect((await byName('alpha')).hostFingerprint).toBeFalsy();

    await c.locator('.srv-connect').click();
    await modal.waitFor();
    await shot(page, 'servers-hostkey-en-dark');
    await modal.locator('.modal-foot .btn.primary').click();
    await expect.poll(toasts, { timeout: 30000 }).toContainEqual('Connected: alpha');
    await expect.poll(() => c.getAttribute('data-connected')).toBe('true');
    expect(prints).toContain((await byName('alpha')).hostFingerprint);
    await c.locator('.srv-trusted').waitFor();
    await expect.poll(() => page.locator('.nav-item[data-page="servers"] .nav-badge').innerText(), { timeout: 20000 }).toBe('1');
    await shot(page, 'servers-connected-en-dark');

    await c.locator('.srv-disconnect').click();
    await expect.poll(() => c.getAttribute('data-connected')).toBe('false');
  });

  test('a key that differs from the pinned one is shown as a warning in danger style', async () => {
    const { page } = browser;
    const alpha = await byName('alpha');
    await backend.call('server_disconnect', { id: alpha.id });
    await backend.call('server_trust', { id: alpha.id, fingerprint: `SHA256:${'A'.repeat(43)}` });
    await page.reload();
    await waitReady(page);
    await goServers(page);
    await card(page, 'alpha').locator('.srv-connect').click();
    const modal = page.locator('.modal');
    await modal.waitFor();
    expect(await modal.innerText()).toContain('Warning: the server');
    expect(await modal.locator('.modal-foot .btn.danger').count()).toBe(1);
    await shot(page, 'servers-hostkey-mismatch-en-dark');
    await modal.locator('.modal-foot .btn').first().click();
    await expect.poll(toasts).toContainEqual('Stopped');
    // trust the real key again for the next tests
    await backend.call('server_trust', { id: alpha.id, fingerprint: prints[0] });
    const answer = await backend.call('server_connect', { id: alpha.id }).catch((e: Error) => e.message);
    if (typeof answer === 'string') await backend.call('server_trust', { id: alpha.id, fingerprint: prints[1] });
  });

  test('editing without touching the password keeps it; typing and deleting it removes it', async () => {
    const { page } = browser;
    await goServers(page);
    const edit = async (fn: (modal: ReturnType<Page['locator']>) => Promise<void>) => {
      await card(page, 'alpha').locator('.srv-edit').click();
      const modal = page.locator('.modal');
      await modal.waitFor();
      await fn(modal);
      await modal.locator('.srv-save').click();
      await modal.waitFor({ state: 'detached' });
    };
    // A save ends the connection, and the card says so.
    const alphaCard = card(page, 'alpha');
    if ((await alphaCard.getAttribute('data-connected')) !== 'true') await alphaCard.locator('.srv-connect').click();
    await expect.poll(() => alphaCard.getAttribute('data-connected'), { timeout: 30000 }).toBe('true');
    await edit(async (modal) => {
      expect(await modal.innerText()).toContain('Stored. Leave empty to keep it.');
      await modal.locator('[data-field="notes"]').fill('<b>web</b> box');
    });
    expect(await byName('alpha')).toMatchObject({ hasPassword: true });
    await expect.poll(() => alphaCard.getAttribute('data-connected')).toBe('false');
    expect(await backend.call('servers_connected')).toEqual([]);
    await card(page, 'alpha').locator('.srv-notes', { hasText: '<b>web</b> box' }).waitFor();

    await edit(async (modal) => {
      const pw = modal.locator('[data-field="password"]');
      await pw.pressSequentially('x');
      await pw.press('Backspace');
    });
    expect(await byName('alpha')).toMatchObject({ hasPassword: false });
    // put the password back for the server page
    const alpha = await byName('alpha');
    await backend.call('server_save', { input: { ...serverInput('alpha'), id: alpha.id } });
  });

  test('the server page shows the probe and runs commands', async () => {
    const { page } = browser;
    await openServer(page, 'alpha');
    const facts = page.locator('.srv-fact-value');
    await expect.poll(() => facts.allInnerTexts()).toContain(env.THB_SSH_USER_NOPASSWD);
    const host = execFileSync('hostname', { encoding: 'utf8' }).trim();
    expect(await facts.allInnerTexts()).toContain(host);
    expect(await page.locator('.srv-tools .badge').count()).toBeGreaterThan(0);
    await shot(page, 'server-overview-en-dark');

    await openServerTab(page, 'command');
    const input = page.locator('.srv-cmd-input');
    await input.fill('   ');
    await input.press('Enter');
    expect(await page.locator('.srv-cmd-entry').count()).toBe(0);
    await input.fill('echo hi');
    await input.press('Enter');
    const entry = page.locator('.srv-cmd-entry').first();
    await expect.poll(() => entry.locator('.srv-cmd-code').innerText().catch(() => ''), { timeout: 20000 }).toBe('0');
    expect((await entry.locator('.srv-cmd-out').innerText()).trim()).toBe('hi');
    await input.fill('exit 3');
    await page.locator('.srv-cmd-run').click();
    await expect.poll(() => page.locator('.srv-cmd-entry').first().locator('.badge.err').innerText().catch(() => ''), { timeout: 20000 }).toBe('3');
    await shot(page, 'server-command-en-dark');
  });

  test('the terminal shows the prompt, echoes, starts a new shell on return and says when the shell ends', async () => {
    const { page } = browser;
    const rows = page.locator('.terminal-host .xterm-rows');
    const screen = () => rows.innerText().catch(() => '');
    await openServerTab(page, 'terminal');
    await page.waitForSelector('.terminal-host[data-ready="true"]', { timeout: 30000 });
    await expect.poll(screen, { timeout: 20000 }).toMatch(/\$\s*$/m);
    await page.locator('.terminal-host').click();
    await page.keyboard.type('echo hi-$((40+2))\n');
    await expect.poll(screen, { timeout: 20000 }).toContain('hi-42');
    await shot(page, 'server-terminal-en-dark');
    // a new visit is a new shell: the earlier output is gone
    await openServerTab(page, 'command');
    await openServerTab(page, 'terminal');
    await page.waitForSelector('.terminal-host[data-ready="true"]', { timeout: 30000 });
    await expect.poll(screen, { timeout: 20000 }).toMatch(/\$\s*$/m);
    expect(await screen()).not.toContain('hi-42');
    await page.locator('.terminal-host').click();
    await page.keyboard.type('exit\n');
    await expect.poll(screen, { timeout: 20000 }).toContain('[session closed]');
  });

  test('files: up from /var to /, edit and save with a backup, a linked save writes the project file until unlinked', async () => {
    const { page } = browser;
    const alpha = await byName('alpha');
    const dir = `/tmp/thb-e2e-files-${process.pid}`;
    const exec = (command: string) => backend.call<{ stdout: string }>('server_exec', { id: alpha.id, command, asRoot: false });
    await exec(`mkdir -p ${dir} && printf 'first\\n' > ${dir}/a.txt && printf 'x needle y\\n' > ${dir}/n.txt`);
    const local = freshFolder('thb-e2e-link-');
    await backend.call('project_add_folder', { path: local });

    await openServerTab(page, 'files');
    expect(await page.locator('.rfiles-path').inputValue()).toBe('/var');
    await page.locator('.rfiles-up').click();
    expect(await page.locator('.rfiles-path').inputValue()).toBe('/');
    await page.locator('.rfiles-up').click();
    expect(await page.locator('.rfiles-path').inputValue()).toBe('/');
    await page.locator('.rfiles-path').fill(dir);
    await page.locator('.rfiles-path').press('Enter');
    await page.locator(`.tree-row[data-path="${dir}/a.txt"]`).click();
    await page.waitForSelector('.code-editor .cm-line');

    // link the file to the project, then save: both sides are written
    await page.locator('.rfiles-link').click();
    await modal(page).locator('[data-field="localPath"]').fill('mirror.txt');
    await modal(page).locator('.rfiles-apply').click();
    await page.locator('.rfiles-linked').waitFor();
    await page.locator('.code-editor .cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('second');
    await page.keyboard.press('Control+s');
    await expect.poll(async () => (await exec(`cat ${dir}/a.txt`)).stdout, { timeout: 20000 }).toBe('first\nsecond');
    // the project's copy is written just after the server's
    const mirror = () => (existsSync(join(local, 'mirror.txt')) ? readFileSync(join(local, 'mirror.txt'), 'utf8') : '');
    await expect.poll(mirror, { timeout: 10000 }).toBe('first\nsecond');
    await shot(page, 'server-files-en-dark');
    await page.click('.file-toolbar [data-act="history"]');
    await expect.poll(() => page.locator('.history-list .list-item').count()).toBeGreaterThan(0);
    await page.keyboard.press('Escape');

    await page.locator('.rfiles-unlink').click();
    await page.locator('.code-editor .cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('!');
    await page.keyboard.press('Control+s');
    await expect.poll(async () => (await exec(`cat ${dir}/a.txt`)).stdout, { timeout: 20000 }).toBe('first\nsecond!');
    expect(readFileSync(join(local, 'mirror.txt'), 'utf8')).toBe('first\nsecond');

    // search: a hit opens the file with its line marked
    await openServerTab(page, 'search');
    await page.locator('.srv-tab [data-field="root"]').fill(dir);
    await page.locator('.srv-tab [data-field="query"]').fill('needle');
    await page.locator('.srv-tab [data-field="query"]').press('Enter');
    await page.locator('.srv-hit').first().click();
    await expect.poll(() => page.locator('.modal .srv-preview-line.hit').innerText(), { timeout: 20000 }).toContain('x needle y');
    await shot(page, 'server-search-en-dark');
    await page.keyboard.press('Escape');
    await exec(`rm -rf ${dir}`);
  });

  test('both languages and themes without raw keys', async () => {
    const { page } = browser;
    await inEachLook(backend, page, async (look) => {
      await goServers(page);
      await card(page, 'alpha').waitFor();
      expect(await rawKeysOnPage(page)).toEqual([]);
      await shot(page, `servers-${look}`);
      await openServer(page, 'alpha');
      for (const tab of ['overview', 'terminal', 'files', 'search', 'command'] as const) {
        await openServerTab(page, tab);
        await settled(page, 400);
        expect(await rawKeysOnPage(page)).toEqual([]);
        await shot(page, `server-${tab}-${look}`);
      }
    });
  }, 240000);
});

// Headless with no session bus: no credential store at all.
describe.skipIf(!HAVE_SSHD)('servers and AI services without a credential store', () => {
  let bare: Backend;
  let view: Browser;
  const listed = () => bare.call<Server[]>('servers_list');
  const shown = () => view.page.locator('[data-sonner-toast]').allInnerTexts();
  // Saves from the form, and waits for the back end's answer.
  const save = async (m: ReturnType<Page['locator']>) => {
    const answered = view.page.waitForResponse((r) => r.url().includes('/ipc/server_save'));
    await m.locator('.srv-save').click();
    await answered;
  };

  suiteSetup(async () => {
    bare = await startBackend({ prepare: (_tmp, e) => void delete e.DBUS_SESSION_BUS_ADDRESS });
    view = await openBrowser(bare.url);
    await waitReady(view.page);
    await view.page.click('.lang-toggle');
  });

  afterAll(async () => {
    await view?.close();
    await bare?.stop();
  });

  test('a password save keeps one record however often it is retried and says why the password is missing', async () => {
    const { page } = view;
    await goServers(page);
    await page.locator('.page-header .srv-add').click();
    const m = modal(page);
    await m.locator('[data-field="name"]').fill('nokeyring');
    await m.locator('[data-field="host"]').fill(env.THB_SSH_HOST!);
    await m.locator('[data-field="port"]').fill(env.THB_SSH_PORT!);
    await m.locator('[data-field="username"]').fill(env.THB_SSH_USER_NOPASSWD!);
    await m.locator('[data-field="password"]').fill(env.THB_SSH_PASSWORD!);
    const missing = 'The server was saved without its password';
    const said = async () => (await shown()).find((t) => t.startsWith(missing)) ?? '';
    await heldNotice(page, 'error', () => save(m));
    const text = await said();
    expect(text).toContain('Secret Service');
    expect(text).toContain('gnome-keyring-daemon --unlock');
    expect(text).toContain('Cannot autolaunch D-Bus');
    expect(text).not.toContain(env.THB_SSH_PASSWORD!);
    // the dialog stays on the stored record, which the list shows
    expect(await m.count()).toBe(1);
    await card(page, 'nokeyring').waitFor();
    await shot(page, 'servers-no-keyring-en-dark');
    // the command the notice gives is selected by a drag across it, which leaves the notice in place
    const command = page.locator('[data-sonner-toast] code.notice-command').first();
    const at = (await command.boundingBox())!;
    await page.mouse.move(at.x + 2, at.y + 4);
    await page.mouse.down();
    await page.mouse.move(at.x + at.width - 2, at.y + at.height - 4, { steps: 10 });
    await page.mouse.up();
    expect(await page.evaluate(() => getSelection()?.toString() ?? '')).toContain('gnome-keyring-daemon --unlock --components=secrets');
    expect(await said()).not.toBe('');
    await page.locator('[data-sonner-toast] [data-close-button]').first().click();
    await expect.poll(said).toBe('');

    // The notice leaves the dialog's own buttons free: saved again while it shows, in both languages
    // and both sizes, every control of the dialog takes the click it shows.
    const inLanguage = async (lang: string) => {
      await bare.call('setting_set', { key: 'ui.lang', value: lang });
      await page.reload();
      await waitReady(page);
      await goServers(page);
    };
    for (const lang of ['en', 'fa'] as const) {
      if (lang === 'fa') {
        await m.locator('.modal-foot .btn').first().click();
        await m.waitFor({ state: 'detached' });
        await inLanguage('fa');
        await card(page, 'nokeyring').locator('.srv-edit').click();
        await m.locator('[data-field="password"]').fill(env.THB_SSH_PASSWORD!);
      }
      for (const size of [{ width: 1366, height: 768 }, { width: 800, height: 600 }]) {
        await page.setViewportSize(size);
        const notice = await heldNotice(page, 'error', () => save(m));
        await settled(page);
        expect(await misplacedControls(page), `${lang} ${size.width}`).toEqual([]);
        await shot(page, `servers-no-keyring-notice-${lang}-${size.width}x${size.height}`);
        await notice.locator('[data-close-button]').click();
        await notice.waitFor({ state: 'detached' });
      }
    }
    const stored = await listed();
    expect(stored.map((s) => [s.name, s.hasPassword])).toEqual([['nokeyring', false]]);
    await m.locator('.modal-foot .btn').first().click();
    await m.waitFor({ state: 'detached' });
    await page.setViewportSize({ width: 1360, height: 860 });
    await inLanguage('en');
    // the list comes after the page does: counted once it has shown, it holds the one record
    await card(page, 'nokeyring').waitFor();
    expect(await page.locator('.srv-card').count()).toBe(1);

    // connecting it after trusting the host tells the same
    await card(page, 'nokeyring').locator('.srv-connect').click();
    await m.waitFor();
    await m.locator('.modal-foot .btn.primary').click();
    await expect.poll(shown, { timeout: 30000 }).toContainEqual(expect.stringMatching(/^Passwords and key passphrases need a running Secret Service.*Cannot autolaunch/s));
  });

  test('an AI service saved with its key keeps one record however often it is retried and says why', async () => {
    const { page } = view;
    await page.locator('.nav-item[data-page="ai"]').click();
    await page.locator('.chat-go-settings').click();
    await page.locator('.preset-card', { hasText: /^OpenAI$/ }).click();
    const m = modal(page);
    await m.locator('.provider-base').fill('http://127.0.0.1:9/v1');
    await m.locator('.provider-key').fill('sk-no-store');
    const missing = 'The service was saved without its API key';
    const said = async () => (await shown()).find((t) => t.startsWith(missing)) ?? '';
    // Each notice goes, by its close button or by itself first, before the next save.
    const dismiss = async () => {
      await page.locator('[data-sonner-toast] [data-close-button]').first().click({ timeout: 3000 }).catch(() => undefined);
      await expect.poll(said, { timeout: 30000 }).toBe('');
    };
    // The first save makes the record; the second names it.
    const sent: (string | null)[] = [];
    for (let i = 0; i < 2; i++) {
      const answered = page.waitForResponse((r) => r.url().includes('/ipc/ai_provider_save'));
      await m.locator('.provider-save').click();
      const reply = await answered;
      sent.push((reply.request().postDataJSON() as { input: { id?: string | null } }).input.id ?? null);
      await expect.poll(said).not.toBe('');
      expect(await said()).toContain('Cannot autolaunch D-Bus');
      if (i === 0) await shot(page, 'ai-service-no-keyring-en-dark');
      await dismiss();
    }
    expect(await m.count()).toBe(1);
    const stored = await bare.call<{ id: string; name: string; hasKey: boolean }[]>('ai_providers_list');
    expect(stored.map((p) => [p.name, p.hasKey])).toEqual([['OpenAI', false]]);
    expect(sent).toEqual([null, stored[0].id]);
    expect(JSON.stringify(stored)).not.toContain('sk-no-store');
    await m.locator('.modal-foot .btn').first().click();
    await m.waitFor({ state: 'detached' });
    expect(await page.locator('.provider-card').count()).toBe(1);
  });

  test('a key without a passphrase connects', async () => {
    const { page } = view;
    const login = { host: env.THB_SSH_HOST, port: Number(env.THB_SSH_PORT), username: env.THB_SSH_USER_KEY, authType: 'key' };
    await bare.call('server_save', { input: { name: 'bykey', ...login, keyPath: env.THB_SSH_KEY_ED25519, passphrase: null } });
    await page.reload();
    await waitReady(page);
    await goServers(page);
    const c = card(page, 'bykey');
    await c.locator('.srv-connect').click();
    await modal(page).waitFor();
    await modal(page).locator('.modal-foot .btn.primary').click();
    await expect.poll(shown, { timeout: 30000 }).toContainEqual('Connected: bykey');
    await expect.poll(() => c.getAttribute('data-connected')).toBe('true');
  });

  test('deleting a server and an AI service is a delete: the cards and the connection go, and the log tells each delete and each save without its secret', async () => {
    const { page } = view;
    // Answers the back end gave to the page's deletes.
    const deleted = async (name: string, click: () => Promise<void>) => {
      const answered = page.waitForResponse((r) => r.url().includes(`/ipc/${name}`));
      await click();
      await confirmDialog(page);
      const reply = await answered;
      return reply.ok() ? null : await reply.text();
    };
    await goServers(page);
    const badge = page.locator('.nav-item[data-page="servers"] .nav-badge.live');
    await badge.waitFor();
    await expect.poll(() => card(page, 'bykey').getAttribute('data-connected')).toBe('true');
    for (const name of ['bykey', 'nokeyring']) {
      expect(await deleted('server_delete', () => card(page, name).locator('.srv-delete').click())).toBeNull();
      await card(page, name).waitFor({ state: 'detached' });
    }
    await badge.waitFor({ state: 'detached' });
    expect(await bare.call('servers_connected')).toEqual([]);
    expect(await listed()).toEqual([]);

    await page.locator('.nav-item[data-page="settings"]').click();
    await page.locator('.tabs .tab').nth(1).click();
    const provider = page.locator('.provider-card', { hasText: 'OpenAI' });
    expect(await deleted('ai_provider_delete', () => provider.locator('.provider-delete').click())).toBeNull();
    await provider.waitFor({ state: 'detached' });
    expect(await bare.call('ai_providers_list')).toEqual([]);
    // no notice of a keyring for deletes that worked
    expect((await shown()).filter((t) => t.includes('Secret Service'))).toEqual([]);

    await page.locator('.nav-item[data-page="activity"]').click();
    await page.waitForSelector('.activity-table tbody tr');
    const logged = async () => {
      const all = await page.locator('.activity-table .act-message').allTextContents();
      return all.filter((m) => /deleted|without/.test(m)).reverse();
    };
    const gone = (what: string) => `(no keyring could be reached; one that is not running now may still hold its ${what})`;
    // The deletes come last; before them, one entry for each save whose secret was not kept (the
    // earlier tests of this block save the server once more in each look).
    await expect.poll(async () => (await logged()).slice(-3)).toEqual([
      `Server deleted ${gone('secrets')}`,
      `Server deleted ${gone('secrets')}`,
      `AI provider deleted: OpenAI ${gone('key')}`,
    ]);
    const saves = (await logged()).slice(0, -3);
    expect(saves.filter((m) => m === 'AI provider saved without its API key: OpenAI')).toHaveLength(2);
    expect(saves.filter((m) => m === 'Server saved without its secrets: nokeyring').length).toBeGreaterThanOrEqual(2);
    expect(saves.filter((m) => !m.endsWith(': OpenAI') && !m.endsWith(': nokeyring'))).toEqual([]);
  });

  test('a save from the server page that ends its connection shows the page not connected, never the old account as connected', async () => {
    const { page } = view;
    const login = { host: env.THB_SSH_HOST, port: Number(env.THB_SSH_PORT), username: env.THB_SSH_USER_KEY, authType: 'key' };
    await bare.call('server_save', { input: { name: 'switching', ...login, keyPath: env.THB_SSH_KEY_ED25519, passphrase: null } });
    await page.reload();
    await waitReady(page);
    await goServers(page);
    await card(page, 'switching').locator('.srv-open').click();
    await modal(page).waitFor();
    await modal(page).locator('.modal-foot .btn.primary').click();
    await page.waitForSelector('[data-page-view="server"] .tabs', { timeout: 30000 });
    const facts = page.locator('.srv-fact-value');
    await expect.poll(() => facts.allInnerTexts()).toContain(env.THB_SSH_USER_KEY);

    // Another login user and a passphrase, which no store can keep: the save ends the connection.
    await page.locator('.srv-edit').click();
    const m = modal(page);
    await m.locator('[data-field="username"]').fill(env.THB_SSH_USER_NOPASSWD!);
    await m.locator('[data-field="passphrase"]').fill('never kept');
    const notice = await heldNotice(page, 'error', () => save(m));
    expect(await notice.innerText()).toContain('The server was saved without its password');
    expect(await m.count()).toBe(1);
    await m.locator('.modal-foot .btn').first().click();
    await m.waitFor({ state: 'detached' });

    const state = page.locator('[data-page-view="server"] .srv-state');
    await expect.poll(() => page.locator('[data-page-view="server"] .page-header').innerText()).toContain(`${env.THB_SSH_USER_NOPASSWD}@`);
    // The new user has no key here: the page says it is not connected, and why.
    await page.locator('.srv-not-connected .srv-error').waitFor({ timeout: 30000 });
    expect(await page.locator('.srv-not-connected .srv-error').innerText()).not.toBe('');
    expect(await state.innerText()).toBe('Not connected');
    expect(await page.locator('[data-page-view="server"] .tabs').count()).toBe(0);
    expect(await facts.count()).toBe(0);
    expect(await bare.call('servers_connected')).toEqual([]);
  });
});
