// The Desktop view in Chromium on the sample back end: the list, search and selection, launching and
// quitting under playwright's clock, creating, recolouring and deleting profiles; and inside a fake
// shell, what a refusal shows.

import { describe, expect, inject, it } from 'vitest';
import { description, openPage, sampleProfile } from './support.js';

const url = inject('pageUrl');
const openDesktop = (options = {}) =>
  openPage(url, { ...options, ready: (page) => page.locator('#list [role="option"]').first().waitFor() });

const row = (page, name) => page.locator('#list [role="option"]', { hasText: name });
const rowNames = (page) => page.locator('#list [role="option"] .row-name').allTextContents();
const selectedName = (page) => page.locator('#list [aria-selected="true"] .row-name').textContent();
const heroName = (page) => page.locator('#app-desktop .hero-name').textContent();
const dialog = (page) => page.getByRole('dialog');
const errorDialog = (page) => page.getByRole('alertdialog', { name: 'Something went wrong' });

describe('the list, search and selection', () => {
  it('lists the profiles, selects the first, and filters on every keystroke by name', async () => {
    const { page, context, errors } = await openDesktop();
    expect(await rowNames(page)).toEqual(['Personal', 'Research', 'Work']);
    expect(await selectedName(page)).toBe('Personal');
    expect(await heroName(page)).toBe('Personal');
    expect(await page.locator('#app-desktop .count').textContent()).toBe('3');
    expect(await row(page, 'Personal').locator('.row-activity').textContent()).toBe('Running');
    expect(await row(page, 'Work').locator('.row-activity').textContent()).toBe('Last active 3h ago');
    expect(await row(page, 'Personal').getAttribute('tabindex')).toBe('0');
    expect(await row(page, 'Work').getAttribute('tabindex')).toBe('-1');
    // The sample back end is a macOS host, whose file manager is the Finder.
    expect(await page.getByRole('button', { name: 'Show in Finder' }).count()).toBe(1);

    // The isolation note asks to relaunch only while the profile runs.
    const note = page.locator('.note');
    expect(await note.textContent()).toMatch(/Applies the next time the profile launches — quit and relaunch it to switch now\. $/);
    await row(page, 'Research').click();
    expect(await note.textContent()).toMatch(/Applies the next time the profile launches\. $/);

    await page.fill('#search', 'wo');
    expect(await rowNames(page)).toEqual(['Work']);
    expect(await selectedName(page)).toBe('Work');
    expect(await heroName(page)).toBe('Work');

    await page.fill('#search', 'zzz');
    expect(await page.locator('#list').textContent()).toContain('No matching profiles');
    expect(await page.getByRole('heading', { name: 'Create your first Desktop profile' }).count()).toBe(1);
    expect(await page.locator('#app-desktop .count').textContent()).toBe('3');

    await page.fill('#search', '');
    expect(await selectedName(page)).toBe('Personal');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('moves the selection with the arrow keys without wrapping, and by clicking a row', async () => {
    const { page, context } = await openDesktop();
    await row(page, 'Research').click();
    expect(await heroName(page)).toBe('Research');
    await page.keyboard.press('ArrowDown');
    expect(await selectedName(page)).toBe('Work');
    await page.keyboard.press('ArrowDown');
    expect(await selectedName(page)).toBe('Work');
    // The focused row follows the selection.
    expect(await page.evaluate(() => document.activeElement.querySelector('.row-name')?.textContent)).toBe('Work');
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowUp');
    expect(await selectedName(page)).toBe('Personal');
    await context.close();
  });

  it('a right-click on a row selects it and offers its menu; elsewhere the general menu', async () => {
    const { page, context } = await openDesktop();
    await row(page, 'Work').click({ button: 'right' });
    expect(await selectedName(page)).toBe('Work');
    const menu = page.getByRole('menu');
    expect(await menu.getByRole('menuitem').allTextContents()).toEqual(['Edit accent', 'Delete']);
    await page.keyboard.press('Escape');
    expect(await menu.count()).toBe(0);

    const list = await page.locator('#list').boundingBox();
    await page.mouse.click(list.x + 100, list.y + list.height - 20, { button: 'right' });
    expect(await menu.getByRole('menuitem').allTextContents()).toEqual(['New profile', 'Usage', 'Settings']);
    const box = await menu.boundingBox();
    expect([Math.round(box.x), Math.round(box.y)]).toEqual([Math.round(list.x + 100), Math.round(list.y + list.height - 20)]);
    await page.mouse.click(900, 600);
    expect(await menu.count()).toBe(0);

    await page.locator('#app-desktop .side-foot').click({ button: 'right', position: { x: 5, y: 5 } });
    await menu.getByRole('menuitem', { name: 'Settings' }).click();
    expect(await menu.count()).toBe(0);
    expect(await page.getByRole('dialog', { name: 'Settings' }).count()).toBe(1);
    await context.close();
  });
});

describe('launch and quit', () => {
  it('shows a launch 1,200 ms later and a quit 600 ms later, when the list is reloaded', async () => {
    const { page, context, errors } = await openDesktop({ clock: true });
    await row(page, 'Research').click();
    const pill = page.locator('.hero .pill');
    expect(await pill.textContent()).toBe('Ready');

    await page.getByRole('button', { name: 'Launch Desktop' }).click();
    await page.clock.runFor(1199);
    expect(await pill.textContent()).toBe('Ready');
    await page.clock.runFor(1);
    await page.getByRole('button', { name: 'Quit Desktop' }).waitFor();
    expect(await pill.textContent()).toBe('Running');
    expect(await row(page, 'Research').locator('.row-activity').textContent()).toBe('Running');

    await page.getByRole('button', { name: 'Quit Desktop' }).click();
    await page.clock.runFor(599);
    expect(await pill.textContent()).toBe('Running');
    await page.clock.runFor(1);
    await page.getByRole('button', { name: 'Launch Desktop' }).waitFor();
    expect(await pill.textContent()).toBe('Ready');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('Enter on a focused row selects it and launches it; Ctrl+L leaves a running profile alone', async () => {
    const { page, context } = await openDesktop({ clock: true });
    await row(page, 'Research').focus();
    await page.keyboard.press('Enter');
    expect(await selectedName(page)).toBe('Research');
    await page.clock.runFor(1200);
    await page.getByRole('button', { name: 'Quit Desktop' }).waitFor();
    await page.keyboard.press('Control+l');
    await page.clock.runFor(1200);
    expect(await page.locator('.hero .pill').textContent()).toBe('Running');
    await context.close();
  });
});

describe('create', () => {
  it('trims the name, sends nothing for blanks, and selects the new profile in its accent', async () => {
    const { page, context, errors } = await openDesktop();
    await page.getByRole('button', { name: 'New profile' }).click();
    const create = page.getByRole('dialog', { name: 'Create Desktop profile' });
    await create.waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement.id)).toBe('new-name');
    expect(await create.getByRole('button', { name: 'Accent #C2714F' }).getAttribute('aria-pressed')).toBe('true');

    await page.fill('#new-name', '    ');
    await create.getByRole('button', { name: 'Create profile' }).click();
    expect(await create.count()).toBe(1);
    expect(await rowNames(page)).toHaveLength(3);

    await page.fill('#new-name', '  Night shift  ');
    await create.getByRole('button', { name: 'Accent #22C55E' }).click();
    expect(await create.getByRole('button', { name: 'Accent #22C55E' }).getAttribute('aria-pressed')).toBe('true');
    expect(await create.getByRole('button', { name: 'Accent #C2714F' }).getAttribute('aria-pressed')).toBe('false');
    await page.press('#new-name', 'Enter');
    await create.waitFor({ state: 'detached' });
    expect(await rowNames(page)).toEqual(['Night shift', 'Personal', 'Research', 'Work']);
    expect(await selectedName(page)).toBe('Night shift');
    expect(await page.locator('#app-desktop').evaluate((e) => e.style.getPropertyValue('--accent'))).toBe('#22C55E');

    await page.keyboard.press('Control+n');
    await create.waitFor();
    expect(await page.inputValue('#new-name')).toBe('');
    expect(await create.getByRole('button', { name: 'Accent #C2714F' }).getAttribute('aria-pressed')).toBe('true');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('shows a refusal above the dialog, which keeps its values', async () => {
    const { page, context } = await openDesktop();
    await page.keyboard.press('Control+n');
    await page.fill('#new-name', 'Work');
    await page.press('#new-name', 'Enter');
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('Profile already exists: Work');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await page.getByRole('dialog', { name: 'Create Desktop profile' }).count()).toBe(1);
    expect(await page.inputValue('#new-name')).toBe('Work');
    await context.close();
  });
});

describe('recolour', () => {
  it('marks the current tint, applies one pick at once and closes', async () => {
    const { page, context } = await openDesktop();
    await row(page, 'Work').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit accent' }).click();
    const edit = page.getByRole('dialog', { name: 'Change accent' });
    expect(await edit.locator('[aria-pressed="true"]').getAttribute('aria-label')).toBe('Accent #3B82F6');
    await edit.getByRole('button', { name: 'Accent #EC4899' }).click();
    await edit.waitFor({ state: 'detached' });
    expect(await row(page, 'Work').evaluate((e) => e.style.getPropertyValue('--profile-color'))).toBe('#EC4899');

    // A profile without a tint opens on the first colour; Done sends nothing.
    await row(page, 'Research').click();
    await page.getByText('Advanced details').click();
    await page.getByRole('button', { name: 'Change…' }).click();
    expect(await edit.locator('[aria-pressed="true"]').getAttribute('aria-label')).toBe('Accent #C2714F');
    await edit.getByRole('button', { name: 'Done' }).click();
    expect(await edit.count()).toBe(0);
    expect(await row(page, 'Research').evaluate((e) => e.style.getPropertyValue('--profile-color'))).toBe('#c2714f');
    await context.close();
  });
});

describe('delete', () => {
  it('deletes without and with purge; a refused purge shows why and keeps the profile', async () => {
    const { page, context } = await openDesktop();
    await row(page, 'Research').click();
    await page.keyboard.press('Delete');
    const del = page.getByRole('dialog', { name: 'Delete "Research"?' });
    await del.waitFor();
    expect(await del.getByRole('checkbox').isChecked()).toBe(false);
    await del.getByRole('button', { name: 'Delete profile' }).click();
    await del.waitFor({ state: 'detached' });
    expect(await rowNames(page)).toEqual(['Personal', 'Work']);
    expect(await selectedName(page)).toBe('Personal');

    // Personal is running: erasing its data is refused, and the error dialog says so.
    await page.getByText('Advanced details').click();
    await page.getByRole('button', { name: 'Delete profile…' }).click();
    const purge = page.getByRole('dialog', { name: 'Delete "Personal"?' });
    await purge.getByRole('checkbox', { name: 'Also erase login & history data (cannot be undone)' }).check();
    await purge.getByRole('button', { name: 'Delete profile' }).click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('Quit Personal before erasing its data.');
    expect(await purge.count()).toBe(0);
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await rowNames(page)).toEqual(['Personal', 'Work']);

    await row(page, 'Work').click();
    await page.keyboard.press('Backspace');
    const again = page.getByRole('dialog', { name: 'Delete "Work"?' });
    expect(await again.getByRole('checkbox').isChecked()).toBe(false);
    await again.getByRole('checkbox').check();
    await again.getByRole('button', { name: 'Delete profile' }).click();
    await again.waitFor({ state: 'detached' });
    expect(await rowNames(page)).toEqual(['Personal']);
    expect(await page.getByRole('button', { name: 'Copy to profile…' }).isDisabled()).toBe(true);
    expect(await description(page.getByRole('button', { name: 'Copy to profile…' }))).toBe(
      'Create a second profile to copy sessions to',
    );
    await context.close();
  });
});

describe('inside the shell', () => {
  it('shows the loading state until the first list arrives, then the empty state with a count of 0', async () => {
    const answers = { claude_found: true, list_profiles: [], get_usage_board: [] };
    const { page, context } = await openPage(url, { shell: { answers, held: ['list_profiles'] }, ready: (p) => p.locator('#list').waitFor() });
    await page.locator('#list .list-loading').waitFor();
    expect(await page.locator('#list').textContent()).toContain('Loading…');
    expect(await page.locator('#app-desktop .loading-state').textContent()).toContain('Loading Desktop profiles…');
    await page.evaluate(() => window.__fake.release('list_profiles'));
    await page.getByRole('heading', { name: 'Create your first Desktop profile' }).waitFor();
    expect(await page.locator('#list').textContent()).toContain('No matching profiles');
    expect(await page.locator('#app-desktop .count').textContent()).toBe('0');
    await page.getByRole('button', { name: 'Create profile' }).click();
    await page.getByRole('dialog', { name: 'Create Desktop profile' }).waitFor();
    await context.close();
  });

  const markup = 'No such profile: <img src=x onerror="window.hacked=1"><b>Work</b>';
  const work = sampleProfile('Work', 'work', { tint: '#3B82F6' });
  const named = sampleProfile('<b>Bold</b> & <i>co</i>', 'bold-co', { tint: 'red;background:url(x)' });
  const answers = { claude_found: false, list_profiles: [named, work], get_usage_board: [] };

  it('shows back-end texts and names holding markup as text', async () => {
    const failures = { launch_profile: markup, set_profile_color: markup, delete_profile: markup, set_desktop_claude_code_isolation: markup };
    const { page, context, errors } = await openDesktop({ shell: { answers, failures }, clock: true });
    expect(await rowNames(page)).toEqual(['<b>Bold</b> & <i>co</i>', 'Work']);
    expect(await heroName(page)).toBe('<b>Bold</b> & <i>co</i>');
    expect(await page.locator('#app-desktop b, #app-desktop i').count()).toBe(0);
    // A tint that is no colour reaches no style.
    expect(await row(page, 'Bold').evaluate((e) => e.style.getPropertyValue('--profile-color'))).toBe('#c2714f');
    expect(await page.locator('.warn').textContent()).toBe('⚠️ Claude Desktop not found. Install it, or set its location in ⚙ Settings.');

    const refusals = [
      ['launch', () => page.getByRole('button', { name: 'Launch Desktop' }).click()],
      ['isolation', () => page.getByRole('checkbox', { name: 'Isolate' }).click()],
      ['accent', async () => {
        await page.keyboard.press('Escape');
        await row(page, 'Work').click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'Edit accent' }).click();
        await page.getByRole('button', { name: 'Accent #22C55E' }).click();
      }],
      ['delete', async () => {
        await page.keyboard.press('Delete');
        await page.getByRole('dialog').getByRole('button', { name: 'Delete profile' }).click();
      }],
    ];
    for (const [what, act] of refusals) {
      await act();
      await errorDialog(page).waitFor();
      expect(await errorDialog(page).locator('p.hint').textContent(), what).toBe(markup);
      expect(await page.locator('[role="alertdialog"] img, [role="alertdialog"] b').count(), what).toBe(0);
      expect(await page.getByRole('dialog').count(), what).toBe(0);
      await page.getByRole('button', { name: 'OK' }).click();
    }
    // The refused isolation switch shows the profile's unchanged state again.
    await row(page, 'Bold').click();
    expect(await page.getByRole('checkbox', { name: 'Isolate' }).isChecked()).toBe(false);
    expect(await page.evaluate(() => window.hacked)).toBeUndefined();

    // A refused launch, isolation change or recolour reloads nothing; a refused delete still
    // refreshes the tray and reloads.
    await page.clock.runFor(2000);
    const commands = await page.evaluate(() => window.__fake.calls.map((call) => call.command));
    expect(commands.filter((command) => command === 'list_profiles')).toHaveLength(2);
    expect(commands.slice(commands.indexOf('delete_profile'))).toEqual(['delete_profile', 'refresh_tray', 'claude_found', 'list_profiles']);

    // The folder and the feedback mail go to the desktop's opener; the folder's button names the
    // file manager, as Linux has no Finder.
    await page.getByRole('button', { name: 'Show data…' }).click();
    expect(await page.getByRole('button', { name: 'Show in Finder' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Show in File Manager' }).click();
    await page.getByText('Advanced details').click();
    await page.getByRole('button', { name: 'Send feedback' }).click();
    await page.waitForFunction(() => window.__fake.calls.some((call) => call.command === 'open_url'));
    const opened = await page.evaluate(() =>
      window.__fake.calls.filter((call) => ['reveal_path', 'open_url'].includes(call.command)).map((call) => [call.command, call.args]),
    );
    expect(opened).toEqual([
      ['reveal_path', { path: '/home/you/.local/share/lumivara/desktop/bold-co' }],
      ['reveal_path', { path: '/home/you/.local/share/lumivara/desktop/bold-co' }],
      ['open_url', { url: 'mailto:feedback@lumivara.app?subject=Lumivara%20feedback' }],
    ]);
    expect(errors).toEqual([]);
    await context.close();
  });
});
