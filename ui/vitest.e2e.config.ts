import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  // The suite lives outside ui/, so its bare imports are pointed at ui/node_modules.
  resolve: { alias: { 'playwright-core': here('./node_modules/playwright-core/index.mjs') } },
  test: {
    include: ['../tests/e2e/**/*.e2e.ts'],
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
    // The page answers through a real back end on a machine that may be busy: a second is too
    // short for a round trip plus a script chunk to load.
    expect: { poll: { timeout: 10000 } },
  },
});
