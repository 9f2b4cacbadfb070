import { describe, expect, test } from 'vitest';
import { TRAY_DEFAULTS, readTrayPrefs, summaryOf } from './model';

const store = (text: string | null | (() => never)) => ({ getItem: () => (typeof text === 'function' ? text() : text) });

describe('tray popup', () => {
  test.each([
    ['nothing stored', store(null), TRAY_DEFAULTS],
    ['damaged JSON', store('{oops'), TRAY_DEFAULTS],
    ['unreadable storage', store(() => {
      throw new Error('denied');
    }), TRAY_DEFAULTS],
    ['the main window\'s choices', store('{"lang":"en","theme":"light","accent":"#22c55e","animations":false}'), { lang: 'en', theme: 'light', accent: '#22c55e', animations: false }],
    ['odd members one by one', store('{"lang":"de","theme":"system","accent":"red","animations":"no"}'), { ...TRAY_DEFAULTS, theme: 'system' }],
  ])('%s', (_name, storage, want) => {
    expect(readTrayPrefs(storage)).toEqual(want);
  });

  test('a summary keeps at most four quick projects and reads missing numbers as zero', () => {
    const quick = Array.from({ length: 6 }, (_, i) => ({ id: `p${i}`, name: `n${i}`, favorite: false, server: null, online: false }));
    const s = summaryOf({ version: '1.5.3', projects: 6, quick, lang: 'en' });
    expect(s.quick.map((q) => q.id)).toEqual(['p0', 'p1', 'p2', 'p3']);
    expect([s.connected, s.servers, s.jobs, s.lang]).toEqual([0, 0, 0, 'en']);
    expect(summaryOf(null).quick).toEqual([]);
  });
});
