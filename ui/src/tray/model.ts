// The tray popup's preferences, summary and shortcuts: pure, without React.
import type { TraySummary } from '../api';
import type { Anim, Tone } from '../kit/status';
import type { TextKey } from '../i18n';
import { PREFS_KEY } from '../stores/appStore';

export type TrayLang = 'fa' | 'en';

export interface TrayPrefs {
  lang: TrayLang;
  theme: string;
  accent: string;
  animations: boolean;
}

export const TRAY_DEFAULTS: TrayPrefs = { lang: 'fa', theme: 'dark', accent: '#7c6cff', animations: true };

// The main window writes these; both windows share one browser profile. Unreadable or damaged
// storage gives the defaults, member by member.
export function readTrayPrefs(storage: Pick<Storage, 'getItem'> | null): TrayPrefs {
  let raw: unknown = null;
  try {
    const text = storage?.getItem(PREFS_KEY);
    raw = text ? JSON.parse(text) : null;
  } catch {
    raw = null;
  }
  const r = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  return {
    lang: r.lang === 'en' || r.lang === 'fa' ? r.lang : TRAY_DEFAULTS.lang,
    theme: r.theme === 'light' || r.theme === 'dark' || r.theme === 'system' ? r.theme : TRAY_DEFAULTS.theme,
    accent: typeof r.accent === 'string' && /^#[0-9a-fA-F]{6}$/.test(r.accent) ? r.accent : TRAY_DEFAULTS.accent,
    animations: typeof r.animations === 'boolean' ? r.animations : TRAY_DEFAULTS.animations,
  };
}

export const EMPTY_SUMMARY: TraySummary = { version: '', projects: 0, connected: 0, servers: 0, jobs: 0, quick: [], lang: 'fa' };

// A summary with every member the popup reads; missing or odd members count as empty.
export function summaryOf(raw: unknown): TraySummary {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    version: typeof r.version === 'string' ? r.version : '',
    projects: num(r.projects),
    connected: num(r.connected),
    servers: num(r.servers),
    jobs: num(r.jobs),
    quick: (Array.isArray(r.quick) ? r.quick : []).filter((q) => q && typeof q === 'object' && typeof q.id === 'string').slice(0, 4),
    lang: r.lang === 'en' ? 'en' : 'fa',
  };
}

export interface TrayItem {
  id: string;
  key: TextKey;
  tone: Tone;
  anim: Anim;
}

export const trayItems: TrayItem[] = [
  { id: 'nav:dashboard', key: 'tray.dashboard', tone: 'violet', anim: 'pop' },
  { id: 'nav:projects', key: 'tray.projects', tone: 'info', anim: 'rise' },
  { id: 'nav:servers', key: 'tray.servers', tone: 'cyan', anim: 'pulse' },
  { id: 'nav:ai', key: 'tray.ai', tone: 'pink', anim: 'wiggle' },
];
