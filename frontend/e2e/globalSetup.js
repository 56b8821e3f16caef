// Serves the built page and the built test page on loopback ports for the whole end-to-end run.

import { existsSync } from 'node:fs';
import { preview } from 'vite';

async function serve(mode, outDir) {
  if (!existsSync(`${outDir}/.`)) throw new Error(`${outDir}/ is missing: build it first (npm run build, npm run build:harness)`);
  const server = await preview({
    mode,
    logLevel: 'warn',
    preview: { host: '127.0.0.1', port: 0, strictPort: false, open: false },
  });
  const { port } = server.httpServer.address();
  return { server, url: `http://127.0.0.1:${port}` };
}

export default async function setup({ provide }) {
  const page = await serve('production', 'dist');
  const harness = await serve('harness', 'dist-harness');
  provide('pageUrl', `${page.url}/`);
  provide('harnessUrl', `${harness.url}/e2e/harness/index.html`);
  return async () => {
    await page.server.close();
    await harness.server.close();
  };
}
