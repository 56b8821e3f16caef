// The theme switched while the window runs, by the desktop (the settings portal's signal) and by
// the page's own switch, with pictures of both themes at the window's opening and smallest sizes.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { until } from './support/driver.js';
import { arrangeAccounts, clickOn } from './support/page.js';
import { openWindow } from './support/world.js';

const prefersDark = (win) => win.run('return matchMedia("(prefers-color-scheme: dark)").matches;');
// The page's own background, as drawn: dark themes draw it darker than mid-grey.
const drawnDark = (win) =>
  win.run(`const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\\d+/g).map(Number);
           return (0.2126 * r + 0.7152 * g + 0.0722 * b) < 128;`);

describe('the theme at run time', () => {
  let win;
  beforeAll(async () => {
    win = await openWindow({ scheme: 2, arrange: arrangeAccounts({ profiles: ['Personal', 'Work'], accounts: [{ name: 'Research', signedIn: true }] }) });
    await win.session.waitFor('#list [role="option"]');
  });
  afterAll(async () => {
    await win?.close();
  });

  it('follows the desktop through the portal while the switch says Auto', async () => {
    expect(await prefersDark(win)).toBe(false);
    expect(await drawnDark(win)).toBe(false);
    win.world.emitColorScheme(1);
    await until(() => prefersDark(win), 'the page to prefer dark');
    await until(() => drawnDark(win), 'the page drawn dark');
    win.world.emitColorScheme(2);
    await until(async () => !(await prefersDark(win)), 'the page to prefer light again');
  });

  it('takes the page\'s own switch over the desktop, and back to Auto', async () => {
    await clickOn(win, '#app-desktop .theme-switch button', 'Dark');
    await until(() => drawnDark(win), 'the page drawn dark by its switch');
    expect(await win.run('return document.documentElement.dataset.theme;')).toBe('dark');
    await clickOn(win, '#app-desktop .theme-switch button', 'Auto');
    await until(async () => !(await drawnDark(win)), 'the page back on the desktop\'s light');
    expect(await win.run('return document.documentElement.hasAttribute("data-theme");')).toBe(false);
  });

  // [theme, width, height, its button on the switch]
  it.each([
    ['light', 1120, 720, 'Light'],
    ['dark', 1120, 720, 'Dark'],
    ['light', 960, 640, 'Light'],
    ['dark', 960, 640, 'Dark'],
  ])('draws the %s theme at %i × %i', async (theme, width, height, label) => {
    await win.session.setWindowSize(width, height);
    await clickOn(win, '#app-desktop .theme-switch button', label);
    await until(async () => (await drawnDark(win)) === (theme === 'dark'), `the ${theme} theme`);
    await win.screenshot(`desktop-${theme}-${width}x${height}`);
    await clickOn(win, '#app-desktop .view-switch button', 'CLI');
    await win.session.waitFor('#cli-view:not(.hidden) .hero-name');
    await win.screenshot(`cli-${theme}-${width}x${height}`);
    await clickOn(win, '#cli-view .view-switch button', 'Desktop');
    await win.session.waitFor('#app-desktop:not(.hidden)');
  });
});
