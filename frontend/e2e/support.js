// What the end-to-end tests share: Debian's Chromium, a fake shell bridge and the screenshot folder.

import { mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

const here = dirname(fileURLToPath(import.meta.url));

export const SCREENSHOTS = resolve(process.env.LUMIVARA_SCREENSHOTS ?? resolve(here, '../../build/screenshots'));

// Playwright starts each browser on a new, empty profile folder of its own and removes it afterwards.
function launchChromium() {
  return chromium.launch({
    executablePath: process.env.LUMIVARA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
      '--no-first-run',
    ],
  });
}

// One browser per test file; each test opens its pages in a context of its own.
let browser = null;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

// Opens `url` in a new context. With `clock`, the page's time stands still from its first script on
// and moves only when the test moves it (page.clock.runFor). `ready` waits until the page is usable.
export async function openPage(url, { shell = null, clock = false, colorScheme = 'dark', userAgent, viewport, ready }) {
  const context = await browser.newContext({ colorScheme, userAgent, viewport: viewport ?? { width: 1120, height: 720 } });
  const page = await context.newPage();
  const errors = watchErrors(page);
  if (shell) await fakeShellBridge(page, shell);
  await recordKeyDefaults(page);
  if (clock) {
    const start = Date.parse('2026-05-01T10:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start);
  }
  await page.goto(url);
  await ready(page);
  return { page, context, errors };
}

export function screenshotPath(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  return resolve(SCREENSHOTS, `${name}.png`);
}

// Collects what the page writes to its console as errors, and what it throws. The browser's own
// request for a favicon, which the page does not have, is no error of the page.
function watchErrors(page) {
  const errors = [];
  page.on('console', (message) => {
    if (message.type() !== 'error' || message.location().url.endsWith('/favicon.ico')) return;
    errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  return errors;
}

// Installed before the page's script, as the native shell would: records every call, answers from
// `answers` or rejects with the text in `failures`, and lets the test push events with __fake.emit.
function fakeShellBridge(page, { answers = {}, failures = {} } = {}) {
  return page.addInitScript(
    ({ answers, failures }) => {
      const listeners = new Map();
      let nextId = 1;
      const fake = {
        calls: [],
        listening: () => [...listeners.keys()].filter((event) => listeners.get(event).size > 0),
        emit(event, payload) {
          for (const handler of listeners.get(event) ?? []) handler({ event, id: nextId++, payload });
        },
      };
      window.__fake = fake;
      window.__LUMIVARA__ = {
        invoke(command, args) {
          fake.calls.push({ command, args: args === undefined ? '(none)' : args });
          if (Object.hasOwn(failures, command)) return Promise.reject(failures[command]);
          if (Object.hasOwn(answers, command)) return Promise.resolve(answers[command]);
          return Promise.resolve(command === 'host_os' ? 'linux' : null);
        },
        listen(event, handler) {
          if (!listeners.has(event)) listeners.set(event, new Set());
          listeners.get(event).add(handler);
          return Promise.resolve(() => listeners.get(event).delete(handler));
        },
      };
    },
    { answers, failures },
  );
}

// Records, after every other listener, whether each key press kept its default action.
function recordKeyDefaults(page) {
  return page.addInitScript(() => {
    window.__keys = [];
    window.addEventListener('keydown', (event) => {
      window.__keys.push({ key: event.key, prevented: event.defaultPrevented });
    });
  });
}

export async function lastKey(page) {
  return page.evaluate(() => window.__keys.at(-1));
}
