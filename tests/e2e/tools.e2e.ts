import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { openBrowser, repoRoot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

let backend: Backend;
let browser: Browser;
let bin: string;
let dockerLog: string;
let dockerState: string;

// Stand-ins first on the back end's PATH: docker, pkexec and a folder where the fake installer
// leaves the programs it "installs".
suiteSetup(async () => {
  backend = await startBackend({
    prepare(tmp, env) {
      bin = join(tmp, 'bin');
      mkdirSync(bin);
      for (const name of ['docker', 'pkexec']) symlinkSync(join(repoRoot, 'tests', 'stand-ins', name), join(bin, name));
      dockerLog = join(tmp, 'docker.log');
      env.PATH = `${bin}:${env.PATH ?? ''}`;
      env.FAKE_PKEXEC_BIN_DIR = bin;
      env.FAKE_DOCKER_LOG = dockerLog;
      dockerState = join(tmp, 'docker.state');
      env.FAKE_DOCKER_STATE_FILE = dockerState;
    },
  });
  await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
  await browser.page.click('.nav-item[data-page="tools"]');
  await browser.page.waitForSelector('[data-page-view="tools"] .tool-card');
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

const quick = () => browser.page.locator('.quick-commands button').allInnerTexts();
const card = (id: string) => browser.page.locator(`.tool-card[data-tool="${id}"]`);
const consoleText = () => browser.page.locator('[data-page-view="tools"] .console').first().innerText();

async function confirm() {
  await browser.page.locator('.modal-foot .btn').last().click();
  await browser.page.waitForSelector('.modal', { state: 'detached' });
}

describe('tools page', () => {
  test('hiding docker drops its quick commands, also after a reload', async () => {
    expect(await quick()).toContain('docker ps');
    await card('docker').locator('.tool-toggle').click();
    await expect.poll(quick).not.toContain('docker ps');
    expect(await quick()).not.toContain('docker images');
    await browser.page.reload();
    await waitReady(browser.page);
    await browser.page.click('.nav-item[data-page="tools"]');
    await browser.page.waitForSelector('[data-page-view="tools"] .tool-card');
    await expect.poll(quick).not.toContain('docker ps');
    // Shown again for the rest of the suite.
    await browser.page.locator('.card-title button', { hasText: 'Show hidden' }).click();
    await card('docker').locator('.tool-toggle').click();
    await expect.poll(quick).toContain('docker ps');
  });

  test('an install runs as a job and the tools are detected again', async () => {
    await expect.poll(() => card('gh').innerText()).toContain('Not installed');
    await card('gh').locator('.tool-actions button', { hasText: 'Install' }).click();
    await confirm();
    await expect.poll(consoleText).toContain('$ pkexec apt-get install -y gh');
    await expect.poll(consoleText).toContain('■ exit 0');
    await expect.poll(() => card('gh').innerText(), { timeout: 30000 }).toContain('gh version 9.9.9');
    const log = await backend.call<{ message: string }[]>('activity_list', { limit: 20, category: 'tools' });
    expect(log.map((e) => e.message)).toContain('▶ install gh: pkexec apt-get install -y gh');
  });

  test('the runner runs a command and Stop ends it', async () => {
    const { page } = browser;
    await page.fill('.runner-input', 'echo hi');
    await page.press('.runner-input', 'Enter');
    await expect.poll(consoleText).toContain('$ echo hi\nhi\n■ exit 0');
    await page.fill('.runner-input', 'sleep 30');
    await page.press('.runner-input', 'Enter');
    await page.locator('[data-page-view="tools"] .btn.danger', { hasText: 'Stop' }).click();
    await expect.poll(consoleText).toContain('■ stopped');
  });

  test('local Docker: rows, logs, remove-image by ID, daemon down', async () => {
    const { page } = browser;
    const docker = page.locator('.docker-card');
    await expect.poll(() => docker.locator('.docker-row').count()).toBe(2);
    expect(await docker.locator('.docker-row').first().innerText()).toContain('postgres:16');
    await docker.locator('.docker-row').first().locator('button[aria-label="logs"]').click();
    await expect.poll(() => page.locator('.modal').innerText()).toContain('log line 1 of db');
    await page.locator('.modal .modal-head button').click();
    await page.waitForSelector('.modal', { state: 'detached' });

    await docker.locator('.segmented button').nth(1).click();
    await expect.poll(() => docker.locator('.docker-row').count()).toBe(1);
    await docker.locator('.docker-row button[aria-label="remove-image"]').click();
    await confirm();
    await expect.poll(() => readFileSync(dockerLog, 'utf8')).toContain('rmi sha256:0a1b2c3d4e5f');

    writeFileSync(dockerState, 'down');
    await docker.locator('.card-title .btn.icon').click();
    await expect.poll(() => docker.locator('.docker-error').innerText()).toContain('Cannot connect to the Docker daemon');
  });

  test('doctor: a scan shows its cards; passed checks on request', async () => {
    const { page } = browser;
    await page.click('.resolver-scan');
    await page.waitForSelector('.resolver-card .check-card, .resolver-card .callout', { timeout: 60000 });
    await page.locator('.resolver-card .card-title button', { hasText: 'Show passed checks' }).click();
    await expect.poll(() => page.locator('.resolver-card .check-card').count()).toBeGreaterThanOrEqual(5);
    expect(await page.locator('.check-card[data-check="long_paths"]').innerText()).toContain('Not needed on Linux');
  });
});
