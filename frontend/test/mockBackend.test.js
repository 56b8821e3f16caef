import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMockBackend } from '../src/lib/mockBackend.js';

// The keys of each record, in the order the real back end writes them.
const KEYS = {
  Profile: ['name', 'slug', 'app_path', 'data_path', 'running', 'data_size', 'tint', 'created', 'last_active', 'session_usage_pct', 'weekly_usage_pct', 'claude_config_path'],
  CliProfile: ['name', 'slug', 'config_dir', 'launcher_path', 'logged_in', 'account_email', 'data_size', 'created', 'last_active', 'auth_mode', 'provider_model', 'token_expires_at', 'refresh_expires_at', 'subscription_type', 'rate_limit_tier', 'session_usage_pct', 'weekly_usage_pct'],
  SessionSummary: ['id', 'title', 'cwd', 'last_activity_at'],
  Workspace: ['id', 'account_slug', 'account_name', 'ide_id', 'ide_name', 'project_path', 'created', 'last_opened'],
  ProviderConfig: ['auth_mode', 'base_url', 'api_key', 'model', 'small_fast_model', 'bridge', 'bridge_port'],
  ProviderModel: ['id', 'label'],
  ProviderProbe: ['protocol', 'bridge', 'base_url', 'message'],
  TerminalApp: ['id', 'name'],
  BrowserApp: ['id', 'name'],
  BrowserProfile: ['dir', 'name', 'account'],
  BrowserPrefs: ['browser_id', 'custom_path', 'reuse_profile'],
  Ide: ['id', 'name', 'cli_path'],
  DeepLinkStatus: ['supported', 'enabled', 'broker_installed', 'current_handler', 'active'],
  AppPrefsView: ['tray', 'close_to_tray', 'background_usage_check', 'usage_alerts', 'close_to_tray_on', 'tray_available'],
  BoardEntry: ['key', 'kind', 'name', 'slug', 'running', 'reading', 'stale'],
  UsageReading: ['session_pct', 'weekly_pct', 'session_resets_at', 'weekly_resets_at', 'fetched_at'],
  UpdateCheck: ['current', 'update'],
  UpdateInfo: ['version', 'url'],
};

const NOW = 1_800_000_000_000;
let backend;
let call;
beforeEach(() => {
  backend = createMockBackend({ now: () => NOW, uuid: () => '00000000-0000-4000-8000-000000000001' });
  call = (command, args) => backend.invoke(command, args);
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const keysOf = (record) => Object.keys(record);

describe('reply shapes', () => {
  const lists = [
    ['list_profiles', undefined, 'Profile'],
    ['list_cli_profiles', undefined, 'CliProfile'],
    ['list_desktop_sessions', { name: 'Personal' }, 'SessionSummary'],
    ['list_cli_sessions', { name: 'Client Work' }, 'SessionSummary'],
    ['list_workspaces', undefined, 'Workspace'],
    ['list_cli_provider_models', { name: 'Client Work' }, 'ProviderModel'],
    ['list_terminals', undefined, 'TerminalApp'],
    ['list_browsers', undefined, 'BrowserApp'],
    ['list_browser_profiles', undefined, 'BrowserProfile'],
    ['list_ides', undefined, 'Ide'],
    ['get_usage_board', undefined, 'BoardEntry'],
  ];
  it.each(lists)('%s lists %s records', async (command, args, type) => {
    const reply = await call(command, args);
    expect(reply.length).toBeGreaterThan(0);
    for (const record of reply) expect(keysOf(record)).toEqual(KEYS[type]);
  });

  const records = [
    ['get_cli_provider_config', { name: 'DeepSeek' }, 'ProviderConfig'],
    ['get_cli_provider_config', { name: 'Side Project' }, 'ProviderConfig'],
    ['probe_cli_provider', { baseUrl: 'https://api.example.org', apiKey: null }, 'ProviderProbe'],
    ['get_browser_prefs', undefined, 'BrowserPrefs'],
    ['get_deeplink_status', undefined, 'DeepLinkStatus'],
    ['get_app_prefs', undefined, 'AppPrefsView'],
    ['set_app_prefs', { prefs: { tray: false, close_to_tray: true, background_usage_check: true, usage_alerts: false } }, 'AppPrefsView'],
    ['fetch_live_cli_usage', { name: 'Client Work' }, 'UsageReading'],
    ['check_update', undefined, 'UpdateCheck'],
  ];
  it.each(records)('%s answers a %s', async (command, args, type) => {
    expect(keysOf(await call(command, args))).toEqual(KEYS[type]);
  });

  it('board rows carry readings, Desktop rows first', async () => {
    const board = await call('get_usage_board');
    for (const row of board) expect(keysOf(row.reading)).toEqual(KEYS.UsageReading);
    const kinds = board.map((row) => row.kind);
    expect(kinds.lastIndexOf('desktop')).toBeLessThan(kinds.indexOf('cli'));
    expect(board.map((row) => row.key)).toContain('cli:client-work');
    expect(await call('refresh_all_usage')).toEqual(board);
  });

  it('offers a newer version', async () => {
    const { current, update } = await call('check_update');
    expect(current).toBe('0.4.0');
    expect(keysOf(update)).toEqual(KEYS.UpdateInfo);
    expect(update.version).not.toBe(current);
  });
});

describe('samples reach every view', () => {
  it('has a running and a stopped profile, and signed-in, signed-out and API-key accounts', async () => {
    const profiles = await call('list_profiles');
    expect(profiles.map((p) => p.running)).toEqual(expect.arrayContaining([true, false]));
    const accounts = await call('list_cli_profiles');
    const kinds = accounts.map((a) => `${a.auth_mode}:${a.logged_in}`);
    expect(kinds).toEqual(expect.arrayContaining(['oauth:true', 'oauth:false', 'api_key:true']));
    const signedIn = accounts.find((a) => a.auth_mode === 'oauth' && a.logged_in);
    expect(await call('list_cli_sessions', { name: signedIn.name })).not.toHaveLength(0);
    expect(await call('get_launch_history', { name: signedIn.name })).not.toHaveLength(0);
    expect(await call('list_cli_provider_models', { name: signedIn.name })).not.toHaveLength(0);
  });

  it('has two terminals and no default, so the terminal picker is asked', async () => {
    expect(await call('list_terminals')).toHaveLength(2);
    expect(await call('get_default_terminal')).toBeNull();
  });
});

describe('lists are copies', () => {
  const commands = ['list_profiles', 'list_cli_profiles', 'list_workspaces', 'get_browser_prefs', 'get_deeplink_status'];
  it.each(commands)('changing a %s reply leaves the samples alone', async (command) => {
    const first = await call(command);
    const before = structuredClone(first);
    if (Array.isArray(first)) {
      first[0].name = 'changed';
      first.pop();
    } else {
      for (const key of Object.keys(first)) first[key] = 'changed';
    }
    expect(await call(command)).toEqual(before);
  });
});

describe('Desktop profiles', () => {
  it('creates a stopped profile under the slug rule, sorted by name', async () => {
    expect(await call('create_profile', { name: 'Ünïcode -- Main', color: 'ec4899', isolation: 'flag' })).toBeNull();
    expect(await call('create_profile', { name: 'Alpha', color: null, isolation: 'flag' })).toBeNull();
    const profiles = await call('list_profiles');
    const created = profiles.find((p) => p.slug === 'ncode-main');
    expect(created).toMatchObject({ name: 'Ünïcode -- Main', running: false, tint: '#EC4899', created: NOW / 1000, last_active: NOW / 1000, session_usage_pct: null, weekly_usage_pct: null });
    expect(profiles.find((p) => p.slug === 'alpha').tint).toBe('#8B5CF6');
    expect(profiles.map((p) => p.name.toLowerCase())).toEqual(profiles.map((p) => p.name.toLowerCase()).sort());
  });

  const refusals = [
    ['a control character', { name: 'Two\nlines' }, 'A profile name cannot contain line breaks or control characters.'],
    ['a name without letters or digits', { name: '___' }, 'Name must contain letters or numbers.'],
    ['an existing slug', { name: 'WORK' }, 'Profile already exists: WORK'],
    ['an unknown colour', { name: 'New', color: 'teal-ish' }, "Unrecognized color 'teal-ish'."],
  ];
  it.each(refusals)('refuses %s', async (_, args, text) => {
    await expect(call('create_profile', args)).rejects.toBe(text);
  });

  it('launches, quits, recolours and isolates the named profile', async () => {
    await call('launch_profile', { name: 'Work' });
    await call('set_profile_color', { name: 'work', color: '#22c55e' });
    await call('set_desktop_claude_code_isolation', { name: 'Work', on: false });
    let work = (await call('list_profiles')).find((p) => p.slug === 'work');
    expect(work).toMatchObject({ running: true, tint: '#22C55E', claude_config_path: null });
    await call('quit_profile', { name: 'Work' });
    await call('set_desktop_claude_code_isolation', { name: 'Work', on: true });
    work = (await call('list_profiles')).find((p) => p.slug === 'work');
    expect(work.running).toBe(false);
    expect(work.claude_config_path).toBe(`${work.data_path}/claude-config`);
    await expect(call('launch_profile', { name: 'Nobody' })).rejects.toBe('No such profile: Nobody');
  });

  it('deletes a profile, and a name that matches nothing is no error', async () => {
    const count = (await call('list_profiles')).length;
    expect(await call('repair_profiles')).toBe(count);
    await call('delete_profile', { name: 'Research', purge: true });
    await call('delete_profile', { name: 'Nobody', purge: false });
    expect((await call('list_profiles')).map((p) => p.name)).not.toContain('Research');
    expect(await call('repair_profiles')).toBe(count - 1);
  });

  it('refuses to erase the data of a running profile, and keeps it', async () => {
    await expect(call('delete_profile', { name: 'Personal', purge: true })).rejects.toBe('Quit Personal before erasing its data.');
    expect((await call('list_profiles')).map((p) => p.name)).toContain('Personal');
    await call('delete_profile', { name: 'Personal', purge: false });
    expect((await call('list_profiles')).map((p) => p.name)).not.toContain('Personal');
  });

  it('reads a profile usage pair', async () => {
    expect(await call('fetch_desktop_usage', { name: 'Personal' })).toEqual([86, 41]);
    expect(await call('fetch_desktop_usage', { name: 'Nobody' })).toEqual([null, null]);
  });
});

describe('CLI accounts', () => {
  it('creates a signed-out account and refuses an existing one', async () => {
    await call('create_cli_profile', { name: 'Night Shift' });
    const account = (await call('list_cli_profiles')).find((a) => a.slug === 'night-shift');
    expect(account).toMatchObject({ logged_in: false, auth_mode: 'oauth', session_usage_pct: null });
    await expect(call('create_cli_profile', { name: 'night shift' })).rejects.toBe('CLI account already exists: night shift');
  });

  it('renames with the name trimmed and the slug kept', async () => {
    await call('rename_cli_profile', { oldName: 'Side Project', newName: '  Weekend  ' });
    const account = (await call('list_cli_profiles')).find((a) => a.slug === 'side-project');
    expect(account.name).toBe('Weekend');
    await expect(call('rename_cli_profile', { oldName: 'Weekend', newName: '   ' })).rejects.toBe('Name must contain letters or numbers.');
    await expect(call('rename_cli_profile', { oldName: 'Ghost', newName: 'X' })).rejects.toBe('No such CLI account: Ghost');
  });

  it('deletes an account with its provider settings', async () => {
    await call('delete_cli_profile', { name: 'DeepSeek', purge: true });
    await call('delete_cli_profile', { name: 'Ghost', purge: true });
    await call('create_cli_profile', { name: 'DeepSeek' });
    expect((await call('get_cli_provider_config', { name: 'DeepSeek' })).auth_mode).toBe('oauth');
  });

  it('keeps the last five launch folders, newest first, without repeats', async () => {
    for (const folder of ['/a', '/b', '/c', '/d', '/e', '/b']) {
      await call('launch_cli_profile', { name: 'Client Work', projectPath: folder, model: null, skipPermissions: null, remoteControl: null });
    }
    await call('launch_cli_profile', { name: 'Client Work', projectPath: null });
    expect(await call('get_launch_history', { name: 'Client Work' })).toEqual(['/b', '/e', '/d', '/c', '/a']);
    expect(await call('get_launch_history', { name: 'Ghost' })).toEqual([]);
  });

  const usageRefusals = [
    ['Side Project', 'No stored credentials for this account.'],
    ['DeepSeek', 'This account has no OAuth access token (API-key accounts have no Claude usage cap).'],
    ['Ghost', 'No such CLI account: Ghost'],
  ];
  it.each(usageRefusals)('live usage of %s is refused with %j', async (name, text) => {
    await expect(call('fetch_live_cli_usage', { name })).rejects.toBe(text);
  });

  it('live usage is stamped now', async () => {
    const reading = await call('fetch_live_cli_usage', { name: 'Client Work' });
    expect(reading).toMatchObject({ session_pct: 34, weekly_pct: 71, fetched_at: NOW / 1000 });
  });
});

describe('providers and saved models', () => {
  it('stores a provider configuration and shows it in the listing', async () => {
    const config = { auth_mode: 'api_key', base_url: 'https://x.example', api_key: 'k', model: ' kimi-k2 ', small_fast_model: null, bridge: false, bridge_port: null };
    await call('set_cli_provider_config', { name: 'Side Project', config });
    expect(await call('get_cli_provider_config', { name: 'Side Project' })).toEqual(config);
    const account = (await call('list_cli_profiles')).find((a) => a.slug === 'side-project');
    expect(account).toMatchObject({ auth_mode: 'api_key', provider_model: 'kimi-k2', logged_in: true });
  });

  it('adds the configured model to the saved list once', async () => {
    const models = await call('list_cli_provider_models', { name: 'DeepSeek' });
    expect(models).toEqual([{ id: 'deepseek-chat', label: null }]);
    expect(await call('list_cli_provider_models', { name: 'DeepSeek' })).toEqual(models);
  });

  it('relabels a saved id, appends new ones up to 20, then refuses', async () => {
    await call('add_cli_provider_model', { name: 'DeepSeek', id: ' deepseek-chat ', label: 'Chat' });
    for (let i = 1; i < 20; i++) await call('add_cli_provider_model', { name: 'DeepSeek', id: `m${i}`, label: null });
    await expect(call('add_cli_provider_model', { name: 'DeepSeek', id: 'one-more', label: null })).rejects.toBe(
      'This account already has 20 saved models — remove one first.',
    );
    await call('add_cli_provider_model', { name: 'DeepSeek', id: 'm1', label: 'First' });
    const models = await call('list_cli_provider_models', { name: 'DeepSeek' });
    expect(models).toHaveLength(20);
    expect(models[0]).toEqual({ id: 'deepseek-chat', label: 'Chat' });
    expect(models[1]).toEqual({ id: 'm1', label: 'First' });
  });

  const modelRefusals = [
    ['add_cli_provider_model', { name: 'DeepSeek', id: '  ', label: null }, 'Model id cannot be empty.'],
    ['update_cli_provider_model', { name: 'Client Work', oldId: 'claude-opus-5', newId: '', label: null }, 'Model id cannot be empty.'],
    ['update_cli_provider_model', { name: 'Client Work', oldId: 'claude-opus-5', newId: 'claude-sonnet-5', label: null }, 'A model "claude-sonnet-5" already exists for this account.'],
    ['refresh_cli_provider_models', { name: 'DeepSeek' }, 'This account has no OAuth access token (API-key accounts have no Anthropic model directory to query).'],
    ['refresh_cli_provider_models', { name: 'Side Project' }, 'No stored credentials for this account.'],
    ['list_cli_provider_models', { name: 'Ghost' }, 'No such CLI account: Ghost'],
  ];
  it.each(modelRefusals)('%s refuses with the back end text', async (command, args, text) => {
    await expect(call(command, args)).rejects.toBe(text);
  });

  it('updates, removes and merges the model directory', async () => {
    await call('update_cli_provider_model', { name: 'Client Work', oldId: 'claude-sonnet-5', newId: 'my-model', label: '' });
    await call('remove_cli_provider_model', { name: 'Client Work', id: 'claude-opus-5' });
    await call('remove_cli_provider_model', { name: 'Ghost', id: 'x' });
    const merged = await call('refresh_cli_provider_models', { name: 'Client Work' });
    expect(merged.map((m) => m.id)).toEqual(['my-model', 'claude-opus-5', 'claude-sonnet-5', 'claude-haiku-5']);
    expect(merged[0].label).toBeNull();
  });

  const probes = [
    ['', 'unknown', false, ''],
    ['https://api.anthropic.com/', 'anthropic', false, 'https://api.anthropic.com'],
    ['https://api.openai.com/v1/chat/completions', 'openai', true, 'https://api.openai.com'],
    ['https://llm.example.org//', 'unknown', false, 'https://llm.example.org'],
  ];
  it.each(probes)('judges %j as %s', async (baseUrl, protocol, bridge, normalised) => {
    expect(await call('probe_cli_provider', { baseUrl, apiKey: null })).toMatchObject({ protocol, bridge, base_url: normalised });
  });
});

describe('sessions', () => {
  it('copies a CLI session under a new id to the front of the target', async () => {
    const [session] = await call('list_cli_sessions', { name: 'Client Work' });
    const copy = await call('copy_cli_session', { from: 'Client Work', to: 'Side Project', id: session.id });
    expect(copy).toMatchObject({ id: '00000000-0000-4000-8000-000000000001', title: session.title, cwd: session.cwd });
    expect((await call('list_cli_sessions', { name: 'Side Project' }))[0]).toEqual(copy);
  });

  const refusals = [
    ['copy_desktop_session', { from: 'Personal', to: 'Work', id: 'nope' }, 'That session no longer exists in the source profile.'],
    ['copy_desktop_session', { from: 'Personal', to: 'Personal', id: 'x' }, 'Pick a different profile to copy the session to.'],
    ['copy_desktop_session', { from: 'Ghost', to: 'Nobody', id: 'x' }, 'No such profile: Ghost'],
    ['copy_cli_session', { from: 'Client Work', to: 'DeepSeek', id: 'nope' }, "That session's transcript is gone from the source."],
    ['copy_cli_session', { from: 'DeepSeek', to: 'DeepSeek', id: 'x' }, 'Pick a different account to copy the session to.'],
    ['list_cli_sessions', { name: 'client work' }, 'No such CLI account: client work'],
    ['list_desktop_sessions', { name: 'personal' }, 'No such profile: personal'],
  ];
  it.each(refusals)('%s refuses with the back end text', async (command, args, text) => {
    await expect(call(command, args)).rejects.toBe(text);
  });
});

describe('settings kept in memory', () => {
  it('reads back every single-value setting', async () => {
    await call('set_desktop_exe_override', { path: '/opt/claude' });
    await call('set_reopen_after_update', { on: false });
    await call('set_default_terminal', { id: 'kitty' });
    expect(await call('get_desktop_exe_override')).toBe('/opt/claude');
    expect(await call('get_reopen_after_update')).toBe(false);
    expect(await call('get_default_terminal')).toBe('kitty');
    await call('set_desktop_exe_override', {});
    expect(await call('get_desktop_exe_override')).toBeNull();
  });

  it('a custom terminal becomes the default', async () => {
    await call('set_custom_terminal', { path: await call('pick_terminal_exe') });
    expect(await call('get_default_terminal')).toBe('custom');
    expect(await call('get_custom_terminal_path')).toBe('/usr/bin/xterm');
  });

  it('an empty browser profile removes the account binding', async () => {
    await call('set_account_browser_profile', { slug: 'client-work', profileDir: 'Default' });
    expect(await call('get_account_browser_profile', { slug: 'client-work' })).toBe('Default');
    await call('set_account_browser_profile', { slug: 'client-work', profileDir: '' });
    expect(await call('get_account_browser_profile', { slug: 'client-work' })).toBeNull();
  });

  it('switching link routing sets enabled, installed and active together', async () => {
    await call('set_deeplink_broker', { on: true });
    expect(await call('get_deeplink_status')).toMatchObject({ enabled: true, broker_installed: true, active: true });
    await call('set_deeplink_broker', { on: false });
    expect(await call('get_deeplink_status')).toMatchObject({ enabled: false, broker_installed: false, active: false });
  });

  it('answers the stored preferences as a view', async () => {
    const view = await call('set_app_prefs', { prefs: { tray: true, close_to_tray: true, background_usage_check: false, usage_alerts: true } });
    expect(view).toMatchObject({ close_to_tray: true, close_to_tray_on: true, tray_available: true });
    expect(await call('get_app_prefs')).toEqual(view);
  });

  it('saves a workspace once per IDE, account and folder, newest first, ten per account', async () => {
    for (let i = 0; i < 12; i++) {
      await call('save_workspace', { accountSlug: 'deepseek', accountName: 'DeepSeek', ideId: 'vscode', ideName: 'Visual Studio Code', projectPath: `/p${i}`, now: 100 + i });
    }
    await call('save_workspace', { accountSlug: 'deepseek', accountName: 'DeepSeek', ideId: 'vscode', ideName: 'Visual Studio Code', projectPath: '/p5', now: 999 });
    const mine = (await call('list_workspaces')).filter((w) => w.account_slug === 'deepseek');
    expect(mine).toHaveLength(10);
    expect(mine[0]).toMatchObject({ project_path: '/p5', created: 105, last_opened: 999, id: 'vscode\u0001deepseek\u0001/p5' });
    expect(mine.map((w) => w.project_path)).not.toContain('/p0');
    expect((await call('list_workspaces')).filter((w) => w.account_slug === 'client-work')).toHaveLength(2);
    await call('delete_workspace', { id: mine[0].id });
    expect((await call('list_workspaces')).map((w) => w.id)).not.toContain(mine[0].id);
  });
});

describe('everything else', () => {
  it('says "macos" for the host outside the shell', async () => {
    expect(await call('host_os')).toBe('macos');
  });

  const silent = ['prepare_update', 'restart_to_update', 'no_such_command', 'toString', '__proto__'];
  it.each(silent)('%s resolves with no value', async (command) => {
    await expect(call(command)).resolves.toBeUndefined();
  });

  const logged = [
    ['reveal_path', { path: '/tmp' }],
    ['open_url', { url: 'https://example.org' }],
    ['login_cli_profile', { name: 'Side Project' }],
    ['resume_cli_session', { name: 'Side Project', cwd: '/tmp', id: 'abc' }],
    ['open_in_ide', { account: 'Client Work', ideId: 'vscode', projectPath: '/tmp' }],
    ['open_workspace', { id: 'x', now: 1 }],
  ];
  it.each(logged)('%s writes a console line and answers null', async (command, args) => {
    expect(await call(command, args)).toBeNull();
    expect(console.info).toHaveBeenCalledTimes(1);
  });

  it('answers asynchronously', async () => {
    let answered = false;
    call('host_os').then(() => (answered = true));
    expect(answered).toBe(false);
    await Promise.resolve();
  });
});
