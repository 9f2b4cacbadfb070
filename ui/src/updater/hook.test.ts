import { afterEach, describe, expect, it } from 'vitest';
import type { UpdateInfo } from '../api';
import { openUpdateDialog } from './hook';
import { installUpdaterWidget } from './widget';

const info: UpdateInfo = { available: true, current: '1.5.3', version: '1.6.0', date: '', notes: ['n'], size: 0, external_url: null };

afterEach(() => {
  document.body.innerHTML = '';
});

describe('the update dialog', () => {
  it('opens once at a time, and again at once after it was closed', () => {
    installUpdaterWidget();
    openUpdateDialog(info);
    openUpdateDialog(info);
    expect(document.querySelectorAll('.tku-back')).toHaveLength(1);
    (document.querySelector('.tku-sec') as HTMLElement).click();
    expect(document.querySelector('.tku-back')).toBeNull();
    openUpdateDialog(info);
    expect(document.querySelectorAll('.tku-back')).toHaveLength(1);
  });
});

describe('after a restart in a browser', () => {
  it('reloads the page once the program answers again, and never while it does not', async () => {
    const { reloadWhenBack, RESTART_WAIT_MS, RESTART_POLL_MS } = await import('./hook');
    let answers = 0;
    let reloads = 0;
    const pauses: number[] = [];
    const back = (after: number) => async () => {
      answers += 1;
      if (answers <= after) throw 'HTTP 502';
    };
    await reloadWhenBack(back(3), () => (reloads += 1), async (ms) => void pauses.push(ms));
    expect([answers, reloads]).toEqual([4, 1]);

    answers = 0;
    pauses.length = 0;
    await reloadWhenBack(back(Infinity), () => (reloads += 1), async (ms) => void pauses.push(ms));
    expect(reloads).toBe(1);
    expect(pauses.length).toBe(RESTART_WAIT_MS / RESTART_POLL_MS);
  });
});
