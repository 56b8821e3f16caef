// The openings of a dialog. `opened(token, target)` runs each time the dialog's flag turns on and,
// with `wanted`, again when what the dialog is for changes while it is open (a launch from the tray
// while the launch dialog shows another account). Each opening gets a token: a reply that arrives
// after the dialog closed or opened again belongs to an earlier opening and is dropped, so no dialog
// ever shows, or sends, what was read for another account.

import { untrack } from 'svelte';

export function useOpenings(isOpen, opened, wanted = null) {
  let current = 0;
  let openedFor;

  $effect(() => {
    const open = isOpen();
    const target = open && wanted ? wanted() : undefined;
    untrack(() => {
      if (!open) {
        current += 1;
        openedFor = undefined;
        return;
      }
      if (wanted && target === openedFor) return;
      current += 1;
      openedFor = target;
      opened(current, target);
    });
  });

  return {
    // The opening a request starts in, to check its reply against.
    current: () => current,
    isCurrent: (token) => token === current,
  };
}
