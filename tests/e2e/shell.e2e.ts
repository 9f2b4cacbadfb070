import { afterAll, describe, expect, test } from 'vitest';
import { freshFolder, openBrowser, rawKeysOnPage, settled, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

const PAGES = ['dashboard', 'projects', 'servers', 'ai', 'extensions', 'tools', 'activity', 'updates', 'help', 'settings'];
const PERSIAN = /[\u0600-\u06FF]/;

let backend: Backend;
let browser: Browser;

suiteSetup(async () => {
  backend = await startBackend();
  browser = await openBrowser(backend.url);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

const html = (attr: string) => browser.page.evaluate((a) => document.documentElement.getAttribute(a), attr);
const crumb = () => browser.page.locator('.crumbs').innerText();

describe('page shell', () => {
  test('the splash goes away and the ten entries show in Persian in four sections', async () => {
    const { page } = browser;
    await waitReady(page);
    expect(await html('lang')).toBe('fa');
    expect(await html('dir')).toBe('rtl');
    const sections = await page.locator('.nav-section').allInnerTexts();
    expect(sections).toHaveLength(4);
    const groups = await page.locator('.nav-group').evaluateAll((gs) =>
      gs.map((g) => [...g.querySelectorAll('.nav-item')].map((b) => b.getAttribute('data-page'))),
    );
    expect(groups).toEqual([['dashboard', 'projects'], ['servers'], ['ai', 'extensions', 'tools'], ['activity', 'updates', 'help', 'settings']]);
    const labels = await page.locator('.nav-item').allInnerTexts();
    expect(labels).toHaveLength(10);
    for (const l of [...labels, ...sections]) expect(l).toMatch(PERSIAN);
    expect(browser.errors).toEqual([]);
  });

  test('navigating changes the crumb and Back returns', async () => {
    const { page } = browser;
    await expect(page.locator('.back-btn').count()).resolves.toBe(0);
    const home = await crumb();
    await page.click('.nav-item[data-page="activity"]');
    await page.waitForSelector('[data-page-view="activity"]');
    const there = await crumb();
    expect(there).not.toBe(home);
    expect(await page.locator('.nav-item.active').getAttribute('data-page')).toBe('activity');
    await page.click('.nav-item[data-page="settings"]');
    await page.waitForSelector('[data-page-view="settings"]');
    await page.click('.back-btn');
    await page.waitForSelector('[data-page-view="activity"]');
    expect(await crumb()).toBe(there);
    await page.click('.back-btn');
    await page.waitForSelector('[data-page-view="dashboard"]');
    expect(await crumb()).toBe(home);
    await expect(page.locator('.back-btn').count()).resolves.toBe(0);
  });

  test('in a short window the sidebar stays where the user scrolled it, and each page opens at its top', async () => {
    const { page } = browser;
    await page.setViewportSize({ width: 800, height: 400 });
    await page.reload();
    await waitReady(page);
    const where = () =>
      page.evaluate(() => ({
        nav: Math.round(document.querySelector('.nav-scroll')!.scrollTop),
        content: Math.round(document.querySelector('.content')!.scrollTop),
        document: document.scrollingElement!.scrollTop + document.scrollingElement!.scrollLeft,
      }));
    const scrollTo = (selector: string, top: number) => page.evaluate(({ selector, top }) => document.querySelector(selector)!.scrollTo(0, top), { selector, top });
    // a pointer click where the entry is, which scrolls nothing by itself
    const go = async (id: string) => {
      const box = (await page.locator(`.nav-item[data-page="${id}"]`).boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForSelector(`[data-page-view="${id}"]`);
      await page.waitForTimeout(700);
    };
    // down to the last entries, and from a page scrolled to its end to one with tabs
    await scrollTo('.nav-scroll', 1e6);
    const bottom = (await where()).nav;
    expect(bottom).toBeGreaterThan(0);
    for (const id of ['settings', 'activity', 'help', 'updates']) {
      await scrollTo('.content', 1e6);
      await go(id);
      expect(await where(), id).toEqual({ nav: bottom, content: 0, document: 0 });
    }
    // and back up
    await scrollTo('.nav-scroll', 0);
    for (const id of ['dashboard', 'projects']) {
      await scrollTo('.content', 1e6);
      await go(id);
      expect(await where(), id).toEqual({ nav: 0, content: 0, document: 0 });
    }
    await page.setViewportSize({ width: 1360, height: 860 });
  });

  test('the theme button flips the theme', async () => {
    const { page } = browser;
    const before = await html('data-theme');
    expect(['dark', 'light']).toContain(before);
    await page.locator('.titlebar .theme-toggle').click();
    await expect.poll(() => html('data-theme')).toBe(before === 'dark' ? 'light' : 'dark');
    await page.locator('.sidebar-footer .theme-toggle').click();
    await expect.poll(() => html('data-theme')).toBe(before);
  });

  test('English gives lang=en dir=ltr and survives a reload', async () => {
    const { page } = browser;
    await page.click('.lang-toggle');
    await expect.poll(() => html('lang')).toBe('en');
    expect(await html('dir')).toBe('ltr');
    expect(await page.locator('.nav-item[data-page="dashboard"]').innerText()).not.toMatch(PERSIAN);
    await page.reload();
    await waitReady(page);
    expect(await html('lang')).toBe('en');
    expect(await html('dir')).toBe('ltr');
    await page.click('.lang-toggle');
    await expect.poll(() => html('lang')).toBe('fa');
    expect(await html('dir')).toBe('rtl');
  });

  test('no page shows a raw key, in either language or theme (screenshots saved)', async () => {
    const { page } = browser;
    const found: string[] = [];
    // Still pictures: with the page's motion off each page is drawn at once.
    await backend.call('setting_set', { key: 'ui.animations', value: 'false' });
    await page.reload();
    await waitReady(page);
    for (const lang of ['fa', 'en']) {
      if ((await html('lang')) !== lang) await page.click('.lang-toggle');
      await expect.poll(() => html('lang')).toBe(lang);
      for (const theme of ['dark', 'light']) {
        if ((await html('data-theme')) !== theme) await page.locator('.titlebar .theme-toggle').click();
        await expect.poll(() => html('data-theme')).toBe(theme);
        for (const id of PAGES) {
          await page.click(`.nav-item[data-page="${id}"]`);
          await page.waitForSelector(`[data-page-view="${id}"]`);
          // Let entering animations and the first loads settle before reading and shooting.
          await settled(page, 450);
          for (const k of await rawKeysOnPage(page)) found.push(`${lang}/${id}: ${k}`);
          await shot(page, `${id}-${theme}-${lang}`);
        }
      }
    }
    expect(found).toEqual([]);
    if ((await html('lang')) !== 'fa') await page.click('.lang-toggle');
    await backend.call('setting_set', { key: 'ui.animations', value: 'true' });
  }, 240000);

  test('?view=tray mounts the tray root without the splash', async () => {
    const page = await browser.context.newPage();
    const u = new URL(backend.url);
    u.searchParams.set('view', 'tray');
    await page.goto(u.toString());
    await page.waitForSelector('.tray-shell');
    expect(await page.locator('#splash').count()).toBe(0);
    expect(await page.locator('.app').count()).toBe(0);
    expect(await page.evaluate(() => document.documentElement.classList.contains('tray-view'))).toBe(true);
    const menuAllowed = await page.evaluate(() => document.dispatchEvent(new MouseEvent('contextmenu', { cancelable: true, bubbles: true })));
    expect(menuAllowed).toBe(false);
    await page.close();
  });

  test('the tray popup keeps its size with a full quick-access list: its actions stay on screen', async () => {
    const items = [0, 1, 2, 3, 4].map((i) => ({ name: `fav${i}`, path: freshFolder(`thb-tray-${i}-`), stacks: [], platform: 'unknown', markers: [], alreadyAdded: false }));
    const added = await backend.call<Array<{ id: string }>>('projects_add', { items });
    for (const p of added.slice(0, 3)) await backend.call('project_update', { project: { ...p, favorite: true } });
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 312, height: 500 });
    const u = new URL(backend.url);
    u.searchParams.set('view', 'tray');
    await page.goto(u.toString());
    await page.waitForSelector('.tray-quick [data-project]');
    await page.waitForTimeout(800); // the panel's entrance
    for (const action of ['add-folder', 'nav:settings', 'quit']) {
      const box = await page.locator(`[data-action="${action}"]`).boundingBox();
      expect(box, action).not.toBeNull();
      expect(box!.y, action).toBeGreaterThanOrEqual(0);
      expect(box!.y + box!.height, action).toBeLessThanOrEqual(500);
    }
    expect(await page.evaluate(() => [document.documentElement.scrollHeight, window.innerHeight])).toEqual([500, 500]);
    await page.close();
  });
});
