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
