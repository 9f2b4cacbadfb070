// Texts in Persian and English. A key is looked up in the requested language, then in Persian,
// then the key itself is shown; placeholders "{name}" are filled in one pass.
import { useCallback } from 'react';
import { useAppStore } from '../stores/appStore';
import { en, type TextKey } from './en';
import { fa } from './fa';

export type { TextKey } from './en';
export type Lang = 'fa' | 'en';
export type Values = Record<string, string | number | boolean | null | undefined>;
export type TranslateFn = (key: TextKey, values?: Values) => string;

export const dictionaries: Record<Lang, Record<TextKey, string>> = { fa, en };

const PERSIAN_DIGITS = '۰۱۲۳۴۵۶۷۸۹';

export function toPersianDigits(text: string): string {
  return text.replace(/[0-9]/g, (d) => PERSIAN_DIGITS[d.charCodeAt(0) - 48]);
}

// A value that is a number in text form: digits with separators, an optional sign and percent.
// Only such values are written with Persian digits; a path, command, address or name keeps
// its characters even when it holds digits.
const NUMERIC = /^[-+]?\d+(?:[.,:/]\d+)*%?$/;

function valueText(lang: Lang, v: unknown): string {
  if (typeof v === 'number') {
    const s = String(v);
    return lang === 'fa' ? toPersianDigits(s) : s;
  }
  const s = String(v);
  return lang === 'fa' && NUMERIC.test(s) ? toPersianDigits(s) : s;
}

export function isTextKey(key: string): key is TextKey {
  return Object.hasOwn(fa, key) || Object.hasOwn(en, key);
}

// A key made at run time from outside data (a platform name, an error code) that may have no
// text; such a key is shown as it stands. Known keys are written as literals instead.
export function dynamicKey(key: string): TextKey {
  return key as TextKey;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function translate(lang: Lang, key: TextKey, values?: Values): string {
  const dict = dictionaries[lang] ?? fa;
  const text = Object.hasOwn(dict, key) ? dict[key] : Object.hasOwn(fa, key) ? fa[key] : key;
  if (!values) return text;
  // One pass over the text: a filled-in value is never scanned again, so a value that holds
  // "{x}" or "$&" is written as it is.
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.hasOwn(values, name)) return whole;
    const v = values[name];
    return v === undefined ? whole : valueText(lang, v);
  });
}

export function translateNow(key: TextKey, values?: Values): string {
  return translate(useAppStore.getState().lang, key, values);
}

export function useTranslate(): TranslateFn {
  const lang = useAppStore((s) => s.lang);
  return useCallback((key: TextKey, values?: Values) => translate(lang, key, values), [lang]);
}
