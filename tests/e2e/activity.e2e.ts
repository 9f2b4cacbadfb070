import { afterAll, describe, expect, test } from 'vitest';
import { holdEvents, releaseEvents } from './eventStream';
import { freshFolder, openBrowser, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

let backend: Backend;
let browser: Browser;

interface Entry {
  id: number;
  level: string;
  message: string;
}

suiteSetup(async () => {
  backend = await startBackend();
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
  await browser.page.click('.nav-item[data-page="activity"]');
  await browser.page.waitForSelector('[data-page-view="activity"]');
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

const rows = () => browser.page.locator('.activity-table tbody tr');
const levelButton = (i: number) => browser.page.locator('[data-page-view="activity"] .segmented button').nth(i);

describe('activity page', () => {
  test('a new entry is listed first while the page is open', async () => {
    // The log is never empty here (the first start logs the version): the page has loaded it once
    // a row shows, and an entry made while that load is still on its way must not be lost either.
    await rows().first().waitFor();
    const before = await rows().count();
    await backend.call('project_add_folder', { path: freshFolder('thb-e2e-act-') });
    const [newest] = await backend.call<Entry[]>('activity_list', { limit: 1, category: null });
    expect(newest).toBeTruthy();
    await expect.poll(() => rows().count()).toBeGreaterThan(before);
    await expect.poll(() => rows().first().innerText()).toContain(newest.message);
  });

  test('the level filter shows only that level; "all" shows every level', async () => {
    const all = await backend.call<Entry[]>('activity_list', { limit: 1000, category: null });
    const levels = ['success', 'warning', 'error'];
    for (const [i, level] of levels.entries()) {
      await levelButton(i + 1).click();
      const want = all.filter((e) => e.level === level).length;
      if (want === 0) {
        await browser.page.waitForSelector('[data-page-view="activity"] .empty');
        expect(await rows().count()).toBe(0);
      } else {
        await expect.poll(() => rows().count()).toBe(want);
        expect(new Set(await rows().evaluateAll((r) => r.map((x) => x.getAttribute('data-level'))))).toEqual(new Set([level]));
      }
    }
    await levelButton(0).click();
    await expect.poll(() => rows().count()).toBe(all.length);
  });

  test('clearing asks first; refusing keeps the log, confirming empties it', async () => {
    const { page } = browser;
    const n = await rows().count();
    expect(n).toBeGreaterThan(0);
    await page.locator('.ph-actions .btn.danger').click();
    await page.locator('.modal-foot .btn').first().click();
    await page.waitForSelector('.modal', { state: 'detached' });
    expect(await rows().count()).toBe(n);
    await page.locator('.ph-actions .btn.danger').click();
    await page.locator('.modal-foot .btn.danger').click();
    await page.waitForSelector('[data-page-view="activity"] .empty');
    expect(await rows().count()).toBe(0);
    expect(await backend.call<Entry[]>('activity_list', { limit: 10, category: null })).toEqual([]);
  });

  test('an entry logged while the event stream was cut shows once it is back, the typed search kept', async () => {
    const { page } = browser;
    const search = page.locator('[data-page-view="activity"] input[type="search"]');
    await search.fill('resync');
    await holdEvents(backend);
    await backend.call('project_add_folder', { path: freshFolder('thb-e2e-resync-') });
    await releaseEvents(backend, page);
    await expect.poll(() => rows().count()).toBe(1);
    expect(await rows().first().innerText()).toContain('thb-e2e-resync-');
    expect(await search.inputValue()).toBe('resync');
    expect(await page.locator('[data-page-view="activity"]').count()).toBe(1);
  });
});
