// Store `cli`: the Claude Code CLI accounts and their workspaces as the back end last listed them,
// the CLI view's selection and search, the accounts whose sign-in expired, and the accounts whose
// sign-in or launch waits for a picker dialog; and every account action.

import { derived, get } from 'svelte/store';
import { invokeBackend, refreshTrayQuietly } from '../lib/bridge.js';
import { errorText } from '../lib/errorText.js';
import { nowSeconds } from '../lib/format.js';
import { storedEntry, updateStoredEntry } from '../lib/storage.js';
import { useBrowser } from './browser.js';
import { recordStore } from './recordStore.js';
import { defineStore } from './registry.js';
import { useTerminal } from './terminal.js';
import { useUi } from './ui.js';

export const LAST_USAGE_KEY = 'lumivara:lastUsage';
export const LAST_FETCH_KEY = 'lumivara:lastUsageFetchAt';
// A silent fetch costs a request to the outside service: at most one an hour per account.
export const SILENT_FETCH_MS = 3_600_000;
export const BRIDGE_UNAVAILABLE = "The provider bridge isn't available on Linux yet — turn Bridge off to save.";
const AUTH_EXPIRED = 'AUTH_EXPIRED';
const GONE = 'No such CLI account:';

export const sessionExpiredText = (name) => `Session expired for "${name}" — please sign in again.`;
export const signInOpenedText = (name) =>
  `Sign-in opened in Terminal for "${name}". Return here when it is complete.`;

// The name and the e-mail address are searched; blanks alone filter nothing.
export function filterAccounts(accounts, query) {
  const needle = String(query ?? '').trim().toLowerCase();
  if (needle === '') return accounts;
  return accounts.filter(
    (account) =>
      String(account.name).toLowerCase().includes(needle) ||
      String(account.account_email ?? '').toLowerCase().includes(needle),
  );
}

const asList = (reply) => (Array.isArray(reply) ? reply : []);
const percentOrNull = (value) => (Number.isFinite(value) ? value : null);

// The last numbers a live fetch found for the account, or null when none are stored.
function storedUsage(slug) {
  const entry = storedEntry(LAST_USAGE_KEY, slug);
  if (entry === null || typeof entry !== 'object') return null;
  return { session: percentOrNull(entry.session), weekly: percentOrNull(entry.weekly) };
}

function withStoredUsage(accounts) {
  return accounts.map((account) => {
    if (account.session_usage_pct != null || account.weekly_usage_pct != null) return account;
    const stored = storedUsage(account.slug);
    return stored ? { ...account, session_usage_pct: stored.session, weekly_usage_pct: stored.weekly } : account;
  });
}

function withSlug(set, slug, present) {
  if (set.has(slug) === present) return set;
  const next = new Set(set);
  if (present) next.add(slug);
  else next.delete(slug);
  return next;
}

export const useCli = defineStore('cli', () => {
  const ui = useUi();
  const terminal = useTerminal();
  const browser = useBrowser();
  const state = recordStore({
    cliProfiles: [],
    cliSelected: null,
    cliQuery: '',
    cliAvailable: true,
    cliWorkspaces: [],
    pendingLaunch: null,
    pendingLogin: null,
    initialized: false,
    usageRefreshingSlug: null,
    sessionExpiredSlugs: new Set(),
  });

  const { subscribe } = derived(state, (s) => ({
    ...s,
    filteredCli: filterAccounts(s.cliProfiles, s.cliQuery),
    cliCurrent: s.cliProfiles.find((account) => account.slug === s.cliSelected) ?? null,
  }));

  const showError = (error) => ui.showToast(errorText(error), 'error');
  const current = () => {
    const s = state.get();
    return s.cliProfiles.find((account) => account.slug === s.cliSelected) ?? null;
  };

  // Every change goes through here, so the selection rules hold whatever changed: a new filtered
  // list that hides the selection selects its first account (an empty one keeps the selection), and
  // an account that becomes selected has its usage fetched silently.
  function change(edit) {
    const before = state.get();
    let next = { ...before, ...edit(before) };
    if (next.cliProfiles !== before.cliProfiles || next.cliQuery !== before.cliQuery) {
      const filtered = filterAccounts(next.cliProfiles, next.cliQuery);
      if (filtered.length > 0 && !filtered.some((account) => account.slug === next.cliSelected)) {
        next = { ...next, cliSelected: filtered[0].slug };
      }
    }
    next = state.change(next);
    if (next.cliSelected !== before.cliSelected) {
      const selected = next.cliProfiles.find((account) => account.slug === next.cliSelected);
      if (selected) refreshUsageLive(selected, { silent: true });
    }
  }

  async function reloadCli() {
    try {
      const available = await invokeBackend('cli_available');
      change(() => ({ cliAvailable: Boolean(available) }));
      const listed = withStoredUsage(asList(await invokeBackend('list_cli_profiles')));
      change(() => ({ cliProfiles: listed }));
      const workspaces = asList(await invokeBackend('list_workspaces'));
      change((s) => ({
        cliWorkspaces: workspaces,
        cliSelected: s.cliProfiles.some((account) => account.slug === s.cliSelected)
          ? s.cliSelected
          : (s.cliProfiles[0]?.slug ?? null),
      }));
    } catch (error) {
      console.error('CLI reload failed:', errorText(error));
    } finally {
      if (!state.get().initialized) change(() => ({ initialized: true }));
    }
  }

  function selectCliProfile(account) {
    change(() => ({ cliSelected: account.slug }));
  }

  // An empty live reading never wipes the last known numbers: the stored ones stand in, and with
  // none stored the shown ones stay.
  function applyUsage(slug, session, weekly) {
    if (!state.get().cliProfiles.some((account) => account.slug === slug)) return;
    let pair = { session, weekly };
    if (session !== null || weekly !== null) updateStoredEntry(LAST_USAGE_KEY, slug, pair);
    else pair = storedUsage(slug);
    if (!pair) return;
    change((s) => ({
      cliProfiles: s.cliProfiles.map((account) =>
        account.slug === slug ? { ...account, session_usage_pct: pair.session, weekly_usage_pct: pair.weekly } : account,
      ),
    }));
  }

  function recentlyFetched(slug) {
    const at = storedEntry(LAST_FETCH_KEY, slug);
    const since = Date.now() - (Number.isFinite(at) ? at : 0);
    return since >= 0 && since < SILENT_FETCH_MS;
  }

  async function refreshUsageLive(account, { silent = false } = {}) {
    const { slug, name } = account;
    if (silent && (state.get().sessionExpiredSlugs.has(slug) || recentlyFetched(slug))) return;
    change(() => ({ usageRefreshingSlug: slug }));
    try {
      const reading = (await invokeBackend('fetch_live_cli_usage', { name })) ?? {};
      change((s) => ({ sessionExpiredSlugs: withSlug(s.sessionExpiredSlugs, slug, false) }));
      applyUsage(slug, percentOrNull(reading.session_pct), percentOrNull(reading.weekly_pct));
      updateStoredEntry(LAST_FETCH_KEY, slug, Date.now());
    } catch (error) {
      if (error === AUTH_EXPIRED) {
        change((s) => ({ sessionExpiredSlugs: withSlug(s.sessionExpiredSlugs, slug, true) }));
        ui.showToast(sessionExpiredText(name), 'error');
      } else if (silent) {
        // An account without a usable sign-in has no usage to read; that is no news for the user.
        console.warn(`usage of ${name} not read:`, errorText(error));
      } else {
        showError(error);
      }
    } finally {
      if (state.get().usageRefreshingSlug === slug) change(() => ({ usageRefreshingSlug: null }));
    }
  }

  async function runCliLogin(account) {
    try {
      await invokeBackend('login_cli_profile', { name: account.name });
    } catch (error) {
      showError(error);
      return;
    }
    ui.showToast(signInOpenedText(account.name));
  }

  // The profile the sign-in opens in is asked for only while the browser has several and none is
  // bound to the account yet.
  async function doCliLogin() {
    const account = current();
    if (!account) return;
    try {
      if (!get(browser).profilesLoaded) await browser.loadProfiles();
      if (get(browser).profiles.length > 1 && !(await browser.accountProfile(account.slug))) {
        change(() => ({ pendingLogin: account }));
        ui.openModal('browserProfile');
        return;
      }
    } catch (error) {
      showError(error);
      return;
    }
    await runCliLogin(account);
  }

  // The terminal is asked for only while several are installed and none is chosen.
  async function doCliLaunch(account) {
    try {
      if (get(terminal).terminals.length === 0) await terminal.load();
    } catch (error) {
      showError(error);
      return;
    }
    const { terminals, defaultTerminalId } = get(terminal);
    change(() => ({ pendingLaunch: account }));
    ui.openModal(terminals.length > 1 && defaultTerminalId == null ? 'terminal' : 'launchLocation');
  }

  function takePending(key) {
    const account = state.get()[key];
    if (account) change(() => ({ [key]: null }));
    return account;
  }

  async function workspaceAction(command, args) {
    try {
      await invokeBackend(command, args);
    } catch (error) {
      showError(error);
    }
    await reloadCli();
  }

  async function writeProviderConfig(name, config) {
    await invokeBackend('set_cli_provider_config', { name, config });
    await reloadCli();
  }

  return {
    subscribe,
    reloadCli,
    selectCliProfile,
    refreshUsageLive,
    doCliLogin,
    doCliLaunch,

    setQuery(text) {
      change(() => ({ cliQuery: text }));
    },

    moveCliSelection(delta) {
      const s = state.get();
      const filtered = filterAccounts(s.cliProfiles, s.cliQuery);
      if (filtered.length === 0) return;
      const at = Math.max(0, filtered.findIndex((account) => account.slug === s.cliSelected));
      selectCliProfile(filtered[Math.min(filtered.length - 1, Math.max(0, at + delta))]);
    },

    async resumePendingLogin() {
      const account = takePending('pendingLogin');
      if (account) await runCliLogin(account);
    },

    async resumePendingLaunch() {
      const account = takePending('pendingLaunch');
      if (account) await doCliLaunch(account);
    },

    clearPendingLaunch: () => takePending('pendingLaunch'),
    clearPendingLogin: () => takePending('pendingLogin'),

    // A launch in a folder also keeps that folder as a workspace of the account, which the
    // account's page shows at once.
    async doCliLaunchAt(account, projectPath, model, { skipPermissions = false, remoteControl = false } = {}) {
      try {
        await invokeBackend('launch_cli_profile', {
          name: account.name,
          projectPath: projectPath ?? null,
          model: model ?? null,
          skipPermissions: Boolean(skipPermissions),
          remoteControl: Boolean(remoteControl),
        });
      } catch (error) {
        showError(error);
        return;
      }
      if (!projectPath) return;
      try {
        const workspaces = asList(await invokeBackend('list_workspaces'));
        change(() => ({ cliWorkspaces: workspaces }));
      } catch (error) {
        console.error('reading the workspaces failed:', errorText(error));
      }
    },

    getLaunchHistory: async (name) => asList(await invokeBackend('get_launch_history', { name })),

    // On Linux the back end refuses an API-key configuration with the bridge on; asking it only
    // after the account exists would leave an account without its provider behind.
    async doCliCreate(name, config) {
      const apiKey = config.auth_mode === 'api_key';
      if (apiKey && config.bridge && get(ui).isLinux) throw BRIDGE_UNAVAILABLE;
      await invokeBackend('create_cli_profile', { name });
      refreshTrayQuietly();
      if (apiKey) await invokeBackend('set_cli_provider_config', { name, config });
      await reloadCli();
      const created = state.get().cliProfiles.find((account) => account.name === name);
      if (!created) return;
      selectCliProfile(created);
      if (!apiKey) await doCliLogin();
    },

    async renameCliProfile(oldName, newName) {
      await invokeBackend('rename_cli_profile', { oldName, newName });
      refreshTrayQuietly();
      await reloadCli();
      const renamed = state.get().cliProfiles.find((account) => account.name === newName);
      if (renamed) selectCliProfile(renamed);
    },

    // An account the back end no longer knows is gone already: it leaves the list without a message.
    async doCliDelete(name) {
      let failure = null;
      try {
        await invokeBackend('delete_cli_profile', { name, purge: true });
      } catch (error) {
        if (typeof error === 'string' && error.startsWith(GONE)) {
          change((s) => {
            const cliProfiles = s.cliProfiles.filter((account) => account.name !== name);
            const kept = cliProfiles.some((account) => account.slug === s.cliSelected);
            return { cliProfiles, cliSelected: kept ? s.cliSelected : (cliProfiles[0]?.slug ?? null) };
          });
        } else {
          failure = { error };
        }
      }
      await reloadCli();
      refreshTrayQuietly();
      if (failure) throw failure.error;
    },

    getProviderConfig: (name) => invokeBackend('get_cli_provider_config', { name }),
    setProviderConfig: writeProviderConfig,
    probeProvider: (baseUrl, apiKey) => invokeBackend('probe_cli_provider', { baseUrl, apiKey }),

    async setDefaultModel(name, model) {
      const config = await invokeBackend('get_cli_provider_config', { name });
      await writeProviderConfig(name, { ...config, model });
    },

    getProviderModels: async (name) => asList(await invokeBackend('list_cli_provider_models', { name })),
    addProviderModel: (name, id, label) => invokeBackend('add_cli_provider_model', { name, id, label }),
    updateProviderModel: (name, oldId, newId, label) =>
      invokeBackend('update_cli_provider_model', { name, oldId, newId, label }),
    removeProviderModel: (name, id) => invokeBackend('remove_cli_provider_model', { name, id }),
    refreshProviderModelsFromAnthropic: (name) => invokeBackend('refresh_cli_provider_models', { name }),

    // A session copied to another account is a fork under a new id, which that account can resume.
    listSessions: async (name) => asList(await invokeBackend('list_cli_sessions', { name })),
    copySession: (from, to, id) => invokeBackend('copy_cli_session', { from, to, id }),
    resumeSession: (name, cwd, id) => invokeBackend('resume_cli_session', { name, cwd, id }),

    listIdes: async () => asList(await invokeBackend('list_ides')),
    // The folder the user chose, or null when the chooser was cancelled.
    pickFolder: () => invokeBackend('pick_folder'),

    deleteWorkspace: (id) => workspaceAction('delete_workspace', { id }),
    openWorkspace: (id) => workspaceAction('open_workspace', { id, now: nowSeconds() }),

    // The account is the one the dialog opened for; the selection may have moved since.
    async openInIde({ ideId, ideName, projectPath, account = current() }) {
      if (!account) return;
      await invokeBackend('open_in_ide', { account: account.name, ideId, projectPath });
      await invokeBackend('save_workspace', {
        accountSlug: account.slug,
        accountName: account.name,
        ideId,
        ideName,
        projectPath,
        now: nowSeconds(),
      });
      await reloadCli();
    },
  };
});
