// The Desktop and CLI stores have one shape, the one the frames both views share (the sidebar, the
// delete dialog, the session card) work on; the CLI store's own names are the same values and actions.
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, settle } from './support/fakeShell.js';
import { memoryStorage } from './support/memoryStorage.js';

const shell = fakeShell();
globalThis.__LUMIVARA__ = shell.bridge;

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { useDesktop } = await import('../src/stores/desktop.js');
const { useCli } = await import('../src/stores/cli/cli.js');

const entry = (name, slug) => ({ name, slug, running: false, logged_in: true, auth_mode: 'oauth', session_usage_pct: 1, weekly_usage_pct: 2 });
// A delete command's handler: the named entry leaves the back end's list, and the reply is nothing.
const deletesFrom = (entries) => ({ name }) => {
  entries.splice(entries.findIndex((e) => e.name === name), 1);
  return null;
};

// Each store: how it is made, and a back end that lists `entries` and deletes from them.
const stores = [
  {
    name: 'desktop',
    make: () => useDesktop(),
    serve(entries) {
      shell.answer('claude_found', true);
      shell.answer('list_profiles', () => structuredClone(entries));
      shell.answer('delete_profile', deletesFrom(entries));
    },
    reload: (store) => store.reload(),
  },
  {
    name: 'cli',
    make: () => useCli(),
    serve(entries) {
      shell.answer('cli_available', true);
      shell.answer('list_cli_profiles', () => structuredClone(entries));
      shell.answer('list_workspaces', []);
      shell.answer('delete_cli_profile', deletesFrom(entries));
    },
    reload: (store) => store.reloadCli(),
  },
];

beforeEach(() => {
  globalThis.localStorage = memoryStorage();
  shell.reset();
  installStoreRegistry();
});
afterEach(() => vi.restoreAllMocks());

const slugs = (entries) => entries.map((e) => e.slug);

describe.each(stores)('the $name store', ({ make, serve, reload }) => {
  it('lists, searches, selects, steps and removes under the shared names', async () => {
    const store = make();
    serve([entry('Alpha', 'alpha'), entry('Bravo', 'bravo')]);
    await reload(store);
    expect(get(store)).toMatchObject({ initialized: true, query: '', selected: 'alpha' });
    expect(slugs(get(store).profiles)).toEqual(['alpha', 'bravo']);
    expect(get(store).current.slug).toBe('alpha');

    store.select('bravo');
    expect(get(store).current.slug).toBe('bravo');
    store.moveSelection(-1);
    expect(get(store).selected).toBe('alpha');

    store.setQuery('brav');
    expect(get(store)).toMatchObject({ query: 'brav', selected: 'bravo' });
    expect(slugs(get(store).filtered)).toEqual(['bravo']);
    store.setQuery('');

    await store.remove('Bravo');
    await settle();
    expect(slugs(get(store).profiles)).toEqual(['alpha']);
    expect(get(store).selected).toBe('alpha');
  });
});

describe("the cli store's own names", () => {
  const pairs = [
    ['cliProfiles', 'profiles'],
    ['cliSelected', 'selected'],
    ['cliQuery', 'query'],
    ['filteredCli', 'filtered'],
    ['cliCurrent', 'current'],
  ];

  // [state, how the store gets there]: empty, listed, a search that hides all, one that hides some.
  const states = [
    ['before the first reload', async () => {}],
    ['after a reload', async (cli) => cli.reloadCli()],
    ['with a search that shows nothing', async (cli) => {
      await cli.reloadCli();
      cli.setQuery('zzz');
    }],
    ['with a search that shows one', async (cli) => {
      await cli.reloadCli();
      cli.setQuery('brav');
    }],
  ];

  it.each(states)('are the same values as the shared ones %s', async (_, arrange) => {
    const cli = useCli();
    stores[1].serve([entry('Alpha', 'alpha'), entry('Bravo', 'bravo')]);
    await arrange(cli);
    const s = get(cli);
    for (const [own, shared] of pairs) expect(s[own], own).toBe(s[shared]);
  });

  it('are the same actions: a select by the account, the step and the delete', async () => {
    const cli = useCli();
    stores[1].serve([entry('Alpha', 'alpha'), entry('Bravo', 'bravo')]);
    await cli.reloadCli();
    expect(cli.moveCliSelection).toBe(cli.moveSelection);
    expect(cli.doCliDelete).toBe(cli.remove);
    cli.selectCliProfile({ slug: 'bravo' });
    expect(get(cli).cliSelected).toBe('bravo');
  });
});
