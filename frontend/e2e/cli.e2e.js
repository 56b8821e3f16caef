// The CLI view in Chromium on the sample back end: the list and search, sign-in through the browser
// profile picker, launching through the terminal picker and the launch dialog, create, rename and
// delete, the settings dialog, projects and the default model; and inside a fake shell on Linux the
// tray's hand-over, an expired sign-in, refusals, texts holding markup and a missing CLI.

import { describe, expect, inject, it } from 'vitest';
import { description, nextTurn, openPage, sampleAccount, shownTooltip } from './support.js';

const url = inject('pageUrl');

// Opens the page and switches to the CLI view, as a user would.
async function openCli(options = {}) {
  const session = await openPage(url, { ...options, ready: (page) => page.locator('#app-desktop .view-switch').waitFor() });
  await session.page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
  await session.page.locator('#cli-list [role="option"], #cli-list .list-line:not(.list-loading)').first().waitFor();
  return session;
}

const view = (page) => page.locator('#cli-view');
const row = (page, name) => page.locator('#cli-list [role="option"]', { hasText: name });
const rowNames = (page) => page.locator('#cli-list [role="option"] .row-name').allTextContents();
const selectedName = (page) => page.locator('#cli-list [aria-selected="true"] .row-name').textContent();
const heroName = (page) => view(page).locator('.hero-name').textContent();
const dialog = (page, name) => page.getByRole('dialog', { name });
const errorDialog = (page) => page.getByRole('alertdialog', { name: 'Something went wrong' });
const toast = (page) => page.locator('#app-toast.visible');
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), key);
const calls = (page, command) =>
  page.evaluate((c) => window.__fake.calls.filter((call) => call.command === c).map((call) => call.args), command);

// What the sample back end was asked to do, from the line it writes for a launch or a sign-in.
function recordSample(page, action) {
  const seen = [];
  page.on('console', async (message) => {
    if (message.type() !== 'info') return;
    const [who, what, name, args] = await Promise.all(message.args().map((arg) => arg.jsonValue()));
    if (who === '[sample back end]' && what === action) seen.push({ name, ...args });
  });
  return seen;
}

describe('the list, search and selection', () => {
  it('lists the accounts with their sign-in state, selects the first and searches names and e-mail addresses', async () => {
    const { page, context, errors } = await openCli();
    expect(await rowNames(page)).toEqual(['Client Work', 'DeepSeek', 'Side Project']);
    expect(await page.locator('#cli-list .row-activity').allTextContents()).toEqual(['ada@example.com', 'deepseek-chat', 'Needs login']);
    for (const [at, tip] of [[0, 'Signed in'], [2, 'Needs login']]) {
      await page.locator('#cli-list .status-dot').nth(at).hover();
      await expect.poll(() => shownTooltip(page)).toBe(tip);
    }
    expect(await selectedName(page)).toBe('Client Work');
    expect(await heroName(page)).toBe('Client Work');
    expect(await view(page).locator('.count').textContent()).toBe('3');
    // The view takes the selected account's colour.
    expect(await view(page).evaluate((e) => e.style.getPropertyValue('--accent'))).toMatch(/^#[0-9A-F]{6}$/);

    await page.fill('#cli-search', 'ADA@');
    expect(await rowNames(page)).toEqual(['Client Work']);
    await page.fill('#cli-search', 'zzz');
    expect(await page.locator('#cli-list').textContent()).toContain('No matching accounts');
    expect(await heroName(page)).toBe('Client Work');
    await page.fill('#cli-search', 'side');
    expect(await selectedName(page)).toBe('Side Project');
    expect(await view(page).getByText('Finish setting up this account').count()).toBe(1);
    await page.fill('#cli-search', '');

    await page.locator('#cli-list [aria-selected="true"]').focus();
    await page.keyboard.press('ArrowUp');
    expect(await selectedName(page)).toBe('DeepSeek');
    expect(await heroName(page)).toBe('DeepSeek');
    expect(await view(page).locator('.hero-line').textContent()).toBe('API key · deepseek-chat');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('offers the row menu and the general menu, and the keys of the CLI view', async () => {
    const { page, context } = await openCli();
    await row(page, 'DeepSeek').click({ button: 'right' });
    expect(await selectedName(page)).toBe('DeepSeek');
    expect(await page.getByRole('menuitem').allTextContents()).toEqual(['Edit', 'Delete']);
    await page.keyboard.press('Escape');
    await page.locator('#cli-view .side-foot').click({ button: 'right', position: { x: 5, y: 5 } });
    expect(await page.getByRole('menuitem').allTextContents()).toEqual(['New account', 'Usage', 'Settings']);
    await page.getByRole('menuitem', { name: 'New account' }).click();
    await dialog(page, 'Create CLI account').waitFor();
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+n');
    expect(await page.evaluate(() => document.activeElement.id)).toBe('cli-new-name');
    await page.keyboard.press('Escape');
    await page.keyboard.press('/');
    expect(await page.evaluate(() => document.activeElement.id)).toBe('cli-search');
    await context.close();
  });
});

describe('sign-in', () => {
  it('asks for a browser profile once per account, then opens the sign-in at once', async () => {
    const { page, context, errors } = await openCli();
    const signIns = recordSample(page, 'sign in');
    await row(page, 'Side Project').click();
    await view(page).getByRole('button', { name: 'Log in account' }).click();
    const picker = dialog(page, 'Choose a browser profile');
    await picker.waitFor();
    expect(await picker.locator('.hint').textContent()).toContain('signed in to Claude for “Side Project” — otherwise');
    expect(await picker.getByRole('radio', { name: 'Personal (ada@example.com)' }).isChecked()).toBe(true);
    await picker.getByRole('radio', { name: 'Work (Profile 1)' }).check();
    await picker.getByRole('button', { name: 'Continue' }).click();
    await toast(page).waitFor();
    expect(await toast(page).textContent()).toBe('Sign-in opened in Terminal for "Side Project". Return here when it is complete.');

    // Bound now: Enter on a signed-out account signs it in without asking.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    await expect.poll(() => signIns.map((s) => s.name)).toEqual(['Side Project', 'Side Project']);
    expect(await page.locator('[role="dialog"]').count()).toBe(0);

    // Cancel starts nothing.
    await row(page, 'Client Work').click();
    await view(page).getByRole('button', { name: 'Relog this account' }).click();
    await picker.getByRole('button', { name: 'Cancel' }).click();
    expect(await picker.count()).toBe(0);
    expect(signIns).toHaveLength(2);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('launch', () => {
  it('asks for the terminal once, then offers recent folders, a model and the remembered flags', async () => {
    const { page, context, errors } = await openCli();
    const launches = recordSample(page, 'launch');
    const launch = dialog(page, 'Launch from…');
    const terminalPicker = dialog(page, 'Choose your terminal');

    // Cancelling the terminal picker abandons the launch.
    await view(page).getByRole('button', { name: 'Launch CLI' }).click();
    await terminalPicker.waitFor();
    expect(await terminalPicker.getByRole('radio', { name: 'GNOME Terminal' }).isChecked()).toBe(true);
    await terminalPicker.getByRole('button', { name: 'Cancel' }).click();
    expect(await launch.count()).toBe(0);

    await view(page).getByRole('button', { name: 'Launch CLI' }).click();
    await terminalPicker.getByRole('radio', { name: 'kitty' }).check();
    await terminalPicker.getByRole('button', { name: 'Continue' }).click();
    await launch.waitFor();
    expect(await launch.locator('.hint').first().textContent()).toBe("Open Client Work's terminal starting in this folder.");
    const folders = launch.getByRole('radio');
    expect(await folders.count()).toBe(2);
    expect(await launch.getByRole('radio', { name: 'billing-api /home/you/code/billing-api' }).isChecked()).toBe(true);
    expect(await launch.locator('.picker-trigger').textContent()).toContain('Account default (claude-opus-5)');
    await launch.locator('.picker-trigger').click();
    await launch.getByRole('option', { name: 'Claude Sonnet 5' }).click();
    await launch.getByRole('radio', { name: /^ops/ }).check();
    await launch.getByRole('checkbox', { name: 'Skip permissions (--dangerously-skip-permissions)' }).check();
    await launch.getByRole('button', { name: 'Launch' }).click();
    await launch.waitFor({ state: 'detached' });
    await expect.poll(() => launches.length).toBe(1);
    expect(launches[0]).toEqual({ name: 'Client Work', projectPath: '/home/you/ops', model: 'claude-sonnet-5', skipPermissions: true, remoteControl: false });
    expect(await stored(page, 'lumivara:skipPermissions')).toEqual({ 'client-work': true });
    expect(await stored(page, 'lumivara:remoteControl')).toEqual({});

    // The terminal is chosen now; the launch dialog remembers the box, the model starts at the default.
    await view(page).getByRole('button', { name: 'Launch CLI' }).click();
    await launch.waitFor();
    expect(await terminalPicker.count()).toBe(0);
    const skip = launch.getByRole('checkbox', { name: /Skip permissions/ });
    expect(await skip.isChecked()).toBe(true);
    expect(await launch.getByRole('radio', { name: /^ops/ }).isChecked()).toBe(true);
    expect(await launch.locator('.picker-trigger').textContent()).toContain('Account default');
    await launch.getByRole('button', { name: 'Browse for a folder… Choose…' }).click();
    await launch.getByRole('button', { name: '/home/you/code/new-project Choose…' }).waitFor();
    expect(await launch.getByRole('radio', { checked: true }).count()).toBe(0);
    await skip.uncheck();
    await launch.getByRole('checkbox', { name: /Remote Control/ }).check();
    await launch.getByRole('button', { name: 'Launch' }).click();
    await expect.poll(() => launches.length).toBe(2);
    expect(launches[1]).toEqual({ name: 'Client Work', projectPath: '/home/you/code/new-project', model: null, skipPermissions: false, remoteControl: true });
    expect(await stored(page, 'lumivara:skipPermissions')).toEqual({});
    expect(await stored(page, 'lumivara:remoteControl')).toEqual({ 'client-work': true });

    // Another account finds its own boxes; Cancel stores nothing even after a change.
    await row(page, 'DeepSeek').click();
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    await launch.waitFor();
    expect(await launch.getByText('No recent folders yet for this account.').count()).toBe(1);
    expect(await launch.getByRole('checkbox', { name: /Remote Control/ }).isChecked()).toBe(false);
    expect(await launch.locator('.picker-trigger').textContent()).toContain('Account default (deepseek-chat)');
    await launch.getByRole('checkbox', { name: /Remote Control/ }).check();
    await launch.getByRole('button', { name: 'Cancel' }).click();
    expect(await stored(page, 'lumivara:remoteControl')).toEqual({ 'client-work': true });
    expect(launches).toHaveLength(2);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('create, rename and delete', () => {
  it('creates an account and starts its sign-in, renames it and deletes it', async () => {
    const { page, context, errors } = await openCli();
    await page.getByRole('button', { name: 'New account' }).click();
    const create = dialog(page, 'Create CLI account');
    await page.fill('#cli-new-name', '   ');
    await create.getByRole('button', { name: 'Create account' }).click();
    expect(await create.count()).toBe(1);

    await page.fill('#cli-new-name', '  Night Owl  ');
    await page.press('#cli-new-name', 'Enter');
    // The new account signs in at once, which asks for its browser profile first.
    const picker = dialog(page, 'Choose a browser profile');
    await picker.waitFor();
    expect(await picker.locator('.hint').textContent()).toContain('“Night Owl”');
    await picker.getByRole('button', { name: 'Cancel' }).click();
    expect(await rowNames(page)).toEqual(['Client Work', 'DeepSeek', 'Night Owl', 'Side Project']);
    expect(await selectedName(page)).toBe('Night Owl');

    // An existing name is refused above the dialog, which keeps its input.
    await page.keyboard.press('Control+n');
    await page.fill('#cli-new-name', 'client work');
    await page.press('#cli-new-name', 'Enter');
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('CLI account already exists: client work');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await page.inputValue('#cli-new-name')).toBe('client work');
    await create.getByRole('button', { name: 'Cancel' }).click();

    await row(page, 'Night Owl').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    const edit = dialog(page, 'Edit account');
    expect(await page.evaluate(() => [document.activeElement.id, document.getSelection().toString()])).toEqual(['cli-edit-name', 'Night Owl']);
    await page.fill('#cli-edit-name', '  Night Shift ');
    await page.press('#cli-edit-name', 'Enter');
    await edit.waitFor({ state: 'detached' });
    expect(await selectedName(page)).toBe('Night Shift');
    expect(await heroName(page)).toBe('Night Shift');

    await view(page).getByText('Advanced details').click();
    await view(page).getByRole('button', { name: 'Delete account…' }).click();
    const del = dialog(page, 'Delete "Night Shift"?');
    await del.getByRole('button', { name: 'Delete account' }).click();
    await del.waitFor({ state: 'detached' });
    expect(await rowNames(page)).toEqual(['Client Work', 'DeepSeek', 'Side Project']);
    expect(await selectedName(page)).toBe('Client Work');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('in API-key mode tests the provider, writes the configuration and starts no sign-in', async () => {
    const { page, context, errors } = await openCli();
    await page.getByRole('button', { name: 'New account' }).click();
    const create = dialog(page, 'Create CLI account');
    await page.fill('#cli-new-name', 'Proxy');
    await create.getByRole('button', { name: 'Use an API key' }).click();
    const key = page.locator('#cli-new-key');
    expect(await key.getAttribute('type')).toBe('password');
    await key.fill('sk-test-1');
    await create.getByRole('button', { name: 'Show' }).click();
    expect(await key.getAttribute('type')).toBe('text');
    await page.fill('#cli-new-base-url', 'https://relay.example.org/anthropic/');
    await create.getByRole('button', { name: 'Test' }).click();
    await create.locator('.probe-result').waitFor();
    expect(await page.inputValue('#cli-new-base-url')).toBe('https://relay.example.org/anthropic');
    expect(await create.locator('.probe-mark').textContent()).toBe('✓');
    await page.type('#cli-new-base-url', 'x');
    expect(await create.locator('.probe-result').count()).toBe(0);
    await page.fill('#cli-new-base-url', 'https://relay.example.org/anthropic');
    await page.fill('#cli-new-model', 'relay-large');
    await create.getByRole('button', { name: 'Create account' }).click();
    await create.waitFor({ state: 'detached' });
    expect(await selectedName(page)).toBe('Proxy');
    expect(await view(page).locator('.hero-line').textContent()).toBe('API key · relay-large');
    expect(await page.locator('[role="dialog"]').count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('the settings dialog', () => {
  it('edits the terminal and the sign-in browser until Save; a picked program shows by its file name', async () => {
    const { page, context, errors } = await openCli();
    await view(page).getByRole('button', { name: '⚙ Settings' }).click();
    const settings = dialog(page, 'Settings');
    await settings.getByText('Usage at a glance').waitFor();
    expect(await settings.locator('.section-title').allTextContents()).toEqual(['Terminal', 'Sign-in browser', 'Usage at a glance']);
    const terminals = settings.locator('.settings-section', { hasText: 'Where "Launch CLI" opens an account.' });
    const browsers = settings.locator('.settings-section', { hasText: 'Sign-in browser' });
    expect(await terminals.getByRole('radio').evaluateAll((r) => r.map((e) => e.parentElement.textContent.trim()))).toEqual([
      'GNOME Terminal',
      'kitty',
      'Custom program…',
    ]);
    expect(await terminals.getByRole('radio', { name: 'GNOME Terminal' }).isChecked()).toBe(true);
    expect(await browsers.getByRole('radio', { name: 'System default' }).isChecked()).toBe(true);
    const reuse = browsers.getByRole('checkbox', { name: /Reuse my existing sign-in there/ });
    expect(await reuse.isChecked()).toBe(true);

    await terminals.getByRole('radio', { name: 'Custom program…' }).click();
    await terminals.getByRole('radio', { name: 'Custom: xterm' }).waitFor();
    expect(await terminals.getByRole('radio', { name: 'Custom: xterm' }).isChecked()).toBe(true);
    await settings.getByRole('button', { name: 'Cancel' }).click();

    // Nothing was stored; the picked program stays known to the page.
    await view(page).getByRole('button', { name: '⚙ Settings' }).click();
    expect(await terminals.getByRole('radio', { name: 'GNOME Terminal' }).isChecked()).toBe(true);
    expect(await terminals.getByRole('radio', { name: 'Custom: xterm' }).isChecked()).toBe(false);
    await terminals.getByRole('radio', { name: 'kitty' }).check();
    await browsers.getByRole('radio', { name: 'Custom program…' }).click();
    await browsers.getByRole('radio', { name: 'Custom: firefox' }).waitFor();
    await reuse.uncheck();
    await settings.getByRole('button', { name: 'Save' }).click();
    await settings.waitFor({ state: 'detached' });

    await view(page).getByRole('button', { name: '⚙ Settings' }).click();
    expect(await terminals.getByRole('radio', { name: 'kitty' }).isChecked()).toBe(true);
    expect(await browsers.getByRole('radio', { name: 'Custom: firefox' }).isChecked()).toBe(true);
    expect(await reuse.isChecked()).toBe(false);
    await settings.getByRole('button', { name: 'Cancel' }).click();

    // With a terminal chosen a launch does not ask for one.
    await view(page).getByRole('button', { name: 'Launch CLI' }).click();
    await dialog(page, 'Launch from…').waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('projects and the default model', () => {
  it('opens a project in an IDE and keeps it as a workspace, which goes without asking', async () => {
    const { page, context, errors } = await openCli();
    await view(page).getByRole('button', { name: 'Open project…' }).first().click();
    const ide = dialog(page, 'Open a project');
    await ide.waitFor();
    expect(await ide.locator('#ide-select option').allTextContents()).toEqual(['Visual Studio Code', 'Cursor']);
    await ide.getByRole('button', { name: 'Open', exact: true }).click();
    expect(await ide.locator('.status-line').textContent()).toBe('Choose a project folder first.');
    await ide.getByRole('button', { name: 'No folder chosen Choose…' }).click();
    await ide.getByRole('button', { name: '/home/you/code/new-project Choose…' }).waitFor();
    await ide.locator('#ide-select').selectOption('cursor');
    await ide.getByRole('button', { name: 'Open', exact: true }).click();
    await ide.waitFor({ state: 'detached' });
    const opened = view(page).getByRole('button', { name: 'Open new-project in Cursor' });
    await opened.waitFor();
    expect(await description(opened)).toBe('/home/you/code/new-project — open in Cursor');

    await view(page).getByRole('button', { name: 'Remove new-project' }).click();
    await opened.waitFor({ state: 'detached' });
    expect(await view(page).locator('.workspace').count()).toBe(2);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('sets the default model from the detail and says so', async () => {
    const { page, context } = await openCli();
    const picker = view(page).locator('.model-picker');
    expect(await picker.locator('.picker-trigger').textContent()).toContain('Claude Opus 5');
    await picker.locator('.picker-trigger').click();
    const options = await picker.getByRole('option').evaluateAll((rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
    expect(options).toEqual(['✓ Claude Opus 5 claude-opus-5', 'Claude Sonnet 5 claude-sonnet-5']);
    await picker.getByRole('option', { name: 'Claude Sonnet 5' }).click();
    await toast(page).waitFor();
    expect(await toast(page).textContent()).toBe('Default model set to Claude Sonnet 5.');
    await expect.poll(() => picker.locator('.picker-trigger').textContent()).toContain('Claude Sonnet 5');
    expect(await picker.getByRole('listbox').count()).toBe(0);

    // The manage row asks for the models dialog; a press elsewhere closes the list.
    await picker.locator('.picker-trigger').click();
    await page.mouse.click(900, 40);
    expect(await picker.getByRole('listbox').count()).toBe(0);
    await context.close();
  });
});

describe('inside the shell on Linux', () => {
  const work = sampleAccount('Client Work', 'client-work', { account_email: 'ada@example.com' });
  const other = sampleAccount('Other', 'other');
  const fresh = sampleAccount('Fresh', 'fresh', { logged_in: false });
  const base = {
    cli_available: true,
    list_cli_profiles: [work, other, fresh],
    list_workspaces: [],
    list_terminals: [{ id: 'kitty', name: 'kitty' }],
    get_launch_history: [],
    list_cli_provider_models: [],
    list_browser_profiles: [],
    fetch_live_cli_usage: { session_pct: null, weekly_pct: null, session_resets_at: null, weekly_resets_at: null, fetched_at: null },
    get_usage_board: [],
  };
  const openShell = (shell) => openPage(url, { shell, ready: (page) => page.waitForFunction(() => window.__fake.listening().includes('tray://launch-cli')) });
  const emit = (page, name) => page.evaluate((n) => window.__fake.emit('tray://launch-cli', n), name);

  it('hands a tray launch to the CLI view: launches a signed-in account, signs in another, names a missing one', async () => {
    const { page, context, errors } = await openShell({ answers: base });
    await emit(page, 'Client Work');
    const launch = dialog(page, 'Launch from…');
    await launch.waitFor();
    expect(await view(page).isVisible()).toBe(true);
    expect(await selectedName(page)).toBe('Client Work');
    expect(await launch.getByText('No recent folders yet for this account.').count()).toBe(1);
    expect(await launch.locator('.model-picker').count()).toBe(0);
    await launch.getByRole('button', { name: 'Launch' }).click();
    await expect.poll(() => calls(page, 'launch_cli_profile')).toEqual([
      { name: 'Client Work', projectPath: null, model: null, skipPermissions: false, remoteControl: false },
    ]);

    await emit(page, 'Fresh');
    await toast(page).waitFor();
    expect(await toast(page).textContent()).toBe('Sign-in opened in Terminal for "Fresh". Return here when it is complete.');
    expect(await calls(page, 'login_cli_profile')).toEqual([{ name: 'Fresh' }]);
    expect(await selectedName(page)).toBe('Fresh');

    await emit(page, 'Gone');
    await expect.poll(() => toast(page).textContent()).toBe('“Gone” is no longer here.');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('a launch never carries the folder read for another account', async () => {
    const answers = {
      ...base,
      'get_launch_history {"name":"Client Work"}': ['/home/you/work-repo'],
      'get_launch_history {"name":"Other"}': ['/home/you/other-repo'],
    };
    const { page, context } = await openShell({ answers, held: ['get_launch_history'] });
    await emit(page, 'Client Work');
    const launch = dialog(page, 'Launch from…');
    await launch.waitFor();
    // A second hand-over while the dialog still reads the first account's folders.
    await emit(page, 'Other');
    await expect.poll(() => launch.locator('.hint').first().textContent()).toBe("Open Other's terminal starting in this folder.");
    // The second account's folders arrive first, the first account's late.
    await page.evaluate(() => window.__fake.release('get_launch_history', { name: 'Other' }));
    await launch.getByRole('radio', { name: /other-repo/ }).waitFor();
    await page.evaluate(() => window.__fake.release('get_launch_history', { name: 'Client Work' }));
    // The late reply has been handled.
    await nextTurn(page);
    expect(await launch.locator('.folder-path').allTextContents()).toEqual(['/home/you/other-repo']);
    await launch.getByRole('button', { name: 'Launch' }).click();
    await expect.poll(() => calls(page, 'launch_cli_profile')).toEqual([
      { name: 'Other', projectPath: '/home/you/other-repo', model: null, skipPermissions: false, remoteControl: false },
    ]);
    await context.close();
  });

  it('an expired sign-in is named in the error dialog and asks for a new one', async () => {
    const { page, context } = await openShell({ answers: base, failures: { fetch_live_cli_usage: 'AUTH_EXPIRED' } });
    await page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('Session expired for "Client Work" — please sign in again.');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await view(page).getByRole('button', { name: 'Sign in again' }).count()).toBe(1);
    expect(await view(page).getByRole('button', { name: 'Launch CLI' }).isDisabled()).toBe(true);
    expect(await description(view(page).getByRole('button', { name: 'Launch CLI' }))).toBe('Log in first');
    expect(await view(page).locator('.metric', { hasText: 'Status' }).locator('.value').textContent()).toBe('Session expired');
    await context.close();
  });

  it('shows names and back-end texts holding markup as text', async () => {
    const markup = 'No such CLI account: <img src=x onerror="window.hacked=1"><b>Work</b>';
    const named = sampleAccount('<b>Bold</b> & <i>co</i>', 'bold-co', { account_email: '<i>x</i>@example.com' });
    const answers = { ...base, list_cli_profiles: [named], list_workspaces: [{ id: 'w', account_slug: 'bold-co', account_name: 'x', ide_id: 'vscode', ide_name: '<b>IDE</b>', project_path: '/p/<b>x', created: 1, last_opened: 1 }] };
    const { page, context } = await openShell({ answers, failures: { login_cli_profile: markup, open_workspace: markup } });
    await page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
    expect(await heroName(page)).toBe('<b>Bold</b> & <i>co</i>');
    expect(await page.locator('#cli-list .row-activity').textContent()).toBe('<i>x</i>@example.com');
    expect(await view(page).getByRole('button', { name: 'Open <b>x in <b>IDE</b>' }).count()).toBe(1);
    for (const action of ['Relog this account', 'Open <b>x in <b>IDE</b>']) {
      await view(page).getByRole('button', { name: action }).click();
      await errorDialog(page).waitFor();
      expect(await errorDialog(page).locator('p').textContent(), action).toBe(markup);
      await page.getByRole('button', { name: 'OK' }).click();
    }
    expect(await page.locator('#cli-view b, #cli-view i, [role="dialog"] img').count()).toBe(0);
    expect(await page.evaluate(() => window.hacked)).toBeUndefined();
    // The account's folder goes to the file manager, by that name on Linux.
    await view(page).getByText('Advanced details').click();
    expect(await view(page).getByRole('button', { name: 'Show in Finder' }).count()).toBe(0);
    await view(page).getByRole('button', { name: 'Show in File Manager' }).click();
    await expect.poll(() => calls(page, 'reveal_path')).toEqual([{ path: named.config_dir }]);
    await context.close();
  });

  it('without the CLI tool asks for it and offers no new account', async () => {
    const { page, context } = await openShell({ answers: { ...base, cli_available: false } });
    await page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
    await view(page).getByRole('heading', { name: 'Claude Code is required' }).waitFor();
    const add = page.locator('#cli-new-side');
    expect(await add.isDisabled()).toBe(true);
    expect(await description(add)).toBe('Install the Claude Code CLI first');
    await page.keyboard.press('Control+n');
    expect(await page.locator('[role="dialog"]').count()).toBe(0);
    await view(page).locator('.side-foot').click({ button: 'right', position: { x: 5, y: 5 } });
    const item = page.getByRole('menuitem', { name: 'New account' });
    expect(await description(item)).toBe('Install the Claude Code CLI first');
    await item.dispatchEvent('click');
    expect(await page.locator('[role="dialog"]').count()).toBe(0);
    await context.close();
  });
});
