// The sample back end: answers every command in memory so the page can be used in a plain browser.

import { APP_VERSION, SITE_BASE_URL } from './buildSettings.js';
import {
  cliProfile,
  createSamples,
  defaultProviderConfig,
  desktopProfile,
  workspaceId,
} from './samples.js';
import { hasControlCharacter, slugify } from './slug.js';

const SAMPLE_UPDATE = { version: '0.5.0', url: `${SITE_BASE_URL}/download` };
const MAX_SAVED_MODELS = 20;
const MAX_LAUNCH_HISTORY = 5;
const MAX_WORKSPACES_PER_ACCOUNT = 10;
const MODEL_DIRECTORY = [
  { id: 'claude-opus-5', display_name: 'Claude Opus 5' },
  { id: 'claude-sonnet-5', display_name: 'Claude Sonnet 5' },
  { id: 'claude-haiku-5', display_name: 'Claude Haiku 5' },
];
const PICKED = {
  desktopExe: '/opt/Claude/claude-desktop',
  terminalExe: '/usr/bin/xterm',
  browserExe: '/usr/bin/firefox',
  folder: '/home/you/code/new-project',
};

const NAME_CONTROL = 'A profile name cannot contain line breaks or control characters.';
const NAME_EMPTY = 'Name must contain letters or numbers.';

const byLowerName = (a, b) => {
  const x = a.name.toLowerCase();
  const y = b.name.toLowerCase();
  return x < y ? -1 : x > y ? 1 : 0;
};

function normaliseColour(colour) {
  const hex = String(colour).trim().replace(/^#/, '');
  if (!/^[0-9A-Fa-f]{6}$/.test(hex)) throw `Unrecognized color '${colour}'.`;
  return `#${hex.toUpperCase()}`;
}

function normaliseBaseUrl(url) {
  return String(url ?? '')
    .trim()
    .replace(/\/+$/, '')
    .replace(/\/(v1\/)?chat\/completions$/, '')
    .replace(/\/+$/, '');
}

function blankToNull(text) {
  const trimmed = typeof text === 'string' ? text.trim() : '';
  return trimmed === '' ? null : trimmed;
}

export function createMockBackend({ now = () => Date.now(), uuid = () => crypto.randomUUID() } = {}) {
  const s = createSamples(now());
  const nowS = () => Math.floor(now() / 1000);
  const copy = (value) => structuredClone(value);

  const findProfile = (name) => {
    const slug = slugify(name);
    return s.profiles.find((p) => p.name === name || (slug !== '' && p.slug === slug));
  };
  const profileOrRefuse = (name) => findProfile(name) ?? refuse(`No such profile: ${name}`);
  const findAccount = (name) => {
    const slug = slugify(name);
    return s.cliProfiles.find((a) => a.name === name || (slug !== '' && a.slug === slug));
  };
  const accountOrRefuse = (name) => findAccount(name) ?? refuse(`No such CLI account: ${name}`);
  // The session commands look names up exactly, as the back end does.
  const exactProfile = (name) => s.profiles.find((p) => p.name === name) ?? refuse(`No such profile: ${name}`);
  const exactAccount = (name) =>
    s.cliProfiles.find((a) => a.name === name) ?? refuse(`No such CLI account: ${name}`);

  function refuse(text) {
    throw text;
  }

  function checkNewName(name, exists, existsText) {
    if (hasControlCharacter(name)) refuse(NAME_CONTROL);
    const slug = slugify(name);
    if (slug === '') refuse(NAME_EMPTY);
    if (exists(slug)) refuse(existsText);
    return slug;
  }

  function providerConfig(account) {
    return s.providerConfigs[account.slug] ?? defaultProviderConfig();
  }

  function savedModels(account) {
    const models = (s.providerModels[account.slug] ??= []);
    const configured = account.provider_model;
    if (configured && !models.some((m) => m.id === configured)) models.push({ id: configured, label: null });
    return models;
  }

  function liveReading(account) {
    return {
      session_pct: account.session_usage_pct,
      weekly_pct: account.weekly_usage_pct,
      session_resets_at: s.cliResets.session,
      weekly_resets_at: s.cliResets.weekly,
      fetched_at: s.cliFetchedAt,
    };
  }

  function board() {
    const desktopRows = s.profiles.map((p) => ({
      key: `desktop:${p.slug}`,
      kind: 'desktop',
      name: p.name,
      slug: p.slug,
      running: p.running,
      reading: {
        session_pct: p.session_usage_pct,
        weekly_pct: p.weekly_usage_pct,
        session_resets_at: null,
        weekly_resets_at: null,
        fetched_at: p.session_usage_pct == null && p.weekly_usage_pct == null ? null : s.desktopFetchedAt,
      },
      stale: false,
    }));
    const cliRows = s.cliProfiles.map((a) => {
      const measured = a.session_usage_pct != null || a.weekly_usage_pct != null;
      return {
        key: `cli:${a.slug}`,
        kind: 'cli',
        name: a.name,
        slug: a.slug,
        running: false,
        reading: measured
          ? liveReading(a)
          : { session_pct: null, weekly_pct: null, session_resets_at: null, weekly_resets_at: null, fetched_at: null },
        stale: false,
      };
    });
    return [...desktopRows, ...cliRows];
  }

  function appPrefsView() {
    return { ...s.appPrefs, close_to_tray_on: s.appPrefs.close_to_tray === true, tray_available: true };
  }

  // A copy is a fork under a new id, first among the target's sessions. `exact` finds a profile or
  // an account by its name; `refusals` are the texts for the same one twice and a session gone.
  function copySession(sessions, exact, { from, to, id }, refusals) {
    const source = exact(from);
    const target = exact(to);
    if (source === target) refuse(refusals.same);
    const original = (sessions[source.slug] ?? []).find((session) => session.id === id) ?? refuse(refusals.gone);
    const forked = { ...original, id: uuid(), last_activity_at: now() };
    (sessions[target.slug] ??= []).unshift(forked);
    return copy(forked);
  }

  // What the usage and model-directory calls find in an account's stored sign-in.
  function checkOAuthToken(account, apiKeyText) {
    if (account.auth_mode === 'api_key') refuse(apiKeyText);
    if (!s.oauthSignedIn.has(account.slug)) refuse('No stored credentials for this account.');
  }

  const log = (...parts) => console.info('[sample back end]', ...parts);

  const commands = {
    claude_found: () => true,
    cli_available: () => true,
    host_os: () => 'macos',

    list_profiles: () => copy(s.profiles),
    create_profile: ({ name, color }) => {
      const slug = checkNewName(name, (x) => s.profiles.some((p) => p.slug === x), `Profile already exists: ${name}`);
      const tint = color == null ? '#8B5CF6' : normaliseColour(color);
      s.profiles.push(desktopProfile(name, slug, nowS(), { tint }));
      s.profiles.sort(byLowerName);
      return null;
    },
    launch_profile: ({ name }) => {
      const profile = profileOrRefuse(name);
      profile.running = true;
      profile.last_active = nowS();
      return null;
    },
    quit_profile: ({ name }) => {
      profileOrRefuse(name).running = false;
      return null;
    },
    delete_profile: ({ name, purge }) => {
      const profile = findProfile(name);
      if (profile && purge && profile.running) refuse(`Quit ${name} before erasing its data.`);
      s.profiles = s.profiles.filter((p) => p !== profile);
      return null;
    },
    repair_profiles: () => s.profiles.length,
    set_profile_color: ({ name, color }) => {
      const profile = profileOrRefuse(name);
      profile.tint = normaliseColour(color);
      return null;
    },
    set_desktop_claude_code_isolation: ({ name, on }) => {
      const profile = profileOrRefuse(name);
      profile.claude_config_path = on ? `${profile.data_path}/claude-config` : null;
      return null;
    },
    fetch_desktop_usage: ({ name }) => {
      const profile = findProfile(name);
      return profile ? [profile.session_usage_pct, profile.weekly_usage_pct] : [null, null];
    },

    get_deeplink_status: () => copy(s.deepLink),
    set_deeplink_broker: ({ on }) => {
      s.deepLink = {
        ...s.deepLink,
        enabled: on,
        broker_installed: on,
        active: on,
        current_handler: on ? 'lumivara-link.desktop' : 'claude-desktop.desktop',
      };
      return null;
    },
    get_desktop_exe_override: () => s.exeOverride,
    set_desktop_exe_override: ({ path }) => {
      s.exeOverride = path ?? null;
      return null;
    },
    pick_desktop_exe: () => PICKED.desktopExe,
    get_reopen_after_update: () => s.reopenAfterUpdate,
    set_reopen_after_update: ({ on }) => {
      s.reopenAfterUpdate = on;
      return null;
    },
    reveal_path: ({ path }) => {
      log('reveal', path);
      return null;
    },
    open_url: ({ url }) => {
      log('open', url);
      return null;
    },
    check_update: () => ({ current: APP_VERSION, update: { ...SAMPLE_UPDATE } }),

    list_desktop_sessions: ({ name }) => copy(s.desktopSessions[exactProfile(name).slug] ?? []),
    copy_desktop_session: (args) =>
      copySession(s.desktopSessions, exactProfile, args, {
        same: 'Pick a different profile to copy the session to.',
        gone: 'That session no longer exists in the source profile.',
      }),
    list_cli_sessions: ({ name }) => copy(s.cliSessions[exactAccount(name).slug] ?? []),
    copy_cli_session: (args) =>
      copySession(s.cliSessions, exactAccount, args, {
        same: 'Pick a different account to copy the session to.',
        gone: "That session's transcript is gone from the source.",
      }),
    resume_cli_session: ({ name, cwd, id }) => {
      log('resume', name, cwd, id);
      return null;
    },

    get_usage_board: () => board(),
    refresh_all_usage: () => board(),
    refresh_tray: () => null,
    get_app_prefs: () => appPrefsView(),
    set_app_prefs: ({ prefs }) => {
      s.appPrefs = {
        tray: prefs?.tray ?? true,
        close_to_tray: prefs?.close_to_tray ?? null,
        background_usage_check: prefs?.background_usage_check ?? false,
        usage_alerts: prefs?.usage_alerts ?? true,
      };
      return appPrefsView();
    },

    list_cli_profiles: () => copy(s.cliProfiles),
    create_cli_profile: ({ name }) => {
      const slug = checkNewName(name, (x) => s.cliProfiles.some((a) => a.slug === x), `CLI account already exists: ${name}`);
      s.cliProfiles.push(cliProfile(name, slug, nowS()));
      s.cliProfiles.sort(byLowerName);
      return null;
    },
    rename_cli_profile: ({ oldName, newName }) => {
      const account = accountOrRefuse(oldName);
      if (hasControlCharacter(newName)) refuse(NAME_CONTROL);
      const trimmed = String(newName).trim();
      if (trimmed === '') refuse(NAME_EMPTY);
      account.name = trimmed;
      s.cliProfiles.sort(byLowerName);
      return null;
    },
    delete_cli_profile: ({ name }) => {
      const account = findAccount(name);
      if (account) {
        s.cliProfiles = s.cliProfiles.filter((a) => a !== account);
        delete s.providerConfigs[account.slug];
        s.oauthSignedIn.delete(account.slug);
      }
      return null;
    },
    login_cli_profile: ({ name }) => {
      log('sign in', name);
      return null;
    },
    launch_cli_profile: ({ name, projectPath, model, skipPermissions, remoteControl }) => {
      const account = accountOrRefuse(name);
      log('launch', name, { projectPath, model, skipPermissions, remoteControl });
      if (projectPath) {
        const history = (s.launchHistory[account.slug] ?? []).filter((path) => path !== projectPath);
        s.launchHistory[account.slug] = [projectPath, ...history].slice(0, MAX_LAUNCH_HISTORY);
        commands.save_workspace({
          accountSlug: account.slug,
          accountName: account.name,
          ideId: 'terminal',
          ideName: 'Terminal',
          projectPath,
          now: nowS(),
        });
      }
      return null;
    },
    get_launch_history: ({ name }) => {
      const account = findAccount(name);
      return copy(account ? s.launchHistory[account.slug] ?? [] : []);
    },
    fetch_live_cli_usage: ({ name }) => {
      const account = accountOrRefuse(name);
      checkOAuthToken(account, 'This account has no OAuth access token (API-key accounts have no Claude usage cap).');
      return { ...liveReading(account), fetched_at: nowS() };
    },

    get_cli_provider_config: ({ name }) => copy(providerConfig(accountOrRefuse(name))),
    set_cli_provider_config: ({ name, config }) => {
      const account = accountOrRefuse(name);
      const apiKeyMode = config.auth_mode === 'api_key';
      s.providerConfigs[account.slug] = { ...defaultProviderConfig(), ...config, auth_mode: apiKeyMode ? 'api_key' : 'oauth' };
      account.auth_mode = apiKeyMode ? 'api_key' : 'oauth';
      account.provider_model = blankToNull(config.model);
      account.logged_in = apiKeyMode || s.oauthSignedIn.has(account.slug);
      return null;
    },
    probe_cli_provider: ({ baseUrl }) => {
      const base = normaliseBaseUrl(baseUrl);
      if (base === '') {
        return { protocol: 'unknown', bridge: false, base_url: '', message: 'Enter a base URL first.' };
      }
      if (/anthropic/i.test(base)) {
        return { protocol: 'anthropic', bridge: false, base_url: base, message: `${base} answers /v1/messages — Claude Code can talk to it directly.` };
      }
      if (/openai|openrouter|deepseek|groq|together/i.test(base)) {
        return { protocol: 'openai', bridge: true, base_url: base, message: `${base} speaks the OpenAI API — translation turned on for you.` };
      }
      return {
        protocol: 'unknown',
        bridge: false,
        base_url: base,
        message: `Could not tell which API ${base} speaks (/v1/messages returned 404, /v1/models returned 404). Set the switch yourself.`,
      };
    },
    list_cli_provider_models: ({ name }) => copy(savedModels(accountOrRefuse(name))),
    add_cli_provider_model: ({ name, id, label }) => {
      const models = savedModels(accountOrRefuse(name));
      const modelId = String(id ?? '').trim();
      if (modelId === '') refuse('Model id cannot be empty.');
      const existing = models.find((m) => m.id === modelId);
      if (existing) {
        existing.label = blankToNull(label);
        return null;
      }
      if (models.length >= MAX_SAVED_MODELS) {
        refuse(`This account already has ${MAX_SAVED_MODELS} saved models — remove one first.`);
      }
      models.push({ id: modelId, label: blankToNull(label) });
      return null;
    },
    update_cli_provider_model: ({ name, oldId, newId, label }) => {
      const models = savedModels(accountOrRefuse(name));
      const modelId = String(newId ?? '').trim();
      if (modelId === '') refuse('Model id cannot be empty.');
      if (modelId !== oldId && models.some((m) => m.id === modelId)) {
        refuse(`A model "${modelId}" already exists for this account.`);
      }
      const entry = { id: modelId, label: blankToNull(label) };
      const index = models.findIndex((m) => m.id === oldId);
      if (index >= 0) models[index] = entry;
      else models.push(entry);
      return null;
    },
    remove_cli_provider_model: ({ name, id }) => {
      const account = findAccount(name);
      if (account && s.providerModels[account.slug]) {
        s.providerModels[account.slug] = s.providerModels[account.slug].filter((m) => m.id !== id);
      }
      return null;
    },
    refresh_cli_provider_models: ({ name }) => {
      const account = accountOrRefuse(name);
      checkOAuthToken(
        account,
        'This account has no OAuth access token (API-key accounts have no Anthropic model directory to query).',
      );
      const models = savedModels(account);
      for (const entry of MODEL_DIRECTORY) {
        const saved = models.find((m) => m.id === entry.id);
        if (!saved) models.push({ id: entry.id, label: entry.display_name });
        else if (saved.label == null) saved.label = entry.display_name;
      }
      return copy(models);
    },

    list_terminals: () => copy(s.terminals),
    get_default_terminal: () => s.defaultTerminal,
    set_default_terminal: ({ id }) => {
      s.defaultTerminal = id ?? null;
      return null;
    },
    get_custom_terminal_path: () => s.customTerminalPath,
    set_custom_terminal: ({ path }) => {
      s.customTerminalPath = path;
      s.defaultTerminal = 'custom';
      return null;
    },
    pick_terminal_exe: () => PICKED.terminalExe,

    list_browsers: () => copy(s.browsers),
    get_browser_prefs: () => copy(s.browserPrefs),
    set_browser_prefs: ({ browserId, customPath, reuseProfile }) => {
      s.browserPrefs = { browser_id: browserId ?? null, custom_path: customPath ?? null, reuse_profile: reuseProfile };
      return null;
    },
    pick_browser_exe: () => PICKED.browserExe,
    list_browser_profiles: () => copy(s.browserProfiles),
    get_account_browser_profile: ({ slug }) => s.accountBrowserProfiles[slug] ?? null,
    set_account_browser_profile: ({ slug, profileDir }) => {
      if (profileDir) s.accountBrowserProfiles[slug] = profileDir;
      else delete s.accountBrowserProfiles[slug];
      return null;
    },

    list_ides: () => copy(s.ides),
    pick_folder: () => PICKED.folder,
    open_in_ide: ({ account, ideId, projectPath }) => {
      log('open in IDE', account, ideId, projectPath);
      return null;
    },
    list_workspaces: () => copy([...s.workspaces].sort((a, b) => (b.last_opened ?? 0) - (a.last_opened ?? 0))),
    save_workspace: ({ accountSlug, accountName, ideId, ideName, projectPath, now: time }) => {
      const id = workspaceId(ideId, accountSlug, projectPath);
      const saved = s.workspaces.find((w) => w.id === id);
      if (saved) saved.last_opened = time;
      else {
        s.workspaces.push({
          id,
          account_slug: accountSlug,
          account_name: accountName,
          ide_id: ideId,
          ide_name: ideName,
          project_path: projectPath,
          created: time,
          last_opened: time,
        });
      }
      const keep = s.workspaces
        .filter((w) => w.account_slug === accountSlug)
        .sort((a, b) => b.last_opened - a.last_opened)
        .slice(0, MAX_WORKSPACES_PER_ACCOUNT);
      s.workspaces = s.workspaces.filter((w) => w.account_slug !== accountSlug || keep.includes(w));
      return null;
    },
    delete_workspace: ({ id }) => {
      s.workspaces = s.workspaces.filter((w) => w.id !== id);
      return null;
    },
    open_workspace: ({ id }) => {
      log('open workspace', id);
      return null;
    },
  };

  return {
    async invoke(command, args) {
      const handler = Object.hasOwn(commands, command) ? commands[command] : null;
      if (!handler) return undefined;
      return handler(args ?? {});
    },
  };
}
