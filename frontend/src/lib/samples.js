// The records the sample back end starts from, shaped like the real replies, with times relative to now.

const HOME = '/home/you';
const DATA = `${HOME}/.local/share/lumivara`;
const MINUTE = 60;
const HOUR = 3600;
const DAY = 86_400;

export function desktopProfile(name, slug, nowS, fields = {}) {
  return {
    name,
    slug,
    app_path: `${DATA}/desktop-launchers/${slug}.sh`,
    data_path: `${DATA}/desktop/${slug}`,
    running: false,
    data_size: '—',
    tint: null,
    created: nowS,
    last_active: nowS,
    session_usage_pct: null,
    weekly_usage_pct: null,
    claude_config_path: null,
    ...fields,
  };
}

export function cliProfile(name, slug, nowS, fields = {}) {
  return {
    name,
    slug,
    config_dir: `${DATA}/cli/${slug}`,
    launcher_path: `${DATA}/cli/launchers/${slug}.sh`,
    logged_in: false,
    account_email: null,
    data_size: '0 B',
    created: nowS,
    last_active: nowS,
    auth_mode: 'oauth',
    provider_model: null,
    token_expires_at: null,
    refresh_expires_at: null,
    subscription_type: null,
    rate_limit_tier: null,
    session_usage_pct: null,
    weekly_usage_pct: null,
    ...fields,
  };
}

export function defaultProviderConfig() {
  return {
    auth_mode: 'oauth',
    base_url: null,
    api_key: null,
    model: null,
    small_fast_model: null,
    bridge: false,
    bridge_port: null,
  };
}

export function workspaceId(ideId, accountSlug, projectPath) {
  return `${ideId}\u0001${accountSlug}\u0001${projectPath}`;
}

function workspace(account, ideId, ideName, projectPath, created, lastOpened) {
  return {
    id: workspaceId(ideId, account.slug, projectPath),
    account_slug: account.slug,
    account_name: account.name,
    ide_id: ideId,
    ide_name: ideName,
    project_path: projectPath,
    created,
    last_opened: lastOpened,
  };
}

export function createSamples(nowMs) {
  const nowS = Math.floor(nowMs / 1000);

  const profiles = [
    desktopProfile('Personal', 'personal', nowS, {
      running: true,
      tint: '#C2714F',
      created: nowS - 64 * DAY,
      last_active: nowS - 2 * MINUTE,
      session_usage_pct: 86,
      weekly_usage_pct: 41,
    }),
    desktopProfile('Research', 'research', nowS, {
      created: nowS - 3 * DAY,
      last_active: nowS - 2 * DAY,
    }),
    desktopProfile('Work', 'work', nowS, {
      tint: '#3B82F6',
      created: nowS - 12 * DAY,
      last_active: nowS - 3 * HOUR,
      session_usage_pct: 12,
      weekly_usage_pct: 58,
      claude_config_path: `${DATA}/desktop/work/claude-config`,
    }),
  ];

  const work = cliProfile('Client Work', 'client-work', nowS, {
    logged_in: true,
    account_email: 'ada@example.com',
    data_size: '48.2 MB',
    created: nowS - 40 * DAY,
    last_active: nowS - 25 * MINUTE,
    provider_model: 'claude-opus-5',
    token_expires_at: (nowS + 7 * HOUR) * 1000,
    refresh_expires_at: (nowS + 10 * DAY + HOUR) * 1000,
    subscription_type: 'max',
    rate_limit_tier: 'default_claude_max_20x',
    session_usage_pct: 34,
    weekly_usage_pct: 71,
  });
  const deepseek = cliProfile('DeepSeek', 'deepseek', nowS, {
    logged_in: true,
    data_size: '2.1 MB',
    created: nowS - 9 * DAY,
    last_active: nowS - 4 * DAY,
    auth_mode: 'api_key',
    provider_model: 'deepseek-chat',
  });
  const side = cliProfile('Side Project', 'side-project', nowS, {
    data_size: '12.0 KB',
    created: nowS - DAY,
    last_active: nowS - DAY,
  });
  const cliProfiles = [work, deepseek, side];

  return {
    profiles,
    cliProfiles,
    // Accounts whose OAuth sign-in is stored; an API-key account counts as signed in by its key.
    oauthSignedIn: new Set([work.slug]),
    desktopSessions: {
      personal: [
        { id: '5f0c2a9e-1b7d-4c3a-9e2f-8a6b1d4c7e01', title: 'Plan the spring launch', cwd: `${HOME}/code/launch-site`, last_activity_at: (nowS - 40 * MINUTE) * 1000 },
        { id: '0b9d8e7f-6a5c-4b3d-8e1f-2a3b4c5d6e02', title: 'Fix the flaky upload test', cwd: `${HOME}/code/uploader`, last_activity_at: (nowS - DAY - HOUR) * 1000 },
      ],
      work: [
        { id: 'c4d5e6f7-8a9b-4c0d-9e1f-0a1b2c3d4e03', title: 'Quarterly report outline', cwd: '', last_activity_at: (nowS - 3 * DAY) * 1000 },
      ],
      research: [],
    },
    cliSessions: {
      'client-work': [
        { id: '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c04', title: 'Add CSV export to the billing API', cwd: `${HOME}/code/billing-api`, last_activity_at: (nowS - 25 * MINUTE) * 1000 },
        { id: '1f2e3d4c-5b6a-4978-8d1c-2b3a4f5e6d05', title: 'Refactor the auth middleware', cwd: `${HOME}/code/billing-api`, last_activity_at: (nowS - 5 * HOUR) * 1000 },
        { id: '7e6d5c4b-3a29-4180-9f7e-6d5c4b3a2906', title: 'Explain the deploy script', cwd: `${HOME}/ops`, last_activity_at: null },
      ],
      deepseek: [],
      'side-project': [],
    },
    providerConfigs: {
      deepseek: {
        auth_mode: 'api_key',
        base_url: 'https://api.deepseek.example/anthropic',
        api_key: 'sk-sample-0000',
        model: 'deepseek-chat',
        small_fast_model: null,
        bridge: false,
        bridge_port: null,
      },
    },
    providerModels: {
      'client-work': [
        { id: 'claude-opus-5', label: 'Claude Opus 5' },
        { id: 'claude-sonnet-5', label: 'Claude Sonnet 5' },
      ],
    },
    launchHistory: {
      'client-work': [`${HOME}/code/billing-api`, `${HOME}/ops`],
    },
    workspaces: [
      workspace(work, 'vscode', 'Visual Studio Code', `${HOME}/code/billing-api`, nowS - 20 * DAY, nowS - 2 * HOUR),
      workspace(work, 'terminal', 'Terminal', `${HOME}/ops`, nowS - 6 * DAY, nowS - DAY),
    ],
    terminals: [
      { id: 'gnome-terminal', name: 'GNOME Terminal' },
      { id: 'kitty', name: 'kitty' },
    ],
    defaultTerminal: null,
    customTerminalPath: null,
    browsers: [
      { id: 'firefox', name: 'Firefox' },
      { id: 'chromium', name: 'Chromium' },
    ],
    browserProfiles: [
      { dir: 'Default', name: 'Personal', account: 'ada@example.com' },
      { dir: 'Profile 1', name: 'Work', account: null },
    ],
    browserPrefs: { browser_id: null, custom_path: null, reuse_profile: true },
    accountBrowserProfiles: {},
    ides: [
      { id: 'vscode', name: 'Visual Studio Code', cli_path: '/usr/bin/code' },
      { id: 'cursor', name: 'Cursor', cli_path: '/usr/bin/cursor' },
    ],
    deepLink: { supported: true, enabled: false, broker_installed: false, current_handler: 'claude-desktop.desktop', active: false },
    appPrefs: { tray: true, close_to_tray: null, background_usage_check: false, usage_alerts: true },
    exeOverride: null,
    reopenAfterUpdate: true,
    // Readings of the sample accounts, as the usage service would have answered them.
    cliResets: { session: nowS + 2 * HOUR + 5 * MINUTE, weekly: nowS + 3 * DAY + 4 * HOUR },
    cliFetchedAt: nowS - 10 * MINUTE,
    desktopFetchedAt: nowS - 30 * MINUTE,
  };
}
