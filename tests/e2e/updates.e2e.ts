import { spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { exePath, freshFolder, openBrowser, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

const standInPath = join(exePath, '..', 'update_stand_in');

let standIn: ChildProcess;
let standInDir: string;
let manifestUrl: string;
let programCopy: string;
let backend: Backend;
let browser: Browser;

// The stand-in update server offers 1.6.0 with markup in its notes; its package is a script that
// leaves a marker with its process id and arguments when the restarted program runs, and then
// becomes the built program (linked as `next`) with those arguments.
async function startStandIn(): Promise<{ url: string; ca: string }> {
  standInDir = freshFolder('thb-e2e-upd-');
  mkdirSync(join(standInDir, 'next'));
  const next = join(standInDir, 'next', 'tarnikhub');
  try {
    linkSync(exePath, next);
  } catch {
    copyFileSync(exePath, next);
  }
  standIn = spawn(standInPath, [standInDir, next], { stdio: ['pipe', 'pipe', 'inherit'] });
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

suiteSetup(async () => {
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

// The program the restart started, once there is one: nobody's child here.
let restartedPid: number | null = null;

afterAll(async () => {
  await browser?.close();
  if (restartedPid) {
    try {
      process.kill(restartedPid, 'SIGTERM');
    } catch {
      /* already gone */
    }
  }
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

    // The silent check after the reload answers the version put off, and no dialog follows its answer.
    const checked = browser.page.waitForResponse((r) => new URL(r.url()).pathname === '/ipc/app_update_check', { timeout: 30000 });
    await browser.page.reload();
    await waitReady(browser.page);
    expect(((await (await checked).json()) as { version: string }).version).toBe('1.6.0');
    await browser.page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
    expect(await dialog().count()).toBe(0);
  });

  test('"Check for updates" offers it again; cancel closes the dialog', async () => {
    await browser.page.click('.nav-item[data-page="updates"]');
    await browser.page.waitForSelector('[data-page-view="updates"]');
    await expect.poll(() => browser.page.locator('[data-testid="update-url"]').innerText()).toBe(manifestUrl);
    await browser.page.click('[data-testid="update-check"]');
    await dialog().waitFor();
    expect(await browser.page.evaluate(() => localStorage.getItem('update.skipped'))).toBeNull();
    await browser.page.click('.tku-pri');
    await browser.page.click('.tku-sec');
    await dialog().waitFor({ state: 'detached' });
  });

  test('download, install and restart: the new program answers on the same port with the same data, and the page reloads', async () => {
    const { page } = browser;
    // Data that must still be there after the restart.
    const kept = join(backend.tmp, 'kept');
    mkdirSync(kept);
    const project = await backend.call<{ id: string }>('project_add_folder', { path: kept });
    const port = new URL(backend.origin).port;

    await page.click('[data-testid="update-check"]');
    await dialog().waitFor();
    await page.click('.tku-pri');
    await page.locator('.tku.ok').waitFor({ timeout: 30000 });
    expect(readFileSync(programCopy, 'utf8').startsWith('#!/bin/sh')).toBe(true);
    expect(existsSync(`${programCopy}.old`)).toBe(true);
    await page.evaluate(() => {
      (window as unknown as { __beforeRestart: number }).__beforeRestart = 1;
      // The restarted stand-in is this same build: its silent check must not offer 1.6.0 again.
      localStorage.setItem('update.skipped', '1.6.0');
    });
    await page.click('.tku-pri');

    // Started again in the same mode with the same arguments, on the port it had.
    const marker = join(standInDir, 'restarted');
    await expect.poll(() => existsSync(marker), { timeout: 25000 }).toBe(true);
    const [pid, args] = readFileSync(marker, 'utf8').split('\n');
    restartedPid = Number(pid);
    expect(args).toBe(`--serve --test-hooks --data-dir ${join(backend.tmp, 'data')} --port ${port}`);

    // The page loads again from the new program and is let in with the key it already holds.
    await page.waitForFunction(() => !(window as unknown as { __beforeRestart?: number }).__beforeRestart, null, {
      timeout: 30000,
    });
    await waitReady(page);
    expect(await page.locator('.no-conn').count()).toBe(0);
    await page.click('.nav-item[data-page="projects"]');
    await page.locator(`.project-card[data-id="${project.id}"]`).waitFor();
    // ...and so is anyone holding the address the first program printed.
    const list = await backend.call<{ id: string }[]>('projects_list');
    expect(list.map((p) => p.id)).toEqual([project.id]);
  });
});
