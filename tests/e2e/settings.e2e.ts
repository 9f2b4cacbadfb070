// The settings page, the tray popup and the help page and drawer; screenshots of the new pages
// in both themes and languages.
import { afterAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { freshFolder, openBrowser, rawKeysOnPage, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

let backend: Backend;
let browser: Browser;

suiteSetup(async () => {
  backend = await startBackend();
  await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
  // The page's own motion setting is checked here as a user has it: on, with no system preference.
  browser = await openBrowser(backend.url, { motion: 'no-preference' });
  await waitReady(browser.page);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

const go = async (page: Page, id: string) => {
  await page.locator(`.nav-item[data-page="${id}"]`).click();
  await page.waitForSelector(`[data-page-view="${id}"]`);
};

const HELP_BUTTON = '.titlebar button:has(svg.lucide-circle-help)';

const settings = () => backend.call<Record<string, string>>('settings_all');

async function windowOps(): Promise<{ window: string; op: string }[]> {
  const res = await fetch(`${backend.origin}/test/window-ops`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${backend.token}`, 'Content-Type': 'application/json' },
    body: '{}',
  });
  return (await res.json()) as { window: string; op: string }[];
}

describe('settings', () => {
  test('accent, text size and effects reach the page and the stored settings', async () => {
    const { page } = browser;
    await go(page, 'settings');
    await page.locator('.accent-swatch[data-color="#22c55e"]').click();
    expect(await page.evaluate(() => document.documentElement.style.getPropertyValue('--accent'))).toBe('#22c55e');
    await page.locator('.font-scale').fill('1.25');
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.body).fontSize)).toBe('17.5px');
    expect(await page.locator('.font-percent').innerText()).toBe('125%');
    await page.locator('.set-anim-toggle [role="switch"]').click();
    expect(await page.evaluate(() => document.documentElement.classList.contains('no-anim'))).toBe(true);
    await expect.poll(async () => {
      const s = await settings();
      return [s['ui.accent'], s['ui.fontScale'], s['ui.animations']];
    }).toEqual(['#22c55e', '1.25', 'false']);
    // back to the defaults for the screenshots
    await page.locator('.font-scale').fill('1');
    await page.locator('.set-anim-toggle [role="switch"]').click();
    await page.locator('.accent-swatch[data-color="#7c6cff"]').click();
  });

  test('turning auto-approval on asks first; Cancel writes nothing, Confirm writes "true"', async () => {
    const { page } = browser;
    await page.locator('.tabs [role="tab"]').nth(2).click();
    const toggle = page.locator('.auto-approve [role="switch"]');
    await toggle.click();
    await page.waitForSelector('.modal');
    await page.locator('.modal-foot .btn', { hasText: 'Cancel' }).click();
    await expect.poll(() => page.locator('.modal').count()).toBe(0);
    expect((await settings()).ai_auto_approve_all).toBeUndefined();
    expect(await toggle.getAttribute('aria-checked')).toBe('false');
    await toggle.click();
    await page.locator('.modal-foot .btn.danger').click();
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('true');
    expect((await settings()).ai_auto_approve_all).toBe('true');
    // off asks nothing
    await toggle.click();
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('false');
    expect(await page.locator('.modal').count()).toBe(0);
    expect((await settings()).ai_auto_approve_all).toBe('false');
    expect(await page.locator('.data-dir').innerText()).not.toBe('');
  });

  test('the Linux wording names desktop integration and the system keyring', async () => {
    const { page } = browser;
    expect(await page.locator('.set-security').innerText()).toContain('system keyring');
    await page.locator('.tabs [role="tab"]').nth(0).click();
    const text = await page.locator('.set-integration').innerText();
    expect(text).toContain('Desktop integration');
    expect(text).toContain('Open with');
    expect(text).not.toMatch(/Windows|Explorer/);
  });
});

describe('tray popup', () => {
  let tray: Page;

  test('shows the counts and a favourite first; Settings navigates the main page; Escape hides', async () => {
    const a = freshFolder('thb-e2e-tray-a-');
    const b = freshFolder('thb-e2e-tray-b-');
    await backend.call('project_add_folder', { path: a });
    const fav = await backend.call<{ id: string; name: string } & Record<string, unknown>>('project_add_folder', { path: b });
    await backend.call('project_update', { project: { ...fav, favorite: true } });
    tray = await browser.context.newPage();
    await tray.goto(`${backend.url}&view=tray`);
    await tray.waitForSelector('.tray-panel .tray-item');
    await expect.poll(() => tray.locator('.tray-stat-value').allInnerTexts()).toEqual(['2', '0/0', '0']);
    expect(await tray.evaluate(() => document.documentElement.classList.contains('tray-view'))).toBe(true);
    expect(await tray.evaluate(() => document.documentElement.lang)).toBe('en');
    const quick = tray.locator('.tray-quick .tray-item');
    expect(await quick.count()).toBe(2);
    expect(await quick.first().getAttribute('data-project')).toBe(fav.id);
    expect(await quick.first().locator('.tone-warn').count()).toBe(1);
    expect(await tray.locator('.tray-pin').count()).toBe(0);
    expect(await rawKeysOnPage(tray)).toEqual([]);
    await shot(tray, 'tray-en-dark');

    await go(browser.page, 'dashboard');
    await tray.locator('.tray-item[data-action="nav:settings"]').click();
    await browser.page.waitForSelector('[data-page-view="settings"]');

    await tray.keyboard.press('Escape');
    await expect.poll(async () => (await windowOps()).some((o) => o.window === 'tray-menu' && o.op === 'hide')).toBe(true);
  });

  test('follows the main window: Persian and light after a change there', async () => {
    const { page } = browser;
    await page.locator('.lang-toggle').click();
    await page.locator('.titlebar .theme-toggle').click();
    await tray.reload();
    await tray.waitForSelector('.tray-panel .tray-item');
    await expect.poll(() => tray.evaluate(() => [document.documentElement.dir, document.documentElement.dataset.theme])).toEqual(['rtl', 'light']);
    await shot(tray, 'tray-fa-light');
    await tray.close();
    // back to English, dark
    await page.locator('.lang-toggle').click();
    await page.locator('.titlebar .theme-toggle').click();
  });
});

describe('help', () => {
  test('the drawer shows the guide of the page, at the end side of each language', async () => {
    const { page } = browser;
    await go(page, 'projects');
    await page.locator('.page-header .btn', { hasText: 'Guide for this page' }).click();
    const drawer = page.locator('.drawer');
    await drawer.waitFor();
    expect(await drawer.getAttribute('data-topic')).toBe('projects');
    expect(await drawer.locator('.drawer-title').innerText()).toBe('Discover and manage projects');
    const box = await drawer.boundingBox();
    expect(box!.x + box!.width).toBeGreaterThan(1350);
    // switching the language redraws the guide and moves the drawer to the left
    await page.evaluate(() => document.querySelector<HTMLElement>('.drawer-backdrop')?.click());
    await page.locator('.lang-toggle').click();
    await page.locator(HELP_BUTTON).click();
    await drawer.waitFor();
    await expect.poll(async () => (await drawer.boundingBox())?.x ?? -1).toBeLessThan(5);
    expect(await drawer.locator('.drawer-title').innerText()).toBe('یافتن و مدیریت پروژه‌ها');
    await shot(page, 'help-drawer-fa-dark');
    await drawer.locator('.drawer-help').click();
    await page.waitForSelector('[data-page-view="help"]');
    await expect.poll(() => page.locator('.drawer').count()).toBe(0);
  });

  test('the help page lists eleven guides, six questions and fifteen terms; updates has no tips', async () => {
    const { page } = browser;
    expect(await page.locator('.help-topic').count()).toBe(11);
    expect(await page.locator('.help-topic.active').getAttribute('data-topic')).toBe('projects');
    expect(await page.locator('.faq-item').count()).toBe(6);
    expect(await page.locator('.gloss-row').count()).toBe(15);
    expect(await page.locator('.hs-num').first().innerText()).toBe('۱');
    await shot(page, 'help-fa-dark');
    await page.locator('.help-topic[data-topic="updates"]').click();
    await expect.poll(() => page.locator('.help-guide .help-tips-heading').count()).toBe(0);
    // on the help page the drawer shows the dashboard's guide
    await page.locator(HELP_BUTTON).click();
    await expect.poll(() => page.locator('.drawer').getAttribute('data-topic')).toBe('dashboard');
    await page.evaluate(() => document.querySelector<HTMLElement>('.drawer-backdrop')?.click());
    await page.locator('.lang-toggle').click();
  });
});

describe('screenshots', () => {
  test('the new pages in both themes and both languages', async () => {
    const { page } = browser;
    // still pictures: without effects the page settles at once
    await backend.call('setting_set', { key: 'ui.animations', value: 'false' });
    // each theme and each language once; the other tests add their own pictures
    for (const [lang, theme] of [
      ['en', 'light'],
      ['fa', 'dark'],
    ] as const) {
      await backend.call('setting_set', { key: 'ui.lang', value: lang });
      await backend.call('setting_set', { key: 'ui.theme', value: theme });
      await page.reload();
      await waitReady(page);
      for (const id of ['projects', 'settings', 'help']) {
        await go(page, id);
        expect(await rawKeysOnPage(page)).toEqual([]);
        await shot(page, `${id}-${lang}-${theme}`);
      }
    }
    await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
    await backend.call('setting_set', { key: 'ui.theme', value: 'dark' });
    await backend.call('setting_set', { key: 'ui.animations', value: 'true' });
  }, 240000);
});
