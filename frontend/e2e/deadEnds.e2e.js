// Actions that cannot succeed say why, in Chromium inside a fake shell on Linux: every chooser on a
// desktop without zenity or kdialog, the custom sign-in browser, the Claude Desktop program's path
// (looked for again once saved), and the other controls whose refusal only the console saw; and on
// the sample back end, a launch in a folder shows its new workspace at once.

import { describe, expect, inject, it } from 'vitest';
import { openPage, sampleAccount, sampleProfile, scannedScreenshot } from './support.js';

const url = inject('pageUrl');

const NO_DIALOG_TOOL = 'No file dialog tool found — install `zenity` (GNOME) or `kdialog` (KDE) to pick a folder or program.';
const NO_CUSTOM_BROWSER = 'Choosing a custom browser is Windows-only for now.';

const errorDialog = (page) => page.getByRole('alertdialog', { name: 'Something went wrong' });
const dialog = (page, name) => page.getByRole('dialog', { name });
const errorText = (page) => errorDialog(page).locator('p').textContent();
const calls = (page) => page.evaluate(() => window.__fake.calls.map((call) => call.command));

const work = sampleAccount('Work', 'work');
const answers = {
  claude_found: true,
  list_profiles: [sampleProfile('Personal', 'personal'), sampleProfile('Work', 'work')],
  get_usage_board: [],
  get_desktop_exe_override: null,
  get_reopen_after_update: true,
  get_deeplink_status: null,
  get_app_prefs: { tray: true, close_to_tray: null, background_usage_check: false, usage_alerts: true, close_to_tray_on: false, tray_available: true },
  cli_available: true,
  list_cli_profiles: [work],
  list_workspaces: [],
  list_terminals: [
    { id: 'gnome-terminal', name: 'GNOME Terminal' },
    { id: 'kitty', name: 'kitty' },
  ],
  get_launch_history: [],
  list_cli_provider_models: [{ id: 'relay-large', label: null }],
  list_browsers: [],
  get_browser_prefs: { browser_id: null, custom_path: null, reuse_profile: true },
  list_browser_profiles: [],
  list_ides: [{ id: 'vscode', name: 'Visual Studio Code', cli_path: '/usr/bin/code' }],
  fetch_live_cli_usage: { session_pct: null, weekly_pct: null, session_resets_at: null, weekly_resets_at: null, fetched_at: null },
};

const openShell = (shell, options = {}) =>
  openPage(url, {
    ...options,
    shell: { answers, ...shell, answers: { ...answers, ...shell.answers } },
    ready: (page) => page.locator('#list [role="option"]').first().waitFor(),
  });

async function showCli(page) {
  await page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
  await page.locator('#cli-view .hero-name').waitFor();
}

// Gives `locator` the focus and presses `key` on it, as a keyboard user would.
async function press(locator, key) {
  await locator.focus();
  await locator.press(key);
}

describe('on a desktop without a file dialog tool', () => {
  it('every chooser says why it cannot open, over the dialog that asked for it', async () => {
    const failures = { pick_desktop_exe: NO_DIALOG_TOOL, pick_terminal_exe: NO_DIALOG_TOOL, pick_folder: NO_DIALOG_TOOL, pick_browser_exe: NO_CUSTOM_BROWSER };
    // The smallest window, by keyboard alone.
    const { page, context, errors } = await openShell({ failures }, { viewport: { width: 960, height: 640 } });
    const section = (d, heading) => d.locator('.settings-section', { has: page.getByRole('heading', { name: heading }) });

    // Each case: the dialog, how it is opened, the chooser's control, the key pressed on it, and the text.
    const cases = [
      ['Settings', () => page.getByRole('button', { name: '⚙ Settings' }).click(), (d) => d.getByRole('button', { name: 'Browse…' }), 'Enter', NO_DIALOG_TOOL],
      ['Settings', () => showCli(page).then(() => page.locator('#cli-view').getByRole('button', { name: '⚙ Settings' }).click()), (d) => section(d, 'Terminal').getByRole('radio', { name: 'Custom program…' }), 'Space', NO_DIALOG_TOOL],
      ['Settings', () => page.locator('#cli-view').getByRole('button', { name: '⚙ Settings' }).click(), (d) => section(d, 'Sign-in browser').getByRole('radio', { name: 'Custom program…' }), 'Space', NO_CUSTOM_BROWSER],
      ['Choose your terminal', () => page.locator('#cli-view').getByRole('button', { name: 'Launch CLI' }).click(), (d) => d.getByRole('radio', { name: 'Custom program…' }), 'Space', NO_DIALOG_TOOL],
      [
        'Launch from…',
        async () => {
          await page.locator('#cli-view').getByRole('button', { name: 'Launch CLI' }).click();
          await dialog(page, 'Choose your terminal').getByRole('button', { name: 'Continue' }).click();
        },
        (d) => d.getByRole('button', { name: 'Browse for a folder… Choose…' }),
        'Enter',
        NO_DIALOG_TOOL,
      ],
    ];
    for (const [i, [title, open, control, key, text]] of cases.entries()) {
      await open();
      const d = dialog(page, title);
      await d.waitFor();
      await press(control(d), key);
      await errorDialog(page).waitFor();
      expect(await errorText(page), title).toBe(text);
      await scannedScreenshot(page, `dead-end-chooser-${i + 1}`, 'dark');
      await page.getByRole('button', { name: 'OK' }).click();
      // The asking dialog is still there, with the previous choice kept.
      expect(await d.count(), title).toBe(1);
      expect(await d.getByRole('radio', { checked: true, name: 'Custom program…' }).count(), title).toBe(0);
      await page.keyboard.press('Escape');
    }

    // The project dialog says it on its own status line.
    await page.locator('#cli-view').getByRole('button', { name: 'Open project…', exact: true }).click();
    const ide = dialog(page, 'Open a project');
    await press(ide.getByRole('button', { name: 'No folder chosen Choose…' }), 'Enter');
    await expect.poll(() => ide.locator('.status-line').textContent()).toBe(NO_DIALOG_TOOL);
    expect(await errorDialog(page).count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("the Claude Desktop program's path", () => {
  it('is checked when saved, looked for again, and the notice follows at once; Enter saves', async () => {
    const refusal = 'Not an executable file: /home/you/notes.txt';
    // The clock stands still, so no timer reloads the list behind the test's back.
    const { page, context, errors } = await openShell(
      { answers: { claude_found: false }, failures: { set_desktop_exe_override: refusal } },
      { clock: true },
    );
    const notice = page.locator('#app-desktop .warn', { hasText: 'Claude Desktop not found' });
    await notice.waitFor();
    await page.getByRole('button', { name: '⚙ Settings' }).click();
    const settings = dialog(page, 'Settings');
    const path = settings.getByRole('textbox', { name: 'Path to the Claude Desktop program' });
    await path.fill('/home/you/notes.txt');
    await path.press('Enter');
    await errorDialog(page).waitFor();
    expect(await errorText(page)).toBe(refusal);
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await path.inputValue()).toBe('/home/you/notes.txt');
    expect(await notice.count()).toBe(1);

    // The back end takes the program and finds it now.
    await page.evaluate(() => {
      window.__fake.answer('set_desktop_exe_override', null);
      window.__fake.answer('repair_profiles', 2);
      window.__fake.answer('claude_found', true);
    });
    await path.fill('/opt/Claude/claude-desktop');
    await path.press('Enter');
    await settings.waitFor({ state: 'detached' });
    await notice.waitFor({ state: 'detached' });
    const sent = await calls(page);
    expect(sent.slice(sent.lastIndexOf('set_desktop_exe_override'))).toEqual([
      'set_desktop_exe_override',
      'set_reopen_after_update',
      'repair_profiles',
      'claude_found',
      'list_profiles',
    ]);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('other refusals that only the console saw', () => {
  it('say why in the error dialog, and the dialog that asked stays open', async () => {
    const failures = {
      repair_profiles: 'Claude Desktop not found.',
      set_default_terminal: 'Read-only file system (os error 30)',
      remove_cli_provider_model: 'Permission denied (os error 13)',
    };
    const { page, context, errors } = await openShell({ failures });

    // Each case: what is pressed, the dialog left open under the error (or none), and the text.
    const cases = [
      [
        'Repair launchers',
        async () => {
          await page.locator('#app-desktop details.advanced summary').click();
          await page.getByRole('button', { name: 'Repair launchers' }).click();
        },
        null,
        failures.repair_profiles,
      ],
      ['Ctrl+R', () => page.keyboard.press('Control+r'), null, failures.repair_profiles],
      [
        'Continue in the terminal picker',
        async () => {
          await showCli(page);
          await page.locator('#cli-view').getByRole('button', { name: 'Launch CLI' }).click();
          await dialog(page, 'Choose your terminal').getByRole('button', { name: 'Continue' }).click();
        },
        'Choose your terminal',
        failures.set_default_terminal,
      ],
      [
        'Save in the CLI settings',
        async () => {
          await page.locator('#cli-view').getByRole('button', { name: '⚙ Settings' }).click();
          await dialog(page, 'Settings').getByRole('radio', { name: 'System default' }).waitFor();
          await dialog(page, 'Settings').getByRole('button', { name: 'Save' }).click();
        },
        'Settings',
        failures.set_default_terminal,
      ],
      [
        'a saved model’s ×',
        async () => {
          await page.locator('#cli-view .picker-trigger').click();
          await page.getByRole('button', { name: 'Add or remove models…' }).click();
          await dialog(page, 'Models').getByRole('button', { name: 'Remove relay-large' }).click();
        },
        'Models',
        failures.remove_cli_provider_model,
      ],
    ];
    for (const [what, act, left, text] of cases) {
      await act();
      await errorDialog(page).waitFor();
      expect(await errorText(page), what).toBe(text);
      await page.getByRole('button', { name: 'OK' }).click();
      if (left) expect(await dialog(page, left).count(), what).toBe(1);
      await page.keyboard.press('Escape');
    }
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('a launch in a folder', () => {
  it('shows the folder among the workspaces at once', async () => {
    const { page, context, errors } = await openPage(url, { ready: (p) => p.locator('#app-desktop .view-switch').waitFor() });
    await showCli(page);
    const workspaces = page.locator('#cli-view .workspace .workspace-name');
    expect(await workspaces.allTextContents()).toEqual(['billing-api', 'ops']);
    await page.locator('#cli-view').getByRole('button', { name: 'Launch CLI' }).click();
    await dialog(page, 'Choose your terminal').getByRole('button', { name: 'Continue' }).click();
    const launch = dialog(page, 'Launch from…');
    await launch.getByRole('button', { name: 'Browse for a folder… Choose…' }).click();
    await expect.poll(() => launch.locator('.field-button .folder-label').textContent()).toBe('/home/you/code/new-project');
    await launch.getByRole('button', { name: 'Launch', exact: true }).click();
    await expect.poll(() => workspaces.allTextContents()).toEqual(['new-project', 'billing-api', 'ops']);
    expect(await page.locator('#cli-view .ide-badge').first().textContent()).toBe('Terminal');
    expect(errors).toEqual([]);
    await context.close();
  });
});
