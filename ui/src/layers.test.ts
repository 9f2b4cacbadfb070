import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';

const src = dirname(fileURLToPath(import.meta.url));

// The client to the back end sits below everything that shows something: it imports no texts,
// no components, no stores and no pages.
test('the bridge and the command client import only each other and packages', () => {
  const wrong: string[] = [];
  for (const layer of ['bridge', 'api']) {
    for (const file of readdirSync(join(src, layer))) {
      if (!/\.tsx?$/.test(file) || /\.test\.tsx?$/.test(file)) continue;
      const text = readFileSync(join(src, layer, file), 'utf8');
      for (const m of text.matchAll(/^\s*(?:import|export)\b[^'"]*?from\s+'(\.[^']*)'/gm)) {
        const target = relative(src, resolve(src, layer, m[1])).split(/[\\/]/)[0];
        if (target !== 'bridge' && target !== 'api') wrong.push(`${layer}/${file} → ${m[1]}`);
      }
    }
  }
  expect(wrong).toEqual([]);
});
