// Dialogs in states the real window's suite does not reach quickly: a menu closed by a shortcut's
// dialog, stacked dialogs handing the focus down, long dialogs keeping their title and buttons in
// view while their body scrolls. Each dialog's own keyboard rules are tested in the real window
// (webkit/dialogs.webkit.js), where WebKitGTK reports the keys.

import { describe, expect, inject, it } from 'vitest';
import { framePage, openPage, sampleAccount, sampleProfile, screenshotScenes, transitionsDone } from './support.js';

const url = inject('pageUrl');

const desktopView = (page) => page.locator('#app-desktop');
const cliView = (page) => page.locator('#cli-view');
const toCli = async (page) => {
  await desktopView(page).locator('.view-switch').getByRole('button', { name: 'CLI' }).click();
  await cliView(page).locator('.hero-name').waitFor();
};
const advanced = (view) => view.getByText('Advanced details').click();
// The top layer, whatever its role: a locator by role leaves out the inert layers beneath it.
const topLayer = (page) => page.locator('.modal:not([inert])');

// Presses Enter on a control as the keyboard would reach it, marking it to find it again.
async function pressOn(control) {
  await control.evaluate((element) => element.setAttribute('data-opener', ''));
  await control.focus();
  await control.press('Enter');
}

// The focused element, described against the top layer.
const focusState = (page) =>
  page.evaluate(() => {
    const focused = document.activeElement;
    const layers = [...document.querySelectorAll('.modal:not([inert])')];
    return {
      inside: layers.length === 1 && layers[0].contains(focused),
      opener: focused?.hasAttribute('data-opener') ?? false,
      what: `${focused?.tagName.toLowerCase()}${focused?.id ? `#${focused.id}` : ''} "${(focused?.textContent ?? '').trim().slice(0, 30)}"`,
    };
  });

const frames = [
  [960, 640, 'dark'],
  [1120, 720, 'light'],
];

const selectedRow = (view) => view.locator('[role="option"][aria-selected="true"]');

describe.each(frames)('at %i × %i in the %s theme', (width, height, colorScheme) => {
  const frame = framePage(url, { width, height, colorScheme });

  it.each([
    ['Desktop', async () => {}, 'Create Desktop profile'],
    ['CLI', toCli, 'Create CLI account'],
  ])('a menu of the %s view closes when a shortcut opens a dialog, which gives the focus back to the row', async (_view, arrange, title) => {
    const page = await frame.fresh();
    await arrange(page);
    const row = selectedRow(page.locator('.app:not(.hidden)'));
    await row.evaluate((element) => element.setAttribute('data-opener', ''));
    await row.focus();
    await page.keyboard.press('Shift+F10');
    await page.getByRole('menu').waitFor();
    await page.keyboard.press('Control+n');
    await expect.poll(() => topLayer(page).locator('.modal-title').textContent()).toBe(title);
    expect(await page.getByRole('menu').count()).toBe(0);
    await page.keyboard.press('Escape');
    await topLayer(page).waitFor({ state: 'detached' });
    expect(await focusState(page)).toMatchObject({ opener: true });
  });
});

// A dialog that a key opened while the focus was on nothing gives it, when it closes, to the control
// that stands for the key: the view's New button for Ctrl+N, the selected row for the keys that act
// on the selection. [key, brings the page to the key's view, the title of the dialog, the control]
const keyDialogs = [
  ['Control+n', async () => {}, 'Create Desktop profile', '#app-desktop .new-entry'],
  ['Delete', async () => {}, 'Delete "Personal"?', '#list [aria-selected="true"]'],
  ['Control+n', toCli, 'Create CLI account', '#cli-new-side'],
  ['Enter', toCli, 'Choose your terminal', '#cli-list [aria-selected="true"]'],
];

describe.each(frames)('a dialog a key opened, at %i × %i in the %s theme', (width, height, colorScheme) => {
  const frame = framePage(url, { width, height, colorScheme });

  it.each(keyDialogs)('by %s, gives the focus back to the control that stands for the key', async (key, arrange, title, control) => {
    const page = await frame.fresh();
    await arrange(page);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press(key);
    await expect.poll(() => topLayer(page).locator('.modal-title').textContent()).toBe(title);
    await page.keyboard.press('Escape');
    await topLayer(page).waitFor({ state: 'detached' });
    await expect.poll(() => page.locator(control).evaluate((element) => element === document.activeElement)).toBe(true);
  });
});

describe('Enter in a dialog', () => {
  const shell = {
    answers: {
      claude_found: true,
      cli_available: true,
      list_profiles: [sampleProfile('Work', 'work')],
      list_cli_profiles: [sampleAccount('Research', 'research')],
      get_usage_board: [],
      get_launch_history: ['/home/you/ops', '/home/you/code/site'],
    },
  };
  const sent = (page, command) => page.evaluate((c) => window.__fake.calls.some((call) => call.command === c), command);
  const openLaunch = async (page) => {
    await toCli(page);
    await cliView(page).getByRole('button', { name: 'Launch CLI' }).click();
  };

  // [control, opens its dialog, finds the control in it (a box or radio button not yet checked),
  // the command of the dialog's main action, whether Enter there completes it]
  const cases = [
    ['the path of the Desktop settings', (page) => desktopView(page).getByRole('button', { name: '⚙ Settings' }).click(),
      (d) => d.locator('#desktop-exe'), 'set_desktop_exe_override', true],
    ['the box that erases a profile\'s data', async (page) => {
      await advanced(desktopView(page));
      await desktopView(page).getByRole('button', { name: 'Delete profile…' }).click();
    }, (d) => d.getByRole('checkbox'), 'delete_profile', false],
    ['a remembered box of a launch', openLaunch, (d) => d.getByRole('checkbox').first(), 'launch_cli_profile', false],
    ['a recent folder of a launch', openLaunch, (d) => d.getByRole('radio').nth(1), 'launch_cli_profile', false],
  ];

  it.each(cases)('on %s', async (_name, open, find, command, completes) => {
    const { page, context, errors } = await openPage(url, { shell, ready: (p) => p.locator('.hero-name').waitFor() });
    await open(page);
    const control = find(topLayer(page));
    await control.waitFor();
    await control.focus();
    await page.keyboard.press('Enter');
    if (completes) {
      await topLayer(page).waitFor({ state: 'detached' });
      expect(await sent(page, command)).toBe(true);
    } else {
      // Keys are handled in turn: once Space has checked the control, Enter has been handled too.
      await page.keyboard.press('Space');
      await expect.poll(() => control.isChecked()).toBe(true);
      expect(await topLayer(page).count()).toBe(1);
      expect(await sent(page, command)).toBe(false);
    }
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('stacked dialogs', () => {
  it('an error above a dialog holds the focus, and OK hands it back to the dialog', async () => {
    const { page, context, errors } = await openPage(url, { ready: (p) => p.locator('.hero-name').waitFor() });
    await pressOn(desktopView(page).getByRole('button', { name: 'New profile' }));
    await page.keyboard.type('Work');
    await page.keyboard.press('Enter');
    const error = page.getByRole('alertdialog', { name: 'Something went wrong' });
    await error.waitFor();
    // The focus moves in once the key press that opened the dialog is over.
    await expect.poll(() => page.evaluate(() => document.activeElement.textContent)).toBe('OK');
    // The dialog beneath is as unreachable as the page.
    expect(await page.locator('.modal[role="dialog"]').evaluate((layer) => layer.inert)).toBe(true);
    for (const key of ['Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      expect(await page.evaluate(() => document.activeElement.textContent)).toBe('OK');
    }

    await page.keyboard.press('Enter');
    await error.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement.id)).toBe('new-name');
    expect(await page.inputValue('#new-name')).toBe('Work');

    // Escape closes both, and the focus goes back to what opened the first.
    await page.keyboard.press('Enter');
    await error.waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.modal').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement.hasAttribute('data-opener'))).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('a dialog opening beneath the error dialog waits there for the focus', async () => {
    const shell = { answers: { list_profiles: [sampleProfile('Work', 'work')], get_usage_board: [] } };
    const { page, context, errors } = await openPage(url, { shell, ready: (p) => p.locator('.hero-name').waitFor() });
    await page.waitForFunction(() => ['tray://error', 'tray://open-overview'].every((event) => window.__fake.listening().includes(event)));
    await page.evaluate(() => window.__fake.emit('tray://error', 'Claude Desktop not found.'));
    await page.getByRole('alertdialog').waitFor();
    await page.evaluate(() => window.__fake.emit('tray://open-overview', null));
    await page.locator('.usage-card').waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement.textContent)).toBe('OK');

    await page.keyboard.press('Enter');
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement.textContent)).toBe('Done');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('a menu the pointer left open goes when the tray opens a dialog or switches the view', async () => {
    const shell = { answers: { list_profiles: [sampleProfile('Work', 'work')], get_usage_board: [], cli_available: true, list_cli_profiles: [sampleAccount('Work', 'work')] } };
    const { page, context, errors } = await openPage(url, { shell, ready: (p) => p.locator('.hero-name').waitFor() });
    await page.waitForFunction(() => ['tray://open-overview', 'tray://launch-cli'].every((event) => window.__fake.listening().includes(event)));
    const row = selectedRow(desktopView(page));
    const menu = page.getByRole('menu');

    await row.click({ button: 'right' });
    await menu.waitFor();
    await page.evaluate(() => window.__fake.emit('tray://open-overview', null));
    await page.getByRole('dialog', { name: 'Usage' }).waitFor();
    expect(await menu.count()).toBe(0);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Usage' }).waitFor({ state: 'detached' });

    // Hidden with its view, it is not there when the view comes back. (The tray's account has gone
    // meanwhile, so no dialog opens.)
    await row.click({ button: 'right' });
    await menu.waitFor();
    await page.evaluate(() => window.__fake.emit('tray://launch-cli', 'Gone'));
    await page.getByText('“Gone” is no longer here.').waitFor();
    await cliView(page).getByRole('button', { name: 'Desktop' }).click();
    await desktopView(page).locator('.hero-name').waitFor();
    expect(await menu.count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });
});

// Long names, many rows, long lines: the fake shell's answers for the dialogs with the most in them.
const longName = (n) => `Client ${n} — Northwind Traders International Holdings, Research Division`;
const profiles = Array.from({ length: 8 }, (_, n) => sampleProfile(longName(n + 1), `client-${n + 1}`, { running: n === 0 }));
const accounts = Array.from({ length: 6 }, (_, n) => sampleAccount(longName(n + 11), `client-${n + 11}`));
const reading = { session_pct: 91, weekly_pct: 47, session_resets_at: null, weekly_resets_at: null, fetched_at: null };
const board = [...profiles.map((p) => ['desktop', p]), ...accounts.map((a) => ['cli', a])].map(([kind, entry]) => ({
  key: `${kind}:${entry.slug}`,
  kind,
  name: entry.name,
  slug: entry.slug,
  running: Boolean(entry.running),
  reading,
  stale: true,
}));
const answers = {
  claude_found: true,
  cli_available: true,
  list_profiles: profiles,
  list_cli_profiles: accounts,
  get_usage_board: board,
  get_app_prefs: { tray: true, close_to_tray: true, background_usage_check: false, usage_alerts: true, close_to_tray_on: true, tray_available: true },
  get_desktop_exe_override: '/opt/claude-desktop/a/very/long/path/to/the/Claude Desktop program/claude-desktop',
  get_reopen_after_update: true,
  get_deeplink_status: { supported: true, enabled: true, broker_installed: true, current_handler: 'claude-desktop.desktop', active: false },
  list_cli_provider_models: Array.from({ length: 20 }, (_, n) => ({ id: `vql/gpt-5.6-sol-with-a-long-model-id-${n}`, label: n % 2 ? null : `Model ${n}` })),
  list_terminals: Array.from({ length: 9 }, (_, n) => ({ id: `terminal-${n}`, name: `Terminal emulator number ${n}` })),
  list_browsers: Array.from({ length: 5 }, (_, n) => ({ id: `browser-${n}`, name: `Browser ${n}` })),
  get_browser_prefs: { browser_id: null, custom_path: null, reuse_profile: true },
  get_cli_provider_config: { auth_mode: 'api_key', base_url: 'https://relay.example.net/v1', api_key: 'sk-test', model: 'deepseek-chat', small_fast_model: null, bridge: false, bridge_port: null },
};

// Where the top dialog's title, button row and card are, and whether its body has more than it shows.
const topDialogBoxes = (page) =>
  page.locator('.modal:not([inert]) .modal-card').evaluate((card) => {
    const box = (element) => {
      const { top, bottom } = element.getBoundingClientRect();
      return { top, bottom };
    };
    const body = card.querySelector('.modal-body');
    return {
      title: box(card.querySelector('.modal-title')),
      actions: box(card.querySelector('.modal-actions')),
      card: box(card),
      scrolls: body.scrollHeight > body.clientHeight,
    };
  });

// The title and the button row stand inside the card, and the card inside the window, before and
// after the body is scrolled to its end; the picture is taken there.
async function keepsTitleAndButtonsInView(page) {
  await transitionsDone(page);
  const before = await topDialogBoxes(page);
  expect(before.scrolls).toBe(true);
  const { innerHeight } = await page.evaluate(() => ({ innerHeight: window.innerHeight }));
  const inView = ({ title, actions, card }) => title.top >= card.top && actions.bottom <= card.bottom && card.top >= 0 && card.bottom <= innerHeight;
  expect(inView(before), JSON.stringify(before)).toBe(true);
  await page.locator('.modal:not([inert]) .modal-body').evaluate((body) => body.scrollTo(0, body.scrollHeight));
  expect(await topDialogBoxes(page)).toEqual(before);
}

// [dialog, opens it from its view with all its content drawn]
const longDialogs = [
  ['usage', async (page) => {
    await desktopView(page).getByRole('button', { name: 'Usage', exact: true }).click();
    await page.locator('.usage-row').nth(13).waitFor();
  }],
  ['desktop-settings', async (page) => {
    await desktopView(page).getByRole('button', { name: '⚙ Settings' }).click();
    await page.getByText('Usage alerts').waitFor();
  }],
  ['cli-settings', async (page) => {
    await toCli(page);
    await cliView(page).getByRole('button', { name: '⚙ Settings' }).click();
    await page.getByText('Usage alerts').waitFor();
  }],
  ['cli-create-api-key', async (page) => {
    await toCli(page);
    await page.locator('#cli-new-side').click();
    await page.fill('#cli-new-name', longName(30));
    await page.getByRole('button', { name: 'Use an API key' }).click();
  }],
  ['provider', async (page) => {
    await toCli(page);
    await advanced(cliView(page));
    await cliView(page).locator('.card', { hasText: 'Provider' }).getByRole('button', { name: 'Change…' }).click();
    await page.locator('#provider-key').waitFor();
    await page.getByRole('dialog').getByText('Advanced', { exact: true }).click();
  }],
  ['models', async (page) => {
    await toCli(page);
    await cliView(page).locator('.picker-trigger').click();
    await page.getByRole('button', { name: 'Add or remove models…' }).click();
    await page.locator('.model-row').nth(19).waitFor();
  }],
  ['error-over-a-dialog', async (page) => {
    await desktopView(page).getByRole('button', { name: '⚙ Settings' }).click();
    await page.getByText('Usage alerts').waitFor();
    const text = Array.from({ length: 40 }, (_, n) => `line ${n + 1}: the program said something long about what went wrong`).join('\n');
    await page.evaluate((error) => window.__fake.emit('tray://error', error), text);
    await page.getByRole('alertdialog').waitFor();
  }],
].map(([name, open]) => [name, async (page) => {
  await open(page);
  await keepsTitleAndButtonsInView(page);
}]);

describe('long dialogs keep their title and buttons in view and scroll their body', () => {
  screenshotScenes(url, 'dialog-long', longDialogs, async () => {}, { shell: { answers } });

  // The launch dialog's model picker sits low in a body that scrolls; its list opens in sight.
  it.each(['click', 'Enter'])('a model list opened by %s below the fold of a dialog is brought into view', async (how) => {
    const folders = Array.from({ length: 5 }, (_, n) => `/home/you/code/clients/northwind/research-division/project-${n}`);
    const shell = { answers: { ...answers, get_launch_history: folders } };
    const { page, context, errors } = await openPage(url, { shell, viewport: { width: 960, height: 640 }, ready: (p) => p.locator('.hero-name').waitFor() });
    await toCli(page);
    await cliView(page).getByRole('button', { name: 'Launch CLI' }).click();
    await topLayer(page).getByRole('button', { name: 'Continue' }).click();
    const launch = page.getByRole('dialog', { name: 'Launch from…' });
    const trigger = launch.locator('.picker-trigger');
    await trigger.waitFor();
    if (how === 'click') await trigger.click();
    else await trigger.press('Enter');
    const panel = launch.locator('.picker-panel');
    await panel.waitFor();
    const inBody = () =>
      panel.evaluate((element) => {
        const list = element.getBoundingClientRect();
        const body = element.closest('.modal-body').getBoundingClientRect();
        return list.top >= body.top - 1.5 && list.bottom <= body.bottom + 1.5;
      });
    await expect.poll(inBody).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });
});
