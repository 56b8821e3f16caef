import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from './support/fakeShell.js';

const shell = fakeShell();
globalThis.__LUMIVARA__ = shell.bridge;

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { useUi } = await import('../src/stores/ui.js');
const { CLOCK_MS, useUsage } = await import('../src/stores/usage.js');

const T0 = Date.parse('2026-05-01T10:00:00Z');
const entry = (kind, slug) => ({
  key: `${kind}:${slug}`,
  kind,
  name: slug,
  slug,
  running: false,
  reading: { session_pct: 10, weekly_pct: 20, session_resets_at: null, weekly_resets_at: null, fetched_at: null },
  stale: false,
});
const board = [entry('desktop', 'work'), entry('cli', 'work'), entry('cli', 'side')];

let usage;
let ui;
beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  shell.reset();
  installStoreRegistry();
  ui = useUi();
  usage = useUsage();
});
afterEach(() => vi.useRealTimers());

const seconds = () => Math.floor(Date.now() / 1000);

describe('start', () => {
  it('subscribes to the pushes, starts the clock and reads the board, once per page', async () => {
    expect(get(usage)).toEqual({ board: [], refreshing: false, now: seconds() });
    const held = shell.hold('get_usage_board');
    const first = usage.start();
    await usage.start();
    expect(shell.commands()).toEqual(['get_usage_board']);
    await vi.advanceTimersByTimeAsync(5000);
    held[0].resolve(board);
    await first;
    expect(get(usage)).toMatchObject({ board, now: seconds() });
    expect(shell.listening('usage-board-changed')).toBe(true);

    // A push replaces the board whole and leaves the clock alone; the clock ticks every minute.
    const before = get(usage).now;
    await vi.advanceTimersByTimeAsync(10_000);
    shell.emit('usage-board-changed', [board[2]]);
    expect(get(usage)).toMatchObject({ board: [board[2]], now: before });
    await vi.advanceTimersByTimeAsync(CLOCK_MS - 15_000);
    expect(get(usage).now).toBe(before + 55);
  });

  it('passes a failed first read on, and keeps listening and ticking', async () => {
    shell.fail('get_usage_board', 'board unavailable');
    await expect(usage.start()).rejects.toBe('board unavailable');
    await usage.start();
    expect(shell.commands()).toEqual(['get_usage_board']);
    shell.emit('usage-board-changed', board);
    expect(get(usage).board).toEqual(board);
    const before = get(usage).now;
    await vi.advanceTimersByTimeAsync(CLOCK_MS);
    expect(get(usage).now).toBe(before + 60);
  });
  it('stops the clock while the window is hidden and sets it right at once when it is shown', async () => {
    const page = new EventTarget();
    page.hidden = false;
    globalThis.document = page;
    try {
      await usage.start();
      const show = (shown) => {
        page.hidden = !shown;
        page.dispatchEvent(new Event('visibilitychange'));
      };
      show(false);
      const before = get(usage).now;
      await vi.advanceTimersByTimeAsync(10 * CLOCK_MS);
      expect(get(usage).now).toBe(before);
      show(true);
      expect(get(usage).now).toBe(before + 600);
      await vi.advanceTimersByTimeAsync(CLOCK_MS);
      expect(get(usage).now).toBe(before + 660);
    } finally {
      delete globalThis.document;
    }
  });
});

describe('refresh all', () => {
  it('is refreshing until the board arrives, which replaces the old one', async () => {
    const held = shell.hold('refresh_all_usage');
    const refreshing = usage.refreshAll();
    expect(get(usage).refreshing).toBe(true);
    await vi.advanceTimersByTimeAsync(30_000);
    held[0].resolve(board);
    await refreshing;
    expect(get(usage)).toEqual({ board, refreshing: false, now: seconds() });
  });

  it('shows a failure in the error dialog and keeps the board', async () => {
    shell.answer('get_usage_board', board);
    await usage.load();
    shell.fail('refresh_all_usage', 'A usage check is already running.');
    await usage.refreshAll();
    expect(get(usage)).toMatchObject({ board, refreshing: false });
    expect(get(ui).errorMessage).toBe('A usage check is already running.');
  });
});

it('finds an entry by kind and slug', async () => {
  shell.answer('get_usage_board', board);
  await usage.load();
  expect(usage.entry('cli', 'work')).toBe(get(usage).board[1]);
  expect(usage.entry('desktop', 'side')).toBeUndefined();
});
