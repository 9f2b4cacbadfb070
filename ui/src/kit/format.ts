// Value formatters. Each reads the language of the store when it is called: "fa-IR" for Persian,
// "en-US" for English. None of them throws: missing or unreadable input gives "—" (or, for a
// date, its own text).
import { toPersianDigits } from '../i18n';
import { useAppStore, type Lang } from '../stores/appStore';

const DASH = '—';

const currentLang = (): Lang => useAppStore.getState().lang;
const localeOf = (lang: Lang) => (lang === 'fa' ? 'fa-IR' : 'en-US');

const missing = (v: unknown) => v === null || v === undefined;

export function formatNumber(n: number | null | undefined, lang: Lang = currentLang()): string {
  if (missing(n) || typeof n !== 'number' || Number.isNaN(n)) return DASH;
  return new Intl.NumberFormat(localeOf(lang)).format(n);
}

// A share out of 100 ("9%", "۹٪"), rounded to a whole number.
export function formatPercent(n: number | null | undefined, lang: Lang = currentLang()): string {
  if (missing(n) || typeof n !== 'number' || Number.isNaN(n)) return DASH;
  return new Intl.NumberFormat(localeOf(lang), { style: 'percent', maximumFractionDigits: 0 }).format(n / 100);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(n: number | null | undefined, lang: Lang = currentLang()): string {
  if (missing(n) || typeof n !== 'number' || Number.isNaN(n)) return DASH;
  let v = n;
  let u = 0;
  while (Math.abs(v) >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const text = `${Math.abs(v) >= 10 || u === 0 ? v.toFixed(0) : v.toFixed(1)} ${UNITS[u]}`;
  return lang === 'fa' ? toPersianDigits(text) : text;
}

function toDate(v: unknown): Date | null {
  if (typeof v === 'number') return Number.isFinite(v) ? new Date(v * 1000) : null;
  if (v instanceof Date) return Number.isNaN(v.getTime()) ? null : v;
  if (typeof v === 'string') {
    const d = new Date(v);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  return null;
}

// A number is seconds since the Unix epoch; a text is read as a date (RFC 3339 in practice).
export function formatDateTime(v: number | string | Date | null | undefined, lang: Lang = currentLang()): string {
  if (missing(v) || v === '') return DASH;
  const d = toDate(v);
  if (!d) return String(v);
  return new Intl.DateTimeFormat(localeOf(lang), { dateStyle: 'medium', timeStyle: 'short' }).format(d);
}

// A day without a time: a text of the form 2026-12-13 is that day wherever the page runs (read as
// the start of the day in UTC, it is formatted in UTC too); any other value as formatDateTime reads it.
export function formatDate(v: number | string | Date | null | undefined, lang: Lang = currentLang()): string {
  if (missing(v) || v === '') return DASH;
  const day = typeof v === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(v.trim());
  const d = toDate(day ? `${(v as string).trim()}T00:00:00Z` : v);
  if (!d) return String(v);
  return new Intl.DateTimeFormat(localeOf(lang), { dateStyle: 'medium', ...(day ? { timeZone: 'UTC' } : {}) }).format(d);
}

const STEPS: [number, number, Intl.RelativeTimeFormatUnit][] = [
  [60, 1, 'second'],
  [3_600, 60, 'minute'],
  [86_400, 3_600, 'hour'],
  [2_592_000, 86_400, 'day'],
  [31_536_000, 2_592_000, 'month'],
];

export function formatRelative(
  v: number | string | Date | null | undefined,
  lang: Lang = currentLang(),
  now: number = Date.now(),
): string {
  if (missing(v) || v === '') return DASH;
  const d = toDate(v);
  if (!d) return DASH;
  const secs = (d.getTime() - now) / 1000;
  const rtf = new Intl.RelativeTimeFormat(localeOf(lang), { numeric: 'auto' });
  const abs = Math.abs(secs);
  for (const [limit, div, unit] of STEPS) {
    if (abs < limit) return rtf.format(roundCount(secs / div), unit);
  }
  return rtf.format(roundCount(secs / 31_536_000), 'year');
}

// Rounded to the nearest whole number, halves away from zero, and never "-0".
function roundCount(x: number): number {
  const r = Math.sign(x) * Math.round(Math.abs(x));
  return r === 0 ? 0 : r;
}

export function formatDuration(seconds: number | null | undefined, lang: Lang = currentLang()): string {
  if (missing(seconds) || typeof seconds !== 'number' || !Number.isFinite(seconds)) return DASH;
  const s = Math.max(0, Math.floor(seconds));
  const days = Math.floor(s / 86_400);
  const hours = Math.floor((s % 86_400) / 3_600);
  const minutes = Math.floor((s % 3_600) / 60);
  const fa = lang === 'fa';
  const parts: string[] = [];
  if (days !== 0) parts.push(fa ? `${days} روز` : `${days}d`);
  if (hours !== 0) parts.push(fa ? `${hours} ساعت` : `${hours}h`);
  if (days === 0) parts.push(fa ? `${minutes} دقیقه` : `${minutes}m`);
  return fa ? toPersianDigits(parts.join(' و ')) : parts.join(' ');
}
