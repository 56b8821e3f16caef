// A small client of the W3C WebDriver protocol over Node's fetch: the few commands the suite uses
// against WebKitWebDriver, which drives the application's own window.

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// The protocol's names of the keys the suite presses.
export const KEYS = {
  Tab: '\uE004',
  Enter: '\uE007',
  Shift: '\uE008',
  Control: '\uE009',
  Escape: '\uE00C',
  Space: '\uE00D',
  End: '\uE010',
  Home: '\uE011',
  ArrowUp: '\uE013',
  ArrowDown: '\uE015',
  Backspace: '\uE003',
  Delete: '\uE017',
  F10: '\uE03A',
};

async function request(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    // A command the driver never answers fails here rather than holding the suite.
    signal: AbortSignal.timeout(90_000),
  });
  const text = await response.text();
  const reply = text ? JSON.parse(text) : {};
  if (!response.ok || reply.value?.error) {
    const { error, message } = reply.value ?? {};
    throw new Error(`${method} ${new URL(url).pathname}: ${error ?? response.status}: ${message ?? text}`);
  }
  return reply.value;
}

// Polls `probe` until it gives something truthy, and gives that; fails with `what` past the deadline.
// Generous: a machine of two busy cores may take seconds to draw what the page was asked for.
export async function until(probe, what, { timeout = 20_000, every = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`waited ${timeout} ms for ${what}; last: ${last?.message ?? JSON.stringify(last)}`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(base, capabilities) {
    const value = await request('POST', `${base}/session`, { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId);
  }

  command(method, path, body) {
    return request(method, `${this.base}/session/${this.id}${path}`, body);
  }

  end() {
    return this.command('DELETE', '');
  }

  // Runs `body` (a function body, as the protocol takes it) in the page with `args`.
  run(body, ...args) {
    return this.command('POST', '/execute/sync', { script: body, args });
  }

  // The first element that matches `css`, or null.
  async find(css) {
    const found = await this.command('POST', '/elements', { using: 'css selector', value: css });
    return found[0] ? found[0][ELEMENT] : null;
  }

  // Waits for an element that matches `css` (and is drawn, unless `drawn` is false).
  // The element may go between the two commands (a dialog that closes itself), so both are retried.
  async waitFor(css, { drawn = true, timeout } = {}) {
    let element = null;
    await until(
      async () =>
        (await this.run('const e = document.querySelector(arguments[0]); return !!e && (!arguments[1] || e.getClientRects().length > 0);', css, drawn)) &&
        (element = await this.find(css)) !== null,
      `"${css}"`,
      { timeout },
    );
    return element;
  }

  async waitGone(css) {
    await until(() => this.run('return !document.querySelector(arguments[0]);', css), `"${css}" to go`);
  }

  // Clicks what matches `css` with the pointer, in the middle of the element as the protocol does.
  async click(css) {
    const element = await this.waitFor(css);
    await this.command('POST', `/element/${element}/click`, {});
  }

  // Presses keys one after another; each item is a key name of KEYS, a character, or an array of
  // them held together (["Shift", "Tab"]).
  async press(...keys) {
    const actions = [];
    for (const key of keys) {
      const chord = (Array.isArray(key) ? key : [key]).map((name) => KEYS[name] ?? name);
      for (const value of chord) actions.push({ type: 'keyDown', value });
      for (const value of [...chord].reverse()) actions.push({ type: 'keyUp', value });
    }
    await this.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.command('DELETE', '/actions');
  }

  // Types `text` into whatever holds the focus, one key press per character.
  async type(text) {
    await this.press(...[...text]);
  }

  // Presses the right button on the element matching `css`.
  async rightClick(css) {
    const element = await this.waitFor(css);
    const origin = { [ELEMENT]: element };
    await this.command('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin, x: 0, y: 0, duration: 0 },
            { type: 'pointerDown', button: 2 },
            { type: 'pointerUp', button: 2 },
          ],
        },
      ],
    });
    await this.command('DELETE', '/actions');
  }

  async setWindowSize(width, height) {
    await this.command('POST', '/window/rect', { width, height });
    await until(
      () => this.run('return window.innerWidth === arguments[0] && window.innerHeight === arguments[1];', width, height),
      `the page to be ${width} × ${height}`,
    );
  }
}
