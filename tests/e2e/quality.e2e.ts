// The page as a user meets it: in both languages and themes, at a large and a small window, with
// the keyboard and an accessibility checker, with long outside texts, and without the back end.
// The walk through every view in each look is in walk-<lang>-<theme>.e2e.ts, on the same setup.
import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { text as aiText } from './aiStandIn';
import { openBrowser, shot, startBackend, waitReady } from './harness';
import { PROJECT_TABS } from './projectTabs';
import {
  LOOKS,
  SIZES,
  aiStream,
  axeViolations,
  checked,
  backend,
  browser,
  nav,
  open,
  openProject,
  overflowing,
  phase,
  qualitySetup,
  withSettings,
} from './qualityPage';
import { textBoxes } from './textBoxes';

qualitySetup();

describe('both languages and themes, both sizes', () => {
  test.each(LOOKS)('$lang $theme: no serious accessibility fault, headings in order, nothing wider than its column', async ({ lang, theme }) => {
    const { page } = browser;
    await withSettings({ 'ui.lang': lang, 'ui.theme': theme, 'ui.animations': 'false' });
    const faults: string[] = [];
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const id of ['dashboard', 'activity'] as const) {
        await phase('looks reach', () => open(page, id));
        const where = `${id} ${lang} ${theme} ${size.width}x${size.height}`;
        await phase('looks shot', () => shot(page, `${id}-${lang}-${theme}-${size.width}x${size.height}`));
        checked(`${where}: axe with headings`);
        for (const v of await phase('looks axe', () => axeViolations(page))) faults.push(`${where}: ${v}`);
        checked(`${where}: overflow`);
        for (const o of await overflowing(page)) faults.push(`${where}: overflow ${o}`);
        if (id === 'dashboard') {
          const look = await page.evaluate(() => ({
            rows: [...document.querySelectorAll('.dash-row')].map((r) => new Set([...r.children].map((c) => Math.round(c.getBoundingClientRect().left))).size),
            bars: [...document.querySelectorAll('.bar-track')].map((b) => Math.round(b.getBoundingClientRect().width)),
          }));
          // side by side when wide; one card a line in the small window; a bar never shrinks to nothing
          const want = size.width < 1000 ? 1 : 2;
          checked(`${where}: row columns`);
          if (look.rows.some((n) => (want === 1 ? n !== 1 : n < 2))) faults.push(`${where}: row columns ${look.rows.join(',')}`);
          checked(`${where}: bars`);
          if (look.bars.length === 0 || look.bars.some((w) => w < 40)) faults.push(`${where}: bars ${look.bars.join(',')}`);
          await page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 1e6));
          await shot(page, `${id}-${lang}-${theme}-${size.width}x${size.height}-end`);
          await page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 0));
        }
      }
    }
    // One line per fault, so a failure names every one rather than a shortened list.
    expect(faults, faults.join('\n')).toEqual([]);
    expect(browser.errors).toEqual([]);
  });
});

describe('small window', () => {
  test.each(['en', 'fa'] as const)('%s: a page header with many actions keeps its title clear of them', async (lang) => {
    const { page } = browser;
    await withSettings({ 'ui.lang': lang, 'ui.theme': 'dark', 'ui.animations': 'false' });
    await page.setViewportSize({ width: 800, height: 600 });
    await open(page, 'dashboard');
    // the project with the longest name and path
    await page.locator('[data-page-view="dashboard"] .list-item', { hasText: 'the-project-whose-name' }).first().click();
    await page.waitForSelector('[data-page-view="project"] .page-header .ph-actions .btn');
    const boxes = await page.evaluate(() => {
      const box = (el: Element) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
      };
      const head = document.querySelector('[data-page-view="project"] .page-header')!;
      return { title: box(head.querySelector('.grow')!), actions: [...head.querySelectorAll('.ph-actions .btn')].map(box) };
    });
    expect(boxes.title.width).toBeGreaterThan(200);
    const overlapping = boxes.actions.filter(
      (a) => a.left < boxes.title.right && a.right > boxes.title.left && a.top < boxes.title.bottom && a.bottom > boxes.title.top,
    );
    expect(overlapping).toEqual([]);
    await shot(page, `project-header-${lang}-800x600`);
  });
});

describe('small window tab rows', () => {
  test.each(['en', 'fa'] as const)('%s: a tab row that does not fit says so and reaches its last tab by keyboard and by pointer', async (lang) => {
    const { page } = browser;
    await withSettings({ 'ui.lang': lang, 'ui.theme': 'dark', 'ui.animations': 'false' });
    await page.setViewportSize({ width: 800, height: 600 });
    await openProject(page);
    const wrap = page.locator('[data-page-view="project"] .tabs-wrap');
    const tabs = page.locator('[data-page-view="project"] .tabs .tab');
    const inRow = (i: number) =>
      tabs.nth(i).evaluate((el) => {
        const r = el.getBoundingClientRect();
        const row = el.parentElement!.getBoundingClientRect();
        return r.left >= row.left - 1 && r.right <= row.right + 1;
      });
    const last = (await tabs.count()) - 1;
    // from the first tab (the page may come back on the tab chosen last time)
    await tabs.first().click();
    await expect.poll(() => wrap.getAttribute('data-more-end')).toBe('true');
    await expect.poll(() => inRow(last)).toBe(false);
    // the keyboard: End goes to the last tab, which comes into view; Enter opens it
    await tabs.first().focus();
    await page.keyboard.press('End');
    expect(await tabs.nth(last).evaluate((el) => el === document.activeElement)).toBe(true);
    await expect.poll(() => inRow(last)).toBe(true);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`.pd-tab[data-tab="${PROJECT_TABS[last]}"]`);
    await expect.poll(() => wrap.getAttribute('data-more-start')).toBe('true');
    // the pointer: each press of a chevron scrolls most of a row's width, until that end is reached
    // and its chevron goes
    for (const [end, i] of [['start', 0], ['end', last]] as const) {
      const chevron = page.locator(`[data-page-view="project"] .tabs-more.${end}`);
      for (let n = 0; n < 4 && (await chevron.count()) > 0; n++) {
        // a scroll still running from the press before may reach the end and take the chevron away
        await chevron.click({ timeout: 3000 }).catch(() => {});
        await page.waitForTimeout(500);
      }
      await expect.poll(() => inRow(i)).toBe(true);
      await expect.poll(() => chevron.count()).toBe(0);
    }
    await shot(page, `project-tabs-${lang}-800x600`);
  });
});

describe('outside text in the other direction', () => {
  test('Persian page: an English message starting with a number reads left to right, at the column start', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'fa', 'ui.theme': 'dark' });
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const id of ['activity', 'dashboard'] as const) {
      await open(page, id);
      const b = await textBoxes(page, '.act-message', 'project(s) added', ['3', 'project(s)', 'added']);
      expect(b, id).not.toBeNull();
      const [three, projects, added] = b!.parts;
      expect(three!.right).toBeLessThanOrEqual(projects!.left);
      expect(projects!.right).toBeLessThanOrEqual(added!.left);
      // aligned to the start of a right-to-left column: its right edge
      expect(Math.abs(b!.text.right - b!.box.right)).toBeLessThan(2);
    }
    // "+2" of the project's stack chips: the sign stands before the number
    const chip = await textBoxes(page, '.dash-favorites .chips .badge', '+', ['+', '۲']);
    expect(chip).not.toBeNull();
    expect(chip!.parts[0]!.right).toBeLessThan(chip!.parts[1]!.left + 0.5);
  });

  test('Persian page: an English sentence in a Persian answer reads left to right, each paragraph in its own direction', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'fa', 'ui.theme': 'dark' });
    await page.setViewportSize({ width: 1280, height: 800 });
    await nav(page, 'ai');
    await page.waitForSelector('.chat-input');
    await aiStream([aiText('ساخت برنامه در مرحله سوم شکست خورد.\n\n'), aiText('The build failed at step 3.\n\n- گام بعدی: دوباره بسازید.\n- Run npm ci first.')]);
    await page.locator('.chat-input').fill('چرا ساخت شکست خورد؟');
    await page.locator('.chat-input').press('Enter');
    // The conversation is made before the turn starts: on a busy machine the live answer is not there
    // yet when the key is up, and a wait for it to go would end at once.
    await page.locator('.msg.assistant .markdown p', { hasText: 'The build failed' }).first().waitFor({ timeout: 20000 });
    await page.locator('.msg.live').waitFor({ state: 'detached', timeout: 20000 });
    const en = await textBoxes(page, '.msg.assistant .markdown p', 'The build failed', ['The', 'build', 'failed', '3', '.']);
    expect(en).not.toBeNull();
    const [the, build, failed, three, stop] = en!.parts;
    expect(the!.right).toBeLessThanOrEqual(build!.left);
    expect(build!.right).toBeLessThanOrEqual(failed!.left);
    // the full stop ends the sentence on its right, and the line starts at the paragraph's left edge
    expect(stop!.left).toBeGreaterThanOrEqual(three!.right - 0.5);
    expect(Math.abs(en!.text.left - en!.box.left)).toBeLessThan(2);
    // the Persian paragraph above it stays right to left, at its right edge
    const fa = await textBoxes(page, '.msg.assistant .markdown p', 'ساخت برنامه', ['ساخت', 'برنامه']);
    expect(fa!.parts[1]!.right).toBeLessThanOrEqual(fa!.parts[0]!.left);
    expect(Math.abs(fa!.text.right - fa!.box.right)).toBeLessThan(2);
    // list items too: the English one reads left to right
    const item = await textBoxes(page, '.msg.assistant .markdown li', 'Run npm ci', ['Run', 'npm']);
    expect(item!.parts[0]!.right).toBeLessThanOrEqual(item!.parts[1]!.left);
  });

  test('English page: a Persian name reads right to left, at the column start', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'en', 'ui.theme': 'dark' });
    await open(page, 'dashboard');
    const b = await textBoxes(page, '.dash-favorites .list-item .cut', 'پروژه', ['پروژه', 'نمونه', '2']);
    expect(b).not.toBeNull();
    const [first, second, two] = b!.parts;
    // right to left: the first word rightmost, the number at the far (left) end
    expect(second!.right).toBeLessThanOrEqual(first!.left);
    expect(two!.right).toBeLessThanOrEqual(second!.left);
    expect(Math.abs(b!.text.left - b!.box.left)).toBeLessThan(2);
    // the long path in the log keeps its end in view
    await open(page, 'activity');
    const path = await textBoxes(page, '.act-details', 'end', ['end']);
    expect(path).not.toBeNull();
    expect(path!.parts[0]!.right).toBeLessThanOrEqual(path!.box.right + 1);
    expect(path!.parts[0]!.left).toBeGreaterThanOrEqual(path!.box.left);
  });
});

// Presses Tab until focus comes back to an element it has already visited (or `max` presses), and
// answers each focused element's description once, in order.
async function tabCycle(page: Page, max = 120): Promise<string[]> {
  const seen: string[] = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    const step = await page.evaluate(() => {
      const a = document.activeElement as HTMLElement | null;
      if (!a || a === document.body) return { again: false, what: 'body' };
      const again = a.dataset.tabSeen === '1';
      a.dataset.tabSeen = '1';
      const ring = getComputedStyle(a).outlineStyle !== 'none' || getComputedStyle(a).boxShadow !== 'none';
      const tag = a.tagName.toLowerCase();
      return { again, what: `${tag}.${[...a.classList].join('.')}${ring ? '' : ' NO-RING'}` };
    });
    if (step.again) break;
    if (step.what !== 'body') seen.push(step.what);
  }
  return seen;
}

describe('tray popup', () => {
  test('in English the tray popup is laid out left to right', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'en' });
    await page.goto(`${backend.origin}/?view=tray`);
    await page.waitForSelector('.tray-shell');
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('.tray-shell')!).direction)).toBe('ltr');
    await page.goto(`${backend.origin}/`);
    await waitReady(page);
  });
});

describe('keyboard', () => {
  test('Tab reaches every clickable stat card, checklist tile, quick tile and list row, each with a focus ring', async () => {
    const { page } = browser;
    await withSettings({ 'ui.lang': 'en', 'ui.theme': 'light' });
    await page.setViewportSize({ width: 1280, height: 800 });
    await open(page, 'dashboard');
    const want = await page.evaluate(() => ({
      stats: document.querySelectorAll('button.stat').length,
      steps: document.querySelectorAll('.dash-step').length,
      quick: document.querySelectorAll('.quick-tile').length,
      rows: document.querySelectorAll('[data-page-view="dashboard"] .list-item').length,
    }));
    expect(want.stats).toBe(3);
    expect(want.steps).toBe(4);
    expect(want.rows).toBeGreaterThanOrEqual(4);
    await page.locator('.nav-item[data-page="dashboard"]').focus();
    const seen = await tabCycle(page);
    expect(seen.filter((s) => s.startsWith('button.card.hover.stat'))).toHaveLength(want.stats);
    expect(seen.filter((s) => s.startsWith('button.dash-step'))).toHaveLength(want.steps);
    expect(seen.filter((s) => s.startsWith('button.quick-tile'))).toHaveLength(want.quick);
    expect(seen.filter((s) => s.startsWith('button.list-item'))).toHaveLength(want.rows);
    expect(seen.filter((s) => s.endsWith('NO-RING'))).toEqual([]);
    // Enter on a focused stat card opens its page
    await page.locator('button.stat').first().focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.evaluate(() => document.querySelector('.nav-item.active')?.getAttribute('data-page'))).toBe('projects');
  });

  test('a sidebar click while the page before is still coming or going shows the chosen page', async () => {
    const { page } = browser;
    // With the page's motion on, as a user has it (the suite's pages open under reduced motion, under
    // which the change is instant): the change takes its time.
    await withSettings({ 'ui.animations': 'true' });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    // Enter on a stat card opens the projects page; the activity entry is clicked at different points
    // of that change (the dashboard leaving, the projects page arriving with its list).
    for (const wait of [0, 120, 240, 360]) {
      await open(page, 'dashboard');
      await page.locator('button.stat').first().focus();
      await page.keyboard.press('Enter');
      await page.waitForTimeout(wait);
      await open(page, 'activity');
    }
    await page.emulateMedia({ reducedMotion: 'reduce' });
  });

  test('the clear-log confirm takes focus, keeps Tab inside, and gives focus back when closed', async () => {
    const { page } = browser;
    await open(page, 'activity');
    const clear = page.locator('.ph-actions .btn.danger');
    await clear.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal');
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest('.modal'))).toBe(true);
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      expect(await page.evaluate(() => !!document.activeElement?.closest('.modal')), key).toBe(true);
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.classList.contains('danger'))).toBe(true);
    // the log was kept
    expect(await page.locator('.activity-table tbody tr').count()).toBeGreaterThan(0);
  });

  test('a filter that hides everything says so and clears with one press', async () => {
    const { page } = browser;
    await open(page, 'activity');
    await page.fill('[data-page-view="activity"] input.input', 'no entry holds this text');
    await page.waitForSelector('[data-page-view="activity"] .empty');
    const said = await page.locator('[data-page-view="activity"] .empty').innerText();
    expect(said).toContain('No entries match');
    await page.locator('[data-page-view="activity"] .empty .btn').click();
    await page.waitForSelector('.activity-table tbody tr');
    expect(await page.inputValue('[data-page-view="activity"] input.input')).toBe('');
  });
});

describe('without the back end', () => {
  test('opened without the token: one panel says what to do, and no command is sent', async () => {
    const other = await openBrowser('about:blank', { glass: true });
    try {
      const asked: string[] = [];
      other.page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname.startsWith('/ipc/') || u.pathname.startsWith('/events') || u.pathname.startsWith('/window/')) asked.push(u.pathname);
      });
      await other.page.goto(`${backend.origin}/`);
      await other.page.waitForSelector('.no-conn[data-link="absent"]');
      expect(await other.page.locator('.app').count()).toBe(0);
      expect(await other.page.locator('.no-conn code').innerText()).toBe('./run.sh');
      await other.page.waitForTimeout(1500);
      expect(asked).toEqual([]);
      await shot(other.page, 'no-connection');
    } finally {
      await other.close();
    }
  });

  test('the program stops while the page is open: the panel says it stopped answering', async () => {
    const spare = await startBackend();
    const other = await openBrowser(spare.url, { glass: true });
    try {
      await waitReady(other.page);
      expect(await other.page.locator('.no-conn').count()).toBe(0);
      await spare.stop();
      await other.page.waitForSelector('.no-conn[data-link="down"]', { timeout: 15000 });
    } finally {
      await other.close();
      await spare.stop();
    }
  });
});
