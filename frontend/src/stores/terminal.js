// Store `terminal`: the detected terminal emulators, the chosen one and the custom terminal program,
// as the back end stores them. A failing command passes its text on and changes nothing more.

import { writable } from 'svelte/store';
import { asList } from '../lib/asList.js';
import { invokeBackend } from '../lib/bridge.js';
import { defineStore } from './registry.js';

export const useTerminal = defineStore('terminal', () => {
  const state = writable({ terminals: [], defaultTerminalId: null, customPath: null });
  const update = (change) => state.update((s) => ({ ...s, ...change }));

  async function choose(id) {
    await invokeBackend('set_default_terminal', { id });
    update({ defaultTerminalId: id });
  }

  return {
    subscribe: state.subscribe,

    async load() {
      update({ terminals: asList(await invokeBackend('list_terminals')) });
      update({ defaultTerminalId: (await invokeBackend('get_default_terminal')) ?? null });
      update({ customPath: (await invokeBackend('get_custom_terminal_path')) ?? null });
    },

    choose,
    clear: () => choose(null),

    // The picked path shows at once, before anything is stored; it stays until the next load.
    async pickCustom() {
      const path = (await invokeBackend('pick_terminal_exe')) ?? null;
      if (path !== null) update({ customPath: path });
      return path;
    },

    // The back end also makes "custom" the chosen terminal.
    async chooseCustom(path) {
      await invokeBackend('set_custom_terminal', { path });
      update({ defaultTerminalId: 'custom', customPath: path });
    },
  };
});
