// The end-to-end suite: Debian's Chromium driven by playwright-core against the built pages.

import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import { siteDefine } from './site.config.js';

// Each worker drives a browser of its own, which keeps about two processors busy while a page draws;
// more workers than that on a small machine only make every test wait for a processor.
const workers = Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2)));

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
