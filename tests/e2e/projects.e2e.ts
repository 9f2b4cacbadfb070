// The projects page with discovery, and the project page with its overview, tasks and notes.
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { freshFolder, openBrowser, rawKeysOnPage, shot, startBackend, suiteSetup, waitReady, type Backend, type Browser } from './harness';

let backend: Backend;
let browser: Browser;
let root: string;

// In a browser the page cannot open the system's folder window: it asks for the path in its own
// dialog, where the test types it as a user would.
async function typePaths(...paths: string[]) {
  const field = browser.page.locator('.modal .path-input');
  await field.waitFor();
  await field.fill(paths.join('\n'));
  await browser.page.locator('.modal .path-ok').click();
  await field.waitFor({ state: 'detached' });
}

async function emit(name: string, payload: unknown) {
  const res = await fetch(`${backend.origin}/test/emit`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${backend.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, payload }),
  });
  expect(res.ok).toBe(true);
}

function fixture(name: string, files: Record<string, string>): string {
  const dir = join(root, name);
  mkdirSync(dir, { recursive: true });
  for (const [f, text] of Object.entries(files)) writeFileSync(join(dir, f), text);
  return dir;
}

interface ProjectRec {
  id: string;
  name: string;
  path: string;
  category: string;
}

const go = async (page: string) => {
  await browser.page.locator(`.nav-item[data-page="${page}"]`).click();
  await browser.page.waitForSelector(`[data-page-view="${page}"]`);
};

suiteSetup(async () => {
  root = freshFolder('thb-e2e-disc-');
  fixture('web-shop', {
    'package.json': JSON.stringify({ name: 'web-shop', dependencies: { react: '^19.0.0' }, scripts: { build: 'vite build', test: 'vitest' } }),
    'README.md': '# Web shop\n\n<script>window.__pwned = 1</script>\n\n![logo](http://127.0.0.1:9/x.png)\n\nPlain **text**.\n',
    'index.js': 'console.log(1)\n',
  });
  fixture('rusty', { 'Cargo.toml': '[package]\nname = "rusty"\nversion = "0.1.0"\n' });
  fixture('nested/pyapp', { 'requirements.txt': 'flask\n', 'app.py': 'print(1)\n' });
  backend = await startBackend();
  await backend.call('setting_set', { key: 'ui.lang', value: 'en' });
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

describe('projects page', () => {
  test('discovery finds three fixtures, adds them, and marks them already added on a new search', async () => {
    const { page } = browser;
    await go('projects');
    await page.locator('.empty .btn.primary').click();
    await page.locator('.disc-add-folder').click();
    // several folders, one a line: a folder inside another is searched once
    await typePaths(`  ${root}  `, '', join(root, 'nested'));
    await expect.poll(() => page.locator('.disc-folder').count()).toBe(2);
    await page.locator('.disc-search').click();
    await page.waitForSelector('.disc-found');
    expect(await page.locator('.disc-row').count()).toBe(3);
    expect(await page.locator('.disc-add').innerText()).toContain('3');
    await page.locator('.disc-add').click();
    await expect.poll(() => page.locator('.project-card').count()).toBe(3);
    await expect.poll(() => page.locator('.modal').count()).toBe(0);

    // reopened: the folder step again (folders were emptied after the add)
    await page.locator('.discover-btn').click();
    expect(await page.locator('.disc-folder').count()).toBe(0);
    await page.locator('.disc-add-folder').click();
    await typePaths(root);
    await page.locator('.disc-search').click();
    await page.waitForSelector('.disc-found');
    expect(await page.locator('.disc-row.already').count()).toBe(3);
    expect(await page.locator('.disc-already').count()).toBe(3);
    expect(await page.locator('.disc-add').isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    expect(await rawKeysOnPage(page)).toEqual([]);
  });

  test('a bulk scan shows its progress and hides it at the end; the selection stays', async () => {
    const { page } = browser;
    // Record every progress text the page shows while the scan runs.
    await page.evaluate(() => {
      const w = window as unknown as { __progress: string[] };
      w.__progress = [];
      new MutationObserver(() => {
        const el = document.querySelector('.scan-progress span');
        if (el && w.__progress[w.__progress.length - 1] !== el.textContent) w.__progress.push(el.textContent ?? '');
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    for (const card of await page.locator('.project-card .pc-check .checkbox').all()) await card.dispatchEvent('click');
    await expect.poll(() => page.locator('.sel-count').innerText(), { timeout: 5000 }).toBe('3 selected');
    // the progress as the back end's events drive it
    await emit('scan-progress', { projectId: 'x', index: 1, total: 3, done: false, error: null });
    await expect.poll(() => page.locator('.scan-progress span').innerText()).toBe('Scanning 2 of 3…');
    await emit('scan-progress', { projectId: 'x', index: 2, total: 3, done: true, error: null });
    await expect.poll(() => page.locator('.scan-progress').count()).toBe(0);
    await page.locator('.bulk-scan').click();
    await expect.poll(() => page.locator('.project-card .pc-foot', { hasText: 'Not scanned' }).count(), { timeout: 20000 }).toBe(0);
    await expect.poll(() => page.locator('.scan-progress').count()).toBe(0);
    const seen = await page.evaluate(() => (window as unknown as { __progress: string[] }).__progress);
    // a fast scan may skip frames; whatever was shown counts up and ends before "3 of 3" is left on screen
    for (const s of seen) expect(s).toMatch(/^Scanning [123] of 3…$/);
    expect(await page.locator('.project-card.selected').count()).toBe(3);
    await page.locator('.selection-bar .btn', { hasText: 'Clear selection' }).click();
  });

  test('moving to a category counts the moved projects and survives a reload with the tab kept', async () => {
    const { page } = browser;
    const cards = page.locator('.project-card');
    await cards.nth(0).locator('.pc-check .checkbox').dispatchEvent('click');
    // with a selection, a click on a card selects it instead of opening it
    await cards.nth(1).locator('.pc-name').click();
    await expect.poll(() => page.locator('.project-card.selected').count()).toBe(2);
    expect(await page.locator('[data-page-view="projects"]').count()).toBe(1);
    await page.locator('.bulk-cat').selectOption('tools');
    await page.waitForSelector('[data-sonner-toast]:has-text("2 project(s) moved")');
    await expect.poll(() => page.locator('.cat-head').count()).toBe(2);
    await page.locator('.cat-tab[data-cat="tools"]').click();
    expect(await page.locator('.project-card').count()).toBe(2);
    await page.reload();
    await waitReady(page);
    await go('projects');
    await expect.poll(() => page.locator('.cat-tab.active').getAttribute('data-cat')).toBe('tools');
    expect(await page.locator('.project-card').count()).toBe(2);
    const list = await backend.call<ProjectRec[]>('projects_list');
    expect(list.filter((p) => p.category === 'tools')).toHaveLength(2);
    await page.locator('.cat-tab[data-cat="all"]').click();
  });

  test('in the list view a row click opens the project whatever the selection', async () => {
    const { page } = browser;
    await page.locator('.segmented button').nth(1).click();
    const rows = page.locator('.proj-row');
    await expect.poll(() => rows.count()).toBe(3);
    await rows.nth(0).locator('.checkbox').click();
    await expect.poll(() => page.locator('.sel-count').count()).toBe(1);
    const id = await rows.nth(1).getAttribute('data-id');
    await rows.nth(1).locator('td').nth(1).click();
    await page.waitForSelector(`[data-page-view="project"][data-project="${id}"]`);
    await go('projects');
    await expect.poll(() => page.locator('.project-card').count()).toBe(3);
  });

  test('a name and path that look like markup are shown as text', async () => {
    const { page } = browser;
    const evil = fixture('<img src=x onerror=alert(1)>.txt', { 'package.json': '{"name":"x"}' });
    await backend.call('project_add_folder', { path: evil });
    await go('dashboard');
    await go('projects');
    await expect.poll(() => page.locator('.pc-path', { hasText: '<img src=x onerror=alert(1)>.txt' }).count()).toBe(1);
    expect(await page.locator('.project-card img').count()).toBe(0);
    const list = await backend.call<ProjectRec[]>('projects_list');
    await backend.call('projects_remove', { ids: list.filter((p) => p.path === evil).map((p) => p.id) });
    await shot(page, 'projects-en-dark');
  });
});

describe('project page', () => {
  let web: ProjectRec;

  test('the overview shows the scan, and the README without its script or image', async () => {
    const { page } = browser;
    web = (await backend.call<ProjectRec[]>('projects_list')).find((p) => p.name === 'web-shop')!;
    await go('projects');
    await page.locator(`.project-card[data-id="${web.id}"]`).click();
    await page.waitForSelector('[data-page-view="project"] .pd-readme .markdown');
    expect(await page.locator('.pd-readme .markdown').innerText()).toContain('Plain text.');
    expect(await page.locator('.pd-readme script, .pd-readme img').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await page.locator('.pd-deps .dep-row').allInnerTexts()).toEqual([expect.stringContaining('react')]);
    expect(await page.locator('.script-row').count()).toBe(2);
    expect(await page.locator('.lang-seg').count()).toBeGreaterThan(0);
    expect(await page.locator('.pin-chip').count()).toBe(0);
    expect(await page.locator('.pd-diagnose').count()).toBe(0);
    expect(await page.locator('[role="tab"]').count()).toBe(8);
    expect(await rawKeysOnPage(page)).toEqual([]);
    await shot(page, 'project-overview-en-dark');
  });

  test('notes: two tags typed with a comma and space are saved trimmed', async () => {
    const { page } = browser;
    await page.locator('[role="tab"]', { hasText: 'Notes' }).click();
    const tags = page.locator('.notes-tags');
    await tags.fill('');
    await tags.pressSequentially('alpha, beta ');
    expect(await tags.inputValue()).toBe('alpha, beta ');
    await page.locator('.notes-colors .color-swatch').nth(3).click();
    await page.locator('.notes-save').click();
    await page.waitForSelector('[data-sonner-toast]:has-text("Saved")');
    const got = (await backend.call<{ project: { tags: string[]; color: string } }>('project_get', { id: web.id })).project;
    expect(got.tags).toEqual(['alpha', 'beta']);
    expect(got.color).toBe('#22c55e');
  });

  const hasJobs = async () => {
    try {
      await backend.call('job_cancel', { jobId: 'none' });
      return true;
    } catch (e) {
      return !/job_cancel not found|unknown command/i.test(String(e));
    }
  };

  test('tasks: a custom command runs as a job with its output and exit line', async (ctx) => {
    if (!(await hasJobs())) ctx.skip();
    const { page } = browser;
    await page.locator('.tabs [role="tab"]').nth(3).click();
    await page.locator('.task-input').fill('echo hi');
    await page.locator('.task-input').press('Enter');
    const console = page.locator('.tasks-console .console');
    await expect.poll(() => console.innerText()).toContain('■ exit 0');
    const text = await console.innerText();
    expect(text).toContain('$ echo hi');
    expect(text.split('\n')).toContain('hi');
    expect(await page.locator('.task-input').inputValue()).toBe('echo hi');
    await shot(page, 'project-tasks-en-dark');
  });

  test('tasks: Stop ends a long command; buttons are off while it runs', async (ctx) => {
    if (!(await hasJobs())) ctx.skip();
    const { page } = browser;
    await page.locator('.task-input').fill('sleep 30');
    await page.locator('.task-run').click();
    await page.waitForSelector('.tasks-console .btn.danger');
    expect(await page.locator('.task-run').isDisabled()).toBe(true);
    for (const b of await page.locator('.task-btn').all()) expect(await b.isDisabled()).toBe(true);
    const started = Date.now();
    await page.locator('.tasks-console .btn.danger').click();
    await expect.poll(() => page.locator('.tasks-console .console').innerText()).toContain('■ stopped');
    expect(Date.now() - started).toBeLessThan(10000);
    expect(await page.locator('.task-run').isDisabled()).toBe(false);
  });
});

describe('paths typed in the browser', () => {
  const toast = (text: string) => browser.page.waitForSelector(`[data-sonner-toast]:has-text("${text}")`);
  const frontToast = () => browser.page.locator('[data-sonner-toast][data-front="true"]').innerText();

  test('"Add folder" takes a typed path; the field is labelled and focused, and focus goes back after', async () => {
    const { page } = browser;
    const typed = fixture('typed-app', { 'go.mod': 'module typed\n' });
    await go('projects');
    // The page reads its list when it opens: the count is taken once the list has come (its
    // category tabs come with it).
    await page.locator('.cat-tabs').waitFor();
    const before = await page.locator('.project-card').count();
    await page.locator('.add-folder-btn').click();
    const field = page.getByLabel('Full path of the folder');
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.locator('.modal .modal-title').innerText()).toBe('Choose a folder');
    expect(await rawKeysOnPage(page)).toEqual([]);
    // a path that is not a full one never leaves the dialog
    await field.fill('typed-app');
    await field.press('Enter');
    await page.locator('.path-error', { hasText: '“typed-app” is not a full path' }).waitFor();
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    await field.fill(`  ${typed}\t`);
    await field.press('Enter');
    await toast('1 project(s) added');
    await expect.poll(() => page.locator('.project-card').count()).toBe(before + 1);
    expect(await page.evaluate(() => document.activeElement?.classList.contains('add-folder-btn'))).toBe(true);
    const list = await backend.call<ProjectRec[]>('projects_list');
    expect(list.filter((p) => p.path === typed)).toHaveLength(1);
  });

  test('a missing path or a file keeps the dialog open with the text and the reason, in English and in Persian; a refused folder is told as a picked one is', async () => {
    const { page } = browser;
    const missing = join(root, 'no such folder', 'پروژه');
    const file = join(root, 'web-shop', 'index.js');
    const kept = [
      { path: missing, en: 'Nothing exists at this path', fa: 'چیزی در این مسیر وجود ندارد' },
      { path: file, en: 'This is a file, not a folder', fa: 'این یک فایل است، نه پوشه' },
    ];
    const count = (await backend.call<ProjectRec[]>('projects_list')).length;
    const asked: string[] = [];
    const onRequest = (r: { url(): string }) => {
      if (r.url().includes('/ipc/project_add_folder')) asked.push(r.url());
    };
    page.on('request', onRequest);
    await go('projects');
    for (const lang of ['en', 'fa'] as const) {
      if (lang === 'fa') {
        await page.locator('.lang-toggle').click();
        await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('fa');
      }
      await page.locator('.add-folder-btn').click();
      const field = page.getByLabel(lang === 'en' ? 'Full path of the folder' : 'مسیر کامل پوشه');
      for (const k of kept) {
        await field.fill(k.path);
        await field.press('Enter');
        const error = page.locator('.modal .path-error');
        await expect.poll(() => error.innerText().catch(() => '')).toContain(k[lang]);
        expect(await error.locator('.path-error-path').innerText()).toBe(k.path);
        expect(await field.inputValue()).toBe(k.path);
        expect(await field.getAttribute('aria-invalid')).toBe('true');
      }
      // a folder that is there but refused by the command (already listed) is told as before
      await field.fill(join(root, 'typed-app'));
      await field.press('Enter');
      await field.waitFor({ state: 'detached' });
      await expect.poll(frontToast).toBe(lang === 'en' ? 'Already exists' : 'از قبل وجود دارد');
      await page.locator('.add-folder-btn').click();
      await page.locator('.modal .path-input').fill('/anything');
      await page.keyboard.press('Escape');
      await expect.poll(() => page.locator('.modal').count()).toBe(0);
      expect(await rawKeysOnPage(page)).toEqual([]);
    }
    page.off('request', onRequest);
    await shot(page, 'projects-add-folder-refused-fa');
    // only the folder that is there reached the command, once in each language
    expect(asked).toHaveLength(2);
    expect((await backend.call<ProjectRec[]>('projects_list')).length).toBe(count);
    await page.locator('.lang-toggle').click();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('en');
  });

  test('a folder handed over by the command line: a relative one gets the clear error, a link opens its project', async () => {
    const { page } = browser;
    const before = await backend.call<ProjectRec[]>('projects_list');
    // The command line hands "--add" on as written; the page asks the back end, which refuses it.
    const answer = page.waitForResponse((res) => res.url().includes('/ipc/project_add_folder'));
    await emit('cli-add-folder', 'rel-proj');
    const res = await answer;
    expect([res.status(), await res.json()]).toEqual([400, 'PATH_NOT_ABSOLUTE::rel-proj']);
    await expect.poll(frontToast).toBe('A full path is needed (one that starts with /) — rel-proj');
    // Another spelling of a registered folder opens the project that has it.
    const web = before.find((p) => p.name === 'web-shop')!;
    const link = join(root, 'web-shop-link');
    symlinkSync(web.path, link);
    await emit('cli-add-folder', link);
    await page.waitForSelector(`[data-page-view="project"][data-project="${web.id}"]`);
    expect(await backend.call<ProjectRec[]>('projects_list')).toHaveLength(before.length);
    await go('projects');
  });

  test('a long list draws the cards near the view and the rest as the view scrolls or Tab walks on', async () => {
    const { page } = browser;
    const n = 150;
    const items = Array.from({ length: n }, (_, i) => {
      const path = join(root, 'many', `m${String(i).padStart(3, '0')}`);
      mkdirSync(path, { recursive: true });
      return { name: `many-${i}`, path, stacks: [], platform: 'unknown', markers: [], alreadyAdded: false };
    });
    const added = await backend.call<ProjectRec[]>('projects_add', { items });
    try {
      // The projects page reads its list when it opens: it is opened anew after the projects came.
      await go('dashboard');
      await go('projects');
      const total = (await backend.call<ProjectRec[]>('projects_list')).length;
      const cards = page.locator('.project-card');
      // The spacer for the cards not yet drawn comes with the long list.
      await page.locator('.near-end').waitFor({ state: 'attached' });
      expect(await cards.count()).toBeGreaterThan(0);
      expect(await cards.count()).toBeLessThan(total);
      // Focus on the last drawn card brings the next ones, and Tab (past its check box and star)
      // goes on to the next card, not out of the list.
      const drawn = await cards.count();
      await cards.nth(drawn - 1).focus();
      await expect.poll(() => cards.count()).toBeGreaterThan(drawn);
      for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
      const next = await cards.nth(drawn).getAttribute('data-id');
      expect(await page.evaluate(() => document.activeElement?.getAttribute('data-id'))).toBe(next);
      // Scrolling to the end draws the rest.
      await expect
        .poll(async () => {
          await page.evaluate(() => {
            const content = document.querySelector('.app .content');
            if (content) content.scrollTop = content.scrollHeight;
          });
          return cards.count();
        })
        .toBe(total);
      expect(await page.locator('.near-end').count()).toBe(0);
    } finally {
      await backend.call('projects_remove', { ids: added.map((p) => p.id) });
    }
  });
});
