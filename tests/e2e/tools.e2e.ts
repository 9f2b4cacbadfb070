import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { openBrowser, repoRoot, settled, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';
import { SIX_LOOKS, axeFindings } from './looks';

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
    // Pressed at once, most often before job_run has answered: the Stop is kept until the job's id
    // is known. The process tree's end can take a while on a busy machine; a Stop that was lost
    // would end with "■ exit 0" instead.
    await page.locator('[data-page-view="tools"] .btn.danger', { hasText: 'Stop' }).click();
    await expect.poll(consoleText, { timeout: 30000 }).toContain('$ sleep 30\n■ stopped');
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

  test.each(SIX_LOOKS)('$lang $theme $width×$height: each tool a card of the grid with its actions inside it, nothing sideways, axe-clean', async (look) => {
    const { page } = browser;
    await page.setViewportSize({ width: look.width, height: look.height });
    for (const [key, value] of [['ui.lang', look.lang], ['ui.theme', look.theme], ['ui.animations', 'false']]) await backend.call('setting_set', { key, value });
    await page.reload();
    await waitReady(page);
    await page.click('.nav-item[data-page="tools"]');
    await page.waitForSelector('[data-page-view="tools"] .tool-card');
    await settled(page);
    const layout = await page.evaluate(() => {
      const faults: string[] = [];
      const cards = [...document.querySelectorAll<HTMLElement>('.tool-card')];
      for (const card of cards) {
        const box = card.getBoundingClientRect();
        const where = card.dataset.tool;
        if (box.width < 190) faults.push(`${where}: ${Math.round(box.width)} px wide`);
        if (getComputedStyle(card).borderTopWidth !== '3px') faults.push(`${where}: top stripe ${getComputedStyle(card).borderTopWidth}`);
        // its name, badge, version and every action drawn within its own box
        for (const el of card.querySelectorAll<HTMLElement>('.tool-id, .badge, .tool-version, .tool-actions .btn')) {
          const r = el.getBoundingClientRect();
          if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) {
            faults.push(`${where}: ${el.className} outside its card`);
          }
        }
      }
      const content = document.querySelector('.content')!;
      return {
        faults,
        cards: cards.length,
        rows: new Set(cards.map((c) => Math.round(c.getBoundingClientRect().top))).size,
        sideways: content.scrollWidth - content.clientWidth,
      };
    });
    const where = `${look.lang} ${look.theme} ${look.width}`;
    expect(layout.faults, `${where}: ${layout.faults.join('\n')}`).toEqual([]);
    // side by side: fewer rows than cards
    expect(layout.rows, where).toBeLessThan(layout.cards);
    expect(layout.sideways, where).toBeLessThanOrEqual(1);
    expect(await axeFindings(page, '[data-page-view="tools"]'), where).toEqual([]);
    if (look.width < 1000) await shot(page, `tools-${look.lang}-${look.theme}-800x600`);
    expect(browser.errors).toEqual([]);
  });
});
