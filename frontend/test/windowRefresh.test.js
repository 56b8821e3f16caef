import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TICK_MS, useWindowRefresh } from '../src/app/windowRefresh.js';

function fakeWindow() {
  const listeners = new Map();
  return {
    addEventListener: (type, fn) => listeners.set(type, fn),
    removeEventListener: (type, fn) => listeners.get(type) === fn && listeners.delete(type),
    focus: () => listeners.get('focus')?.(),
    listening: () => listeners.has('focus'),
  };
}

// A document whose visibility a test turns, telling its listeners as the window's does.
function fakeDocument() {
  const doc = new EventTarget();
  doc.hidden = false;
  doc.show = (shown) => {
    doc.hidden = !shown;
    doc.dispatchEvent(new Event('visibilitychange'));
  };
  return doc;
}

let clock;
let view;
let doc;
let win;
let calls;
let refresh;

beforeEach(() => {
  vi.useFakeTimers();
  clock = 1_000_000;
  view = 'desktop';
  doc = fakeDocument();
  win = fakeWindow();
  calls = [];
  const record = (name) => () => {
    calls.push(name);
    return Promise.resolve();
  };
  refresh = useWindowRefresh({
    view: () => view,
    reloadDesktop: record('desktop'),
    reloadCli: record('cli'),
    checkUpdate: record('update'),
    now: () => clock,
    win,
    doc,
  });
});
afterEach(() => {
  refresh.unmount();
  vi.useRealTimers();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('focus', () => {
  it('reloads the shown view and checks for updates, at most once per 800 ms (leading edge)', async () => {
    refresh.mount();
    await settle();
    expect(calls).toEqual(['update']);

    calls = [];
    win.focus();
    await settle();
    expect(calls).toEqual(['desktop', 'update']);

    const steps = [
      [500, []],
      [299, []],
      [1, ['desktop', 'update']],
      [900, ['desktop', 'update']],
    ];
    for (const [after, expected] of steps) {
      clock += after;
      calls = [];
      win.focus();
      await settle();
      expect(calls).toEqual(expected);
    }
  });

  it('reloads the CLI accounts while the CLI view is shown', async () => {
    view = 'cli';
    refresh.handleFocus();
    await settle();
    expect(calls).toEqual(['cli', 'update']);
  });

  it('a dropped focus does not move the window: the next focus counts from the last handled one', async () => {
    refresh.handleFocus();
    clock += 700;
    refresh.handleFocus();
    clock += 200;
    await settle();
    expect(calls).toEqual(['desktop', 'update']);
    calls = [];
    refresh.handleFocus();
    await settle();
    expect(calls).toEqual(['desktop', 'update']);
  });
});

describe('tick', () => {
  it('reloads the Desktop list every 6,000 ms while it is shown and the page visible', async () => {
    refresh.mount();
    await settle();
    calls = [];
    await vi.advanceTimersByTimeAsync(TICK_MS - 1);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(['desktop']);

    view = 'cli';
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(calls).toEqual(['desktop']);

    view = 'desktop';
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(calls).toEqual(['desktop', 'desktop']);
  });

  it('keeps no timer while the window is hidden, and starts the 6,000 ms over when it is shown', async () => {
    refresh.mount();
    await settle();
    calls = [];
    await vi.advanceTimersByTimeAsync(TICK_MS / 2);
    doc.show(false);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(10 * TICK_MS);
    expect(calls).toEqual([]);

    doc.show(true);
    doc.show(true);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(TICK_MS - 1);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(['desktop']);
  });

  it('starts without a timer in a window that is hidden from the start', async () => {
    doc.hidden = true;
    refresh.mount();
    await settle();
    calls = [];
    await vi.advanceTimersByTimeAsync(3 * TICK_MS);
    expect(calls).toEqual([]);
    doc.show(true);
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(calls).toEqual(['desktop']);
  });
});

it('stops listening and ticking when unmounted', async () => {
  refresh.mount();
  refresh.unmount();
  expect(win.listening()).toBe(false);
  await settle();
  calls = [];
  doc.show(false);
  doc.show(true);
  await vi.advanceTimersByTimeAsync(3 * TICK_MS);
  expect(calls).toEqual([]);
});

it('writes a failed reload to the console and goes on', async () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  const failing = useWindowRefresh({
    view: () => 'desktop',
    reloadDesktop: () => Promise.reject('list failed'),
    checkUpdate: () => {
      throw new Error('check failed');
    },
    now: () => clock,
    win,
    doc,
  });
  failing.handleFocus();
  await settle();
  expect(error).toHaveBeenCalledTimes(2);
  error.mockRestore();
});

it('reports no failure for a view without a reload, on focus or on the tick', async () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  const bare = useWindowRefresh({ view: () => 'desktop', now: () => clock, win, doc });
  bare.mount();
  win.focus();
  await vi.advanceTimersByTimeAsync(2 * TICK_MS);
  bare.unmount();
  expect(error).not.toHaveBeenCalled();
  error.mockRestore();
});
