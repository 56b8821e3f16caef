// What every dialog does with the keyboard, opened by the keyboard from the control that opens it:
// the focus starts inside it, Tab and Shift+Tab go round inside it, the page behind is inert, and on
// closing the focus goes back to that control. Stacked dialogs hand the focus down. Long dialogs keep
// their title and buttons in view while their body scrolls.

import { describe, expect, inject, it } from 'vitest';
import { framePage, openPage, sampleAccount, sampleProfile, screenshotScenes, transitionsDone } from './support.js';

const url = inject('pageUrl');

const desktopView = (page) => page.locator('#app-desktop');
const cliView = (page) => page.locator('#cli-view');
const toCli = async (page) => {
  await desktopView(page).locator('.view-switch').getByRole('button', { name: 'CLI' }).click();
  await cliView(page).locator('.hero-name').waitFor();
};
const pickAccount = (page, name) => page.locator('#cli-list [role="option"]', { hasText: name }).click();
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
      first: focused?.hasAttribute('data-first') ?? false,
      what: `${focused?.tagName.toLowerCase()}${focused?.id ? `#${focused.id}` : ''} "${(focused?.textContent ?? '').trim().slice(0, 30)}"`,
    };
  });

// [dialog, opens from (arranges the page, returns the control that opens it, or opens it itself
// and returns the control to come back to), where its focus starts]
const dialogs = [
  ['create', async (page) => desktopView(page).getByRole('button', { name: 'New profile' }), (d) => d.locator('#new-name')],
  ['edit', async (page) => {
    await advanced(desktopView(page));
    return desktopView(page).getByRole('button', { name: 'Change…' });
  }, (d) => d.getByRole('button', { name: 'Done' })],
  ['del', async (page) => {
    await advanced(desktopView(page));
    return desktopView(page).getByRole('button', { name: 'Delete profile…' });
  }, (d) => d.getByRole('button', { name: 'Cancel' })],
  ['desktopSettings', async (page) => desktopView(page).getByRole('button', { name: '⚙ Settings' }), (d) => d.locator('#desktop-exe')],
  ['copySession', async (page) => desktopView(page).getByRole('button', { name: 'Copy to profile…' }), (d) => d.locator('#copySession-target')],
  ['usageOverview', async (page) => desktopView(page).getByRole('button', { name: 'Usage', exact: true }), (d) => d.getByRole('button', { name: 'Done' })],
  ['cliCreate', async (page) => {
    await toCli(page);
    return page.locator('#cli-new-side');
  }, (d) => d.locator('#cli-new-name')],
  ['cliEdit', async (page) => {
    await toCli(page);
    return cliView(page).getByRole('button', { name: 'Edit account name' });
  }, (d) => d.locator('#cli-edit-name')],
  ['cliDel', async (page) => {
    await toCli(page);
    await advanced(cliView(page));
    return cliView(page).getByRole('button', { name: 'Delete account…' });
  }, (d) => d.getByRole('button', { name: 'Cancel' })],
  ['terminal', async (page) => {
    await toCli(page);
    return cliView(page).getByRole('button', { name: 'Launch CLI' });
  }, (d) => d.locator('input[type="radio"]:checked')],
  // Opened from the terminal picker, which it replaces: it goes back to what opened the picker.
  ['launchLocation', async (page) => {
    await toCli(page);
    const launch = cliView(page).getByRole('button', { name: 'Launch CLI' });
    await pressOn(launch);
    await topLayer(page).getByRole('button', { name: 'Continue' }).press('Enter');
    return launch;
  }, (d) => d.locator('input[type="radio"]:checked')],
  ['ide', async (page) => {
    await toCli(page);
    return cliView(page).getByRole('button', { name: 'Open project…' }).first();
  }, (d) => d.locator('#ide-select')],
  ['provider', async (page) => {
    await toCli(page);
    await advanced(cliView(page));
    return cliView(page).locator('.card', { hasText: 'Provider' }).getByRole('button', { name: 'Change…' });
  }, (d) => d.getByRole('button', { name: 'Save' })],
  ['provider of an API-key account', async (page) => {
    await toCli(page);
    await pickAccount(page, 'DeepSeek');
    await advanced(cliView(page));
    return cliView(page).locator('.card', { hasText: 'Provider' }).getByRole('button', { name: 'Change…' });
  }, (d) => d.locator('#provider-key')],
  // Opened from a row of the model picker's list, which goes with it: it goes back to the picker.
  ['models', async (page) => {
    await toCli(page);
    const picker = cliView(page).locator('.picker-trigger');
    await pressOn(picker);
    await cliView(page).getByRole('button', { name: 'Add or remove models…' }).press('Enter');
    return picker;
  }, (d) => d.getByPlaceholder('Model id, e.g. vql/gpt-5.6-sol')],
  ['browserProfile', async (page) => {
    await toCli(page);
    await pickAccount(page, 'Side Project');
    return cliView(page).getByRole('button', { name: 'Log in account' });
  }, (d) => d.locator('input[type="radio"]:checked')],
  ['settings', async (page) => {
    await toCli(page);
    return cliView(page).getByRole('button', { name: '⚙ Settings' });
  }, (d) => d.locator('input[name="settings-terminal"]').first()],
  ['cliCopySession', async (page) => {
    await toCli(page);
    return cliView(page).getByRole('button', { name: 'Copy to account…' });
  }, (d) => d.locator('#cliCopySession-target')],
];

const frames = [
  [960, 640, 'dark'],
  [1120, 720, 'light'],
];

const selectedRow = (view) => view.locator('[role="option"][aria-selected="true"]');
const menuItems = (page) => page.getByRole('menu').getByRole('menuitem');
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent.trim());

// [menu, opens it (returns the control the focus goes back to), its items, the item chosen with
// the keyboard, the title of the dialog that item opens]
const menus = [
  ['a Desktop row, from the keyboard', async (page) => {
    const row = selectedRow(desktopView(page));
    await row.focus();
    await page.keyboard.press('Shift+F10');
    return row;
  }, ['Edit accent', 'Delete'], 'Delete', 'Delete "Personal"?'],
  ['a CLI row, from the keyboard', async (page) => {
    if (await cliView(page).evaluate((view) => view.classList.contains('hidden'))) await toCli(page);
    const row = selectedRow(cliView(page));
    await row.focus();
    await page.keyboard.press('ContextMenu');
    return row;
  }, ['Edit', 'Delete'], 'Edit', 'Edit account'],
  ['a Desktop row, by the pointer', async (page) => {
    const row = selectedRow(desktopView(page));
    await row.focus();
    await row.click({ button: 'right' });
    return row;
  }, ['Edit accent', 'Delete'], 'Edit accent', 'Change accent'],
];

describe.each(frames)('each dialog at %i × %i in the %s theme', (width, height, colorScheme) => {
  const frame = framePage(url, { width, height, colorScheme });

  it.each(dialogs)('%s holds the keyboard and gives it back', async (_name, arrange, first) => {
    const page = await frame.fresh();
    const opener = await arrange(page);
    if ((await topLayer(page).count()) === 0) await pressOn(opener);
    else await opener.evaluate((element) => element.setAttribute('data-opener', ''));
    const dialog = topLayer(page);
    await dialog.waitFor();

    const start = first(dialog);
    await start.waitFor();
    await start.evaluate((element) => element.setAttribute('data-first', ''));
    await expect.poll(async () => (await focusState(page)).first).toBe(true);

    // Everything but the dialog is inert, so "/" and Space find nothing of the page behind.
    expect(await page.evaluate(() => ['#app-desktop', '#cli-view'].map((id) => document.querySelector(id).inert))).toEqual([true, true]);

    // Round and round: neither key leaves the dialog, and each comes back to where it began.
    for (const key of ['Tab', 'Shift+Tab']) {
      const seen = [];
      for (let press = 0; press < 40; press += 1) {
        await page.keyboard.press(key);
        const state = await focusState(page);
        expect(state.inside, `${key} ${press + 1} reached ${state.what}`).toBe(true);
        seen.push(state.what);
        if (state.first) break;
      }
      expect((await focusState(page)).first, `${key} came back: ${seen.join(', ')}`).toBe(true);
    }

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await focusState(page)).toMatchObject({ opener: true });
    expect(await page.evaluate(() => ['#app-desktop', '#cli-view'].map((id) => document.querySelector(id).inert))).toEqual([false, false]);
  });
  // A menu holds the keyboard as a dialog does: its items take the arrow keys, and Tab closes it
  // rather than walking the page beneath; an item's dialog gives the focus back where the menu found it.
  it.each(menus)('the menu of %s holds the keyboard and gives it back', async (_name, open, items, chosen, title) => {
    const page = await frame.fresh();
    const opener = await open(page);
    await opener.evaluate((element) => element.setAttribute('data-opener', ''));
    const menu = page.getByRole('menu');
    await menu.waitFor();
    expect(await menuItems(page).allTextContents()).toEqual(items);
    expect(await menu.evaluate((element) => element.contains(document.activeElement))).toBe(true);

    // Round and round the items, from either end.
    await page.keyboard.press('Home');
    const walked = [await focusedText(page)];
    for (let press = 0; press < items.length; press += 1) {
      await page.keyboard.press('ArrowDown');
      walked.push(await focusedText(page));
    }
    expect(walked).toEqual([...items, items[0]]);
    await page.keyboard.press('ArrowUp');
    expect(await focusedText(page)).toBe(items.at(-1));
    await page.keyboard.press('End');
    expect(await focusedText(page)).toBe(items.at(-1));

    await page.keyboard.press('Tab');
    await menu.waitFor({ state: 'detached' });
    expect(await focusState(page)).toMatchObject({ opener: true });

    await open(page);
    await menu.waitFor();
    await page.keyboard.press('Home');
    for (let press = 0; press < items.indexOf(chosen); press += 1) await page.keyboard.press('ArrowDown');
    expect(await focusedText(page)).toBe(chosen);
    await page.keyboard.press('Enter');
    const dialog = topLayer(page);
    await expect.poll(() => dialog.locator('.modal-title').textContent()).toBe(title);
    expect(await menu.count()).toBe(0);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await focusState(page)).toMatchObject({ opener: true });
  });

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

describe('stacked dialogs', () => {
  it('an error above a dialog holds the focus, and OK hands it back to the dialog', async () => {
    const { page, context, errors } = await openPage(url, { ready: (p) => p.locator('.hero-name').waitFor() });
    await pressOn(desktopView(page).getByRole('button', { name: 'New profile' }));
    await page.keyboard.type('Work');
    await page.keyboard.press('Enter');
    const error = page.getByRole('alertdialog', { name: 'Something went wrong' });
    await error.waitFor();
    expect(await page.evaluate(() => document.activeElement.textContent)).toBe('OK');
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
    expect(await page.evaluate(() => document.activeElement.textContent)).toBe('OK');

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
