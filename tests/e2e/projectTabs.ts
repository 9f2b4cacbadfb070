// Reaching one tab of a project page: the project is opened from the dashboard's list and the
// tab chosen by its place in the tab row (overview, files, git, …).
import { execFileSync } from 'node:child_process';
import type { Page } from 'playwright-core';

export const PROJECT_TABS = ['overview', 'files', 'git', 'tasks', 'server', 'deploy', 'rules', 'notes'] as const;

export async function openProjectTab(page: Page, projectName: string, tab: (typeof PROJECT_TABS)[number]): Promise<void> {
  await page.click('.nav-item[data-page="dashboard"]');
  await page.locator('[data-page-view="dashboard"] .list-item', { hasText: projectName }).first().click();
  await page.waitForSelector('[data-page-view="project"] .tabs');
  await page.locator('[data-page-view="project"] .tabs .tab').nth(PROJECT_TABS.indexOf(tab)).click();
}

// git in a fixture folder, with an identity of its own and no user or system configuration.
export function git(cwd: string, ...args: string[]): string {
  return execFileSync('git', args, {
    cwd,
    encoding: 'utf8',
    env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' },
  });
}

export async function confirmDialog(page: Page, answer?: string): Promise<void> {
  const modal = page.locator('.modal').last();
  if (answer !== undefined) await modal.locator('input.input').fill(answer);
  await modal.locator('.modal-foot .btn').last().click();
  await modal.waitFor({ state: 'detached' });
}
