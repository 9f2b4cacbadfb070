import { spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { exePath, freshFolder, openBrowser, startBackend, waitReady, type Backend, type Browser } from './harness';

const standInPath = join(exePath, '..', 'update_stand_in');

let standIn: ChildProcess;
let standInDir: string;
let manifestUrl: string;
let programCopy: string;
let backend: Backend;
let browser: Browser;

// The stand-in update server offers 1.6.0 with markup in its notes; its package is a script that
// leaves a marker when the restarted program runs.
async function startStandIn(): Promise<{ url: string; ca: string }> {
  standInDir = freshFolder('thb-e2e-upd-');
  standIn = spawn(standInPath, [standInDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`the update stand-in did not start: ${out}`)), 20000);
    standIn.stdout!.on('data', (b: Buffer) => {
      out += b.toString();
      const m = /update stand-in (\S+) (\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({ url: m[1], ca: m[2] });
      }
    });
  });
}

const dialog = () => browser.page.locator('.tku-back');

beforeAll(async () => {
  const { url, ca } = await startStandIn();
  manifestUrl = url;
  // Installing replaces the program file: run a copy, never the build's own.
  const appDir = join(standInDir, 'app');
  mkdirSync(appDir);
  programCopy = join(appDir, 'tarnikhub');
  copyFileSync(exePath, programCopy);
  backend = await startBackend({ exe: programCopy, env: { THB_TEST_UPDATE_CA: ca } });
  await backend.call('setting_set', { key: 'update.url', value: manifestUrl });
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  standIn?.stdin?.end();
});

describe('self-update', () => {
  test('the silent check offers the update with its notes as text; "Update Later" puts it off', async () => {
    await dialog().waitFor({ timeout: 15000 });
    const notes = await browser.page.locator('.tku-notes li').allInnerTexts();
    expect(notes).toEqual(['<b>Bold</b> and <script>x()</script>', 'Second note']);
    expect(await browser.page.locator('.tku-notes b, .tku-notes script').count()).toBe(0);
    await browser.page.click('.tku-sec');
    await dialog().waitFor({ state: 'detached' });
    expect(await browser.page.evaluate(() => localStorage.getItem('update.skipped'))).toBe('1.6.0');

    await browser.page.reload();
    await waitReady(browser.page);
    await browser.page.waitForTimeout(7500);
    expect(await dialog().count()).toBe(0);
  });

  test('"Check for updates" offers it again; cancel closes the dialog', async () => {
    await browser.page.click('.nav-item[data-page="updates"]');
    await browser.page.waitForSelector('[data-page-view="updates"]');
    expect(await browser.page.locator('[data-testid="update-url"]').innerText()).toBe(manifestUrl);
    await browser.page.click('[data-testid="update-check"]');
    await dialog().waitFor();
    expect(await browser.page.evaluate(() => localStorage.getItem('update.skipped'))).toBeNull();
    await browser.page.click('.tku-pri');
    await browser.page.click('.tku-sec');
    await dialog().waitFor({ state: 'detached' });
  });

  test('download, install and restart into the new program', async () => {
    await browser.page.click('[data-testid="update-check"]');
    await dialog().waitFor();
    await browser.page.click('.tku-pri');
    await browser.page.locator('.tku.ok').waitFor({ timeout: 30000 });
    expect(readFileSync(programCopy, 'utf8').startsWith('#!/bin/sh')).toBe(true);
    expect(existsSync(`${programCopy}.old`)).toBe(true);
    await browser.page.click('.tku-pri');
    await expect.poll(() => existsSync(join(standInDir, 'restarted')), { timeout: 25000 }).toBe(true);
  });
});
