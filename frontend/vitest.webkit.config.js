// The real-engine suite: the application's own window (WebKitGTK) driven through WebKitWebDriver.

import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['webkit/**/*.webkit.js'],
    environment: 'node',
    // One window at a time: each brings its own display, bus and program, and a machine of two
    // cores under load should not have to draw several at once.
    fileParallelism: false,
    maxWorkers: 1,
    testTimeout: 180_000,
    hookTimeout: 120_000,
  },
});
