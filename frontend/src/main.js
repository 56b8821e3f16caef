// Entry of the page: mark the macOS overlay title bar, install the stores and mount the root.

import { mount } from 'svelte';
import App from './app/App.svelte';
import { inShell } from './lib/bridge.js';
import { installStoreRegistry } from './stores/registry.js';
import './styles/index.css';

if (inShell && /mac/i.test(navigator.userAgent)) {
  document.documentElement.setAttribute('data-overlay-controls', '');
}

installStoreRegistry();
mount(App, { target: document.querySelector('#app') });
