import { afterAll, describe, expect, test } from 'vitest';
import { openBrowser, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

let backend: Backend;
let browser: Browser;

suiteSetup(async () => {
  backend = await startBackend();
  // The page's own motion setting is checked here as a user has it: on, with no system preference.
  browser = await openBrowser(backend.url, { motion: 'no-preference', glass: true });
  await waitReady(browser.page);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

const theme = () => browser.page.evaluate(() => document.documentElement.dataset.theme);
// Headless Chromium hands media-query changes to the page at its next rendering frame only.
async function systemScheme(colorScheme: 'light' | 'dark') {
  await browser.page.emulateMedia({ colorScheme });
  await browser.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
const storedTheme = () => browser.page.evaluate(() => (JSON.parse(localStorage.getItem('thb.prefs') ?? '{}') as { theme?: string }).theme);

// Preferences stored in the settings win at start, so set them there and reload.
async function withSettings(values: Record<string, string>) {
  for (const [key, value] of Object.entries(values)) await backend.call('setting_set', { key, value });
  await browser.page.reload();
  await waitReady(browser.page);
}

describe('theme and look', () => {
  test('"system" follows the operating system live; the theme button then picks the opposite explicitly', async () => {
    const { page } = browser;
    await systemScheme('dark');
    await withSettings({ 'ui.theme': 'system' });
    await expect.poll(storedTheme).toBe('system');
    expect(await theme()).toBe('dark');
    await systemScheme('light');
    await expect.poll(theme).toBe('light');
    await systemScheme('dark');
    await expect.poll(theme).toBe('dark');
    await page.locator('.titlebar .theme-toggle').click();
    expect(await theme()).toBe('light');
    // now explicit: the system setting no longer moves it
    await systemScheme('dark');
    expect(await theme()).toBe('light');
  });

  test('font scale, accent and animations reach the root element', async () => {
    const { page } = browser;
    await withSettings({ 'ui.fontScale': '1.25', 'ui.accent': '#22c55e', 'ui.animations': 'false' });
    const look = await page.evaluate(() => ({
      body: getComputedStyle(document.body).fontSize,
      accent: document.documentElement.style.getPropertyValue('--accent'),
      noAnim: document.documentElement.classList.contains('no-anim'),
    }));
    expect(look).toEqual({ body: '17.5px', accent: '#22c55e', noAnim: true });
    await withSettings({ 'ui.fontScale': '1', 'ui.animations': 'true' });
    expect(await page.evaluate(() => document.documentElement.classList.contains('no-anim'))).toBe(false);
  });

  test('drawn in software, a sidebar click starts no transition; drawn by a graphics card it does', async () => {
    const { page } = browser;
    const transitionsAfterClick = (id: string) =>
      page.evaluate((target) => {
        (document.querySelector(`.sidebar [data-page="${target}"]`) as HTMLElement).click();
        return new Promise<number>((r) =>
          requestAnimationFrame(() => r(document.getAnimations().filter((a) => a instanceof CSSTransition).length)),
        );
      }, id);
    expect(await transitionsAfterClick('settings')).toBeGreaterThan(0);
    const url = new URL(backend.url);
    url.searchParams.set('render', 'software');
    await page.goto(url.toString());
    await waitReady(page);
    expect(await page.evaluate(() => document.documentElement.classList.contains('soft-render'))).toBe(true);
    expect(await transitionsAfterClick('settings')).toBe(0);
    expect(await transitionsAfterClick('dashboard')).toBe(0);
    await page.goto(backend.url);
    await waitReady(page);
  });

  test.each([
    [1250, 2],
    [1251, 4],
  ])('at a window width of %i px the four statistics take %i columns', async (width, columns) => {
    const { page } = browser;
    await page.setViewportSize({ width, height: 860 });
    const tops = await page.locator('.stat').evaluateAll((cards) => cards.map((c) => Math.round(c.getBoundingClientRect().top)));
    expect(tops).toHaveLength(4);
    expect(tops.filter((t) => t === tops[0]).length).toBe(columns);
  });
});
