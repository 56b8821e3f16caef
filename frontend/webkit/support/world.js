// One session of the real window: a fresh sandbox (HOME, the XDG folders, a runtime folder and a
// PATH of fake outside programs), an Xvfb display and a D-Bus session bus of its own with the
// settings portal and a tray host standing in, WebKitWebDriver on a free loopback port, and the
// program started by the driver with --automation.

import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, until } from './driver.js';

const here = dirname(fileURLToPath(import.meta.url));
const checkout = resolve(here, '../../..');
export const BUILD = resolve(process.env.LUMIVARA_BUILD ?? join(checkout, 'build'));
export const SCREENSHOTS = resolve(process.env.LUMIVARA_SCREENSHOTS ?? join(BUILD, 'screenshots'));
const WITH_DISPLAY = join(checkout, 'tests/support/with_display');
const HOST = join(here, 'session-host');
const GRAB = join(here, 'grab-window.py');
const FAKE = join(BUILD, 'tests/lumivara-fake');

// Real tools the program and its scripts use; everything else on PATH is a fake.
const TOOLS = ['bash', 'sh', 'env', 'kill', 'cat', 'basename', 'dirname', 'which', 'curl', 'sleep', 'mkdir', 'rm', 'ls', 'true', 'false', 'printf'];

// The outside programs every session has, as fakes: Claude Desktop stays running until it is
// signalled, as the real one does.
const DEFAULT_FAKES = {
  'claude-desktop': { stay: true },
  claude: {},
  'xdg-mime': {},
  'xdg-open': {},
  'update-desktop-database': {},
  zenity: { status: 1 },
  kitty: {},
  code: {},
};

// The fake's spec file: NUL-terminated keys and values (tests/support/fake_program.cpp).
function writeFake(path, { stdout = '', stderr = '', status = 0, script = '', stay = false, env = [] }) {
  copyFileSync(FAKE, path);
  chmodSync(path, 0o755);
  const pairs = [['stdout', stdout], ['stderr', stderr], ['status', String(status)], ...env.map((name) => ['env', name])];
  if (script) pairs.push(['script', script]);
  if (stay) pairs.push(['stay', '1']);
  writeFileSync(`${path}.spec`, pairs.map(([key, value]) => `${key}\0${value}\0`).join(''));
}

// Every start of a fake as it logged it: { pid, argv, cwd, env }.
function readCalls(path) {
  if (!existsSync(`${path}.log`)) return [];
  const tokens = readFileSync(`${path}.log`, 'utf8').split('\0');
  const calls = [];
  for (let at = 0; at < tokens.length; ) {
    const kind = tokens[at++];
    if (kind === 'call') {
      const pid = Number(tokens[at++]);
      const argc = Number(tokens[at++]);
      const argv = tokens.slice(at, at + argc);
      at += argc;
      const cwd = tokens[at++];
      const env = {};
      for (let n = Number(tokens[at++]); n > 0; n -= 1) {
        const [name, set, value] = tokens.slice(at, at + 3);
        at += 3;
        env[name] = set === '1' ? value : null;
      }
      calls.push({ pid, argv, args: argv.slice(1), cwd, env });
    } else if (kind === 'signal') {
      at += 2;
    }
  }
  return calls;
}

function freePort() {
  return new Promise((done, failed) => {
    const server = createServer();
    server.once('error', failed);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

export class World {
  constructor(root) {
    this.root = root;
    this.home = join(root, 'home');
    this.dataHome = join(root, 'data');
    this.configHome = join(root, 'config');
    this.bin = join(root, 'bin');
    this.cliRoot = join(this.dataHome, 'lumivara/cli');
  }

  fake(name, spec = {}) {
    const path = join(this.bin, name);
    writeFake(path, spec);
    return path;
  }

  calls(name) {
    return readCalls(join(this.bin, name));
  }

  // Waits until the fake `name` has started `count` times; gives its starts.
  async waitForCalls(name, count = 1) {
    return until(() => {
      const calls = this.calls(name);
      return calls.length >= count ? calls : null;
    }, `${count} start(s) of ${name}`);
  }

  write(relative, content) {
    const path = join(this.root, relative);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, typeof content === 'string' ? content : JSON.stringify(content, null, 2));
    return path;
  }

  // The environment the program runs in.
  env() {
    return {
      HOME: this.home,
      XDG_DATA_HOME: this.dataHome,
      XDG_CONFIG_HOME: this.configHome,
      XDG_RUNTIME_DIR: join(this.root, 'run'),
      TMPDIR: join(this.root, 'tmp'),
      PATH: `${this.bin}:${join(this.root, 'tools')}`,
    };
  }

  // Runs one real command without a window (build/lumivara-invoke), as the page would call it;
  // gives its answer.
  invoke(command, args = {}) {
    const out = execFileSync(join(BUILD, 'lumivara-invoke'), [command, JSON.stringify(args)], { env: this.env(), encoding: 'utf8' });
    return out.trim() ? JSON.parse(out) : null;
  }

  read(relative) {
    return readFileSync(join(this.root, relative), 'utf8');
  }

  // Tells the window, as the settings portal does, that the desktop's colour scheme changed
  // (1 prefers dark, 2 light).
  emitColorScheme(scheme) {
    const bus = readFileSync(join(this.root, 'bus'), 'utf8').trim();
    execFileSync('gdbus', [
      'call', '--session', '--dest', 'org.freedesktop.portal.Desktop', '--object-path', '/org/freedesktop/portal/desktop',
      '--method', 'org.freedesktop.DBus.Mock.EmitSignal', 'org.freedesktop.portal.Settings', 'SettingChanged', 'ssv',
      `[<'org.freedesktop.appearance'>, <'color-scheme'>, <<uint32 ${scheme}>>]`,
    ], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, stdio: 'ignore' });
  }
}

function makeWorld({ fakes = {}, arrange }) {
  const root = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'lumivara-webkit-'));
  const world = new World(root);
  for (const dir of ['home', 'data', 'config', 'tmp', 'bin', 'tools', 'run']) mkdirSync(join(root, dir));
  chmodSync(join(root, 'run'), 0o700);
  for (const tool of TOOLS) {
    const found = ['/usr/bin', '/bin'].map((dir) => join(dir, tool)).find(existsSync);
    if (found) symlinkSync(found, join(root, 'tools', tool));
  }
  for (const [name, spec] of Object.entries({ ...DEFAULT_FAKES, ...fakes })) if (spec) world.fake(name, spec);
  arrange?.(world);
  return world;
}

// Opens the real window in a new world. `fakes` adds or replaces fake programs ({ name: spec },
// null for none) and `arrange(world)` prepares the sandbox before the program starts; `scheme` is
// the portal's colour scheme at start; `env`
// adds variables to the program's environment; `wrap` names a program that starts it instead
// (it gets the program and its arguments).
export async function openWindow({ fakes, arrange, scheme = 2, env = {}, wrap = null, width = 1120, height = 720 } = {}) {
  if (!existsSync(FAKE)) throw new Error(`${FAKE} is missing: build the program first (cmake --build build)`);
  const world = makeWorld({ fakes, arrange });
  const port = await freePort();
  const host = spawn(WITH_DISPLAY, [HOST, world.root, String(port), String(scheme)], {
    detached: true,
    stdio: ['ignore', 'ignore', 'inherit'],
    env: {
      ...process.env,
      ...world.env(),
      // The host finds its own tools; the driver and the program get the world's PATH.
      PATH: process.env.PATH,
      XDG_CACHE_HOME: undefined,
      XDG_CURRENT_DESKTOP: undefined,
      XDG_DATA_DIRS: undefined,
      XDG_CONFIG_DIRS: undefined,
      TERMINAL: undefined,
      CLAUDE_CLI_BIN: undefined,
      CLAUDE_CONFIG_DIR: undefined,
      APPIMAGE: undefined,
      ...env,
    },
  });
  const exited = new Promise((done) => host.once('exit', done));
  const base = `http://127.0.0.1:${port}`;
  let session = null;
  try {
    await until(async () => (await (await fetch(`${base}/status`, { signal: AbortSignal.timeout(5_000) })).json()).value?.ready, 'WebKitWebDriver to be ready', { timeout: 60_000 });
    const program = join(BUILD, 'lumivara');
    const binary = wrap ?? program;
    const args = wrap ? [program, '--automation'] : ['--automation'];
    session = await Session.create(base, { 'webkitgtk:browserOptions': { binary, args } });
    const window = new Window(world, session, host, exited);
    await window.ready();
    if (width !== 1120 || height !== 720) await session.setWindowSize(width, height);
    return window;
  } catch (error) {
    await stop(world, session, host, exited);
    throw error;
  }
}

async function stop(world, session, host, exited) {
  try {
    await session?.end();
  } catch {
    // The program may have gone already.
  }
  const pidFile = join(world.root, 'driver.pid');
  if (existsSync(pidFile)) {
    try {
      process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGTERM');
    } catch {
      // Ended already.
    }
  }
  await exited;
  // Fakes that stay running (Claude Desktop) are ended by their own id.
  for (const name of Object.keys(DEFAULT_FAKES)) {
    for (const { pid } of world.calls(name)) {
      try {
        if (readlinkSafe(`/proc/${pid}/exe`) === join(world.bin, name)) process.kill(pid, 'SIGKILL');
      } catch {
        // Gone.
      }
    }
  }
  if (!process.env.LUMIVARA_KEEP_WORLDS) rmSync(world.root, { recursive: true, force: true });
}

function readlinkSafe(path) {
  try {
    return readlinkSync(path);
  } catch {
    return '';
  }
}

// The window of one session, with the page's own questions the tests ask again and again.
export class Window {
  constructor(world, session, host, exited) {
    this.world = world;
    this.session = session;
    this.host = host;
    this.exited = exited;
  }

  close() {
    return stop(this.world, this.session, this.host, this.exited);
  }

  // The page has mounted and read its first list.
  ready() {
    return until(() => this.session.run('return document.querySelector("#app-desktop") !== null && document.readyState === "complete";'), 'the page to load');
  }

  run(body, ...args) {
    return this.session.run(body, ...args);
  }

  // A description of the focused element: tag, id, classes and text, enough to tell controls apart.
  focused() {
    return this.run(`
      const e = document.activeElement;
      if (!e || e === document.body) return 'body';
      const text = (e.getAttribute('aria-label') || e.textContent || e.value || '').trim().slice(0, 40);
      return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.name ? '[name=' + e.name + ']' : '') + ' "' + text + '"';`);
  }

  // Whether the focused element matches `css`.
  focusIs(css) {
    return this.run('return !!document.activeElement && document.activeElement.matches(arguments[0]);', css);
  }

  async waitForFocus(css) {
    await until(() => this.focusIs(css), `the focus on "${css}"`).catch(async (error) => {
      throw new Error(`${error.message}; focus is on ${await this.focused()}`);
    });
  }

  text(css) {
    return this.run('const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;', css);
  }

  async waitForText(css, text) {
    await until(async () => (await this.text(css)) === text, `"${css}" to read "${text}"`).catch(async (error) => {
      throw new Error(`${error.message}; it reads ${JSON.stringify(await this.text(css))}`);
    });
  }

  // The window as the X server shows it. WebDriver's own screenshot command is not used: WebKitGTK
  // 2.50 leaves it unanswered in some states of this page (with a CLI account listed).
  async screenshot(name) {
    mkdirSync(SCREENSHOTS, { recursive: true });
    const [display, authority] = readFileSync(join(this.world.root, 'display'), 'utf8').trim().split('\n');
    const { x, y, width, height } = await this.session.command('GET', '/window/rect');
    execFileSync(GRAB, [join(SCREENSHOTS, `webkit-${name}.png`), String(x), String(y), String(width), String(height)], {
      env: { ...process.env, DISPLAY: display, XAUTHORITY: authority },
      stdio: ['ignore', 'ignore', 'inherit'],
    });
  }
}
