import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { availableParallelism } from 'node:os';

export default defineConfig({
  plugins: [react()],
  base: '/',
  // The desktop shell loads the page from here in development.
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: { outDir: 'dist', assetsDir: 'assets', sourcemap: false, chunkSizeWarningLimit: 4096 },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // The suite runs beside the back end's tests and the browser suite: on a busy machine a test that
    // renders a whole page or shell takes more than the 5 s default, and one that draws hundreds of
    // cards took more than 30 s with three busy loops per core beside it. The limit only bounds a test
    // that hangs: none waits on the clock.
    testTimeout: 120000,
    // Each file still gets a fresh worker with its own page environment and modules; a worker
    // thread starts with far less than a child process (a Node process, its loader, Vitest's own
    // runtime), which came to a third of the suite's CPU over its sixty files.
    pool: 'threads',
    // A quarter of the cores, two at most: with every core its own worker the suite's start (a page
    // environment and the imports of each file) took the machine from the browser suite starting
    // beside it, whose first page loads then waited half a minute; and a worker that gets too little
    // of a crowded machine misses Vitest's fixed 90 s to start, its files then never run. The suite
    // is done long before the browser suite either way.
    maxWorkers: Math.min(2, Math.max(1, Math.floor(availableParallelism() / 4))),
  },
});
