// What the page does with the tray's events; the application shows and focuses the window first.

import { get } from 'svelte/store';
import { listenBackend } from '../lib/bridge.js';

// "tray://launch-cli": show the account in the CLI view, then launch it or, when it is signed out,
// sign it in. cli is the CLI accounts store.
export async function launchFromTray(name, { ui, cli }) {
  ui.setView('cli');
  const find = () => get(cli).cliProfiles.find((account) => account.name === name);
  if (!find()) await cli.reloadCli();
  const account = find();
  if (!account) {
    ui.showToast(`“${name}” is no longer here.`);
    return;
  }
  cli.selectCliProfile(account);
  if (account.logged_in) await cli.doCliLaunch(account);
  else await cli.doCliLogin();
}

// Subscribes for the page's life; launchCli is left out while the page has no CLI accounts store.
export function listenToTray({ ui, launchCli = null }) {
  const subscribe = (event, handler) =>
    listenBackend(event, handler).catch((error) => console.error(`listening to ${event} failed:`, error));
  subscribe('tray://open-overview', () => ui.openModal('usageOverview'));
  subscribe('tray://error', (text) => ui.showToast(text, 'error'));
  if (launchCli) {
    subscribe('tray://launch-cli', (name) => {
      launchCli(name).catch((error) => console.error('tray launch failed:', error));
    });
  }
}
