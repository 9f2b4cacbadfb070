import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';
import { useAppStore } from '../stores/appStore';
import { dictionaries, dynamicKey, toPersianDigits, translate, translateNow, useTranslate } from './index';
import reference from './fixtures/reference-texts.json';

// Read as plain maps: these checks index by keys found at run time.
const fa: Record<string, string> = dictionaries.fa;
const en: Record<string, string> = dictionaries.en;
const placeholders = (s: string) => [...new Set([...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]))].sort();
const ZWNJ = /\u200c/g;

describe('dictionaries', () => {
  test('hold the same 985 keys with the same placeholder names', () => {
    expect(Object.keys(fa)).toHaveLength(985);
    expect(Object.keys(en).sort()).toEqual(Object.keys(fa).sort());
    const differ = Object.keys(fa).filter((k) => placeholders(fa[k]).join() !== placeholders(en[k]).join());
    expect(differ).toEqual([]);
    const blank = Object.keys(fa).filter((k) => !fa[k].trim() || !en[k].trim());
    expect(blank).toEqual([]);
  });

  test('exactly the listed keys take placeholders, with the listed names', () => {
    const withPlaceholders = Object.fromEntries(
      Object.keys(en)
        .filter((k) => placeholders(en[k]).length > 0)
        .map((k) => [k, placeholders(en[k])]),
    );
    expect(withPlaceholders).toEqual(reference.placeholders);
  });

  test('English texts match the reference word for word', () => {
    const wrong = Object.entries(reference.en).filter(([k, v]) => en[k] !== v);
    expect(wrong).toEqual([]);
    expect(en['ai.logPrompt'].startsWith(
      'These logs come from the server. Find the cause of the errors and suggest a step-by-step fix:\n\n```',
    )).toBe(true);
  });

  test('Persian texts match the reference, with their zero-width non-joiners restored', () => {
    const wrong = Object.entries(reference.fa).filter(([k, v]) => fa[k].replace(ZWNJ, '') !== v);
    expect(wrong).toEqual([]);
    expect(fa['nav.updates']).toBe('به\u200cروزرسانی\u200cها');
    expect(fa['app.tagline']).toContain('حرفه\u200cای پروژه\u200cهای');
    // the back end names new conversations with these same two texts
    expect([fa['ai.newChat'], en['ai.newChat']]).toEqual(['گفتگوی جدید', 'New chat']);
  });
});

describe('translate', () => {
  afterEach(() => {
    delete fa['test.onlyFa'];
  });

  test('fills placeholders, with Persian digits in Persian', () => {
    expect(translate('en', 'proj.scanning', { i: 3, n: 12 })).toBe('Scanning 3 of 12…');
    const text = translate('fa', 'proj.scanning', { i: 3, n: 12 });
    expect(text).toContain('۳');
    expect(text).toContain('۱۲');
    expect(text).not.toMatch(/[0-9]/);
  });

  test.each<[string, string | number, string]>([
    ['a number', 42, '۴۲'],
    ['a version', '1.5.3', '۱.۵.۳'],
    ['a path with digits', '/var/www/app2', '/var/www/app2'],
    ['a command', 'npm i -g n@18', 'npm i -g n@18'],
    ['an address', 'http://127.0.0.1:8080/', 'http://127.0.0.1:8080/'],
  ])('Persian digits only for numeric values: %s', (_, value, written) => {
    expect(translate('fa', 'rfiles.linked', { path: value })).toBe(`همگام با ${written}`);
    expect(translate('en', 'rfiles.linked', { path: value })).toBe(`Synced with ${value}`);
  });

  test('digits that belong to the text itself stay as written', () => {
    expect(translate('fa', 'err.ALREADY_INSTALLED')).toContain('3rdparty');
  });

  test('fills in one pass: a value holding braces or "$&" is not expanded again', () => {
    expect(translate('en', 'deploy.confirm', { server: '{path}', path: '$&/srv' })).toBe(
      'Deploy to {path} at $&/srv?',
    );
  });

  test('placeholders without a value stay, values without a placeholder are ignored', () => {
    expect(translate('en', 'deploy.confirm', { server: 'web', other: 1 })).toBe('Deploy to web at {path}?');
    expect(translate('en', 'deploy.confirm', { server: undefined })).toBe('Deploy to {server} at {path}?');
  });

  test('falls back to Persian, then to the key', () => {
    fa['test.onlyFa'] = 'فقط فارسی';
    expect(translate('en', dynamicKey('test.onlyFa'))).toBe('فقط فارسی');
    expect(translate('en', dynamicKey('no.such.key'), { n: 1 })).toBe('no.such.key');
  });

  test('toPersianDigits replaces every ASCII digit and nothing else', () => {
    expect(toPersianDigits('v0123456789-x')).toBe('v۰۱۲۳۴۵۶۷۸۹-x');
  });
});

function Title() {
  const t = useTranslate();
  return <h1>{t('nav.settings')}</h1>;
}

describe('language switch', () => {
  afterEach(() => useAppStore.setState({ lang: 'fa' }));

  test('re-renders visible texts at once, and translateNow follows the store', () => {
    useAppStore.setState({ lang: 'fa' });
    render(<Title />);
    expect(screen.getByRole('heading').textContent).toBe('تنظیمات');
    act(() => useAppStore.setState({ lang: 'en' }));
    expect(screen.getByRole('heading').textContent).toBe('Settings');
    expect(translateNow('err.CANCELLED')).toBe('Stopped');
  });
});
