// What the tests do with the page again and again: reach a control as the keyboard would, read the
// top dialog, arrange a world with profiles and accounts.

import { relative } from 'node:path';
import { until } from './driver.js';

export const TOP_LAYER = '.modal:not([inert])';

// Marks the first drawn element matching `css` (whose text is `text`, when given) with `mark`.
export async function mark(win, css, text, name = 'data-target') {
  await until(
    () =>
      win.run(
        `for (const old of document.querySelectorAll('[' + arguments[2] + ']')) old.removeAttribute(arguments[2]);
         // The text a reader hears: without the marks hidden from assistive technology.
         const heard = (e) => {
           const copy = e.cloneNode(true);
           for (const hidden of copy.querySelectorAll('[aria-hidden="true"]')) hidden.remove();
           return copy.textContent.replace(/\\s+/g, ' ').trim();
         };
         const found = [...document.querySelectorAll(arguments[0])].find((e) => e.getClientRects().length > 0 &&
           (arguments[1] === null || heard(e) === arguments[1] || e.getAttribute('aria-label') === arguments[1]));
         if (found) found.setAttribute(arguments[2], '');
         return !!found;`,
        css,
        text ?? null,
        name,
      ),
    `a control "${css}"${text ? ` reading "${text}"` : ''}`,
  );
  return `[${name}]`;
}

// Puts the focus on a control, marked as the opener, and presses Enter on it: a dialog opened as a
// keyboard user opens it.
export async function pressOn(win, css, text) {
  const opener = await mark(win, css, text, 'data-opener');
  await win.run('document.querySelector(arguments[0]).focus();', opener);
  await win.session.press('Enter');
  return opener;
}

// Puts the focus on a control without pressing anything, as Tab would bring it there.
export async function focusOn(win, css, text) {
  const target = await mark(win, css, text);
  await win.run('document.querySelector(arguments[0]).focus();', target);
}

export async function clickOn(win, css, text) {
  await win.session.click(await mark(win, css, text));
}

export const dialogTitle = (win) => win.text(`${TOP_LAYER} .modal-title`);

export async function waitForDialog(win, title) {
  await win.waitForText(`${TOP_LAYER} .modal-title`, title);
}

export const noDialog = (win) => win.session.waitGone('.modal');

// The focused element is inside the one layer that is not inert.
export const focusInsideTop = (win) =>
  win.run(`const layers = [...document.querySelectorAll('${TOP_LAYER}')];
           return layers.length === 1 && layers[0].contains(document.activeElement);`);

// Switches to the CLI view by its switch, and waits for its accounts.
export async function toCli(win) {
  await clickOn(win, '#app-desktop .view-switch button', 'CLI');
  await win.session.waitFor('#cli-view:not(.hidden)');
}

export const signedIn = (expiresAt = Date.now() + 30 * 24 * 3600 * 1000) => ({
  claudeAiOauth: { accessToken: 'test-token', refreshToken: 'test-refresh', expiresAt, scopes: ['user:inference'], subscriptionType: 'pro' },
});

// Desktop profiles and CLI accounts made through the real commands before the window opens.
export function arrangeAccounts({ profiles = [], accounts = [] }) {
  return (world) => {
    for (const name of profiles) world.invoke('create_profile', { name });
    for (const { name, signedIn: on } of accounts) {
      world.invoke('create_cli_profile', { name });
      if (on) {
        const [account] = world.invoke('list_cli_profiles').filter((entry) => entry.name === name);
        world.write(`${relative(world.root, account.config_dir)}/.credentials.json`, signedIn());
      }
    }
  };
}
