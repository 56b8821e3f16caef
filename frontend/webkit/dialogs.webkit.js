// Every dialog's keyboard rules in the real window, with the keys WebKitGTK itself reports: the
// focus starts where it should, Tab and Shift+Tab go round inside from the last and the first
// control, Escape closes and gives the focus back to the control that opened it, and Enter
// completes the main action. The rows' menus open by Shift+F10 and walk by the arrow keys.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { until } from './support/driver.js';
import { TOP_LAYER, arrangeAccounts, clickOn, focusInsideTop, mark, noDialog, pressOn, toCli, waitForDialog } from './support/page.js';
import { openWindow } from './support/world.js';

const desktopView = '#app-desktop';
const cliView = '#cli-view';
const advanced = async (win, view) => clickOn(win, `${view} .advanced-title`, 'Advanced details');
// Enter's outcome in the dialogs that make or rename an entry: the list shows it.
const listShows = (list, text) => (win) =>
  until(() => win.run('return [...document.querySelectorAll(arguments[0] + " [role=option]")].some((e) => e.textContent.includes(arguments[1]));', list, text), `${list} to show "${text}"`);

// One world for the table: two Desktop profiles, an account signed in and one that is not.
const arrange = arrangeAccounts({
  profiles: ['Personal', 'Work'],
  accounts: [
    { name: 'Research', signedIn: true },
    { name: 'Side Project', signedIn: false },
  ],
});

// [dialog, its title, arranges the page and opens it by the keyboard (gives the opener), where the
// focus starts, the first and the last control, what Enter on the start completes (or null where
// the start is Cancel)]
const dialogs = [
  ['create', 'Create Desktop profile', (win) => pressOn(win, `${desktopView} .new-entry`),
    '#new-name', '#new-name', `${TOP_LAYER} .modal-actions .primary`,
    { type: 'Teams', done: listShows('#list', 'Teams') }],
  ['edit', 'Change accent', async (win) => {
    await advanced(win, desktopView);
    return pressOn(win, `${desktopView} .card button`, 'Change…');
  }, `${TOP_LAYER} .modal-actions .primary`, `${TOP_LAYER} input[type="radio"]:checked, ${TOP_LAYER} .swatch`, `${TOP_LAYER} .modal-actions .primary`, null],
  ['del', 'Delete "Personal"?', async (win) => {
    await advanced(win, desktopView);
    return pressOn(win, `${desktopView} button`, 'Delete profile…');
  }, `${TOP_LAYER} .modal-actions button:first-child`, `${TOP_LAYER} input[type="checkbox"]`, `${TOP_LAYER} .modal-actions button:last-child`, null],
  // A settings body holds more than it shows, so it is a stop of its own before its first field.
  ['desktopSettings', 'Settings', (win) => pressOn(win, `${desktopView} button`, '⚙ Settings'),
    '#desktop-exe', `${TOP_LAYER} .modal-body`, `${TOP_LAYER} .modal-actions .primary`, null],
  ['copySession', 'Continue in another profile', (win) => pressOn(win, `${desktopView} button`, 'Copy to profile…'),
    '#copySession-target', '#copySession-target', `${TOP_LAYER} .modal-actions button:first-child`, null],
  ['usageOverview', 'Usage', (win) => pressOn(win, `${desktopView} button`, 'Usage'),
    `${TOP_LAYER} .modal-actions .primary`, `${TOP_LAYER} .modal-card button`, `${TOP_LAYER} .modal-actions .primary`, null],
  ['cliCreate', 'Create CLI account', async (win) => {
    await toCli(win);
    return pressOn(win, '#cli-new-side');
  }, '#cli-new-name', '#cli-new-name', `${TOP_LAYER} .modal-actions button:last-child`,
    { type: 'Teams', done: listShows('#cli-list', 'Teams') }],
  ['cliEdit', 'Edit account', async (win) => {
    await toCli(win);
    return pressOn(win, `${cliView} button`, 'Edit account name');
  }, '#cli-edit-name', '#cli-edit-name', `${TOP_LAYER} .modal-actions button:last-child`,
    { type: ' Lab', done: listShows('#cli-list', 'Lab') }],
  ['cliDel', 'Delete "Research"?', async (win) => {
    await toCli(win);
    await advanced(win, cliView);
    return pressOn(win, `${cliView} button`, 'Delete account…');
  }, `${TOP_LAYER} .modal-actions button:first-child`, `${TOP_LAYER} .modal-actions button:first-child`, `${TOP_LAYER} .modal-actions button:last-child`, null],
  ['ide', 'Open a project', async (win) => {
    await toCli(win);
    return pressOn(win, `${cliView} button`, 'Open project…');
  }, '#ide-select', '#ide-select', `${TOP_LAYER} .modal-actions button:last-child`, null],
  ['provider', 'Provider', async (win) => {
    await toCli(win);
    await advanced(win, cliView);
    return pressOn(win, `${cliView} .card button`, 'Change…');
  }, `${TOP_LAYER} .modal-actions .primary`, `${TOP_LAYER} .modal-card button`, `${TOP_LAYER} .modal-actions .primary`, null],
  ['terminal', 'Choose your terminal', async (win) => {
    await toCli(win);
    return pressOn(win, `${cliView} button`, 'Launch CLI');
  }, `${TOP_LAYER} input[type="radio"]:checked`, `${TOP_LAYER} input[type="radio"]:checked`, `${TOP_LAYER} .modal-actions button:last-child`, null],
  // Opened from the terminal picker, which it replaces: it gives the focus back to what opened the picker.
  ['launchLocation', 'Launch from…', async (win) => {
    await toCli(win);
    const opener = await pressOn(win, `${cliView} button`, 'Launch CLI');
    await waitForDialog(win, 'Choose your terminal');
    const next = await mark(win, `${TOP_LAYER} .modal-actions button`, 'Continue', 'data-next');
    await win.run('document.querySelector(arguments[0]).focus();', next);
    await win.session.press('Enter');
    return opener;
  }, `${TOP_LAYER} .modal-actions .primary`, `${TOP_LAYER} .modal-card button`, `${TOP_LAYER} .modal-actions .primary`, null],
  ['settings', 'Settings', async (win) => {
    await toCli(win);
    return pressOn(win, `${cliView} button`, '⚙ Settings');
  }, `${TOP_LAYER} input[name="settings-terminal"]`, `${TOP_LAYER} .modal-body`, `${TOP_LAYER} .modal-actions .primary`, null],
  ['cliCopySession', 'Continue in another account', async (win) => {
    await toCli(win);
    return pressOn(win, `${cliView} button`, 'Copy to account…');
  }, '#cliCopySession-target', '#cliCopySession-target', `${TOP_LAYER} .modal-actions button:first-child`, null],
];

describe('each dialog in the real window', () => {
  let win;
  beforeAll(async () => {
    // Two terminals and none chosen: a launch asks which.
    win = await openWindow({ arrange, fakes: { xterm: {} } });
  });
  afterAll(async () => {
    await win?.close();
  });

  // Back to the Desktop view with nothing open, as the window starts.
  async function reset() {
    await win.run('location.reload();');
    await until(() => win.run('return document.readyState === "complete" && !!document.querySelector("#list [role=option]");'), 'the page again');
  }

  it.each(dialogs)('%s holds the keyboard and gives it back', async (_name, title, open, start, first, last) => {
    await reset();
    const opener = await open(win);
    await waitForDialog(win, title);
    await win.waitForFocus(start);

    // The page behind is inert.
    expect(await win.run('return ["#app-desktop", "#cli-view"].map((id) => document.querySelector(id).inert);')).toEqual([true, true]);

    // Round and round, from either end: Shift+Tab on the first goes to the last, Tab on the last to
    // the first. The dialog moves the focus itself: the engine's own move, which WebKitGTK makes for
    // a press the page does not recognise, may leave the page.
    await win.run(`window.__movedByEngine = [];
      window.addEventListener('keydown', (e) => { if (e.code === 'Tab' && !e.defaultPrevented) window.__movedByEngine.push(e.shiftKey ? 'Shift+Tab' : 'Tab'); });
      document.querySelector(arguments[0]).focus();`, first);
    await win.session.press(['Shift', 'Tab']);
    expect(await focusInsideTop(win), `Shift+Tab on the first control left the dialog: ${await win.focused()}`).toBe(true);
    expect(await win.focusIs(last), `Shift+Tab on the first control reached ${await win.focused()}`).toBe(true);
    await win.session.press('Tab');
    expect(await win.focusIs(first), `Tab on the last control reached ${await win.focused()}`).toBe(true);
    expect(await win.run('return window.__movedByEngine;')).toEqual([]);

    // Every stop in turn stays inside, and the walk comes back to the start.
    for (const key of ['Tab', ['Shift', 'Tab']]) {
      await win.run('document.querySelector(arguments[0]).focus();', start);
      const seen = [];
      for (let press = 0; press < 40; press += 1) {
        await win.session.press(key);
        seen.push(await win.focused());
        expect(await focusInsideTop(win), `${key} reached ${seen.at(-1)}`).toBe(true);
        if (await win.focusIs(start)) break;
      }
      expect(await win.focusIs(start), `${key} went ${seen.join(', ')}`).toBe(true);
    }

    await win.session.press('Escape');
    await noDialog(win);
    await win.waitForFocus(opener);
    expect(await win.run('return ["#app-desktop", "#cli-view"].map((id) => document.querySelector(id).inert);')).toEqual([false, false]);
  });

  it.each(dialogs.filter((row) => row[6]))('Enter in %s completes its main action', async (_name, title, open, start, _first, _last, enter) => {
    await reset();
    await open(win);
    await waitForDialog(win, title);
    await win.waitForFocus(start);
    if (enter.type) await win.session.type(enter.type);
    await win.session.press('Enter');
    await noDialog(win);
    await enter.done(win);
  });

  // A row's menu opens from the keyboard on its first item, walks by the arrow keys, Home and End,
  // closes by Tab with the focus back on the row, and its item's dialog gives the focus back there.
  it.each([
    ['a Desktop row', async () => {}, '#list', ['Edit accent', 'Delete'], 'Edit accent', 'Change accent'],
    ['a CLI row', toCli, '#cli-list', ['Edit', 'Delete'], 'Edit', 'Edit account'],
  ])('the menu of %s by Shift+F10', async (_name, arrange, list, items, chosen, title) => {
    await reset();
    await arrange(win);
    const row = await mark(win, `${list} [role="option"][aria-selected="true"]`, null, 'data-opener');
    await win.run('document.querySelector(arguments[0]).focus();', row);
    await win.session.press(['Shift', 'F10']);
    await win.session.waitFor('[role="menu"]');
    const focusedItem = () => win.run('return document.activeElement.closest("[role=menu]") ? document.activeElement.textContent.trim() : null;');
    expect(await focusedItem()).toBe(items[0]);
    await win.session.press('End');
    expect(await focusedItem()).toBe(items.at(-1));
    await win.session.press('ArrowDown');
    expect(await focusedItem()).toBe(items[0]);
    await win.session.press('ArrowUp');
    expect(await focusedItem()).toBe(items.at(-1));
    await win.session.press('Home');
    expect(await focusedItem()).toBe(items[0]);
    await win.session.press('Tab');
    await win.session.waitGone('[role="menu"]');
    await win.waitForFocus(row);

    await win.session.press(['Shift', 'F10']);
    await win.session.waitFor('[role="menu"]');
    for (let at = 0; at < items.indexOf(chosen); at += 1) await win.session.press('ArrowDown');
    await win.session.press('Enter');
    await waitForDialog(win, title);
    await win.session.press('Escape');
    await noDialog(win);
    await win.waitForFocus(row);
  });
});
