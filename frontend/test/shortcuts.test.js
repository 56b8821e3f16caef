import { describe, expect, it } from 'vitest';
import { focusKind, resolveShortcut } from '../src/lib/shortcuts.js';

const stopped = { running: false };
const running = { running: true };
const signedIn = { logged_in: true };
const signedOut = { logged_in: false };

const desktop = (fields = {}) => ({
  view: 'desktop',
  modalOpen: false,
  cliAvailable: true,
  desktopCurrent: stopped,
  cliCurrent: signedIn,
  ...fields,
});
const cli = (fields = {}) => desktop({ view: 'cli', ...fields });

const press = (key, fields = {}) => ({ key, ctrl: false, focus: 'other', ...fields });
const ctrl = (key, fields = {}) => press(key, { ctrl: true, ...fields });

describe('resolveShortcut', () => {
  // [what, key press, context, action or null, preventDefault]
  const cases = [
    ['Escape with a dialog open closes all', press('Escape'), desktop({ modalOpen: true }), { type: 'closeAllModals' }, false],
    ['Escape with nothing open does nothing', press('Escape'), desktop(), null, undefined],
    ['Escape closes dialogs in the CLI view too', press('Escape', { focus: 'typing' }), cli({ modalOpen: true }), { type: 'closeAllModals' }, false],
    ['no key acts while a dialog is open', ctrl('n'), desktop({ modalOpen: true }), null, undefined],
    ['Enter goes to the open dialog', press('Enter'), desktop({ modalOpen: true }), null, undefined],

    ['Desktop Ctrl+N opens create', ctrl('n'), desktop(), { type: 'openModal', key: 'create' }, true],
    ['Desktop Ctrl+N while typing opens create', ctrl('n', { focus: 'typing' }), desktop(), { type: 'openModal', key: 'create' }, true],
    ['Desktop Ctrl+Shift+N opens create', ctrl('N'), desktop(), { type: 'openModal', key: 'create' }, true],
    ['Desktop Ctrl+L launches a stopped profile', ctrl('l'), desktop(), { type: 'launch' }, true],
    ['Desktop Ctrl+L on a running profile is taken but does nothing', ctrl('l'), desktop({ desktopCurrent: running }), null, true],
    ['Desktop Ctrl+L without a profile does nothing', ctrl('L'), desktop({ desktopCurrent: null }), null, true],
    ['Desktop Ctrl+R repairs', ctrl('r', { focus: 'typing' }), desktop(), { type: 'repair' }, true],
    ['Desktop "/" focuses the search', press('/'), desktop(), { type: 'focus', id: 'search' }, true],
    ['Desktop "/" on a button focuses the search', press('/', { focus: 'control' }), desktop(), { type: 'focus', id: 'search' }, true],
    ['Desktop "/" while typing types a slash', press('/', { focus: 'typing' }), desktop(), null, undefined],
    ['Desktop Enter launches a stopped profile', press('Enter'), desktop(), { type: 'launch' }, false],
    ['Desktop Enter quits a running profile', press('Enter'), desktop({ desktopCurrent: running }), { type: 'quit' }, false],
    ['Desktop Enter without a profile does nothing', press('Enter'), desktop({ desktopCurrent: null }), null, undefined],
    ['Desktop Enter on a button activates the button', press('Enter', { focus: 'control' }), desktop(), null, undefined],
    ['Desktop Enter while typing does nothing', press('Enter', { focus: 'typing' }), desktop(), null, undefined],
    ['Desktop ArrowDown moves down', press('ArrowDown'), desktop(), { type: 'moveSelection', step: 1 }, true],
    ['Desktop ArrowUp moves up', press('ArrowUp'), desktop(), { type: 'moveSelection', step: -1 }, true],
    ['Desktop ArrowDown in a field moves the caret', press('ArrowDown', { focus: 'typing' }), desktop(), null, undefined],
    ['Desktop Backspace opens delete', press('Backspace'), desktop(), { type: 'openModal', key: 'del' }, true],
    ['Desktop Delete opens delete', press('Delete'), desktop(), { type: 'openModal', key: 'del' }, true],
    ['Desktop Backspace in the search edits it', press('Backspace', { focus: 'typing' }), desktop(), null, undefined],
    ['Desktop Delete on a select does nothing', press('Delete', { focus: 'control' }), desktop(), null, undefined],
    ['Desktop plain "n" keeps its default', press('n'), desktop(), null, undefined],

    ['CLI Ctrl+N opens the new-account dialog', ctrl('n', { focus: 'typing' }), cli(), { type: 'openModal', key: 'cliCreate' }, true],
    ['CLI Ctrl+N without the CLI tool is taken but does nothing', ctrl('n'), cli({ cliAvailable: false }), null, true],
    ['CLI "/" focuses the account search', press('/', { focus: 'control' }), cli(), { type: 'focus', id: 'cli-search' }, true],
    ['CLI "/" while typing types a slash', press('/', { focus: 'typing' }), cli(), null, undefined],
    ['CLI ArrowDown moves down', press('ArrowDown'), cli(), { type: 'moveCliSelection', step: 1 }, true],
    ['CLI ArrowUp moves up', press('ArrowUp'), cli(), { type: 'moveCliSelection', step: -1 }, true],
    ['CLI arrows on a button keep their default', press('ArrowUp', { focus: 'control' }), cli(), null, undefined],
    ['CLI Enter launches a signed-in account', press('Enter'), cli(), { type: 'cliLaunch' }, false],
    ['CLI Enter signs in a signed-out account', press('Enter'), cli({ cliCurrent: signedOut }), { type: 'cliLogin' }, false],
    ['CLI Enter without an account does nothing', press('Enter'), cli({ cliCurrent: null }), null, undefined],
    ['CLI Ctrl+L belongs to the Desktop view', ctrl('l'), cli(), null, undefined],
    ['CLI Ctrl+R belongs to the Desktop view', ctrl('r'), cli(), null, undefined],
    ['CLI Backspace belongs to the Desktop view', press('Backspace'), cli(), null, undefined],
  ];

  it.each(cases)('%s', (_, keyPress, context, action, preventDefault) => {
    const taken = resolveShortcut(keyPress, context);
    expect(taken?.action ?? null).toEqual(action);
    expect(taken?.preventDefault).toBe(preventDefault);
  });
});

describe('focusKind', () => {
  const element = (tagName, role = null) => ({ tagName, getAttribute: (name) => (name === 'role' ? role : null) });
  const cases = [
    ['nothing focused', null, 'other'],
    ['an input', element('INPUT'), 'typing'],
    ['a text area', element('TEXTAREA'), 'typing'],
    ['a button', element('BUTTON'), 'control'],
    ['a select', element('SELECT'), 'control'],
    // Enter on "Advanced details" opens the section, and launches nothing.
    ['a section summary', element('SUMMARY'), 'control'],
    ['an element with role button', element('DIV', 'button'), 'control'],
    ['a list row', element('DIV', 'option'), 'other'],
    ['the body', element('BODY'), 'other'],
  ];
  it.each(cases)('%s counts as %s', (_, focused, kind) => {
    expect(focusKind(focused)).toBe(kind);
  });
});
