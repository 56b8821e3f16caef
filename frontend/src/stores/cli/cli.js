// Store `cli`: the Claude Code CLI accounts and their workspaces as the back end last listed them,
// the CLI view's selection and search, the accounts whose sign-in expired, and the accounts whose
// sign-in or launch waits for a picker dialog; and every account action. Its list has the Desktop
// store's shape (../selectableList.js), under the CLI side's names too. Beside it, one file per concern: live usage (usage.js),
// sign-in and launch (launch.js), the provider and saved models (provider.js), sessions and
// workspaces (projects.js).

import { derived, get } from 'svelte/store';
import { asList } from '../../lib/asList.js';
import { invokeBackend, refreshTrayQuietly } from '../../lib/bridge.js';
import { errorText } from '../../lib/errorText.js';
import { recordStore } from '../recordStore.js';
import { defineStore } from '../registry.js';
import { EMPTY_LIST, selectableList } from '../selectableList.js';
import { useUi } from '../ui.js';
import { isAccountGone } from './errors.js';
import { signInAndLaunch } from './launch.js';
import { projects } from './projects.js';
import { BRIDGE_UNAVAILABLE, providerSettings } from './provider.js';
import { liveUsage, withStoredUsage } from './usage.js';

// The name and the e-mail address are searched. A search that matches nothing keeps the selection,
// so the detail goes on showing the account the list hides.
const list = selectableList({ searched: ['name', 'account_email'], noMatchKeepsSelection: true });
export const filterAccounts = list.filter;

// The frames both views share work on the shape both view stores have; the CLI view, its dialogs and
// the page's root use the names the CLI side has always had, for the same values and actions.
const withCliNames = (s) => ({
  ...s,
  cliProfiles: s.profiles,
  cliSelected: s.selected,
  cliQuery: s.query,
  filteredCli: s.filtered,
  cliCurrent: s.current,
});

export const useCli = defineStore('cli', () => {
  const ui = useUi();
  const state = recordStore({
    ...EMPTY_LIST,
    cliAvailable: true,
    cliWorkspaces: [],
    pendingLaunch: null,
    pendingLogin: null,
    usageRefreshingSlug: null,
    sessionExpiredSlugs: new Set(),
  });

  const { subscribe } = derived(state, (s) => withCliNames(list.withDerived(s)));
  const current = () => list.current(state.get());

  // Every change goes through here, so the selection rules hold whatever changed, and an account
  // that becomes selected has its usage fetched silently.
  function change(edit) {
    const before = state.get();
    let next = { ...before, ...edit(before) };
    if (next.profiles !== before.profiles || next.query !== before.query) next = list.inView(next);
    next = state.change(next);
    if (next.selected !== before.selected) {
      const selected = list.current(next);
      if (selected) usage.refreshUsageLive(selected, { silent: true });
    }
  }

  async function reloadCli() {
    try {
      const available = await invokeBackend('cli_available');
      change(() => ({ cliAvailable: Boolean(available) }));
      const listed = withStoredUsage(asList(await invokeBackend('list_cli_profiles')));
      change(() => ({ profiles: listed }));
      const workspaces = asList(await invokeBackend('list_workspaces'));
      change((s) => ({
        cliWorkspaces: workspaces,
        selected: s.profiles.some((account) => account.slug === s.selected) ? s.selected : (s.profiles[0]?.slug ?? null),
      }));
    } catch (error) {
      console.error('CLI reload failed:', errorText(error));
    } finally {
      if (!state.get().initialized) change(() => ({ initialized: true }));
    }
  }

  function select(slug) {
    change(() => ({ selected: slug }));
  }

  function selectNamed(name) {
    const named = state.get().profiles.find((account) => account.name === name);
    if (named) select(named.slug);
    return named ?? null;
  }

  function moveSelection(step) {
    select(list.stepped(state.get(), step));
  }

  // An account the back end no longer knows is gone already: it leaves the list without a message.
  async function remove(name) {
    let failure = null;
    try {
      await invokeBackend('delete_cli_profile', { name, purge: true });
    } catch (error) {
      if (isAccountGone(error)) {
        change((s) => {
          const profiles = s.profiles.filter((account) => account.name !== name);
          const kept = profiles.some((account) => account.slug === s.selected);
          return { profiles, selected: kept ? s.selected : (profiles[0]?.slug ?? null) };
        });
      } else {
        failure = { error };
      }
    }
    await reloadCli();
    refreshTrayQuietly();
    if (failure) throw failure.error;
  }

  const usage = liveUsage({ state, change, ui });
  const launch = signInAndLaunch({ state, change, ui, current });

  return {
    subscribe,
    reloadCli,
    select,
    moveSelection,
    remove,
    selectCliProfile: (account) => select(account.slug),
    moveCliSelection: moveSelection,
    doCliDelete: remove,
    ...usage,
    ...launch,

    setQuery(query) {
      change(() => ({ query }));
    },

    // On Linux the back end refuses an API-key configuration with the bridge on; asking it only
    // after the account exists would leave an account without its provider behind.
    async doCliCreate(name, config) {
      const apiKey = config.auth_mode === 'api_key';
      if (apiKey && config.bridge && get(ui).isLinux) throw BRIDGE_UNAVAILABLE;
      await invokeBackend('create_cli_profile', { name });
      refreshTrayQuietly();
      if (apiKey) await invokeBackend('set_cli_provider_config', { name, config });
      await reloadCli();
      if (selectNamed(name) && !apiKey) await launch.doCliLogin();
    },

    async renameCliProfile(oldName, newName) {
      await invokeBackend('rename_cli_profile', { oldName, newName });
      refreshTrayQuietly();
      await reloadCli();
      selectNamed(newName);
    },

    ...providerSettings({ reload: reloadCli }),
    ...projects({ ui, reload: reloadCli, current }),
  };
});
