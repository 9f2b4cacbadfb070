// One Chromium for each of the suite's workers, started once for the whole run: every file of a
// worker opens its pages in a fresh context of that worker's browser (its own storage, cache and
// settings) instead of starting a browser of its own, which cost seconds of CPU a file before the
// first page loaded. Each worker keeps a browser of its own, so files side by side do not share one
// browser's drawing process.
import { chromium, type BrowserServer } from 'playwright-core';
import type { TestProject } from 'vitest/node';
import { CHROMIUM, CHROMIUM_ARGS } from './chromium';

declare module 'vitest' {
  export interface ProvidedContext {
    browsers: string[];
  }
}

export default async function setup(project: TestProject) {
  const count = Number(project.config.maxWorkers) || 1;
  const servers: BrowserServer[] = await Promise.all(
    Array.from({ length: count }, () => chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS })),
  );
  project.provide('browsers', servers.map((s) => s.wsEndpoint()));
  return async () => {
    await Promise.all(servers.map((s) => s.close()));
  };
}
