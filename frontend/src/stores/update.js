// Store `update`: whether the update manifest names a newer version, whether the back end staged it,
// and the version the user put off. Nothing of it is kept between runs.

import { derived, get, writable } from 'svelte/store';
import { isSiteAddress } from '../lib/addresses.js';
import { invokeBackend } from '../lib/bridge.js';
import { SITE_BASE_URL } from '../lib/buildSettings.js';
import { errorText } from '../lib/errorText.js';
import { defineStore } from './registry.js';

export const CHECK_INTERVAL_MS = 21_600_000;

export const useUpdate = defineStore('update', () => {
  const state = writable({
    current: '',
    available: null,
    ready: null,
    dismissedVersion: null,
    lastCheckedAt: 0,
  });

  const { subscribe } = derived(state, (s) => ({
    ...s,
    dismissed: s.available !== null && s.available.version === s.dismissedVersion,
  }));

  const update = (change) => state.update((s) => ({ ...s, ...change(s) }));

  // The attempt is stamped before anything is sent: a failed check waits its 6 hours too, and a
  // check started while this one runs stops at once.
  async function check() {
    const at = Date.now();
    if (at - get(state).lastCheckedAt < CHECK_INTERVAL_MS) return;
    update(() => ({ lastCheckedAt: at }));
    let reply;
    try {
      reply = await invokeBackend('check_update');
    } catch (error) {
      console.error('update check failed:', errorText(error));
      return;
    }
    update(() => ({ current: String(reply?.current ?? '') }));
    const found = reply?.update;
    if (!found) return;
    if (get(state).ready !== found.version) {
      let ready = null;
      try {
        ready = (await invokeBackend('prepare_update')) ?? null;
      } catch (error) {
        console.error('preparing the update failed:', errorText(error));
      }
      update(() => ({ ready }));
    }
    update(() => ({ available: { version: found.version, url: found.url } }));
  }

  return {
    subscribe,
    check,

    dismiss() {
      update((s) => ({ dismissedVersion: s.available?.version ?? null }));
    },

    // The address comes from a manifest on the network: the browser is sent only to the product's
    // own site over https.
    async download() {
      const { available } = get(state);
      if (!available) return;
      if (!isSiteAddress(available.url, SITE_BASE_URL)) {
        throw `Not opening ${available.url}: downloads come only from ${SITE_BASE_URL}.`;
      }
      await invokeBackend('open_url', { url: available.url });
    },

    restart: () => invokeBackend('restart_to_update'),
  };
});
