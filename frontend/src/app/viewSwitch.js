// `useViewSwitch`: the sidebars' Desktop | CLI switch. Switching to the CLI view reads its accounts
// and the terminal settings again; switching to the Desktop view loads nothing.

import { errorText } from '../lib/errorText.js';
import { useCli } from '../stores/cli/cli.js';
import { useTerminal } from '../stores/terminal.js';
import { useUi } from '../stores/ui.js';

export function useViewSwitch() {
  const ui = useUi();
  const cli = useCli();
  const terminal = useTerminal();
  return {
    setView(view) {
      ui.setView(view);
      if (view !== 'cli') return;
      cli.reloadCli();
      terminal.load().catch((error) => console.error('reading the terminals failed:', errorText(error)));
    },
  };
}
