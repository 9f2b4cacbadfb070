import { availableParallelism } from 'node:os';
import { basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { BaseSequencer, type TestSpecification } from 'vitest/node';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// Each file drives its own back end and Chromium, which keep more than a core busy while a page
// builds, and then wait on the page and the back end: one file for every two cores this process may
// use (its CPU affinity counts), two at least, so that a small machine has work for its second core
// once the other suites are done, and four at most. More files at once made each of them slower than
// the whole suite gained: on a machine where starting a process is dear, eight cores running six
// files beside ctest took each file twice as long as two cores running two. THB_E2E_WORKERS sets
// the number instead.
const workers = Math.max(1, Number(process.env.THB_E2E_WORKERS) || Math.min(4, Math.max(2, Math.floor(availableParallelism() / 2))));

// The walk's files (walk-*.e2e.ts, one look each) are the longest of the suite by far and are only a
// few lines each, so the order Vitest gives a fresh checkout (larger files first) would start them
// last and leave one running alone at the end: they start first. A checkout that has run the suite
// before orders by the times it measured.
class LongestFirst extends BaseSequencer {
  async sort(files: TestSpecification[]): Promise<TestSpecification[]> {
    const sorted = await super.sort(files);
    const walk = (f: TestSpecification) => basename(f.moduleId).startsWith('walk-');
    return [...sorted.filter(walk), ...sorted.filter((f) => !walk(f))];
  }
}

export default defineConfig({
  // The suite lives outside ui/, so its bare imports are pointed at ui/node_modules.
  resolve: { alias: { 'playwright-core': here('./node_modules/playwright-core/index.mjs') } },
  test: {
    include: ['../tests/e2e/**/*.e2e.ts'],
    // A test's steps each fail at Playwright's own 30 s limit, naming themselves; the test's limit
    // catches only time piled up over many steps, which a slow machine running every suite at once
    // reaches with nothing stuck: it holds three times what the longest test takes on a quiet one.
    testTimeout: 180000,
    hookTimeout: 120000,
    fileParallelism: workers > 1,
    maxWorkers: workers,
    sequence: { sequencer: LongestFirst },
    globalSetup: ['../tests/e2e/browsers.ts'],
    // The page answers through a real back end on a machine that may be busy: a second is too
    // short for a round trip plus a script chunk to load.
    expect: { poll: { timeout: 10000 } },
  },
});
