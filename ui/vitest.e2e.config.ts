import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// Each file drives its own back end and Chromium, which keep two cores or more busy while a page
// builds, and several tests wait on screenshots of every page: one file at a time per four cores
// this process may use (its CPU affinity counts), so a machine of up to three cores runs them one
// after another as before and a larger one side by side. THB_E2E_WORKERS sets the number instead.
const workers = Math.max(1, Number(process.env.THB_E2E_WORKERS) || Math.floor(availableParallelism() / 4));

export default defineConfig({
  // The suite lives outside ui/, so its bare imports are pointed at ui/node_modules.
  resolve: { alias: { 'playwright-core': here('./node_modules/playwright-core/index.mjs') } },
  test: {
    include: ['../tests/e2e/**/*.e2e.ts'],
    // A test's steps each fail at Playwright's own 30 s limit, naming themselves; the test's limit
    // catches only time piled up over many steps, which a machine running every suite at once can
    // reach with nothing stuck.
    testTimeout: 90000,
    hookTimeout: 60000,
    fileParallelism: workers > 1,
    maxWorkers: workers,
    // The page answers through a real back end on a machine that may be busy: a second is too
    // short for a round trip plus a script chunk to load.
    expect: { poll: { timeout: 10000 } },
  },
});
