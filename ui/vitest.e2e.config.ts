import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// Each file drives its own back end and Chromium, which keep about two cores busy while a page
// builds: one file at a time per two cores this process may use (its CPU affinity counts), so a
// two-core machine runs them one after another and a larger one side by side.
const workers = Math.max(1, Math.floor(availableParallelism() / 2));

export default defineConfig({
  // The suite lives outside ui/, so its bare imports are pointed at ui/node_modules.
  resolve: { alias: { 'playwright-core': here('./node_modules/playwright-core/index.mjs') } },
  test: {
    include: ['../tests/e2e/**/*.e2e.ts'],
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: workers > 1,
    maxWorkers: workers,
    // The page answers through a real back end on a machine that may be busy: a second is too
    // short for a round trip plus a script chunk to load.
    expect: { poll: { timeout: 10000 } },
  },
});
