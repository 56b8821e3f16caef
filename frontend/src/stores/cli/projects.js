// What a `cli` store's account works on: its sessions, which continue on another account as forks
// under a new id, and the projects it opens in an IDE, kept as its workspaces.

import { asList } from '../../lib/asList.js';
import { invokeBackend } from '../../lib/bridge.js';
import { nowSeconds } from '../../lib/format.js';

// `reload` lists the accounts and their workspaces again; `current` gives the selected account.
export function projects({ ui, reload, current }) {
  async function workspaceAction(command, args) {
    try {
      await invokeBackend(command, args);
    } catch (error) {
      ui.showError(error);
    }
    await reload();
  }

  return {
    listSessions: async (name) => asList(await invokeBackend('list_cli_sessions', { name })),
    copySession: (from, to, id) => invokeBackend('copy_cli_session', { from, to, id }),
    resumeSession: (name, cwd, id) => invokeBackend('resume_cli_session', { name, cwd, id }),

    listIdes: async () => asList(await invokeBackend('list_ides')),
    // The folder the user chose, or null when the chooser was cancelled.
    pickFolder: () => invokeBackend('pick_folder'),

    deleteWorkspace: (id) => workspaceAction('delete_workspace', { id }),
    openWorkspace: (id) => workspaceAction('open_workspace', { id, now: nowSeconds() }),

    // The account is the one the dialog opened for; the selection may have moved since.
    async openInIde({ ideId, ideName, projectPath, account = current() }) {
      if (!account) return;
      await invokeBackend('open_in_ide', { account: account.name, ideId, projectPath });
      await invokeBackend('save_workspace', {
        accountSlug: account.slug,
        accountName: account.name,
        ideId,
        ideName,
        projectPath,
        now: nowSeconds(),
      });
      await reload();
    },
  };
}
