// A refresh that brings what the page already holds changes nothing: the store keeps its list
// object and tells no subscriber, so no view redraws; a reply that differs is taken and told.
import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, settle } from './support/fakeShell.js';
import { memoryStorage } from './support/memoryStorage.js';

const shell = fakeShell();
globalThis.__LUMIVARA__ = shell.bridge;

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { useDesktop } = await import('../src/stores/desktop.js');
const { useCli } = await import('../src/stores/cli/cli.js');
const { useUsage } = await import('../src/stores/usage.js');
const { sameJson } = await import('../src/lib/sameJson.js');

const profile = (slug, running) => ({ name: slug, slug, running, tint: '#C2714F', session_usage_pct: 12, weekly_usage_pct: null });
const account = (slug, session) => ({ name: slug, slug, logged_in: true, auth_mode: 'oauth', session_usage_pct: session, weekly_usage_pct: 3 });
const row = (slug, pct) => ({
  key: `cli:${slug}`,
  kind: 'cli',
  name: slug,
  slug,
  running: false,
  reading: { session_pct: pct, weekly_pct: null, session_resets_at: null, weekly_resets_at: null, fetched_at: 1 },
  stale: false,
});

// Each store: how the page refreshes it, where its list lives, and a reply equal to the first and
// one that differs in a single nested field.
const stores = [
  {
    name: 'desktop, the 6-second reload',
    make: () => useDesktop(),
    list: (s) => s.profiles,
    serve: (list) => {
      shell.answer('claude_found', true);
      shell.answer('list_profiles', list);
    },
    refresh: (store) => store.reload(),
    first: [profile('work', false), profile('home', true)],
    changed: [profile('work', true), profile('home', true)],
  },
  {
    name: 'cli, a reload',
    make: () => useCli(),
    list: (s) => s.cliProfiles,
    serve: (list) => {
      shell.answer('cli_available', true);
      shell.answer('list_cli_profiles', list);
      shell.answer('list_workspaces', []);
      shell.answer('fetch_live_cli_usage', { session_pct: 40, weekly_pct: 3, fetched_at: 1 });
    },
    refresh: (store) => store.reloadCli(),
    first: [account('alpha', 40), account('beta', 5)],
    changed: [account('alpha', 40), account('beta', 6)],
  },
  {
    name: 'usage, a pushed board',
    make: () => useUsage(),
    list: (s) => s.board,
    serve: (list) => shell.answer('get_usage_board', list),
    refresh: async (store, list) => {
      await store.start();
      shell.emit('usage-board-changed', structuredClone(list));
    },
    first: [row('alpha', 10)],
    changed: [row('alpha', 11)],
  },
];

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2026-05-01T10:00:00Z'), toFake: ['Date'] });
  globalThis.localStorage = memoryStorage();
  shell.reset();
  installStoreRegistry();
});

describe.each(stores)('$name', ({ make, list, serve, refresh, first, changed }) => {
  it('keeps the held list and tells nobody when the reply is equal, and takes a changed one', async () => {
    const store = make();
    serve(first);
    await refresh(store, first);
    await settle();
    const held = list(get(store));
    expect(held).toEqual(first);

    let told = 0;
    const stop = store.subscribe(() => (told += 1));
    told = 0;
    serve(first);
    await refresh(store, first);
    await settle();
    expect(told).toBe(0);
    expect(list(get(store))).toBe(held);

    serve(changed);
    await refresh(store, changed);
    await settle();
    expect(told).toBeGreaterThan(0);
    expect(list(get(store))).toEqual(changed);
    stop();
  });
});

describe('sameJson', () => {
  const cases = [
    ['equal nested records in another key order', { a: [1, { b: null }], c: 'x' }, { c: 'x', a: [1, { b: null }] }, true],
    ['a missing member against a null one', { a: null }, {}, false],
    ['a member more on the other side', { a: 1 }, { a: 1, b: 2 }, false],
    ['lists of different lengths', [1, 2], [1, 2, 3], false],
    ['a number against its text', { n: 1 }, { n: '1' }, false],
    ['two sets with the same members, which only identity makes equal', new Set([1]), new Set([1]), false],
  ];
  it.each(cases)('%s', (_, a, b, equal) => {
    expect(sameJson(a, b)).toBe(equal);
  });
});
