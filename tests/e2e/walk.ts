// The walk: every page, every tab and the dialogs and drawers a user meets on them, in one look at a
// large and a small window: no serious accessibility fault, no control out of place, nothing
// sideways, and each dialog or drawer takes focus, closes on Escape and gives focus back.
import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { text as aiText, toolCall as aiToolCall } from './aiStandIn';
import { heldNotice, movedByScriptAtRest, settled, shot, waitReady } from './harness';
import { misplacedControls } from './placement';
import { PROJECT_TABS } from './projectTabs';
import {
  HAVE_SSHD,
  LOOKS,
  SIZES,
  aiStream,
  axeRun,
  axeViolations,
  checked,
  browser,
  nav,
  openProject,
  openServer,
  overflowing,
  phase,
  qualitySetup,
} from './qualityPage';
import { SERVER_TABS } from './serverTabs';

interface View {
  name: string;
  go: (page: Page) => Promise<void>;
}

const tabbed = (scope: string, names: readonly string[], open: (page: Page) => Promise<void>, panel: (name: string) => string): View[] =>
  names.map((name, i) => ({
    name: `${scope} ${name}`,
    go: async (page) => {
      await open(page);
      const tab = page.locator(`[data-page-view="${scope}"] .tabs .tab`).nth(i);
      // A click is made again if the tab did not take it: on a busy machine the row can still be
      // moving (its fonts, its measure) when the pointer lands.
      await expect
        .poll(async () => {
          if ((await tab.getAttribute('aria-selected')) !== 'true') await tab.click();
          return tab.getAttribute('aria-selected');
        }, { timeout: 60000, interval: 2000 })
        .toBe('true');
      await page.waitForSelector(panel(name));
    },
  }));

const EXT_TABS = ['rules', 'skills', 'plugins', 'store', 'claude', 'updates', 'preview'] as const;
const SETTINGS_TABS = ['general', 'ai', 'security', 'about'] as const;

const VIEWS: View[] = [
  { name: 'dashboard', go: (p) => nav(p, 'dashboard') },
  { name: 'projects', go: (p) => nav(p, 'projects') },
  ...tabbed('project', PROJECT_TABS, openProject, (n) => `.pd-tab[data-tab="${n}"]`),
  { name: 'servers', go: (p) => nav(p, 'servers') },
  ...(HAVE_SSHD ? tabbed('server', SERVER_TABS, openServer, (n) => `.srv-tab[data-tab="${n}"]`) : []),
  { name: 'ai', go: (p) => nav(p, 'ai').then(() => p.waitForSelector('.chat-input')) },
  // the store with its catalogue loaded: cards, both filters, installed and updatable plugins
  ...tabbed('extensions', EXT_TABS, (p) => nav(p, 'extensions'), (n) => (n === 'store' ? '.ext-tab[data-tab="store"] .store-card .store-install' : `.ext-tab[data-tab="${n}"]`)),
  { name: 'tools', go: (p) => nav(p, 'tools') },
  { name: 'activity', go: (p) => nav(p, 'activity') },
  { name: 'updates', go: (p) => nav(p, 'updates') },
  { name: 'help', go: (p) => nav(p, 'help') },
  ...tabbed('settings', SETTINGS_TABS, (p) => nav(p, 'settings'), (n) => `[data-page-view="settings"] [data-tab="${n}"]`),
];

interface Layer {
  name: string;
  // Goes where the layer is opened from and answers the element that opens it.
  at: (page: Page) => Promise<string>;
  // Opens it from the focused opener (the keyboard's way, unless given).
  open?: (page: Page) => Promise<void>;
  root: string;
}

const LAYERS: Layer[] = [
  { name: 'help drawer', at: async (p) => (await nav(p, 'dashboard'), '.ph-help'), root: '.drawer' },
  {
    name: 'provider dialog',
    at: async (p) => {
      await VIEWS.find((v) => v.name === 'settings ai')!.go(p);
      await p.waitForSelector('.provider-card .provider-edit');
      return '.provider-card .provider-edit';
    },
    root: '.modal',
  },
  {
    name: 'store details',
    at: async (p) => {
      await VIEWS.find((v) => v.name === 'extensions store')!.go(p);
      return '.store-card[data-plugin="release-notes"] .store-card-open';
    },
    root: '.modal',
  },
  {
    name: 'prompt preview',
    at: async (p) => {
      await VIEWS.find((v) => v.name === 'project rules')!.go(p);
      return '.rules-preview';
    },
    root: '.modal',
  },
  {
    name: 'update dialog',
    at: async (p) => (await nav(p, 'updates'), '[data-testid="update-check"]'),
    // Opened as the update check opens it, without a download behind it.
    open: (p) =>
      p.evaluate((lang) => {
        const never = () => new Promise<void>(() => {});
        window.TarnikUpdater!.open({ lang, app: 'TarnikHub', current: '1.5.3', version: '1.6.0', notes: ['Faster scans', 'Fixes'], size: 4_000_000, download: never, install: never, restart: () => {}, cancel: () => {}, later: () => {} });
      }, document_lang),
    root: '.tku',
  },
];
let document_lang = 'en';

// Tags the element in focus so it can be found again after a dialog has closed.
const markFocus = (page: Page) =>
  page.evaluate(() => {
    document.querySelectorAll('[data-opener]').forEach((e) => e.removeAttribute('data-opener'));
    (document.activeElement as HTMLElement | null)?.setAttribute('data-opener', '1');
  });

// The chosen tab of a row that does not fit is scrolled clear of the row's chevrons.
async function coveredTabs(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('.content .tabs-wrap')].flatMap((wrap) => {
      const tab = wrap.querySelector('.tab.active');
      if (!tab) return [];
      const range = document.createRange();
      range.selectNodeContents(tab);
      const text = range.getBoundingClientRect();
      return [...wrap.querySelectorAll('.tabs-more')]
        .filter((c) => {
          const b = c.getBoundingClientRect();
          return b.left < text.right && b.right > text.left;
        })
        .map((c) => `the ${c.className} chevron covers the tab "${tab.textContent?.trim()}"`);
    }),
  );
}

async function sidewaysScroll(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const doc = document.scrollingElement!;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push(`the document scrolls sideways: ${doc.scrollWidth} > ${doc.clientWidth}`);
    const content = document.querySelector<HTMLElement>('.content');
    if (content && content.scrollWidth > content.clientWidth + 1) out.push(`the content scrolls sideways: ${content.scrollWidth} > ${content.clientWidth}`);
    return out;
  });
}

// Presses `key` from the focused element until focus comes back to one already met (or `max`
// presses) and answers what the keyboard missed among `wanted` (selectors; each element counts),
// and what it met without a visible focus ring.
async function keyboardMisses(page: Page, wanted: string[], key = 'Tab', max = 150): Promise<string[]> {
  await page.evaluate(() => document.querySelectorAll('[data-kb]').forEach((e) => e.removeAttribute('data-kb')));
  const noRing: string[] = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(key);
    const step = await page.evaluate(() => {
      const a = document.activeElement as HTMLElement | null;
      if (!a || a === document.body) return { again: false, what: '' };
      const again = a.dataset.kb === '1';
      a.dataset.kb = '1';
      const style = getComputedStyle(a);
      const ring = style.outlineStyle !== 'none' || style.boxShadow !== 'none';
      return { again, what: ring ? '' : `${a.tagName.toLowerCase()}.${[...a.classList].join('.')} has no focus ring` };
    });
    if (step.again) break;
    if (step.what) noRing.push(step.what);
  }
  const missed = await page.evaluate(
    (wanted) => wanted.flatMap((sel) => [...document.querySelectorAll<HTMLElement>(sel)].filter((e) => e.dataset.kb !== '1').map((e) => `${sel} "${e.textContent?.trim() ?? ''}" not reached by the keyboard`)),
    wanted,
  );
  return [...missed, ...noRing];
}

// The notification kinds differ only in their colours, which the notification's kind attribute picks:
// one real notification (the deploy tab's "Saved") is checked in each kind in turn, then closed.
const NOTICE_KINDS = ['success', 'info', 'warning', 'error'] as const;
async function noticeFindings(page: Page): Promise<string[]> {
  const notice = await heldNotice(page, 'success', () => page.locator('.deploy-tab [data-action="save"]').click());
  // The pointer rests on it, as on a notification being read, which holds it open from here on.
  await notice.hover();
  await settled(page);
  const out: string[] = [];
  for (const kind of NOTICE_KINDS) {
    await notice.evaluate((el, kind) => el.setAttribute('data-type', kind), kind);
    for (const v of await axeRun(page, false, '[data-sonner-toaster]')) out.push(`notification ${kind}: ${v}`);
  }
  await notice.evaluate((el) => el.setAttribute('data-type', 'success'));
  await page.locator('[data-sonner-toast] [data-close-button]').first().click();
  await page.locator('[data-sonner-toast]').first().waitFor({ state: 'detached' });
  return out;
}

// Every view is walked in the large window in all four looks; in the small window, where colours
// and names are those of the large one and only the layout differs, in one look of each language
// and of each theme (its screenshots are the small window's pictures in both languages). The
// store's cards and the dialogs and drawers are checked in every look at both sizes. This keeps the
// walk within minutes.
const SMALL_LOOKS = new Set(['fa light', 'en dark']);

// The walk in one look, the only test of its file (walk-<lang>-<theme>.e2e.ts): the four looks run
// side by side where the machine has the cores, each on a back end and page of its own.
export function walkLook(look: (typeof LOOKS)[number]) {
  qualitySetup(look);
  describe('every view, dialog and drawer', () => {
    test.each([look])(
      '$lang $theme: axe-clean, nothing sideways, dialogs keep focus',
      async ({ lang, theme }) => {
        const { page } = browser;
        document_lang = lang;
        // The file's setup loaded the page in this look, and nothing has run on it since.
        expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dataset.theme])).toEqual([lang, theme]);
        const faults: string[] = [];
        const check = async (where: string, shotName?: string, steady?: string) => {
          const t0 = performance.now();
          await phase('walk settle', () => settled(page, undefined, steady));
          if (process.env.THB_E2E_PROFILE && performance.now() - t0 > 1000) console.log(`slow settle ${where}: ${Math.round(performance.now() - t0)} ms`);
          if (shotName) await phase('walk shot', () => shot(page, shotName));
          checked(`${where}: axe`);
          for (const v of await phase('walk axe', () => axeViolations(page, false))) faults.push(`${where}: ${v}`);
          await phase('walk layout', async () => {
            // What is found beside a layout still moving (a step that unfolds, a list that scrolls to
            // its end, a tab's underline gliding to the tab just chosen, which the script moves and
            // no animation list shows) is looked at again once it has come to rest: what stays is
            // the fault.
            const lasting = async (find: () => Promise<string[]>) => {
              const first = await find();
              if (!first.length) return first;
              await page.evaluate(() =>
                Promise.all(
                  document
                    .getAnimations()
                    .filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime)))
                    .map((a) => a.finished.catch(() => null)),
                ),
              );
              await movedByScriptAtRest(page);
              await settled(page, undefined, steady);
              const again = new Set(await find());
              return first.filter((o) => again.has(o));
            };
            const misplaced = await lasting(() => misplacedControls(page));
            checked(`${where}: placement`);
            for (const o of misplaced) faults.push(`${where}: ${o}`);
            checked(`${where}: sideways`);
            for (const o of await sidewaysScroll(page)) faults.push(`${where}: ${o}`);
            checked(`${where}: overflow`);
            for (const o of await lasting(() => overflowing(page))) faults.push(`${where}: overflow ${o}`);
            checked(`${where}: covered tabs`);
            for (const o of await coveredTabs(page)) faults.push(`${where}: ${o}`);
          });
        };
        for (const size of [{ width: 1366, height: 768 }, SIZES[1]]) {
          await page.setViewportSize(size);
          const small = size.width < 1000;
          const walk = !small || SMALL_LOOKS.has(`${lang} ${theme}`);
          // The small window's pictures, one look of each language and of each theme.
          const picture = (name: string) => (small && walk ? `${name}-${lang}-${theme}-800x600` : undefined);
          for (const view of VIEWS.filter((v) => walk || v.name === 'extensions store')) {
            const where = `${view.name} ${lang} ${theme} ${size.width}`;
            await phase('walk reach view', () => view.go(page));
            await check(where, picture(`view-${view.name.replace(/ /g, '-')}`));
            // The notifications of each kind, in each theme and language (their colours do not change
            // with the window's size).
            if (view.name === 'project deploy' && !small && (await page.locator('.deploy-tab [data-action="save"]').count())) {
              checked(`${where}: notices success info warning error`);
              for (const v of await phase('walk notices', () => noticeFindings(page))) faults.push(`${where}: ${v}`);
            }
            if (view.name === 'extensions store') {
              await page.locator('.store-search').focus();
              const wanted = ['.store-market', '.store-category', '.store-card-open', '.store-install', '.store-add', '.store-refresh'];
              checked(`${where}: keyboard`);
              for (const miss of await phase('walk keyboard', () => keyboardMisses(page, wanted))) faults.push(`${where}: ${miss}`);
              const name = picture('view-extensions-store-cards');
              if (name) {
                await page.locator('.store-card-open').first().focus();
                await shot(page, name);
              }
            }
          }
          // The approval of a file write, with its side-by-side diff.
          await nav(page, 'ai');
          await page.locator('.chat-item', { hasText: 'A long conversation' }).locator('.chat-item-open').click();
          await aiStream([aiText('I will change it. '), aiToolCall('call_q', 'write_file', { path: 'main.go', content: 'package main\n\nfunc main() {}\n' })]);
          await aiStream([aiText('Left as it was.')]);
          await page.locator('.chat-input').fill('Add a main function');
          await page.locator('.chat-input').press('Enter');
          await page.locator('.approval-card .cm-mergeView').waitFor();
          // The written file's step spins until it is answered.
          await check(`approval ${lang} ${theme} ${size.width}`, picture('view-approval'), '.tool-step.running');
          // The diff keeps its full height where the chat has room; in a short chat the card, buttons
          // too, fits the visible height.
          const fit = await page.evaluate(() => {
            const area = document.querySelector<HTMLElement>('.chat-scroll')!;
            const pad = parseFloat(getComputedStyle(area).paddingTop) + parseFloat(getComputedStyle(area).paddingBottom);
            const h = (sel: string) => document.querySelector(sel)!.getBoundingClientRect().height;
            return { room: area.clientHeight - pad, card: h('.approval-card'), diff: h('.approval-card .diff-view') };
          });
          checked(`approval ${lang} ${theme} ${size.width}: fit`);
          if (small ? fit.card > fit.room + 1 : Math.round(fit.diff) !== 340) faults.push(`approval ${lang} ${theme} ${size.width}: ${JSON.stringify(fit)}`);
          // The approval is a card in the conversation, not a dialog: the keyboard reaches its buttons
          // back from the input, and answers with them.
          await page.locator('.chat-input').focus();
          checked(`approval ${lang} ${theme} ${size.width}: keyboard`);
          for (const miss of await keyboardMisses(page, ['.approval-card .approval-deny', '.approval-card .approval-approve'], 'Shift+Tab', 40)) {
            faults.push(`approval ${lang} ${theme} ${size.width}: ${miss}`);
          }
          await page.locator('.approval-card .approval-deny').focus();
          await page.keyboard.press('Enter');
          await page.locator('.chat-send').waitFor({ timeout: 20000 });

          for (const layer of LAYERS) {
            const where = `${layer.name} ${lang} ${theme} ${size.width}`;
            const opener = await phase('walk reach layer', () => layer.at(page));
            await page.locator(opener).first().focus();
            await markFocus(page);
            if (layer.open) await layer.open(page);
            else await page.keyboard.press('Enter');
            await page.locator(layer.root).first().waitFor();
            const took = await expect
              .poll(() => page.evaluate((root) => !!document.activeElement?.closest(root), layer.root))
              .toBe(true)
              .then(() => true, () => false);
            checked(`${where}: takes focus`);
            if (!took) faults.push(`${where}: does not take focus`);
            await check(where, picture(`layer-${layer.name.replace(/ /g, '-')}`));
            await page.keyboard.press('Escape');
            const closed = await page.locator(layer.root).first().waitFor({ state: 'detached', timeout: 15000 }).then(() => true, () => false);
            checked(`${where}: Escape closes`);
            if (!closed) {
              faults.push(`${where}: Escape does not close it`);
              await page.reload();
              await waitReady(page);
              continue;
            }
            const back = await expect
              .poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-opener') === '1'))
              .toBe(true)
              .then(() => true, () => false);
            checked(`${where}: focus back`);
            if (!back) faults.push(`${where}: focus does not go back to its opener`);
          }
        }
        // One line per fault, so a failure names every one rather than a shortened list.
        expect(faults, faults.join('\n')).toEqual([]);
        expect(browser.errors).toEqual([]);
      },
      600000,
    );
  });
}
