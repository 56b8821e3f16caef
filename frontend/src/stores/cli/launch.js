// Signing a `cli` store's account in and launching it, each of which may first ask, in a picker
// dialog, what it needs: the browser profile the sign-in opens in, the terminal the launch opens in.
// The account that waits meanwhile is `pendingLogin` or `pendingLaunch`.

import { get } from 'svelte/store';
import { asList } from '../../lib/asList.js';
import { invokeBackend } from '../../lib/bridge.js';
import { errorText } from '../../lib/errorText.js';
import { useBrowser } from '../browser.js';
import { useTerminal } from '../terminal.js';

export const signInOpenedText = (name) =>
  `Sign-in opened in Terminal for "${name}". Return here when it is complete.`;

// Works on the `cli` store's record through its `change`; `current` gives the selected account.
export function signInAndLaunch({ state, change, ui, current }) {
  const terminal = useTerminal();
  const browser = useBrowser();

  async function runCliLogin(account) {
    try {
      await invokeBackend('login_cli_profile', { name: account.name });
    } catch (error) {
      ui.showError(error);
      return;
    }
    ui.showToast(signInOpenedText(account.name));
  }

  // The profile the sign-in opens in is asked for only while the browser has several and none is
  // bound to the account yet.
  async function doCliLogin() {
    const account = current();
    if (!account) return;
    try {
      if (!get(browser).profilesLoaded) await browser.loadProfiles();
      if (get(browser).profiles.length > 1 && !(await browser.accountProfile(account.slug))) {
        change(() => ({ pendingLogin: account }));
        ui.openModal('browserProfile');
        return;
      }
    } catch (error) {
      ui.showError(error);
      return;
    }
    await runCliLogin(account);
  }

  // The terminal is asked for only while several are installed and none is chosen.
  async function doCliLaunch(account) {
    try {
      if (get(terminal).terminals.length === 0) await terminal.load();
    } catch (error) {
      ui.showError(error);
      return;
    }
    const { terminals, defaultTerminalId } = get(terminal);
    change(() => ({ pendingLaunch: account }));
    ui.openModal(terminals.length > 1 && defaultTerminalId == null ? 'terminal' : 'launchLocation');
  }

  function takePending(key) {
    const account = state.get()[key];
    if (account) change(() => ({ [key]: null }));
    return account;
  }

  return {
    doCliLogin,
    doCliLaunch,

    async resumePendingLogin() {
      const account = takePending('pendingLogin');
      if (account) await runCliLogin(account);
    },

    async resumePendingLaunch() {
      const account = takePending('pendingLaunch');
      if (account) await doCliLaunch(account);
    },

    clearPendingLaunch: () => takePending('pendingLaunch'),
    clearPendingLogin: () => takePending('pendingLogin'),

    // A launch in a folder also keeps that folder as a workspace of the account, which the
    // account's page shows at once.
    async doCliLaunchAt(account, projectPath, model, { skipPermissions = false, remoteControl = false } = {}) {
      try {
        await invokeBackend('launch_cli_profile', {
          name: account.name,
          projectPath: projectPath ?? null,
          model: model ?? null,
          skipPermissions: Boolean(skipPermissions),
          remoteControl: Boolean(remoteControl),
        });
      } catch (error) {
        ui.showError(error);
        return;
      }
      if (!projectPath) return;
      try {
        const workspaces = asList(await invokeBackend('list_workspaces'));
        change(() => ({ cliWorkspaces: workspaces }));
      } catch (error) {
        console.error('reading the workspaces failed:', errorText(error));
      }
    },

    getLaunchHistory: async (name) => asList(await invokeBackend('get_launch_history', { name })),
  };
}
