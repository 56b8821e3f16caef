// Store `browser`: the sign-in browser, its custom program, the reuse-sign-in flag, the browser
// profiles and the profile bound to each account, as the back end stores them.

import { writable } from 'svelte/store';
import { asList } from '../lib/asList.js';
import { invokeBackend } from '../lib/bridge.js';
import { defineStore } from './registry.js';

export const useBrowser = defineStore('browser', () => {
  const state = writable({
    browsers: [],
    browserId: null,
    customPath: null,
    reuseProfile: true,
    loaded: false,
    profiles: [],
    profilesLoaded: false,
  });
  const update = (change) => state.update((s) => ({ ...s, ...change }));

  return {
    subscribe: state.subscribe,

    async load() {
      update({ browsers: asList(await invokeBackend('list_browsers')) });
      const prefs = (await invokeBackend('get_browser_prefs')) ?? {};
      update({
        browserId: prefs.browser_id ?? null,
        customPath: prefs.custom_path ?? null,
        reuseProfile: prefs.reuse_profile ?? true,
        loaded: true,
      });
    },

    async save(browserId, customPath, reuseProfile) {
      await invokeBackend('set_browser_prefs', { browserId, customPath, reuseProfile });
      update({ browserId, customPath, reuseProfile });
    },

    async pickCustom() {
      return (await invokeBackend('pick_browser_exe')) ?? null;
    },

    async loadProfiles() {
      update({ profiles: asList(await invokeBackend('list_browser_profiles')), profilesLoaded: true });
    },

    async accountProfile(slug) {
      return (await invokeBackend('get_account_browser_profile', { slug })) || null;
    },

    async setAccountProfile(slug, dir) {
      await invokeBackend('set_account_browser_profile', { slug, profileDir: dir });
    },
  };
});
