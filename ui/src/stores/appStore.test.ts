import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setTransport } from '../bridge';
import { fakeTransport } from '../test/fakeTransport';
import { DEFAULT_PREFS, PREFS_KEY, prefsFromSettings, useAppStore, validPrefs } from './appStore';

const initial = useAppStore.getState();

beforeEach(() => {
  localStorage.clear();
  useAppStore.setState({ ...initial, ...DEFAULT_PREFS, history: [], page: 'dashboard', params: {}, aiPrefill: null });
});
afterEach(() => setTransport(null));

describe('navigation history', () => {
  test('40 navigations keep 31 entries; going back 31 times returns through them, then stops', () => {
    const s = useAppStore.getState();
    for (let i = 1; i <= 40; i++) s.navigate('project', { id: `p${i}` });
    expect(useAppStore.getState().history).toHaveLength(31);
    expect(useAppStore.getState().params).toEqual({ id: 'p40' });
    const seen: unknown[] = [];
    for (let i = 0; i < 31; i++) {
      useAppStore.getState().goBack();
      seen.push(useAppStore.getState().params.id);
    }
    expect(seen[0]).toBe('p39');
    expect(seen[30]).toBe('p9');
    useAppStore.getState().goBack();
    expect(useAppStore.getState().params.id).toBe('p9');
    expect(useAppStore.getState().history).toHaveLength(0);
  });

  test('navigating to the page already shown still pushes an entry', () => {
    useAppStore.getState().navigate('dashboard');
    expect(useAppStore.getState().history).toEqual([{ page: 'dashboard', params: {} }]);
  });

  test('the AI pre-fill is handed over once', () => {
    useAppStore.getState().openAi({ projectId: 'p', text: 'hi', autoSend: true });
    expect(useAppStore.getState().page).toBe('ai');
    expect(useAppStore.getState().consumeAiPrefill()).toEqual({ projectId: 'p', text: 'hi', autoSend: true });
    expect(useAppStore.getState().consumeAiPrefill()).toBeNull();
  });
});

describe('preferences', () => {
  test('setPref stores the preference and writes the setting as text', async () => {
    const fake = fakeTransport();
    setTransport(fake.t);
    const s = useAppStore.getState();
    s.setPref('lang', 'en');
    s.setPref('animations', false);
    s.setPref('fontScale', 1.1);
    expect(JSON.parse(localStorage.getItem(PREFS_KEY)!)).toEqual({
      lang: 'en',
      theme: 'dark',
      accent: '#7c6cff',
      animations: false,
      fontScale: 1.1,
    });
    await Promise.resolve();
    expect(fake.calls).toEqual([
      { name: 'setting_set', args: { key: 'ui.lang', value: 'en' } },
      { name: 'setting_set', args: { key: 'ui.animations', value: 'false' } },
      { name: 'setting_set', args: { key: 'ui.fontScale', value: '1.1' } },
    ]);
  });

  test('a failed setting_set still changes the preference', async () => {
    setTransport(fakeTransport(() => Promise.reject('DB: locked')).t);
    useAppStore.getState().setPref('theme', 'light');
    await Promise.resolve();
    expect(useAppStore.getState().theme).toBe('light');
  });

  test('values of the wrong kind are refused; the font scale is kept within its range', () => {
    setTransport(fakeTransport().t);
    const s = useAppStore.getState();
    s.setPref('lang', 'de' as never);
    s.setPref('theme', 'neon' as never);
    s.setPref('accent', 'red; background:url(x)');
    s.setPref('fontScale', Number.NaN);
    expect(useAppStore.getState()).toMatchObject(DEFAULT_PREFS);
    s.setPref('fontScale', 3);
    expect(useAppStore.getState().fontScale).toBe(1.25);
  });

  test.each<[string, unknown, Partial<typeof DEFAULT_PREFS>]>([
    ['not an object', '"en"', {}],
    ['mixed good and bad values', { lang: 'en', theme: 42, accent: '#00ff00', animations: 'no', fontScale: 0.9 },
      { lang: 'en', accent: '#00ff00', fontScale: 0.9 }],
    ['an array', ['en'], {}],
  ])('stored preferences: %s', (_, raw, taken) => {
    expect(validPrefs(raw)).toEqual({ ...DEFAULT_PREFS, ...taken });
  });

  test.each<[Record<string, string>, Partial<typeof DEFAULT_PREFS>]>([
    [{ 'ui.lang': 'de' }, {}],
    [{ 'ui.lang': 'en' }, { lang: 'en' }],
    [{ 'ui.fontScale': '0' }, { fontScale: 1 }],
    [{ 'ui.fontScale': 'abc' }, { fontScale: 1 }],
    [{ 'ui.fontScale': '1.15' }, { fontScale: 1.15 }],
    [{ 'ui.animations': 'yes' }, { animations: false }],
    [{ 'ui.animations': '' }, {}],
    [{ 'ui.theme': 'system', 'ui.accent': '#3b82f6' }, { theme: 'system', accent: '#3b82f6' }],
  ])('settings %j', (settings, taken) => {
    const base = { ...DEFAULT_PREFS, fontScale: 0.9 };
    expect(prefsFromSettings(settings, base)).toEqual({ ...base, ...taken });
  });

  test('browser storage gives the first frame, the settings win after loadPrefs', async () => {
    localStorage.setItem(PREFS_KEY, JSON.stringify({ lang: 'en' }));
    vi.resetModules();
    const fresh = await import('./appStore');
    const bridge = await import('../bridge');
    expect(fresh.useAppStore.getState().lang).toBe('en');
    bridge.setTransport(fakeTransport(() => ({ 'ui.lang': 'fa' })).t);
    await fresh.useAppStore.getState().loadPrefs();
    expect(fresh.useAppStore.getState().lang).toBe('fa');
    expect(JSON.parse(localStorage.getItem(PREFS_KEY)!).lang).toBe('fa');
    bridge.setTransport(null);
  });

  test('a failed settings_all leaves the store as it was', async () => {
    setTransport(fakeTransport(() => Promise.reject('DB: no such table')).t);
    useAppStore.setState({ lang: 'en' });
    await useAppStore.getState().loadPrefs();
    expect(useAppStore.getState().lang).toBe('en');
  });
});
