// `useViewSwitch`: the sidebars' Desktop | CLI switch.

import { useUi } from '../stores/ui.js';

export function useViewSwitch() {
  const ui = useUi();
  return {
    setView(view) {
      ui.setView(view);
    },
  };
}
