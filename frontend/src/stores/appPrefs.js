// Store `appPrefs`: the application's tray, close-to-tray, background usage check and alert choices.

import { get, writable } from 'svelte/store';
import { invokeBackend } from '../lib/bridge.js';
import { defineStore } from './registry.js';

const SENT_KEYS = ['tray', 'close_to_tray', 'background_usage_check', 'usage_alerts'];

export const useAppPrefs = defineStore('appPrefs', () => {
  const state = writable({ prefs: null });

  async function load() {
    state.set({ prefs: await invokeBackend('get_app_prefs') });
  }

  return {
    subscribe: state.subscribe,
    load,

    // The change is laid over what is stored, so an unset close-to-tray stays unset while another
    // switch changes; the two derived fields of the view are never sent.
    async set(change) {
      if (get(state).prefs === null) await load();
      const stored = get(state).prefs;
      const prefs = Object.fromEntries(
        SENT_KEYS.map((key) => [key, Object.hasOwn(change, key) ? change[key] : stored[key]]),
      );
      state.set({ prefs: await invokeBackend('set_app_prefs', { prefs }) });
    },
  };
});
