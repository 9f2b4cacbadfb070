import { afterAll, describe, expect, test } from 'vitest';
import { freshFolder, openBrowser, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

let backend: Backend;
let browser: Browser;

suiteSetup(async () => {
  backend = await startBackend();
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

const PERSIAN_ZERO = '۰';
const PERSIAN_ONE = '۱';

describe('dashboard', () => {
  test('a fresh install shows zero counts, the open checklist and the empty cards', async () => {
    const { page } = browser;
    await page.waitForSelector('[data-page-view="dashboard"] .dash-checklist');
    await expect.poll(() => page.locator('.stat-value').allInnerTexts()).toEqual([PERSIAN_ZERO, PERSIAN_ZERO, PERSIAN_ZERO, PERSIAN_ZERO]);
    expect(await page.locator('.dash-step').evaluateAll((s) => s.map((e) => e.getAttribute('data-done')))).toEqual(['false', 'false', 'false', 'false']);
    // platform card says "empty", the servers card shows its empty state with the add button
    expect(await page.locator('.dash-servers .empty .btn.primary').count()).toBe(1);
    expect(await page.locator('.dash-platforms .bar-row').count()).toBe(0);
  });

  test('a project added through the back end shows up without a reload', async () => {
    const { page } = browser;
    const folder = freshFolder('thb-e2e-proj-');
    const marker = await page.evaluate(() => ((window as unknown as { __mark: number }).__mark = 42));
    await backend.call('project_add_folder', { path: folder });
    await expect.poll(() => page.locator('.stat-value').first().innerText()).toBe(PERSIAN_ONE);
    await expect.poll(() => page.locator('.dash-step[data-step="1"]').getAttribute('data-done')).toBe('true');
    // step 2 stays open until the project is scanned
    expect(await page.locator('.dash-step[data-step="2"]').getAttribute('data-done')).toBe(String(await isScanned(backend)));
    await expect.poll(() => page.locator('.dash-activity .row').count()).toBeGreaterThan(0);
    expect(await page.evaluate(() => (window as unknown as { __mark?: number }).__mark)).toBe(marker);
  });
});

async function isScanned(b: Backend): Promise<boolean> {
  const d = await b.call<{ unscanned: number }>('dashboard');
  return d.unscanned === 0;
}
