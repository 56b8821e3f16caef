// Serves, on loopback ports for the whole end-to-end run, the page the program embeds (the one the
// build writes into <build>/page-dist: build/page-dist, or $LUMIVARA_PAGE_DIST) and the test page.

import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { preview } from 'vite';

const pageDist = process.env.LUMIVARA_PAGE_DIST ?? fileURLToPath(new URL('../../build/page-dist', import.meta.url));

async function serve(mode, outDir, entry, howToBuild) {
  if (!existsSync(`${outDir}/${entry}`)) throw new Error(`${outDir}/${entry} is missing: ${howToBuild}`);
  const server = await preview({
    mode,
    logLevel: 'warn',
    build: { outDir },
    preview: { host: '127.0.0.1', port: 0, strictPort: false, open: false },
  });
  const { port } = server.httpServer.address();
  return { server, url: `http://127.0.0.1:${port}` };
}

export default async function setup({ provide }) {
  const page = await serve('production', pageDist, 'index.html', 'build the program first (cmake --build build)');
  const harness = await serve('harness', 'dist-harness', 'e2e/harness/index.html', 'build it first (npm run build:harness)');
  provide('pageUrl', `${page.url}/`);
  provide('pageDist', pageDist);
  provide('harnessUrl', `${harness.url}/e2e/harness/index.html`);
  return async () => {
    await page.server.close();
    await harness.server.close();
  };
}
