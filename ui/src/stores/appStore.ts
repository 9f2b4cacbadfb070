// The window's one store: display preferences, the current page with its parameters, the back
// history, the help drawer and the request handed to the AI page.
import { create } from 'zustand';
import { invoke } from '../bridge';

export type Lang = 'fa' | 'en';
export type Theme = 'dark' | 'light' | 'system';

export interface Prefs {
  lang: Lang;
  theme: Theme;
  accent: string;
  animations: boolean;
  fontScale: number;
}
export type PrefName = keyof Prefs;

export interface PageParams {
  id?: string;
  tab?: string;
  [k: string]: unknown;
}

export interface HistoryEntry {
  page: string;
  params: PageParams;
}

// What another page hands to the AI page.
export interface AiPrefill {
  projectId?: string | null;
  serverId?: string | null;
  remoteRoot?: string;
  text?: string;
  autoSend?: boolean;
}

export interface AppState extends Prefs {
  page: string;
  params: PageParams;
  history: HistoryEntry[];
  helpOpen: boolean;
  aiPrefill: AiPrefill | null;
  navigate: (page: string, params?: PageParams) => void;
  goBack: () => void;
  setPref: <K extends PrefName>(name: K, value: Prefs[K]) => void;
  loadPrefs: () => Promise<void>;
  setHelpOpen: (open: boolean) => void;
  openAi: (prefill: AiPrefill | null) => void;
  consumeAiPrefill: () => AiPrefill | null;
}

export const PREFS_KEY = 'thb.prefs';
// Entries kept before a new one is pushed; the history then holds at most one more.
export const HISTORY_KEEP = 30;

export const DEFAULT_PREFS: Prefs = {
  lang: 'fa',
  theme: 'dark',
  accent: '#7c6cff',
  animations: true,
  fontScale: 1,
};

const isLang = (v: unknown): v is Lang => v === 'fa' || v === 'en';
const isTheme = (v: unknown): v is Theme => v === 'dark' || v === 'light' || v === 'system';
const isAccent = (v: unknown): v is string => typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v);
const FONT_MIN = 0.85;
const FONT_MAX = 1.25;
const clampScale = (n: number) => Math.min(FONT_MAX, Math.max(FONT_MIN, n));

// The value a preference takes, or undefined when the value is not of the preference's kind, so
// a damaged or hand-edited entry cannot put the page into a state it cannot draw. The font
// scale is kept within its range.
export function acceptPref<K extends PrefName>(name: K, v: unknown): Prefs[K] | undefined {
  switch (name) {
    case 'lang':
      return (isLang(v) ? v : undefined) as Prefs[K] | undefined;
    case 'theme':
      return (isTheme(v) ? v : undefined) as Prefs[K] | undefined;
    case 'accent':
      return (isAccent(v) ? v : undefined) as Prefs[K] | undefined;
    case 'animations':
      return (typeof v === 'boolean' ? v : undefined) as Prefs[K] | undefined;
    case 'fontScale':
      return (typeof v === 'number' && Number.isFinite(v) && v > 0 ? clampScale(v) : undefined) as
        | Prefs[K]
        | undefined;
  }
  return undefined;
}

const PREF_NAMES: PrefName[] = ['lang', 'theme', 'accent', 'animations', 'fontScale'];

export function validPrefs(raw: unknown, base: Prefs = DEFAULT_PREFS): Prefs {
  const out: Prefs = { ...base };
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  const r = raw as Record<string, unknown>;
  for (const name of PREF_NAMES) {
    const v = acceptPref(name, r[name]);
    if (v !== undefined) (out as unknown as Record<string, unknown>)[name] = v;
  }
  return out;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readStoredPrefs(): Prefs {
  try {
    const text = storage()?.getItem(PREFS_KEY);
    return text ? validPrefs(JSON.parse(text)) : { ...DEFAULT_PREFS };
  } catch {
    return { ...DEFAULT_PREFS };
  }
}

function writePrefs(p: Prefs) {
  try {
    const { lang, theme, accent, animations, fontScale } = p;
    storage()?.setItem(PREFS_KEY, JSON.stringify({ lang, theme, accent, animations, fontScale }));
  } catch {
    /* a full or blocked storage only loses the early first frame */
  }
}

// The settings table's values, taken by the rules of the settings: a language only when it is
// exactly "fa" or "en"; a scale that is no number, or 0, counts as 1.
export function prefsFromSettings(s: Record<string, string>, base: Prefs): Prefs {
  const out = { ...base };
  const lang = s['ui.lang'];
  if (isLang(lang)) out.lang = lang;
  const theme = s['ui.theme'];
  if (theme) out.theme = isTheme(theme) ? theme : out.theme;
  const accent = s['ui.accent'];
  if (accent) out.accent = isAccent(accent) ? accent : out.accent;
  const anim = s['ui.animations'];
  if (anim) out.animations = anim === 'true';
  const scale = s['ui.fontScale'];
  if (scale) {
    const n = Number(scale.trim());
    out.fontScale = Number.isFinite(n) && n !== 0 && scale.trim() !== '' ? clampScale(n) : 1;
  }
  return out;
}

const prefsOf = (s: Prefs): Prefs => ({
  lang: s.lang,
  theme: s.theme,
  accent: s.accent,
  animations: s.animations,
  fontScale: s.fontScale,
});

export const useAppStore = create<AppState>()((set, get) => ({
  ...readStoredPrefs(),
  page: 'dashboard',
  params: {},
  history: [],
  helpOpen: false,
  aiPrefill: null,

  navigate(page, params = {}) {
    const { page: cur, params: curParams, history } = get();
    const kept = history.length > HISTORY_KEEP ? history.slice(history.length - HISTORY_KEEP) : history;
    set({ history: [...kept, { page: cur, params: curParams }], page, params });
  },

  goBack() {
    const { history } = get();
    if (history.length === 0) return;
    const last = history[history.length - 1];
    set({ history: history.slice(0, -1), page: last.page, params: last.params });
  },

  setPref(name, value) {
    const v = acceptPref(name, value);
    if (v === undefined) return; // a value of the wrong kind changes nothing
    set({ [name]: v } as Partial<AppState>);
    writePrefs(prefsOf(get()));
    const text = typeof v === 'boolean' ? (v ? 'true' : 'false') : String(v);
    invoke('setting_set', { key: `ui.${name}`, value: text }).catch(() => {});
  },

  async loadPrefs() {
    let settings: Record<string, string>;
    try {
      settings = await invoke<Record<string, string>>('settings_all');
    } catch {
      return;
    }
    if (!settings || typeof settings !== 'object') return;
    const next = prefsFromSettings(settings, prefsOf(get()));
    set(next);
    writePrefs(next);
  },

  setHelpOpen(open) {
    set({ helpOpen: open });
  },

  openAi(prefill) {
    set({ aiPrefill: prefill });
    get().navigate('ai');
  },

  consumeAiPrefill() {
    const p = get().aiPrefill;
    if (p !== null) set({ aiPrefill: null });
    return p;
  },
}));

// The store object itself, for code outside components.
export const appStore = useAppStore;
