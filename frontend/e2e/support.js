// What the end-to-end tests share: Debian's Chromium, a fake shell bridge and the screenshot folder.

import { mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { AxeBuilder } from '@axe-core/playwright';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cliProfile } from '../src/lib/samples.js';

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
// and moves only when the test moves it (page.clock.runFor); with `clock: 'running'` it runs as usual
// and the test can also jump it forward (page.clock.fastForward). `ready` waits until the page is usable.
export async function openPage(url, { shell = null, clock = false, colorScheme = 'dark', userAgent, viewport, ready }) {
  const context = await browser.newContext({ colorScheme, userAgent, viewport: viewport ?? { width: 1120, height: 720 } });
  // A loaded machine of two processors can take a while for a step; a failing wait still ends.
  context.setDefaultTimeout(90_000);
  const page = await context.newPage();
  const errors = watchErrors(page);
  if (shell) await fakeShellBridge(page, shell);
  await recordKeyDefaults(page);
  if (clock) {
    // The installed clock runs until it is paused, so it starts a little early: pausing at a time
    // it has already passed would fail on a busy machine.
    const start = Date.parse('2026-05-01T10:00:00Z');
    await page.clock.install({ time: start - 10_000 });
    if (clock !== 'running') await page.clock.pauseAt(start);
  }
  await page.goto(url);
  await ready(page);
  return { page, context, errors };
}

// One page for the tests of one frame (a window size and a theme), opened before them and found
// without page errors after them. `fresh()` loads it again for the next test and gives it.
export function framePage(url, { width, height, colorScheme, shell = null }) {
  let session;
  beforeAll(async () => {
    session = await openPage(url, { shell, colorScheme, viewport: { width, height }, ready: (p) => p.locator('.hero-name').waitFor() });
  });
  afterAll(async () => {
    expect(session.errors).toEqual([]);
    await session.context.close();
  });
  return {
    async fresh() {
      await session.page.reload();
      await session.page.locator('.hero-name').first().waitFor();
      return session.page;
    },
  };
}

// Runs each scene at 960 × 640 and 1120 × 720 in both themes, each from a freshly loaded page that
// `start` has brought to the view: nothing may overlap, reach outside the window or be cut off, the
// accessibility scan finds nothing new, and a screenshot `{prefix}-{scene}-{width}x{height}-{theme}.png`
// is saved. The page writes no error. `shell` stands in for the native shell (see openPage).
export function screenshotScenes(url, prefix, scenes, start, { shell = null } = {}) {
  const sizes = [
    [960, 640],
    [1120, 720],
  ];
  const frames = sizes.flatMap(([width, height]) => ['dark', 'light'].map((theme) => [width, height, theme]));
  describe.each(frames)('at %i × %i in the %s theme', (width, height, colorScheme) => {
    const frame = framePage(url, { width, height, colorScheme, shell });

    it.each(scenes)('%s', async (name, arrange) => {
      const page = await frame.fresh();
      await start(page);
      await arrange(page);
      // The transitions (switches, bars, the toast) end before the page is judged and drawn.
      await transitionsDone(page);
      expect(await layoutProblems(page)).toEqual([]);
      await scannedScreenshot(page, `${prefix}-${name}-${width}x${height}-${colorScheme}`, colorScheme);
    });
  });
}

// Waits until every transition and animation on the page that has an end has ended; an endless one,
// such as a spinner's, runs on. Animations run on the document's own timeline, which the test's clock
// does not hold.
export function transitionsDone(page) {
  return page.evaluate(async () => {
    const ending = (animation) => animation.playState === 'running' && animation.effect?.getComputedTiming().endTime !== Infinity;
    for (let running = document.getAnimations().filter(ending); running.length > 0; running = document.getAnimations().filter(ending)) {
      await Promise.all(running.map((animation) => animation.finished.catch(() => {})));
    }
  });
}

// Lets the page finish what it has started: the callbacks of the replies it has, and the updates of
// its stores and its document that follow them, all run before its next task. A message channel
// delivers that task even while the test's clock stands still, as a timer would not.
export function nextTurn(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      }),
  );
}

let consoleMarks = 0;

// Waits until every console message the page wrote so far has reached the test: the messages come
// in order, so one written now arrives after them.
export async function consoleDelivered(page) {
  consoleMarks += 1;
  const marker = `console delivered ${consoleMarks}`;
  const delivered = page.waitForEvent('console', (message) => message.text() === marker);
  await nextTurn(page);
  await page.evaluate((text) => console.debug(text), marker);
  await delivered;
}

// Saves a screenshot `{name}.png` of the page as it stands, once the accessibility scan has found
// nothing new on it (`theme`: the page's theme, which the known findings depend on).
export async function scannedScreenshot(page, name, theme) {
  expect(await accessibilityProblems(page, theme)).toEqual([]);
  await page.screenshot({ path: screenshotPath(name) });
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
// An answer for one set of arguments stands under the command and the arguments' JSON
// ('get_launch_history {"name":"Work"}') and comes before the command's own. Calls of a command in
// `held` wait until the test settles them with __fake.release(command), or only those with these
// arguments with __fake.release(command, args). __fake.answer(command, reply) changes an answer
// from then on, as the back end's would change after a call.
function fakeShellBridge(page, { answers = {}, failures = {}, held = [] } = {}) {
  return page.addInitScript(
    ({ answers, failures, held }) => {
      const listeners = new Map();
      const waiting = [];
      let nextId = 1;
      const fake = {
        calls: [],
        listening: () => [...listeners.keys()].filter((event) => listeners.get(event).size > 0),
        emit(event, payload) {
          for (const handler of listeners.get(event) ?? []) handler({ event, id: nextId++, payload });
        },
        answer(command, reply) {
          delete failures[command];
          answers[command] = reply;
        },
        release(command, args) {
          const these = (w) => w.command === command && (args === undefined || JSON.stringify(w.args) === JSON.stringify(args));
          for (const call of waiting.filter(these)) {
            waiting.splice(waiting.indexOf(call), 1);
            call.settle();
          }
        },
      };
      window.__fake = fake;
      const answer = (command, args) => {
        const exact = `${command} ${JSON.stringify(args)}`;
        if (Object.hasOwn(failures, command)) return Promise.reject(failures[command]);
        if (Object.hasOwn(answers, exact)) return Promise.resolve(answers[exact]);
        if (Object.hasOwn(answers, command)) return Promise.resolve(answers[command]);
        return Promise.resolve(command === 'host_os' ? 'linux' : null);
      };
      window.__LUMIVARA__ = {
        invoke(command, args) {
          fake.calls.push({ command, args: args === undefined ? '(none)' : args });
          if (!held.includes(command)) return answer(command, args);
          return new Promise((resolve) => waiting.push({ command, args, settle: () => resolve(answer(command, args)) }));
        },
        listen(event, handler) {
          if (!listeners.has(event)) listeners.set(event, new Set());
          listeners.get(event).add(handler);
          return Promise.resolve(() => listeners.get(event).delete(handler));
        },
      };
    },
    { answers, failures, held },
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

// A CLI account as `list_cli_profiles` answers it, signed in, for pages inside the fake shell.
export function sampleAccount(name, slug, fields = {}) {
  return cliProfile(name, slug, null, { logged_in: true, ...fields });
}

// A Desktop profile as `list_profiles` answers it, for pages inside the fake shell.
export function sampleProfile(name, slug, fields = {}) {
  return {
    name,
    slug,
    app_path: `/home/you/.local/share/lumivara/desktop-launchers/${slug}.sh`,
    data_path: `/home/you/.local/share/lumivara/desktop/${slug}`,
    running: false,
    data_size: '—',
    tint: null,
    created: null,
    last_active: null,
    session_usage_pct: null,
    weekly_usage_pct: null,
    claude_config_path: null,
    ...fields,
  };
}

// What looks broken on the page as drawn: a box reaching outside the window sideways, content cut off
// or spilling out of its box without an ellipsis, a box scrolling sideways, siblings in the flow that
// overlap, a dialog card not wholly inside the window. Returns one line per fault.
export function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const describe = (e) => {
      const classes = typeof e.className === 'string' && e.className.trim() ? `.${e.className.trim().split(/\s+/).join('.')}` : '';
      return `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}${classes} "${(e.textContent ?? '').trim().slice(0, 40)}"`;
    };
    const shown = (e) => {
      const style = getComputedStyle(e);
      if (style.display === 'none' || style.visibility === 'hidden') return false;
      const box = e.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    };
    const elements = [...document.body.querySelectorAll('*')].filter((e) => !(e instanceof SVGElement) && !e.closest('.hidden') && shown(e));
    const inFlow = new Set(elements.filter((e) => !['absolute', 'fixed'].includes(getComputedStyle(e).position)));

    for (const e of elements) {
      const style = getComputedStyle(e);
      const box = e.getBoundingClientRect();
      if (box.left < -0.5 || box.right > innerWidth + 0.5) problems.push(`${describe(e)} reaches outside the window`);
      // A text field scrolls what it holds by nature.
      if (e.clientWidth === 0 || style.display === 'inline' || e.matches('input, textarea')) continue;
      const wide = e.scrollWidth > e.clientWidth + 1;
      const tall = e.scrollHeight > e.clientHeight + 1;
      if (wide && ['auto', 'scroll'].includes(style.overflowX)) problems.push(`${describe(e)} scrolls sideways`);
      if (wide && ['hidden', 'clip'].includes(style.overflowX) && style.textOverflow !== 'ellipsis') problems.push(`${describe(e)} cuts its content`);
      if (wide && style.overflowX === 'visible') problems.push(`${describe(e)} spills out sideways`);
      if (tall && ['hidden', 'clip'].includes(style.overflowY) && style.textOverflow !== 'ellipsis') problems.push(`${describe(e)} cuts its content off at the bottom`);
    }

    const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
    for (const parent of new Set([...inFlow].map((e) => e.parentElement))) {
      const children = [...parent.children].filter((child) => inFlow.has(child));
      for (let i = 0; i < children.length; i += 1) {
        for (let j = i + 1; j < children.length; j += 1) {
          if (overlap(children[i].getBoundingClientRect(), children[j].getBoundingClientRect())) {
            problems.push(`${describe(children[i])} overlaps ${describe(children[j])}`);
          }
        }
      }
    }

    for (const card of document.querySelectorAll('.modal-card')) {
      const box = card.getBoundingClientRect();
      if (box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth) problems.push(`${describe(card)} is not wholly inside the window`);
    }
    return problems;
  });
}

// The text of the page's one tooltip while it shows, null while it does not.
export function shownTooltip(page) {
  return page.evaluate(() => {
    const tip = document.getElementById('app-tooltip');
    return tip && getComputedStyle(tip).visibility === 'visible' ? tip.textContent.trim() : null;
  });
}

// The accessible description an element has from aria-describedby, as its tooltip gives it.
export function description(locator) {
  return locator.evaluate((element) =>
    (element.getAttribute('aria-describedby') ?? '')
      .split(/\s+/)
      .filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent ?? '')
      .join(' '),
  );
}

// What an accessibility scan may find because the look and the labels are given so: the light
// theme's muted text (--text-mute) and running and signed-in marks (--ok) stand below 4.5:1 against
// its backgrounds, and a workspace row's label names what the row does without all of its visible text.
const KNOWN_FINDINGS = [
  (rule, node, theme) => rule === 'color-contrast' && theme === 'light' && ['#8a8374', '#2f8f5f'].includes(node.any[0]?.data?.fgColor),
  (rule, node) => rule === 'label-content-name-mismatch' && /class="workspace-open[\s"]/.test(node.html),
];

// The serious and critical findings of axe on the page as it stands, one line each, less the known
// ones. The check of a label against the visible text is among the rules, though axe counts it as
// experimental.
export async function accessibilityProblems(page, theme) {
  const { violations } = await new AxeBuilder({ page })
    .options({ rules: { 'label-content-name-mismatch': { enabled: true } } })
    .analyze();
  return violations
    .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
    .flatMap((violation) =>
      violation.nodes
        .filter((node) => !KNOWN_FINDINGS.some((known) => known(violation.id, node, theme)))
        .map((node) => `${violation.id} at ${node.target.join(' ')}: ${node.failureSummary.replace(/\s+/g, ' ')}`),
    );
}
