// A test page that mounts the root's shared pieces with recording stand-ins for the view stores, so
// the end-to-end tests can drive the keys, the timers, the toast and the tray in a real browser.

import { mount } from 'svelte';
import { get, writable } from 'svelte/store';
import { useGlobalShortcuts } from '../../src/app/globalShortcuts.js';
import { launchFromTray, listenToTray } from '../../src/stores/tray.js';
import { useWindowRefresh } from '../../src/app/windowRefresh.js';
import { inShell, invokeBackend, listenBackend, refreshTrayQuietly } from '../../src/lib/bridge.js';
import { errorText } from '../../src/lib/errorText.js';
import { installStoreRegistry } from '../../src/stores/registry.js';
import { useUi } from '../../src/stores/ui.js';
import '../../src/styles/index.css';
import Harness from './Harness.svelte';

installStoreRegistry();
const ui = useUi();
const calls = [];
const record = (...call) => calls.push(call);

const context = {
  cliAvailable: true,
  desktopCurrent: { running: false },
  cliCurrent: { logged_in: true },
};

const shortcuts = useGlobalShortcuts({
  context: () => ({ view: get(ui).view, modalOpen: ui.anyModalOpen(), ...context }),
  actions: {
    closeAllModals: () => ui.closeAllModals(),
    openModal: ({ key }) => ui.openModal(key),
    focus: ({ id }) => document.getElementById(id)?.focus(),
    launch: () => record('launch'),
    quit: () => record('quit'),
    repair: () => record('repair'),
    moveSelection: ({ step }) => record('moveSelection', step),
    moveCliSelection: ({ step }) => record('moveCliSelection', step),
    cliLaunch: () => record('cliLaunch'),
    cliLogin: () => record('cliLogin'),
  },
});

const refresh = useWindowRefresh({
  view: () => get(ui).view,
  reloadDesktop: async () => record('reloadDesktop'),
  reloadCli: async () => record('reloadCli'),
  checkUpdate: async () => record('checkUpdate'),
});

const cliAccounts = writable({ cliProfiles: [{ name: 'Work', slug: 'work', logged_in: true }] });
const cli = {
  subscribe: cliAccounts.subscribe,
  reloadCli: async () => record('reloadCli'),
  selectCliProfile: (account) => record('selectCliProfile', account.name),
  doCliLaunch: async (account) => record('doCliLaunch', account.name),
  doCliLogin: async () => record('doCliLogin'),
};

mount(Harness, { target: document.querySelector('#app') });
shortcuts.start();
refresh.mount();
listenToTray({ ui, launchCli: (name) => launchFromTray(name, { ui, cli }) });

window.harness = {
  calls,
  context,
  ui,
  uiState: () => get(ui),
  inShell,
  invokeBackend,
  listenBackend,
  refreshTrayQuietly,
  errorText,
};
