// The name of the key a key event is for, told the same way in every engine the page runs in.
//
// WebKitGTK on X11 names some keys "Unidentified": Shift+Tab arrives as the toolkit's "left tab"
// key, which has no name of its own, while its `code` still says "Tab" and its `keyCode` is 9. The
// page's key rules read this name, never `event.key` itself, so that such a press counts as the key
// it is.

// The keys the page's rules know, by the physical key (`code`) that carries them.
const BY_CODE = {
  Tab: 'Tab',
  Enter: 'Enter',
  NumpadEnter: 'Enter',
  Escape: 'Escape',
  Space: ' ',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Home: 'Home',
  End: 'End',
  ArrowUp: 'ArrowUp',
  ArrowDown: 'ArrowDown',
  ArrowLeft: 'ArrowLeft',
  ArrowRight: 'ArrowRight',
  ContextMenu: 'ContextMenu',
  F10: 'F10',
};

// The same keys by their legacy `keyCode`, for an event that carries no `code`.
const BY_KEY_CODE = {
  8: 'Backspace',
  9: 'Tab',
  13: 'Enter',
  27: 'Escape',
  32: ' ',
  35: 'End',
  36: 'Home',
  37: 'ArrowLeft',
  38: 'ArrowUp',
  39: 'ArrowRight',
  40: 'ArrowDown',
  46: 'Delete',
  93: 'ContextMenu',
  121: 'F10',
};

export function keyName(event) {
  const { key } = event;
  if (key && key !== 'Unidentified' && key !== 'Dead') return key;
  return BY_CODE[event.code] ?? BY_KEY_CODE[event.keyCode] ?? key ?? 'Unidentified';
}
