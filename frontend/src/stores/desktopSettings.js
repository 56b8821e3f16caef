// Store `desktopSettings`: the Claude Desktop executable, the reopen-after-update flag and the
// claude:// link routing, as the settings dialog edits them.

import { writable } from 'svelte/store';
import { invokeBackend } from '../lib/bridge.js';
import { errorText } from '../lib/errorText.js';
import { defineStore } from './registry.js';

export const useDesktopSettings = defineStore('desktopSettings', () => {
  const state = writable({
    exeOverride: null,
    reopenAfterUpdate: true,
    loaded: false,
    deepLink: null,
    deepLinkBusy: false,
  });
  const update = (change) => state.update((s) => ({ ...s, ...change }));

  async function loadDeepLink() {
    try {
      update({ deepLink: await invokeBackend('get_deeplink_status') });
    } catch (error) {
      console.error('reading the claude:// routing failed:', errorText(error));
      update({ deepLink: null });
    }
  }

  return {
    subscribe: state.subscribe,
    loadDeepLink,

    // A failure leaves `loaded` false, so the dialog's next opening tries again.
    async load() {
      update({ exeOverride: await invokeBackend('get_desktop_exe_override') });
      update({ reopenAfterUpdate: await invokeBackend('get_reopen_after_update') });
      await loadDeepLink();
      update({ loaded: true });
    },

    // The status is read again either way, so the switch shows what the back end now does.
    async setConcurrentLogin(on) {
      update({ deepLinkBusy: true });
      let failure = null;
      let failed = false;
      try {
        await invokeBackend('set_deeplink_broker', { on });
      } catch (error) {
        failed = true;
        failure = error;
      }
      await loadDeepLink();
      update({ deepLinkBusy: false });
      if (failed) throw failure;
    },

    async save(path) {
      await invokeBackend('set_desktop_exe_override', { path });
      update({ exeOverride: path });
    },

    async setReopenAfterUpdate(on) {
      await invokeBackend('set_reopen_after_update', { on });
      update({ reopenAfterUpdate: on });
    },

    pickCustom() {
      return invokeBackend('pick_desktop_exe');
    },
  };
});
