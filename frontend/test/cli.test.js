import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, settle } from './support/fakeShell.js';
import { memoryStorage } from './support/memoryStorage.js';

const shell = fakeShell();
globalThis.__LUMIVARA__ = shell.bridge;

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { useUi } = await import('../src/stores/ui.js');
const { useTerminal } = await import('../src/stores/terminal.js');
const { filterAccounts, useCli } = await import('../src/stores/cli/cli.js');
const { BRIDGE_UNAVAILABLE } = await import('../src/stores/cli/provider.js');
const { LAST_FETCH_KEY, LAST_USAGE_KEY, SILENT_FETCH_MS } = await import('../src/stores/cli/usage.js');

const T0 = Date.parse('2026-05-01T10:00:00Z');
const account = (name, slug, fields = {}) => ({
  name,
  slug,
  logged_in: true,
  account_email: null,
  auth_mode: 'oauth',
  provider_model: null,
  session_usage_pct: null,
  weekly_usage_pct: null,
  ...fields,
});
const work = account('Client Work', 'client-work', { account_email: 'ada@example.com', session_usage_pct: 34, weekly_usage_pct: 71 });
const deep = account('DeepSeek', 'deepseek', { auth_mode: 'api_key', provider_model: 'deepseek-chat' });
const side = account('Side Project', 'side-project', { logged_in: false });
const three = [work, deep, side];
const reading = (session, weekly) => ({ session_pct: session, weekly_pct: weekly, session_resets_at: null, weekly_resets_at: null, fetched_at: 1 });
const oneTerminal = [{ id: 'kitty', name: 'kitty' }];
const twoTerminals = [{ id: 'gnome-terminal', name: 'GNOME Terminal' }, ...oneTerminal];

let cli;
let ui;
let storage;
beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ['Date'] });
  storage = memoryStorage();
  globalThis.localStorage = storage;
  shell.reset();
  installStoreRegistry();
  ui = useUi();
  cli = useCli();
  shell.answer('cli_available', true);
  shell.answer('list_cli_profiles', three);
  shell.answer('list_workspaces', []);
  shell.answer('fetch_live_cli_usage', reading(10, 20));
  shell.answer('list_browser_profiles', []);
  shell.answer('list_terminals', oneTerminal);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const state = () => get(cli);
const errorShown = () => get(ui).errorMessage;
const fetched = () => shell.calls.filter(([command]) => command === 'fetch_live_cli_usage').map(([, args]) => args.name);
const stored = (key) => JSON.parse(storage.getItem(key) ?? '{}');
const select = async (slug) => {
  cli.selectCliProfile({ slug, name: slug });
  await settle();
};

describe('reload', () => {
  it('asks whether the CLI is there, lists the accounts and workspaces, and selects the first', async () => {
    expect(state()).toMatchObject({ cliProfiles: [], cliSelected: null, cliAvailable: true, initialized: false });
    shell.answer('cli_available', false);
    shell.answer('list_workspaces', [{ id: 'w', account_slug: 'client-work' }]);
    await cli.reloadCli();
    expect(shell.commands().filter((c) => c !== 'fetch_live_cli_usage')).toEqual(['cli_available', 'list_cli_profiles', 'list_workspaces']);
    expect(state()).toMatchObject({ cliAvailable: false, initialized: true, cliSelected: 'client-work' });
    expect(state().cliCurrent.name).toBe('Client Work');
    expect(state().cliWorkspaces).toHaveLength(1);
  });

  it('shows the stored numbers for an account listed without any, and keeps a listed pair', async () => {
    storage.setItem(LAST_USAGE_KEY, JSON.stringify({ deepseek: { session: 5, weekly: 6 }, 'client-work': { session: 1, weekly: 2 } }));
    shell.answer('list_cli_profiles', [work, deep, { ...side, weekly_usage_pct: 9 }]);
    shell.fail('fetch_live_cli_usage', 'offline');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await cli.reloadCli();
    const pct = (slug) => {
      const a = state().cliProfiles.find((x) => x.slug === slug);
      return [a.session_usage_pct, a.weekly_usage_pct];
    };
    expect([pct('client-work'), pct('deepseek'), pct('side-project')]).toEqual([[34, 71], [5, 6], [null, 9]]);
  });

  it('keeps what it had assigned when a command fails, writing only to the console', async () => {
    const console_ = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.fail('list_workspaces', 'bus gone');
    await cli.reloadCli();
    expect(state()).toMatchObject({ initialized: true, cliSelected: 'client-work', cliWorkspaces: [] });
    expect(state().cliProfiles).toHaveLength(3);
    expect(errorShown()).toBeNull();
    expect(console_).toHaveBeenCalledOnce();
  });

  const gone = [
    ['moves to the first account when the selected one is gone', [work, deep], 'client-work'],
    ['selects nothing in an empty list', [], null],
  ];
  it.each(gone)('%s', async (_, listed, after) => {
    await cli.reloadCli();
    await select('side-project');
    shell.answer('list_cli_profiles', listed);
    await cli.reloadCli();
    expect(state().cliSelected).toBe(after);
  });
});

describe('search and selection', () => {
  it('searches the name and the e-mail address in any case; blanks alone filter nothing', () => {
    const cases = [
      ['', ['client-work', 'deepseek', 'side-project']],
      ['   ', ['client-work', 'deepseek', 'side-project']],
      ['ADA@', ['client-work']],
      ['project', ['side-project']],
      ['example.com', ['client-work']],
      ['zzz', []],
    ];
    for (const [query, slugs] of cases) {
      expect(filterAccounts(three, query).map((a) => a.slug), JSON.stringify(query)).toEqual(slugs);
    }
  });

  it('a search hiding the selection selects the first match; one matching nothing keeps it', async () => {
    await cli.reloadCli();
    cli.setQuery('zzz');
    expect(state()).toMatchObject({ cliSelected: 'client-work', filteredCli: [] });
    expect(state().cliCurrent.slug).toBe('client-work');
    cli.setQuery('side');
    expect(state().cliSelected).toBe('side-project');
    await settle();
    expect(fetched()).toContain('Side Project');
  });

  it('a selection made while the search hides it stays (the tray can select any account)', async () => {
    await cli.reloadCli();
    cli.setQuery('deep');
    cli.selectCliProfile(side);
    expect(state().cliCurrent.slug).toBe('side-project');
  });

  const moves = [
    ['down from the first', 'client-work', 1, 'deepseek'],
    ['up from the first stays', 'client-work', -1, 'client-work'],
    ['down from the last stays', 'side-project', 1, 'side-project'],
    ['a selection not shown counts as the first', 'gone', 1, 'deepseek'],
  ];
  it.each(moves)('moveCliSelection: %s', async (_, from, delta, to) => {
    await cli.reloadCli();
    await select(from);
    cli.moveCliSelection(delta);
    expect(state().cliSelected).toBe(to);
  });
});

describe('the silent usage fetch', () => {
  it('runs once an hour per account, when the account becomes selected', async () => {
    await cli.reloadCli();
    await settle();
    expect(fetched()).toEqual(['Client Work']);
    expect(stored(LAST_FETCH_KEY)).toEqual({ 'client-work': T0 });
    await select('deepseek');
    await select('client-work');
    expect(fetched()).toEqual(['Client Work', 'DeepSeek']);

    vi.setSystemTime(T0 + SILENT_FETCH_MS - 1);
    await select('deepseek');
    await select('client-work');
    expect(fetched()).toEqual(['Client Work', 'DeepSeek']);
    vi.setSystemTime(T0 + SILENT_FETCH_MS);
    await select('deepseek');
    await select('client-work');
    expect(fetched()).toEqual(['Client Work', 'DeepSeek', 'DeepSeek', 'Client Work']);
  });

  it('a failed silent fetch stores no time, shows nothing, and is tried again at the next selection', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.fail('fetch_live_cli_usage', 'No stored credentials for this account.');
    await cli.reloadCli();
    await settle();
    await select('deepseek');
    await select('client-work');
    expect(fetched()).toEqual(['Client Work', 'DeepSeek', 'Client Work']);
    expect(storage.getItem(LAST_FETCH_KEY)).toBeNull();
    expect(errorShown()).toBeNull();
    expect(warn).toHaveBeenCalledTimes(3);
  });

  it('the explicit refresh fetches every time and shows its failure', async () => {
    await cli.reloadCli();
    await settle();
    await cli.refreshUsageLive(work);
    await cli.refreshUsageLive(work);
    expect(fetched()).toEqual(['Client Work', 'Client Work', 'Client Work']);
    shell.fail('fetch_live_cli_usage', 'Usage fetch failed (HTTP 503): busy');
    await cli.refreshUsageLive(work);
    expect(errorShown()).toBe('Usage fetch failed (HTTP 503): busy');
    expect(state().usageRefreshingSlug).toBeNull();
  });

  it('stores a reading with a number; an empty one keeps the shown and stored numbers but counts as fetched', async () => {
    await cli.reloadCli();
    await settle();
    expect(stored(LAST_USAGE_KEY)).toEqual({ 'client-work': { session: 10, weekly: 20 } });
    shell.answer('fetch_live_cli_usage', reading(null, 7));
    await cli.refreshUsageLive(work);
    expect(state().cliCurrent).toMatchObject({ session_usage_pct: null, weekly_usage_pct: 7 });
    vi.setSystemTime(T0 + 1000);
    shell.answer('fetch_live_cli_usage', reading(null, null));
    await cli.refreshUsageLive(work);
    expect(state().cliCurrent).toMatchObject({ session_usage_pct: null, weekly_usage_pct: 7 });
    expect(stored(LAST_USAGE_KEY)).toEqual({ 'client-work': { session: null, weekly: 7 } });
    expect(stored(LAST_FETCH_KEY)).toEqual({ 'client-work': T0 + 1000 });

    // Nothing stored for the account: an empty reading leaves the listed numbers alone.
    await select('deepseek');
    shell.answer('list_cli_profiles', [work, { ...deep, session_usage_pct: 3, weekly_usage_pct: 4 }, side]);
    await cli.reloadCli();
    await cli.refreshUsageLive(deep);
    expect(state().cliCurrent).toMatchObject({ session_usage_pct: 3, weekly_usage_pct: 4 });
  });

  it('marks only the fetch started last as refreshing', async () => {
    await cli.reloadCli();
    await settle();
    const held = shell.hold('fetch_live_cli_usage');
    const first = cli.refreshUsageLive(work);
    const second = cli.refreshUsageLive(deep);
    expect(state().usageRefreshingSlug).toBe('deepseek');
    held[0].resolve(reading(1, 1));
    await first;
    expect(state().usageRefreshingSlug).toBe('deepseek');
    held[1].resolve(reading(1, 1));
    await second;
    expect(state().usageRefreshingSlug).toBeNull();
  });
});

describe('"AUTH_EXPIRED"', () => {
  it('marks the account, names it in the error dialog, and stops its silent fetches until a refresh succeeds', async () => {
    shell.fail('fetch_live_cli_usage', 'AUTH_EXPIRED');
    await cli.reloadCli();
    await settle();
    expect(state().sessionExpiredSlugs.has('client-work')).toBe(true);
    expect(errorShown()).toBe('Session expired for "Client Work" — please sign in again.');
    ui.closeError();

    vi.setSystemTime(T0 + 2 * SILENT_FETCH_MS);
    await select('deepseek');
    await select('client-work');
    expect(fetched()).toEqual(['Client Work', 'DeepSeek']);

    // A new sign-in does not clear the mark; the next successful explicit refresh does.
    await cli.doCliLogin();
    expect(state().sessionExpiredSlugs.has('client-work')).toBe(true);
    shell.answer('fetch_live_cli_usage', reading(1, 2));
    await cli.refreshUsageLive(work);
    expect(state().sessionExpiredSlugs.has('client-work')).toBe(false);
  });

  it('is recognised only as the exact text', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.fail('fetch_live_cli_usage', 'AUTH_EXPIRED ');
    await cli.reloadCli();
    await settle();
    expect(state().sessionExpiredSlugs.size).toBe(0);
    expect(errorShown()).toBeNull();
  });
});

describe('sign-in', () => {
  it('without browser profiles opens the sign-in at once and says so', async () => {
    await cli.reloadCli();
    await cli.doCliLogin();
    await cli.doCliLogin();
    const commands = shell.commands().filter((c) => !['cli_available', 'list_cli_profiles', 'list_workspaces', 'fetch_live_cli_usage'].includes(c));
    expect(commands).toEqual(['list_browser_profiles', 'login_cli_profile', 'login_cli_profile']);
    expect(get(ui).toast.message).toBe('Sign-in opened in Terminal for "Client Work". Return here when it is complete.');
  });

  it('with several profiles and none bound asks first, and signs in once a profile is chosen', async () => {
    shell.answer('list_browser_profiles', [{ dir: 'Default' }, { dir: 'Profile 1' }]);
    shell.answer('get_account_browser_profile', null);
    await cli.reloadCli();
    await cli.doCliLogin();
    expect(state().pendingLogin.slug).toBe('client-work');
    expect(get(ui).modals.browserProfile).toBe(true);
    expect(shell.commands()).not.toContain('login_cli_profile');
    expect(shell.calls.find(([c]) => c === 'get_account_browser_profile')[1]).toEqual({ slug: 'client-work' });

    await cli.resumePendingLogin();
    expect(state().pendingLogin).toBeNull();
    expect(shell.calls.find(([c]) => c === 'login_cli_profile')[1]).toEqual({ name: 'Client Work' });

    shell.answer('get_account_browser_profile', 'Profile 1');
    shell.calls.length = 0;
    await cli.doCliLogin();
    expect(shell.commands()).toEqual(['get_account_browser_profile', 'login_cli_profile']);
  });

  it('shows a refused sign-in, and why it cannot start when the profiles cannot be read', async () => {
    await cli.reloadCli();
    shell.fail('login_cli_profile', 'Claude Code CLI not found (install `claude`).');
    await cli.doCliLogin();
    expect(errorShown()).toBe('Claude Code CLI not found (install `claude`).');
    ui.closeError();
    installStoreRegistry();
    cli = useCli();
    ui = useUi();
    await cli.reloadCli();
    shell.fail('list_browser_profiles', 'bus gone');
    shell.calls.length = 0;
    await cli.doCliLogin();
    expect(errorShown()).toBe('bus gone');
    expect(shell.commands()).not.toContain('login_cli_profile');
  });
});

describe('launch', () => {
  const cases = [
    ['one terminal opens the launch dialog', oneTerminal, null, 'launchLocation'],
    ['no terminal opens the launch dialog', [], null, 'launchLocation'],
    ['two terminals and none chosen ask for the terminal', twoTerminals, null, 'terminal'],
    ['two terminals and one chosen open the launch dialog', twoTerminals, 'kitty', 'launchLocation'],
  ];
  it.each(cases)('%s', async (_, terminals, chosen, dialog) => {
    shell.answer('list_terminals', terminals);
    shell.answer('get_default_terminal', chosen);
    await cli.reloadCli();
    await cli.doCliLaunch(deep);
    expect(state().pendingLaunch).toBe(deep);
    expect(Object.entries(get(ui).modals).filter(([, on]) => on).map(([key]) => key)).toEqual([dialog]);
  });

  it('asks once: after a terminal is chosen the pending launch goes on to the launch dialog', async () => {
    shell.answer('list_terminals', twoTerminals);
    await cli.reloadCli();
    await cli.doCliLaunch(work);
    expect(get(ui).modals.terminal).toBe(true);
    await useTerminal().choose('kitty');
    await cli.resumePendingLaunch();
    expect(get(ui).modals.launchLocation).toBe(true);
    expect(state().pendingLaunch).toBe(work);
    expect(shell.commands().filter((c) => c === 'list_terminals')).toHaveLength(1);
  });

  it('a failed terminal read ends the launch and says why', async () => {
    shell.fail('list_terminals', 'bus gone');
    await cli.doCliLaunch(work);
    expect(state().pendingLaunch).toBeNull();
    expect(errorShown()).toBe('bus gone');
    expect(Object.values(get(ui).modals)).not.toContain(true);
  });

  it('sends the folder, the model and both flags, false when not given; a refusal is shown', async () => {
    await cli.doCliLaunchAt(work, '/home/you/code', 'claude-opus-5', { skipPermissions: true });
    await cli.doCliLaunchAt(work, null, null);
    expect(shell.calls.filter(([command]) => command === 'launch_cli_profile').map(([, args]) => args)).toEqual([
      { name: 'Client Work', projectPath: '/home/you/code', model: 'claude-opus-5', skipPermissions: true, remoteControl: false },
      { name: 'Client Work', projectPath: null, model: null, skipPermissions: false, remoteControl: false },
    ]);
    shell.fail('launch_cli_profile', 'No such CLI account: Client Work');
    await cli.doCliLaunchAt(work, null, null);
    expect(errorShown()).toBe('No such CLI account: Client Work');
  });

  it('reads the workspaces again after a launch in a folder, which the back end keeps as one', async () => {
    const kept = { id: 'terminal:client-work:/home/you/code', account_slug: 'client-work', project_path: '/home/you/code' };
    await cli.reloadCli();
    shell.answer('list_workspaces', [kept]);
    shell.calls.length = 0;
    await cli.doCliLaunchAt(work, '/home/you/code', null);
    expect(shell.commands()).toEqual(['launch_cli_profile', 'list_workspaces']);
    expect(state().cliWorkspaces).toEqual([kept]);

    // Without a folder, or when the launch is refused, there is nothing new to read.
    shell.calls.length = 0;
    await cli.doCliLaunchAt(work, null, null);
    shell.fail('launch_cli_profile', 'No terminal emulator found. Install one (e.g. gnome-terminal, konsole, kitty) or set $TERMINAL.');
    await cli.doCliLaunchAt(work, '/home/you/code', null);
    expect(shell.commands()).toEqual(['launch_cli_profile', 'launch_cli_profile']);
  });
});

describe('create, rename and delete', () => {
  const oauth = { auth_mode: 'oauth', base_url: null, api_key: null, model: null, small_fast_model: null, bridge: false, bridge_port: null };
  const apiKey = { ...oauth, auth_mode: 'api_key', api_key: ' sk-1 ', base_url: 'https://api.example.org', model: 'm' };
  const night = account('Night Owl', 'night-owl', { logged_in: false });

  it('creates, refreshes the tray, reloads, selects the new account and signs it in', async () => {
    await cli.reloadCli();
    shell.calls.length = 0;
    shell.answer('list_cli_profiles', [...three, night]);
    await cli.doCliCreate('Night Owl', oauth);
    const commands = shell.commands().filter((c) => c !== 'fetch_live_cli_usage');
    expect(commands).toEqual(['create_cli_profile', 'refresh_tray', 'cli_available', 'list_cli_profiles', 'list_workspaces', 'list_browser_profiles', 'login_cli_profile']);
    expect(shell.calls[0]).toEqual(['create_cli_profile', { name: 'Night Owl' }]);
    expect(state().cliSelected).toBe('night-owl');
  });

  it('in API-key mode writes the whole configuration and starts no sign-in', async () => {
    shell.answer('list_cli_profiles', [...three, { ...night, auth_mode: 'api_key' }]);
    await cli.doCliCreate('Night Owl', apiKey);
    expect(shell.calls.find(([c]) => c === 'set_cli_provider_config')[1]).toEqual({ name: 'Night Owl', config: apiKey });
    expect(shell.commands()).not.toContain('login_cli_profile');
    expect(state().cliSelected).toBe('night-owl');
  });

  it('on Linux refuses the bridge with an API key before the account is made', async () => {
    shell.answer('host_os', 'linux');
    await ui.loadHostOs();
    shell.calls.length = 0;
    await expect(cli.doCliCreate('Night Owl', { ...apiKey, bridge: true })).rejects.toBe(BRIDGE_UNAVAILABLE);
    expect(shell.calls).toEqual([]);
    // The bridge is the back end's to refuse only with an API key.
    await cli.doCliCreate('Night Owl', { ...oauth, bridge: true });
    expect(shell.commands()).toContain('create_cli_profile');
  });

  it('passes a refusal of the provider write on, with the account made and no reload', async () => {
    shell.fail('set_cli_provider_config', 'Permission denied (os error 13)');
    await expect(cli.doCliCreate('Night Owl', apiKey)).rejects.toBe('Permission denied (os error 13)');
    expect(shell.commands()).toEqual(['create_cli_profile', 'refresh_tray', 'set_cli_provider_config']);
  });

  it('renames and selects the account by its new name', async () => {
    await cli.reloadCli();
    shell.answer('list_cli_profiles', [work, deep, { ...side, name: 'Weekend' }]);
    await cli.renameCliProfile('Side Project', 'Weekend');
    expect(shell.calls.find(([c]) => c === 'rename_cli_profile')[1]).toEqual({ oldName: 'Side Project', newName: 'Weekend' });
    expect(shell.commands()).toContain('refresh_tray');
    expect(state().cliCurrent.name).toBe('Weekend');
  });

  it('an account the back end no longer knows leaves the list without a message', async () => {
    await cli.reloadCli();
    await select('side-project');
    shell.fail('delete_cli_profile', 'No such CLI account: Side Project');
    const held = shell.hold('list_cli_profiles');
    const deleting = cli.doCliDelete('Side Project');
    await settle();
    expect(state().cliProfiles.map((a) => a.slug)).toEqual(['client-work', 'deepseek']);
    expect(state().cliSelected).toBe('client-work');
    held[0].resolve([work, deep]);
    await deleting;
    expect(errorShown()).toBeNull();
    expect(shell.commands().slice(-4)).toEqual(['cli_available', 'list_cli_profiles', 'list_workspaces', 'refresh_tray']);
  });

  it('passes any other refusal on, after the reload and the tray refresh', async () => {
    await cli.reloadCli();
    shell.calls.length = 0;
    shell.fail('delete_cli_profile', 'Permission denied (os error 13)');
    await expect(cli.doCliDelete('Side Project')).rejects.toBe('Permission denied (os error 13)');
    expect(shell.calls[0]).toEqual(['delete_cli_profile', { name: 'Side Project', purge: true }]);
    expect(shell.commands().slice(-1)).toEqual(['refresh_tray']);
  });
});

describe('projects, workspaces and the default model', () => {
  it('opens a project in an IDE, then keeps it as a workspace of the account it was opened for', async () => {
    await cli.reloadCli();
    shell.calls.length = 0;
    await cli.openInIde({ ideId: 'vscode', ideName: 'Visual Studio Code', projectPath: '/p', account: deep });
    expect(shell.calls.slice(0, 2)).toEqual([
      ['open_in_ide', { account: 'DeepSeek', ideId: 'vscode', projectPath: '/p' }],
      ['save_workspace', { accountSlug: 'deepseek', accountName: 'DeepSeek', ideId: 'vscode', ideName: 'Visual Studio Code', projectPath: '/p', now: T0 / 1000 }],
    ]);
    expect(shell.commands()).toContain('list_workspaces');

    shell.calls.length = 0;
    shell.fail('open_in_ide', 'Not a folder: /p');
    await expect(cli.openInIde({ ideId: 'vscode', ideName: 'Visual Studio Code', projectPath: '/p' })).rejects.toBe('Not a folder: /p');
    expect(shell.commands()).toEqual(['open_in_ide']);
  });

  it('shows a failed workspace action and reloads all the same', async () => {
    shell.fail('open_workspace', 'No such workspace');
    await cli.openWorkspace('w1');
    expect(shell.calls[0]).toEqual(['open_workspace', { id: 'w1', now: T0 / 1000 }]);
    expect(errorShown()).toBe('No such workspace');
    expect(shell.commands()).toContain('list_cli_profiles');
  });

  it('writes the default model into the configuration it read, then reloads', async () => {
    const config = { auth_mode: 'api_key', base_url: 'https://x', api_key: 'k', model: 'a', small_fast_model: null, bridge: false, bridge_port: null };
    shell.answer('get_cli_provider_config', config);
    await cli.setDefaultModel('DeepSeek', 'deepseek-reasoner');
    expect(shell.calls.find(([c]) => c === 'set_cli_provider_config')[1]).toEqual({ name: 'DeepSeek', config: { ...config, model: 'deepseek-reasoner' } });
    expect(shell.commands()).toContain('list_cli_profiles');
  });
});
