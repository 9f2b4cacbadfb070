import { afterEach, describe, expect, test } from 'vitest';
import { useAppStore } from '../stores/appStore';
import { formatBytes, formatDate, formatDateTime, formatDuration, formatNumber, formatPercent, formatRelative } from './format';

const TB = 1_099_511_627_776;

afterEach(() => useAppStore.setState({ lang: 'fa' }));

describe('formatBytes', () => {
  test.each<[number | null | undefined, string]>([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [1048576, '1.0 MB'],
    [2048 * TB, '2048 TB'],
    [null, '—'],
    [undefined, '—'],
  ])('%s bytes', (n, text) => {
    expect(formatBytes(n, 'en')).toBe(text);
  });

  test('Persian digits in Persian, following the store', () => {
    useAppStore.setState({ lang: 'fa' });
    expect(formatBytes(1536)).toBe('۱.۵ KB');
  });
});

describe('formatDuration', () => {
  test.each<[number, string, string]>([
    [90_061, '1d 1h', '۱ روز و ۱ ساعت'],
    [3_700, '1h 1m', '۱ ساعت و ۱ دقیقه'],
    [59, '0m', '۰ دقیقه'],
    [86_700, '1d', '۱ روز'],
  ])('%s s', (s, english, persian) => {
    expect(formatDuration(s, 'en')).toBe(english);
    expect(formatDuration(s, 'fa')).toBe(persian);
  });
});

describe('formatRelative', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  test.each<[string, number | string | null, string, string]>([
    ['45 s ago', (now - 45_000) / 1000, '45 seconds ago', '۴۵ ثانیه پیش'],
    ['40 days ago', new Date(now - 40 * 86_400_000).toISOString(), 'last month', 'ماه گذشته'],
    ['in 2 hours', new Date(now + 2 * 3_600_000).toISOString(), 'in 2 hours', '۲ ساعت بعد'],
    ['400 days ago', (now - 400 * 86_400_000) / 1000, 'last year', 'سال گذشته'],
    ['an empty text', '', '—', '—'],
    ['an unreadable text', 'soon', '—', '—'],
    ['nothing', null, '—', '—'],
  ])('%s', (_, v, english, persian) => {
    expect(formatRelative(v, 'en', now)).toBe(english);
    expect(formatRelative(v, 'fa', now)).toBe(persian);
  });
});

describe('formatNumber and formatDateTime', () => {
  test('numbers by locale; missing values', () => {
    expect(formatNumber(1234567, 'en')).toBe('1,234,567');
    expect(formatNumber(1234, 'fa')).toBe('۱٬۲۳۴');
    expect(formatNumber(Number.NaN, 'en')).toBe('—');
    expect(formatNumber(undefined, 'en')).toBe('—');
    expect(formatPercent(9.4, 'en')).toBe('9%');
    expect(formatPercent(100, 'fa')).toMatch(/^۱۰۰\s*٪$/);
    expect(formatPercent(null, 'fa')).toBe('—');
  });

  test('dates: epoch seconds or text; unreadable text is shown as it is', () => {
    expect(formatDateTime(0, 'en')).toMatch(/1970|1969/);
    expect(formatDateTime('2025-03-01T09:30:12.512+00:00', 'en')).toMatch(/Mar 1, 2025/);
    expect(formatDateTime('not a date', 'en')).toBe('not a date');
    expect(formatDateTime('', 'en')).toBe('—');
  });

  test('a day without a time is that day in any time zone, in the page\'s digits', () => {
    // The first and last hours of a day in UTC fall on other days in most time zones.
    expect(formatDate('2026-01-01', 'en')).toBe('Jan 1, 2026');
    expect(formatDate('2026-12-31', 'en')).toBe('Dec 31, 2026');
    expect(formatDate('2026-12-13', 'fa')).not.toMatch(/[0-9]/);
    expect(formatDate('soon', 'en')).toBe('soon');
    expect(formatDate(null, 'en')).toBe('—');
  });
});
