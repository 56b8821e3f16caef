// The end-to-end suite: Debian's Chromium driven by playwright-core against the built pages.

import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import { siteDefine } from './site.config.js';

// Each worker drives a browser of its own, and a test mostly waits on one process at a time (the
// browser's or its own), so a worker keeps about one processor busy: one worker per processor, at
// most four.
const workers = Math.min(4, availableParallelism());

export default defineConfig({
  define: siteDefine(),
  test: {
    include: ['e2e/**/*.e2e.js'],
    environment: 'node',
    globalSetup: ['e2e/globalSetup.js'],
    // Generous bounds, for a loaded machine of two processors: every wait in the tests is for a
    // condition, so a bound only decides how long a failing test takes to say so.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    maxWorkers: workers,
    expect: { poll: { timeout: 30_000 } },
  },
});
