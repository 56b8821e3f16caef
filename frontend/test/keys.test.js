import { describe, expect, it } from 'vitest';
import { keyName } from '../src/lib/keys.js';

describe('keyName', () => {
  // [what, the event as the engine reports it, the name the page's rules read]
  const cases = [
    ['Tab in Chromium', { key: 'Tab', code: 'Tab', keyCode: 9 }, 'Tab'],
    ['Shift+Tab in Chromium', { key: 'Tab', code: 'Tab', keyCode: 9, shiftKey: true }, 'Tab'],
    ['Shift+Tab in WebKitGTK on X11', { key: 'Unidentified', code: 'Tab', keyCode: 9, shiftKey: true }, 'Tab'],
    ['Shift+Tab without a code', { key: 'Unidentified', code: '', keyCode: 9, shiftKey: true }, 'Tab'],
    ['Escape', { key: 'Escape', code: 'Escape', keyCode: 27 }, 'Escape'],
    ['Enter', { key: 'Enter', code: 'Enter', keyCode: 13 }, 'Enter'],
    ['Enter of the number pad', { key: 'Unidentified', code: 'NumpadEnter', keyCode: 13 }, 'Enter'],
    ['Shift+F10', { key: 'F10', code: 'F10', keyCode: 121, shiftKey: true }, 'F10'],
    ['the menu key', { key: 'ContextMenu', code: 'ContextMenu', keyCode: 93 }, 'ContextMenu'],
    ['the menu key unnamed', { key: 'Unidentified', code: 'ContextMenu', keyCode: 93 }, 'ContextMenu'],
    ['Home unnamed', { key: 'Unidentified', code: '', keyCode: 36 }, 'Home'],
    ['ArrowDown', { key: 'ArrowDown', code: 'ArrowDown', keyCode: 40 }, 'ArrowDown'],
    // A letter keeps the character the layout gives it, not the key it sits on.
    ['Ctrl+N', { key: 'n', code: 'KeyN', keyCode: 78, ctrlKey: true }, 'n'],
    ['"z" where the layout puts it on KeyY', { key: 'z', code: 'KeyY', keyCode: 90 }, 'z'],
    ['a slash', { key: '/', code: 'Slash', keyCode: 191 }, '/'],
    ['a space', { key: ' ', code: 'Space', keyCode: 32 }, ' '],
    ['an unknown key stays unidentified', { key: 'Unidentified', code: 'Lang1', keyCode: 0 }, 'Unidentified'],
  ];

  it.each(cases)('%s', (_what, event, name) => {
    expect(keyName(event)).toBe(name);
  });
});
