// Reaching one tab of the server page, and the looks (language and theme) its pictures are taken in.
import type { Page } from 'playwright-core';
import { waitReady, type Backend } from './harness';

export const SERVER_TABS = ['overview', 'terminal', 'files', 'services', 'logs', 'docker', 'search', 'command'] as const;

export async function openServerTab(page: Page, tab: (typeof SERVER_TABS)[number]): Promise<void> {
  await page.locator('[data-page-view="server"] .tabs .tab').nth(SERVER_TABS.indexOf(tab)).click();
  await page.waitForSelector(`.srv-tab[data-tab="${tab}"]`);
}

// Every look but English on dark (the tests take that one themselves): the page is reloaded in it
// and `visit` runs; English on dark is set again at the end. The pictures are still ones: the page's
// motion is off while they are taken (nothing to wait for to settle, no drifting background to
// draw), and on again afterwards.
export async function inEachLook(backend: Backend, page: Page, visit: (look: string) => Promise<void>): Promise<void> {
  await backend.call('setting_set', { key: 'ui.animations', value: 'false' });
  for (const [lang, theme] of [
    ['en', 'light'],
    ['fa', 'dark'],
    ['fa', 'light'],
  ] as const) {
    await backend.call('setting_set', { key: 'ui.lang', value: lang });
    await backend.call('setting_set', { key: 'ui.theme', value: theme });
    await page.reload();
    await waitReady(page);
    await visit(`${lang}-${theme}`);
  }
  await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
  await backend.call('setting_set', { key: 'ui.theme', value: 'dark' });
  await backend.call('setting_set', { key: 'ui.animations', value: 'true' });
}
