// Store `ui`: the shown view, the host system, the toast, the error dialog and the dialog flags.

import { derived, get, writable } from 'svelte/store';
import { invokeBackend } from '../lib/bridge.js';
import { errorText } from '../lib/errorText.js';
import { defineStore } from './registry.js';

export const TOAST_MS = 4200;

export const MODAL_KEYS = [
  'create', 'edit', 'del', 'desktopSettings', 'copySession', 'cliCopySession',
  'cliCreate', 'cliEdit', 'cliDel', 'launchLocation', 'ide', 'provider', 'models',
  'terminal', 'browserProfile', 'settings', 'usageOverview',
];

const HOSTS = new Set(['macos', 'windows', 'linux']);

function modalFlags(openKey = null) {
  return Object.fromEntries(MODAL_KEYS.map((key) => [key, key === openKey]));
}

// An error text that is empty or only blanks would open a dialog with nothing to say.
function errorOrNull(message) {
  const text = message == null ? '' : String(message);
  return text.trim() === '' ? null : text;
}

export const useUi = defineStore('ui', () => {
  const state = writable({
    view: 'desktop',
    hostOs: 'unknown',
    toast: { message: '', tone: 'info', visible: false },
    errorMessage: null,
    modals: modalFlags(),
  });
  let toastTimer = null;

  const update = (change) => state.update((s) => ({ ...s, ...change(s) }));

  const { subscribe } = derived(state, (s) => ({ ...s, isLinux: s.hostOs === 'linux' }));

  return {
    subscribe,

    anyModalOpen() {
      const s = get(state);
      return s.errorMessage !== null || MODAL_KEYS.some((key) => s.modals[key]);
    },

    setView(view) {
      update(() => ({ view }));
    },

    async loadHostOs() {
      const host = await invokeBackend('host_os');
      update(() => ({ hostOs: HOSTS.has(host) ? host : 'unknown' }));
    },

    showToast(message, tone = 'info') {
      if (tone === 'error') {
        update(() => ({ errorMessage: errorOrNull(message) }));
        return;
      }
      clearTimeout(toastTimer);
      update(() => ({ toast: { message: String(message ?? ''), tone, visible: true } }));
      toastTimer = setTimeout(() => {
        toastTimer = null;
        update((s) => ({ toast: { ...s.toast, visible: false } }));
      }, TOAST_MS);
    },

    // A failure of something the user asked for: the back end's text in the error dialog.
    showError(error) {
      this.showToast(errorText(error), 'error');
    },

    closeError() {
      update(() => ({ errorMessage: null }));
    },

    openModal(key) {
      update(() => ({ modals: modalFlags(key) }));
    },

    closeModal(key) {
      update((s) => (s.modals[key] ? { modals: { ...s.modals, [key]: false } } : {}));
    },

    closeAllModals() {
      update(() => ({ errorMessage: null, modals: modalFlags() }));
    },
  };
});
