// `useGlobalShortcuts`: one key listener on the document that hands each press to the shown view.

import { keyName } from '../lib/keys.js';
import { focusKind, resolveShortcut } from '../lib/shortcuts.js';

// context() gives the state the rules read (see resolveShortcut); actions maps each action type to
// the store operation that carries it out. A key whose action has no operation keeps its default.
// standIn(action) is the control that stands for an action that opens a dialog, such as the New
// button for Ctrl+N: with the focus on nothing it takes the focus first, so that the dialog gives it
// back there when it closes, not to the top of the page.
export function useGlobalShortcuts({ context, actions, standIn = () => null, doc = globalThis.document }) {
  function onKeyDown(event) {
    const press = {
      key: keyName(event),
      ctrl: event.ctrlKey || event.metaKey,
      focus: focusKind(doc.activeElement),
    };
    const taken = resolveShortcut(press, context());
    if (!taken) return;
    const run = taken.action ? actions[taken.action.type] : () => {};
    if (!run) return;
    if (taken.preventDefault) event.preventDefault();
    if (taken.action && (!doc.activeElement || doc.activeElement === doc.body)) standIn(taken.action)?.focus();
    run(taken.action ?? {});
  }

  return {
    start() {
      doc.addEventListener('keydown', onKeyDown);
    },
    stop() {
      doc.removeEventListener('keydown', onKeyDown);
    },
  };
}
