// Builds the page into dist/: one entry document, one script and one stylesheet under assets/.
// `--mode harness` builds the end-to-end test page into dist-harness/ instead.

import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vite';
import { siteDefine } from './site.config.js';

export default defineConfig(({ mode }) => {
  const harness = mode === 'harness';
  return {
    base: '/',
    plugins: [svelte()],
    define: siteDefine(),
    // The application window loads the page from its own files; nothing is fetched from elsewhere.
    build: {
      outDir: harness ? 'dist-harness' : 'dist',
      emptyOutDir: true,
      cssCodeSplit: false,
      modulePreload: false,
      assetsInlineLimit: 0,
      rollupOptions: {
        ...(harness ? { input: 'e2e/harness/index.html' } : {}),
        // A loaded machine makes every plugin slow; the bundler's warning about it says nothing of the page.
        checks: { bundlerTimings: false },
      },
    },
    server: { port: 1420, strictPort: true },
    test: {
      include: ['test/**/*.test.js'],
      environment: 'node',
      // Generous for a loaded machine of two processors; no test here is about speed.
      testTimeout: 60_000,
    },
  };
});
