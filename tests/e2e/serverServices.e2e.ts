// The server page's services, logs and Docker tabs against the test sshd, its server-side stand-ins
// (systemctl, journalctl, docker) and the real pm2.
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { openBrowser, rawKeysOnPage, settled, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';
import { inEachLook, openServerTab } from './serverTabs';
import { connectTestServer, holdStandinUser, standinState } from './testServer';

const env = process.env;
const HAVE_SSHD = !!env.THB_SSH_HOST && !!env.THB_SSH_STANDIN_STATE;
const USER = env.THB_SSH_USER_NOPASSWD ?? '';
const PM2_NAME = 'thb-e2e-sleep';
const LOG_FILE = `/tmp/thb-e2e-${process.pid}.log`;

let backend: Backend;
let browser: Browser;
let serverId = '';
let stateDir = '';

let standin: (rel: string, text: string | null) => void = () => {};

const exec = (command: string) => backend.call<{ stdout: string; code: number }>('server_exec', { id: serverId, command, asRoot: false });
const toasts = () => browser.page.locator('[data-sonner-toast]').allInnerTexts();
const modal = () => browser.page.locator('.modal').last();

async function openServerPage(page: Page) {
  await page.click('.nav-item[data-page="servers"]');
  await page.locator(`.srv-card[data-id="${serverId}"] .srv-open`).click();
  await page.waitForSelector('[data-page-view="server"] .tabs', { timeout: 30000 });
}

// The services tab's views, by their place in the segmented control.
const view = (page: Page, n: number) => page.locator('.srv-svc-bar .segmented button').nth(n).click();

describe.skipIf(!HAVE_SSHD)('server services, logs and Docker', () => {
  holdStandinUser(USER);
  suiteSetup(async () => {
    ({ dir: stateDir, standin } = standinState(USER));
    standin(
      'systemd/units',
      'nginx.service loaded active running A <b>web</b> server\ncron.service loaded inactive dead Regular background jobs\nbad.service loaded failed failed Broken unit\n',
    );
    standin('systemd/unit-files', 'nginx.service enabled enabled\ncron.service disabled enabled\nbad.service enabled enabled\n');
    standin('systemd/out-status', '● nginx.service - A web server\n   Active: active (running)\n');
    standin('docker/down', '');

    backend = await startBackend();
    serverId = await connectTestServer(backend, 'svc', '/tmp');
    // a real pm2 process of the login user
    standin('app.js', 'setInterval(() => {}, 1000);\n');
    const started = await exec(`pm2 start '${join(stateDir, 'app.js')}' --name ${PM2_NAME} 2>&1`);
    expect(started.code, started.stdout).toBe(0);
    await exec(`printf 'all good\\nERROR boom <b>x</b>\\nwarn: disk low\\nplain again\\n' > ${LOG_FILE}`);

    browser = await openBrowser(backend.url);
    await waitReady(browser.page);
    await browser.page.click('.lang-toggle');
    await openServerPage(browser.page);
  });

  afterAll(async () => {
    if (serverId) await exec(`pm2 kill; rm -f ${LOG_FILE}`).catch(() => {});
    await browser?.close();
    await backend?.stop();
    if (stateDir) rmSync(stateDir, { recursive: true, force: true });
  });

  test('a custom managed service is added in the form and its status opens the output dialog', async () => {
    const { page } = browser;
    await openServerTab(page, 'services');
    await page.locator('.svc-add').click();
    const m = modal();
    await m.locator('[data-field="name"]').fill('custom-app');
    await m.locator('[data-field="kind"]').selectOption('custom');
    await m.locator('[data-field="statusCmd"]').fill('echo custom-status-ok');
    await m.locator('.managed-save').click();
    await m.waitFor({ state: 'detached' });
    const card = page.locator('.managed-card[data-name="custom-app"]');
    await card.waitFor();
    await card.locator('[data-act="status"]').click();
    await page.locator('.modal .srv-output').waitFor({ timeout: 30000 });
    expect(await page.locator('.modal .srv-output').innerText()).toContain('custom-status-ok');
    await shot(page, 'server-services-output-en-dark');
    await page.keyboard.press('Escape');
    await page.locator('.modal').waitFor({ state: 'detached' });
  });

  test('systemd units: only-active hides inactive ones, stop asks in danger style, restart does not', async () => {
    const { page } = browser;
    await view(page, 1);
    const rows = page.locator('.srv-units tbody tr');
    await expect.poll(() => rows.evaluateAll((trs) => trs.map((tr) => tr.getAttribute('data-name'))), { timeout: 30000 }).toEqual(['nginx.service', 'bad.service']);
    // a description is text, never markup
    expect(await page.locator('.srv-units b').count()).toBe(0);
    await page.locator('.srv-svc-bar [role="switch"]').click();
    await expect.poll(() => rows.count()).toBe(3);
    expect(await page.locator('.srv-units tr[data-name="cron.service"] .badge').getAttribute('class')).toBe('badge');
    await shot(page, 'server-services-en-dark');

    const nginx = page.locator('.srv-units tr[data-name="nginx.service"]');
    await nginx.locator('[data-act="stop"]').click();
    expect(await modal().locator('.modal-foot .btn.danger').count()).toBe(1);
    await modal().locator('.modal-foot .btn').first().click();
    await modal().waitFor({ state: 'detached' });

    await nginx.locator('[data-act="restart"]').click();
    expect(await modal().locator('.modal-foot .btn.danger').count()).toBe(0);
    await modal().locator('.modal-foot .btn.primary').click();
    await expect.poll(toasts, { timeout: 30000 }).toContainEqual('restart nginx.service ✓');

    // status never asks and shows what the unit printed
    await nginx.locator('[data-act="status"]').click();
    await page.locator('.modal .srv-output').waitFor({ timeout: 30000 });
    expect(await page.locator('.modal .srv-output').innerText()).toContain('Active: active (running)');
    await page.keyboard.press('Escape');
  });

  test('the real pm2 process is listed, and its logs button opens the logs tab on it', async () => {
    const { page } = browser;
    await view(page, 3);
    const row = page.locator(`.srv-pm2 tr[data-name="${PM2_NAME}"]`);
    await row.waitFor({ timeout: 30000 });
    expect(await row.locator('.badge').innerText()).toBe('online');
    await row.locator('[data-act="logs"]').click();
    await page.waitForSelector('.srv-tab[data-tab="logs"]');
    expect(await page.locator('.srv-logs [data-field="source"]').inputValue()).toBe('pm2');
    expect(await page.locator('.srv-logs [data-field="target"]').inputValue()).toBe(PM2_NAME);
  });

  test('a log file shows its error lines marked, and "errors only" replaces the filter', async () => {
    const { page } = browser;
    await openServerTab(page, 'logs');
    await page.locator('.srv-logs [data-field="source"]').selectOption('file');
    await page.locator('.srv-logs [data-field="target"]').fill(LOG_FILE);
    await page.locator('.logs-refresh').click();
    const consoleRows = page.locator('.srv-log-console > div');
    await expect.poll(() => consoleRows.count(), { timeout: 30000 }).toBe(4);
    expect(await page.locator('.srv-log-console .err-line').allInnerTexts()).toEqual(['ERROR boom <b>x</b>']);
    expect(await page.locator('.srv-log-console .meta-line').allInnerTexts()).toEqual(['warn: disk low']);
    expect(await page.locator('.srv-log-console b').count()).toBe(0);
    await shot(page, 'server-logs-en-dark');

    const filter = page.locator('.srv-logs [data-field="filter"]');
    await filter.fill('good');
    await page.locator('.logs-errors-only').click();
    expect(await filter.inputValue()).toBe('error|fail|fatal|exception|critical');
    await page.locator('.logs-refresh').click();
    await expect.poll(() => consoleRows.allInnerTexts(), { timeout: 30000 }).toEqual(['ERROR boom <b>x</b>']);
  });

  test('Docker: a stopped engine shows the note with its error; a running one its containers and images', async () => {
    const { page } = browser;
    await openServerTab(page, 'docker');
    const note = page.locator('.srv-tab .callout');
    await note.waitFor({ timeout: 30000 });
    expect(await note.innerText()).toContain('Docker is not available:');
    expect(await note.innerText()).toContain('Cannot connect to the Docker daemon');

    standin('docker/down', null);
    // a running engine with nothing on it: one empty state, not bare column headers
    await openServerTab(page, 'command');
    await openServerTab(page, 'docker');
    await page.locator('.srv-tab .empty').waitFor({ timeout: 30000 });
    expect(await page.locator('.srv-tab .empty').innerText()).toContain('No containers or images on this server');
    expect(await page.locator('.srv-tab table').count()).toBe(0);
    // and no "Containers" heading above it: the empty state's title is the tab's one heading
    expect(await page.locator('.srv-tab h2').allInnerTexts()).toEqual(['No containers or images on this server']);

    standin(
      'docker/ps',
      '{"ID":"3f2a1b4c5d6e","Image":"postgres:16","Names":"db","Ports":"0.0.0.0:5432->5432/tcp","State":"running","Status":"Up 2 hours"}\n' +
        '{"ID":"9a8b7c6d5e4f","Image":"nginx:latest","Names":"web","State":"exited","Status":"Exited (0) 3 days ago"}\n',
    );
    standin('docker/images', '{"Repository":"postgres","Tag":"16","ID":"sha256:0a1b2c","Size":"432MB","CreatedSince":"2 weeks ago"}\n');
    await openServerTab(page, 'command');
    await openServerTab(page, 'docker');
    const containers = page.locator('.srv-containers tbody tr');
    await expect.poll(() => containers.count(), { timeout: 30000 }).toBe(2);
    expect(await page.locator('.srv-containers tr[data-name="db"] .badge').getAttribute('class')).toBe('badge ok');
    expect(await page.locator('.srv-containers tr[data-name="web"] .badge').getAttribute('class')).toBe('badge err');
    await expect.poll(() => page.locator('.srv-images tbody tr').count()).toBe(1);
    expect(await page.locator('.srv-images tbody tr').innerText()).toContain('432MB');
    await shot(page, 'server-docker-en-dark');
  });

  test('the tabs in both languages and themes without raw keys', async () => {
    const { page } = browser;
    await inEachLook(backend, page, async (look) => {
      await openServerPage(page);
      for (const tab of ['services', 'logs', 'docker'] as const) {
        await openServerTab(page, tab);
        await settled(page, 1500);
        expect(await rawKeysOnPage(page)).toEqual([]);
        if (tab === 'logs' && look.startsWith('fa')) {
          // the examples keep the words the server's tools take, framed in Persian
          await page.selectOption('.srv-logs [data-field="source"]', 'journal');
          expect(await page.getAttribute('.srv-logs [data-field="target"]', 'placeholder')).toBe('nginx (اختیاری)');
          expect(await page.getAttribute('.srv-logs [data-field="since"]', 'placeholder')).toBe('مثلاً \u200e1 hour ago');
        }
        await shot(page, `server-${tab}-${look}`);
      }
    });
  }, 240000);
});
