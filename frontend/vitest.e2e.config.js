// The end-to-end suite: Debian's Chromium driven by playwright-core against the built pages.

import { defineConfig } from 'vitest/config';
import { siteDefine } from './site.config.js';

export default defineConfig({
  define: siteDefine(),
  test: {
    include: ['e2e/**/*.e2e.js'],
    environment: 'node',
    globalSetup: ['e2e/globalSetup.js'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
    // A busy machine can take a while to draw what a poll waits for.
    expect: { poll: { timeout: 5_000 } },
  },
});
