// Store `theme`: light, dark or following the system, remembered in browser storage.

import { get, writable } from 'svelte/store';
import { readStored, writeStored } from '../lib/storage.js';
import { defineStore } from './registry.js';

export const THEME_KEY = 'lumivara-theme';
const MODES = new Set(['light', 'dark', 'system']);

function apply(mode) {
  const root = globalThis.document?.documentElement;
  if (!root) return;
  if (mode === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', mode);
}

export const useTheme = defineStore('theme', () => {
  const saved = readStored(THEME_KEY);
  const state = writable({ mode: MODES.has(saved) ? saved : 'system' });
  apply(get(state).mode);

  return {
    subscribe: state.subscribe,
    setMode(next) {
      if (get(state).mode === next) return;
      state.set({ mode: next });
      writeStored(THEME_KEY, next);
      apply(next);
    },
  };
});
