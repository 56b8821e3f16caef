// The Desktop settings dialog and the application behaviour switches in Chromium: on the sample back
// end (a macOS host), and inside a fake shell on Linux with refusals and a desktop without tray icons.

import { describe, expect, inject, it } from 'vitest';
import { description, openPage } from './support.js';

const url = inject('pageUrl');
const openDesktop = (options = {}) =>
  openPage(url, { ...options, ready: (page) => page.locator('#list [role="option"], #list .list-line').first().waitFor() });

const settingsDialog = (page) => page.getByRole('dialog', { name: 'Settings' });
const errorDialog = (page) => page.getByRole('alertdialog', { name: 'Something went wrong' });

async function openSettings(page) {
  await page.getByRole('button', { name: '⚙ Settings' }).click();
  const dialog = settingsDialog(page);
  await dialog.waitFor();
  return dialog;
}

const sectionTitles = (dialog) => dialog.locator('.section-title').allTextContents();
const switchNamed = (dialog, name) => dialog.getByRole('checkbox', { name });

describe('on the sample back end', () => {
  it('edits the program path and the reopen flag until Save, and Cancel drops the edits', async () => {
    const { page, context, errors } = await openDesktop();
    let dialog = await openSettings(page);
    expect(await sectionTitles(dialog)).toEqual([
      'Claude Desktop executable',
      'Profile recovery',
      'Concurrent sign-in',
      'Usage at a glance',
    ]);
    const path = dialog.getByRole('textbox', { name: 'Path to the Claude Desktop program' });
    expect(await path.inputValue()).toBe('');
    expect(await path.getAttribute('placeholder')).toBe('Auto-detect');
    await dialog.getByRole('button', { name: 'Browse…' }).click();
    await expect.poll(() => path.inputValue()).toBe('/opt/Claude/claude-desktop');
    const reopen = switchNamed(dialog, 'Reopen profiles after a Claude update');
    expect(await reopen.isChecked()).toBe(true);
    await reopen.click();
    expect(await reopen.isChecked()).toBe(false);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    expect(await dialog.count()).toBe(0);

    dialog = await openSettings(page);
    expect(await path.inputValue()).toBe('');
    expect(await reopen.isChecked()).toBe(true);
    await path.fill('  /opt/claude/bin/claude  ');
    await reopen.click();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });

    dialog = await openSettings(page);
    expect(await path.inputValue()).toBe('/opt/claude/bin/claude');
    expect(await reopen.isChecked()).toBe(false);
    // A path of blanks goes back to auto-detection.
    await path.fill('   ');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    dialog = await openSettings(page);
    expect(await path.inputValue()).toBe('');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('switches claude:// routing at once, whatever Save or Cancel do', async () => {
    const { page, context } = await openDesktop();
    let dialog = await openSettings(page);
    const handler = dialog.locator('.link-handler');
    const on = dialog.getByRole('checkbox', { name: 'On', exact: true });
    expect(await description(on)).toBe('Let Lumivara own the claude:// scheme so each profile signs in through its own window');
    expect(await dialog.locator('.note').textContent()).toContain(', which macOS delivers to whichever profile it considers "the app"');
    expect(await on.isChecked()).toBe(false);
    expect(await handler.textContent()).toBe('handled by Claude Desktop');
    await on.click();
    await expect.poll(() => handler.textContent()).toBe('handled by Lumivara');
    expect(await on.isChecked()).toBe(true);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    dialog = await openSettings(page);
    expect(await on.isChecked()).toBe(true);
    await context.close();
  });

  it('applies each behaviour switch at once; the keep-running row follows the tray switch', async () => {
    const { page, context, errors } = await openDesktop();
    const dialog = await openSettings(page);
    const behaviour = dialog.locator('.settings-section', { hasText: 'Usage at a glance' });
    await behaviour.waitFor();
    expect(await behaviour.locator('.hint').first().textContent()).toBe(
      "Every account's limits from the menu bar, and a heads-up before one runs out.",
    );
    const tray = switchNamed(behaviour, 'Show Lumivara in the menu bar');
    const keep = switchNamed(behaviour, 'Keep running when the window closes');
    const background = switchNamed(behaviour, 'Check Claude Code usage in the background');
    const alerts = switchNamed(behaviour, 'Usage alerts');
    expect([await tray.isChecked(), await keep.isChecked(), await background.isChecked(), await alerts.isChecked()]).toEqual([
      true,
      false,
      false,
      true,
    ]);
    await tray.click();
    await expect.poll(() => keep.count()).toBe(0);
    await tray.click();
    await keep.waitFor();
    expect(await keep.isChecked()).toBe(false);
    await keep.click();
    await expect.poll(() => keep.isChecked()).toBe(true);
    await background.click();
    await expect.poll(() => background.isChecked()).toBe(true);
    await alerts.click();
    await expect.poll(() => alerts.isChecked()).toBe(false);

    // Cancel undoes none of it.
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await openSettings(page);
    await alerts.waitFor();
    expect([await tray.isChecked(), await keep.isChecked(), await background.isChecked(), await alerts.isChecked()]).toEqual([
      true,
      true,
      true,
      false,
    ]);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('inside the shell on Linux', () => {
  const prefs = { tray: true, close_to_tray: null, background_usage_check: false, usage_alerts: true, close_to_tray_on: false, tray_available: true };
  const base = {
    claude_found: true,
    list_profiles: [],
    get_usage_board: [],
    get_desktop_exe_override: null,
    get_reopen_after_update: true,
    get_deeplink_status: { supported: true, enabled: false, broker_installed: false, current_handler: null, active: false },
    get_app_prefs: prefs,
  };

  it('a refused switch shows the text and goes back to the stored state; a refused routing re-reads it', async () => {
    const failures = { set_app_prefs: 'Permission denied (os error 13)', set_deeplink_broker: 'Claude Desktop not found.' };
    const { page, context } = await openDesktop({ shell: { answers: base, failures } });
    const dialog = await openSettings(page);
    // Linux: no profile recovery, the tray is the system tray, and the desktop's URL handler
    // delivers claude:// links.
    expect(await sectionTitles(dialog)).toEqual(['Claude Desktop executable', 'Concurrent sign-in', 'Usage at a glance']);
    expect(await dialog.locator('.note').textContent()).toContain(
      'takes the callback back over claude://, which the desktop\'s URL handler delivers to whichever profile it ' +
        'considers "the app" — so a new profile\'s sign-in lands in an already-open one. With this on,',
    );
    const alerts = switchNamed(dialog, 'Usage alerts');
    const tray = switchNamed(dialog, 'Show Lumivara in the system tray');
    for (const [what, control, stored] of [
      ['alerts', alerts, true],
      ['tray', tray, true],
    ]) {
      await control.click();
      await errorDialog(page).waitFor();
      expect(await errorDialog(page).locator('p').textContent(), what).toBe('Permission denied (os error 13)');
      await page.getByRole('button', { name: 'OK' }).click();
      await expect.poll(() => control.isChecked(), what).toBe(stored);
      expect(await control.isDisabled(), what).toBe(false);
    }

    const on = dialog.getByRole('checkbox', { name: 'On', exact: true });
    await on.click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('Claude Desktop not found.');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await on.isChecked()).toBe(false);
    expect(await dialog.locator('.link-handler').textContent()).toBe('handled by Claude Desktop');

    const commands = await page.evaluate(() => window.__fake.calls.map((call) => call.command));
    expect(commands.filter((command) => command === 'set_app_prefs')).toHaveLength(2);
    expect(commands.slice(commands.indexOf('set_deeplink_broker'))).toEqual(['set_deeplink_broker', 'get_deeplink_status']);
    const sent = await page.evaluate(() => window.__fake.calls.find((call) => call.command === 'set_app_prefs').args);
    expect(sent).toEqual({ prefs: { tray: true, close_to_tray: null, background_usage_check: false, usage_alerts: false } });
    await context.close();
  });

  it('without tray icons shows the hint instead of both tray switches, and no routing without a status', async () => {
    const answers = { ...base, get_deeplink_status: null, get_app_prefs: { ...prefs, tray_available: false } };
    const { page, context } = await openDesktop({ shell: { answers } });
    const dialog = await openSettings(page);
    await dialog.getByText("This desktop can't show tray icons. On GNOME, the AppIndicator extension adds them.").waitFor();
    expect(await sectionTitles(dialog)).toEqual(['Claude Desktop executable', 'Usage at a glance']);
    expect(await dialog.getByRole('checkbox').count()).toBe(2);
    expect(await switchNamed(dialog, 'Usage alerts').isChecked()).toBe(true);

    // Save sends both values, the reopen flag as it was read.
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    const saved = await page.evaluate(() =>
      window.__fake.calls.filter((call) => call.command.startsWith('set_')).map((call) => [call.command, call.args]),
    );
    expect(saved).toEqual([
      ['set_desktop_exe_override', { path: null }],
      ['set_reopen_after_update', { on: true }],
    ]);
    await context.close();
  });

  it('a failed Save keeps the dialog open and does not send the reopen flag', async () => {
    const failures = { set_desktop_exe_override: 'Read-only file system (os error 30)' };
    const { page, context } = await openDesktop({ shell: { answers: base, failures } });
    const dialog = await openSettings(page);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction(() => window.__fake.calls.some((call) => call.command === 'set_desktop_exe_override'));
    expect(await dialog.count()).toBe(1);
    const commands = await page.evaluate(() => window.__fake.calls.map((call) => call.command));
    expect(commands).not.toContain('set_reopen_after_update');
    await context.close();
  });

  it('reads the settings at the first opening and the routing again at every later one', async () => {
    // Routing is on, but another program has taken the claude:// links since.
    const elsewhere = { supported: true, enabled: true, broker_installed: true, current_handler: 'other.desktop', active: false };
    const { page, context } = await openDesktop({ shell: { answers: { ...base, get_deeplink_status: elsewhere } } });
    for (let i = 0; i < 3; i += 1) {
      const dialog = await openSettings(page);
      await dialog.getByText('Usage at a glance').waitFor();
      expect(await dialog.getByRole('checkbox', { name: 'On', exact: true }).isChecked()).toBe(true);
      expect(await dialog.locator('.link-handler').textContent()).toBe('handled by Claude Desktop');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
    }
    const reads = await page.evaluate(() =>
      window.__fake.calls.map((call) => call.command).filter((command) => /^get_(desktop|reopen|deeplink)/.test(command)),
    );
    expect(reads).toEqual([
      'get_desktop_exe_override',
      'get_reopen_after_update',
      'get_deeplink_status',
      'get_deeplink_status',
      'get_deeplink_status',
    ]);
    await context.close();
  });
});
