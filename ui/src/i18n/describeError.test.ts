import { beforeEach, describe, expect, test } from 'vitest';
import { useAppStore } from '../stores/appStore';
import { errorMessage } from '../api';
import { describeError } from './describeError';

describe('describeError', () => {
  beforeEach(() => useAppStore.setState({ lang: 'en' }));

  const fp = 'SHA256:' + 'a'.repeat(43);
  test.each([
    ['a code with a detail', `HOSTKEY_MISMATCH::${fp}`, `The server key has changed — ${fp}`],
    ['a code with "::" and nothing after it', 'HOSTKEY_UNKNOWN::', 'Server identity must be confirmed'],
    ['a code without detail', 'NO_AI_PROVIDER', 'No AI service configured'],
    ['a short prefix before the code', 'SSH: AUTH_FAILED', 'Wrong username or password/key'],
    ['the IO prefix before a code', 'IO: NOT_A_FOLDER', 'Not a valid folder'],
    ['a prefix that is itself the first run', 'JSON: EOF while parsing', 'JSON: EOF while parsing'],
    ['an HTTP failure', 'HTTP: 502 Bad Gateway', 'HTTP: 502 Bad Gateway'],
    ['a database constraint in capitals', 'DB: UNIQUE constraint failed: projects.path', 'DB: UNIQUE constraint failed: projects.path'],
    ['a code without a text of its own', 'NOT_WRITABLE::/opt/x', 'NOT_WRITABLE::/opt/x'],
    ['all lower case', 'chat not found', 'chat not found'],
    ['only the first run counts', 'HTTP: NO_API_KEY', 'HTTP: NO_API_KEY'],
    ['a detail spanning lines', 'PRE_COMMAND_FAILED::line 1\nline 2', 'Pre-deploy command failed — line 1\nline 2'],
  ])('%s', (_, input, expected) => {
    expect(describeError(input)).toBe(expected);
  });

  test('a long detail is cut to 300 characters, a long raw text to 600 and "…"', () => {
    const detail = 'x'.repeat(1000);
    expect(describeError(`PRE_COMMAND_FAILED::${detail}`)).toBe(
      `Pre-deploy command failed — ${'x'.repeat(300)}`,
    );
    expect(describeError('y'.repeat(600))).toBe('y'.repeat(600));
    expect(describeError('y'.repeat(601))).toBe('y'.repeat(600) + '…');
  });

  // The store's own words for a change a locked keyring refused, as the commands answer them.
  const LOCKED_DELETE = "KEYRING: Couldn't access platform secure storage: the keyring that holds the entry is locked";
  const LOCKED_STORE = "KEYRING: Couldn't access platform secure storage: Cannot create an item in a locked collection";
  test.each([
    ['en', 'The system keyring is locked'],
    ['fa', 'جاکلیدی سیستم قفل است'],
  ] as const)('a change refused by a locked keyring reads in the page language (%s)', (lang, words) => {
    useAppStore.setState({ lang });
    for (const failure of [LOCKED_DELETE, LOCKED_STORE, `SAVED_WITHOUT_SECRET::s1::${LOCKED_STORE}`]) {
      const text = describeError(failure);
      expect(text.startsWith(words)).toBe(true);
      expect(text).not.toMatch(/KEYRING|storage|Couldn't/);
    }
    // Another failure of the store keeps its own words.
    expect(describeError('KEYRING: Platform secure storage failure: No such secret item')).toBe('KEYRING: Platform secure storage failure: No such secret item');
  });

  test('cuts count characters, not UTF-16 units', () => {
    const text = '😀'.repeat(601);
    expect(describeError(text)).toBe('😀'.repeat(600) + '…');
  });

  test('follows the current language', () => {
    useAppStore.setState({ lang: 'fa' });
    expect(describeError('SSH: AUTH_FAILED')).toBe('نام کاربری یا رمز/کلید اشتباه است');
  });

  test('takes the text of any failure value', () => {
    expect(errorMessage(new Error('IO: disk full'))).toBe('IO: disk full');
    expect(errorMessage({ message: 42 })).toBe('42');
    expect(errorMessage(null)).toBe('null');
    expect(describeError(new Error('NO_API_KEY'))).toBe('No API key entered');
  });
});
