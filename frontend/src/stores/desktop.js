// Store `desktop`: the Claude Desktop profiles as listed, the sidebar's selection and search, and
// every profile action.

import { derived } from 'svelte/store';
import { asList } from '../lib/asList.js';
import { invokeBackend, refreshTrayQuietly } from '../lib/bridge.js';
import { errorText } from '../lib/errorText.js';
import { recordStore } from './recordStore.js';
import { defineStore } from './registry.js';
import { EMPTY_LIST, selectableList } from './selectableList.js';
import { useUi } from './ui.js';

export const LAUNCH_RELOAD_MS = 1200;
export const QUIT_RELOAD_MS = 600;
export const CONCURRENT_SIGN_IN_TOAST =
  'Concurrent sign-in turned on, so this profile can sign in while the others stay open.';

// Only the name is searched, never the slug or a path. The selection must name a profile the
// sidebar shows: otherwise the first shown one, or none.
const list = selectableList({ searched: ['name'] });
export const filterProfiles = list.filter;

export const useDesktop = defineStore('desktop', () => {
  const ui = useUi();
  const state = recordStore({ ...EMPTY_LIST, claudeFound: true, usageRefreshingSlug: null });
  const update = (change) => state.change(change);

  const { subscribe } = derived(state, list.withDerived);

  const showError = (error) => ui.showToast(errorText(error), 'error');

  async function deepLinkOrNull() {
    try {
      return await invokeBackend('get_deeplink_status');
    } catch {
      return null;
    }
  }

  async function reload(keepSelection = true) {
    try {
      const found = await invokeBackend('claude_found');
      update(() => ({ claudeFound: found }));
      const profiles = asList(await invokeBackend('list_profiles'));
      // One change: the list, the reload's own selection rule, then the search's rule on the new list.
      update((s) => {
        let { selected } = s;
        if (!keepSelection || !profiles.some((profile) => profile.slug === selected)) {
          selected = profiles[0]?.slug ?? null;
        }
        return list.inView({ ...s, profiles, selected });
      });
    } catch (error) {
      console.error('Desktop reload failed:', errorText(error));
    } finally {
      update(() => ({ initialized: true }));
    }
  }

  function select(slug) {
    update(() => ({ selected: slug }));
  }

  // A launch or quit that did not fail is seen in the list only after the desktop app has moved.
  async function runThenReload(command, profile, delay) {
    try {
      await invokeBackend(command, { name: profile.name });
    } catch (error) {
      showError(error);
      return;
    }
    setTimeout(() => reload(), delay);
  }

  return {
    subscribe,
    reload,
    select,

    setQuery(query) {
      update((s) => list.inView({ ...s, query }));
    },

    moveSelection(step) {
      select(list.stepped(state.get(), step));
    },

    async refreshUsageLive(profile) {
      const { slug } = profile;
      update(() => ({ usageRefreshingSlug: slug }));
      try {
        const [session = null, weekly = null] = asList(await invokeBackend('fetch_desktop_usage', { name: profile.name }));
        if (session !== null || weekly !== null) {
          update((s) => ({
            profiles: s.profiles.map((p) =>
              p.slug === slug ? { ...p, session_usage_pct: session, weekly_usage_pct: weekly } : p,
            ),
          }));
        }
      } catch (error) {
        showError(error);
      } finally {
        update((s) => (s.usageRefreshingSlug === slug ? { usageRefreshingSlug: null } : {}));
      }
    },

    launch: (profile) => runThenReload('launch_profile', profile, LAUNCH_RELOAD_MS),
    quit: (profile) => runThenReload('quit_profile', profile, QUIT_RELOAD_MS),

    // The back end may switch link routing on by itself while it creates a profile; the toast is
    // how the user learns of it.
    async create(name, colour) {
      const before = await deepLinkOrNull();
      await invokeBackend('create_profile', { name, color: colour, isolation: 'flag' });
      refreshTrayQuietly();
      await reload(false);
      const created = state.get().profiles.find((profile) => profile.name === name);
      if (created) select(created.slug);
      const after = await deepLinkOrNull();
      if (before && after && before.enabled === false && after.enabled === true) {
        ui.showToast(CONCURRENT_SIGN_IN_TOAST);
      }
    },

    async setColor(name, colour) {
      await invokeBackend('set_profile_color', { name, color: colour });
      await reload();
    },

    async setClaudeCodeIsolation(profile, on) {
      try {
        await invokeBackend('set_desktop_claude_code_isolation', { name: profile.name, on });
      } catch (error) {
        showError(error);
        return;
      }
      await reload();
    },

    async repair() {
      await invokeBackend('repair_profiles');
      await reload();
    },

    // The back end keeps the program it found until it is asked to look again, which also writes
    // the launchers for what it finds. Finding none is no failure here: the not-found notice says so.
    async findProgramAgain() {
      try {
        await invokeBackend('repair_profiles');
      } catch (error) {
        console.warn('looking for Claude Desktop again:', errorText(error));
      }
      await reload();
    },

    // A Code-tab session copied to another profile is a fork under a new id.
    listSessions: async (name) => asList(await invokeBackend('list_desktop_sessions', { name })),
    copySession: (from, to, id) => invokeBackend('copy_desktop_session', { from, to, id }),

    // The tray and the list follow whatever the back end did, also when it refused.
    async remove(name, purge) {
      let failure = null;
      let failed = false;
      try {
        await invokeBackend('delete_profile', { name, purge });
      } catch (error) {
        failed = true;
        failure = error;
      }
      refreshTrayQuietly();
      await reload(false);
      if (failed) throw failure;
    },
  };
});
