import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';
import { dictionaries } from './index';

// The back end's one list of error codes, in the header beside ui/.
const header = resolve(dirname(fileURLToPath(import.meta.url)), '../../../src/core/error_codes.hpp');

test('every error code of the back end has a text in both languages', () => {
  const codes = [...readFileSync(header, 'utf8').matchAll(/"([A-Z][A-Z0-9_]*)"/g)].map((m) => m[1]);
  expect(codes.length).toBeGreaterThan(0);
  const missing = (['en', 'fa'] as const).flatMap((lang) =>
    codes.filter((code) => !Object.hasOwn(dictionaries[lang], `err.${code}`)).map((code) => `${lang}: err.${code}`),
  );
  expect(missing).toEqual([]);
});
