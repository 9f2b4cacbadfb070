// The project page's server and deploy tabs against the test sshd: pin, detection, the detected
// services with their actions and logs, and a manual deploy with preview, progress and history.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { openBrowser, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';
import { openProjectTab } from './projectTabs';
import { connectTestServer, holdStandinUser, standinState } from './testServer';

const env = process.env;
const HAVE_SSHD = !!env.THB_SSH_HOST && !!env.THB_SSH_STANDIN_STATE;
const USER = env.THB_SSH_USER_NOPASSWD ?? '';
const TAG = `e2e${process.pid}`;
const ROOT = `/srv/thb-t-${TAG}`;
const UNIT = `thb-test-${TAG}.service`;
const UNIT_FILE = `/etc/systemd/system/${UNIT}`;
const PM2_NAME = `thb-${TAG}`;

let backend: Backend;
let browser: Browser;
let serverId = '';
let stateDir = '';
let local = '';
let name = '';

const exec = (command: string) => backend.call<{ stdout: string; code: number }>('server_exec', { id: serverId, command, asRoot: false });
const toasts = () => browser.page.locator('[data-sonner-toast]').allInnerTexts();
const modal = () => browser.page.locator('.modal').last();
const DELETES = 'This deploy also deletes the files on the server that do not exist locally.';
const SWITCH_LABEL = { en: 'Delete server files that no longer exist locally', fa: 'حذف فایل‌هایی از سرور که دیگر در نسخه محلی نیستند' };

describe.skipIf(!HAVE_SSHD)('project server link and deploy tabs', () => {
  holdStandinUser(USER);
  suiteSetup(async () => {
    let standin: (rel: string, text: string | null) => void;
    ({ dir: stateDir, standin } = standinState(USER));
    standin('systemd/units', '');
    standin(`systemd/state-${UNIT}`, 'active enabled');
    standin('systemd/out-status', `● ${UNIT}\n   Active: active (running)\n`);
    mkdirSync(join(ROOT, 'app'), { recursive: true });
    writeFileSync(join(ROOT, 'app', 'app.js'), 'setInterval(() => console.log("tick"), 500);\n');
    execFileSync('chown', ['-R', USER, ROOT]);
    mkdirSync('/etc/systemd/system', { recursive: true });
    writeFileSync(UNIT_FILE, `[Service]\nExecStart=/usr/bin/node ${ROOT}/app/app.js\n`);

    local = mkdtempSync(join(tmpdir(), 'thb-link-'));
    const folder = join(local, `shop${TAG}`);
    mkdirSync(folder);
    writeFileSync(join(folder, 'index.html'), '<p>shop</p>\n');
    writeFileSync(join(folder, 'about.html'), '<p>about</p>\n');
    name = basename(folder);

    backend = await startBackend();
    serverId = await connectTestServer(backend, 'link', '/var/www/');
    const started = await exec(`cd '${ROOT}/app' && pm2 start app.js --name ${PM2_NAME} 2>&1`);
    expect(started.code, started.stdout).toBe(0);
    await backend.call('project_add_folder', { path: folder });

    browser = await openBrowser(backend.url);
    await waitReady(browser.page);
    await browser.page.click('.lang-toggle');
  });

  afterAll(async () => {
    if (serverId) await exec('pm2 kill').catch(() => {});
    await browser?.close();
    await backend?.stop();
    rmSync(UNIT_FILE, { force: true });
    rmSync(ROOT, { recursive: true, force: true });
    if (local) rmSync(local, { recursive: true, force: true });
    if (stateDir) rmSync(stateDir, { recursive: true, force: true });
  });

  test('pin, detect, and the services with their actions and logs', async () => {
    const { page } = browser;
    await openProjectTab(page, name, 'server');
    const tab = page.locator('.link-tab');
    await tab.locator('[data-field="server"]').selectOption(serverId);
    await tab.locator('[data-field="remotePath"]').fill(`${ROOT}/app`);
    await tab.locator('.btn.primary', { hasText: 'Pin' }).click();
    await expect.poll(toasts, { timeout: 30000 }).toContainEqual('Project pinned to the server');

    const unit = page.locator(`.svc-row[data-kind="systemd"]`, { hasText: UNIT });
    await unit.waitFor({ timeout: 90000 });
    // the row may come before its state does on a busy machine
    await expect.poll(() => unit.locator('.badge').first().getAttribute('class')).toContain('ok');
    expect(await unit.locator('.badge .dot.pulse').count()).toBe(1);
    const pm2 = page.locator('.svc-row[data-kind="pm2"]', { hasText: PM2_NAME });
    await pm2.waitFor();

    // restart asks first, then reports its success
    await unit.locator('[data-action="restart"]').click();
    await modal().locator('.modal-foot .btn.primary').click();
    await expect.poll(toasts, { timeout: 30000 }).toContainEqual(`restart ${UNIT} ✓`);
    // status asks nothing and opens the viewer
    await unit.locator('[data-action="status"]').click();
    await expect.poll(() => modal().innerText(), { timeout: 30000 }).toContain('Active: active (running)');
    await page.keyboard.press('Escape');
    await modal().waitFor({ state: 'detached' });
    // pm2 logs open as a log view with the question for the assistant
    await pm2.locator('[data-action="logs"]').click();
    await modal().locator('.modal-foot .btn').waitFor({ timeout: 30000 });
    expect(await modal().locator('.modal-foot').innerText()).toContain('Ask AI');
    await page.keyboard.press('Escape');
    await modal().waitFor({ state: 'detached' });

    await tab.locator('.btn', { hasText: 'Detect' }).click();
    await page.locator('.link-match[data-match-status="confirmed"]').waitFor({ timeout: 90000 });
  });

  test('deploy: default folder, preview, a manual deploy with history, a failing pre command', async () => {
    const { page } = browser;
    await openProjectTab(page, name, 'deploy');
    const tab = page.locator('.deploy-tab');
    await tab.locator('[data-field="remotePath"]').fill('');
    await tab.locator('[data-field="server"]').selectOption('');
    await tab.locator('[data-field="server"]').selectOption(serverId);
    expect(await tab.locator('[data-field="remotePath"]').inputValue()).toBe(`/var/www/${name}`);
    await tab.locator('[data-field="remotePath"]').fill(`${ROOT}/site`);

    await tab.locator('[data-action="plan"]').click();
    await expect.poll(() => page.locator('.deploy-plan').innerText(), { timeout: 60000 }).toContain('↑ index.html');

    await tab.locator('[data-action="deploy"]').click();
    expect(await modal().locator('.modal-body').innerText()).not.toContain(DELETES);
    await modal().locator('.modal-foot .btn.primary').click();
    await expect.poll(toasts, { timeout: 90000 }).toContainEqual('Deployment finished');
    await page.locator('.deploy-record[data-status="success"]').first().waitFor({ timeout: 30000 });
    expect(await page.locator('.deploy-log').innerText()).toContain('↑ ');
    expect(execFileSync('cat', [`${ROOT}/site/index.html`], { encoding: 'utf8' })).toContain('shop');

    // With the delete switch on, the confirmation says that the run deletes, and the live log names
    // what it deleted, as the history does.
    writeFileSync(`${ROOT}/site/stale.txt`, 'only on the server\n');
    execFileSync('chown', [USER, `${ROOT}/site/stale.txt`]);
    await tab.locator('[role="switch"]').click();
    await tab.locator('[data-action="deploy"]').click();
    await expect.poll(() => modal().locator('.modal-body').innerText()).toContain(DELETES);
    await modal().locator('.modal-foot .btn.primary').click();
    await expect.poll(() => page.locator('.deploy-record[data-status="success"]').count(), { timeout: 90000 }).toBe(2);
    await expect.poll(() => page.locator('.deploy-log').innerText()).toContain('✕ stale.txt');
    expect(await page.locator('.deploy-record').first().locator('pre').textContent()).toContain('✕ stale.txt');
    await tab.locator('[role="switch"]').click();

    await tab.locator('[data-field="preLocal"]').fill('sleep 2\nfalse');
    await tab.locator('[data-action="deploy"]').click();
    await modal().locator('.modal-foot .btn.primary').click();
    await expect.poll(() => tab.locator('[data-action="plan"]').isDisabled(), { timeout: 10000 }).toBe(true);
    expect(await tab.locator('[data-action="deploy"]').isDisabled()).toBe(true);
    await expect.poll(async () => (await toasts()).some((x) => x.includes('false')), { timeout: 60000 }).toBe(true);
    await page.locator('.deploy-record[data-status="failed"]').first().waitFor({ timeout: 30000 });
    await tab.locator('[data-field="preLocal"]').fill('');
    await tab.locator('[data-action="save"]').click();
  });

  // The delete switch once drew its knob over the word "Save": a click there flipped it and saved
  // nothing, and the next deploy deleted the server's files.
  test('the delete switch stands with its label, and a click anywhere on Save saves and leaves it as it was, in both languages and sizes', async () => {
    const { page } = browser;
    const stored = async () => (await backend.call<{ name: string; deploy: { deleteExtra: boolean } | null }[]>('projects_list')).find((p) => p.name === name)?.deploy?.deleteExtra;
    for (const lang of ['en', 'fa'] as const) {
      if (lang === 'fa') await page.click('.lang-toggle');
      for (const size of [{ width: 1366, height: 768 }, { width: 800, height: 600 }]) {
        await page.setViewportSize(size);
        await openProjectTab(page, name, 'deploy');
        // named by the text beside it, which the user sees
        const toggle = page.getByRole('switch', { name: SWITCH_LABEL[lang] });
        await toggle.waitFor();
        const save = page.locator('.deploy-tab [data-action="save"]');
        await save.scrollIntoViewIfNeeded();
        await shot(page, `deploy-settings-${lang}-${size.width}x${size.height}`);
        for (const on of [false, true]) {
          if ((await toggle.getAttribute('aria-checked')) !== String(on)) await toggle.click();
          await save.scrollIntoViewIfNeeded();
          const box = (await save.boundingBox())!;
          // the middle, and near either end of the word
          for (const fx of [0.5, 0.12, 0.88]) {
            const saved = page.waitForResponse((r) => r.url().includes('/ipc/project_update'), { timeout: 15000 });
            await page.mouse.click(box.x + box.width * fx, box.y + box.height / 2);
            await saved;
            expect(await toggle.getAttribute('aria-checked'), `${lang} ${size.width} ${fx}`).toBe(String(on));
            expect(await stored(), `${lang} ${size.width} ${fx}`).toBe(on);
          }
        }
        await toggle.click();
        await save.click();
        await expect.poll(stored).toBe(false);
      }
    }
    await page.click('.lang-toggle');
    await page.setViewportSize({ width: 1360, height: 860 });
  });
});
