// Copying a session to another account in Chromium: a Desktop Code-tab session and a CLI session
// with the resume card on the sample back end; inside a fake shell the presets, the session lines,
// the failures and a listing that arrives for an earlier opening.

import { describe, expect, inject, it } from 'vitest';
import { nextTurn, openPage, sampleAccount, sampleProfile } from './support.js';

const url = inject('pageUrl');

const dialog = (page, name) => page.getByRole('dialog', { name });
const errorDialog = (page) => page.getByRole('alertdialog', { name: 'Something went wrong' });
const toast = (page) => page.locator('#app-toast.visible');
const calls = (page, command) =>
  page.evaluate((c) => window.__fake.calls.filter((call) => call.command === c).map((call) => call.args), command);
const options = (select) => select.locator('option').allTextContents();

const openDesktop = (options = {}) => openPage(url, { ...options, ready: (page) => page.locator('#app-desktop .hero-name').waitFor() });
async function openCli(options = {}) {
  const session = await openPage(url, { ...options, ready: (page) => page.locator('#app-desktop .view-switch').waitFor() });
  await session.page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
  await session.page.locator('#cli-view .hero-name').waitFor();
  return session;
}
const pickProfile = (page, name) => page.locator('#list [role="option"]', { hasText: name }).click();
const pickAccount = (page, name) => page.locator('#cli-list [role="option"]', { hasText: name }).click();
const copyButton = (page, view, label) => page.locator(view).getByRole('button', { name: label });

describe('a Desktop session', () => {
  it('copies to a stopped and to a running profile, each with its own advice', async () => {
    const { page, context, errors } = await openDesktop();
    const d = dialog(page, 'Continue in another profile');
    await copyButton(page, '#app-desktop', 'Copy to profile…').click();
    await d.getByRole('radio').first().waitFor();
    expect(await d.locator('.hint').first().textContent()).toBe(
      'Copies a Code-tab session from Personal so you can pick it up on another account. The original stays where it is, and the two copies carry on separately.',
    );
    expect(await options(page.locator('#copySession-target'))).toEqual(['Research', 'Work']);
    expect(await page.inputValue('#copySession-target')).toBe('Research');
    expect(await d.locator('.session-title').allTextContents()).toEqual(['Plan the spring launch', 'Fix the flaky upload test']);
    expect(await d.locator('.session-line').allTextContents()).toEqual(['launch-site · 40m ago', 'uploader · Yesterday']);
    expect(await d.getByRole('radio').first().isChecked()).toBe(true);
    expect(await d.locator('.session-row.sel .session-title').textContent()).toBe('Plan the spring launch');

    await d.getByRole('radio').nth(1).check();
    expect(await d.locator('.session-row.sel .session-title').textContent()).toBe('Fix the flaky upload test');
    await d.getByRole('button', { name: 'Copy session' }).click();
    await d.waitFor({ state: 'detached' });
    expect(await toast(page).textContent()).toBe('Copied to "Research". Launch it and open the Code tab to continue.');

    // From Research, which now holds the copy, to Personal, which is running.
    await pickProfile(page, 'Research');
    await copyButton(page, '#app-desktop', 'Copy to profile…').click();
    await d.getByRole('radio').first().waitFor();
    expect(await d.locator('.session-title').allTextContents()).toEqual(['Fix the flaky upload test']);
    expect(await page.inputValue('#copySession-target')).toBe('Personal');
    await d.getByRole('button', { name: 'Copy session' }).click();
    await expect.poll(() => toast(page).textContent()).toBe(
      'Copied to "Personal". Quit and relaunch it if the session isn\'t in its Code tab yet.',
    );
    expect(errors).toEqual([]);
    await context.close();
  });

  it('says so when the profile has no sessions, and keeps Copy session off', async () => {
    const { page, context } = await openDesktop();
    await pickProfile(page, 'Work');
    await copyButton(page, '#app-desktop', 'Copy to profile…').click();
    const d = dialog(page, 'Continue in another profile');
    // Work's one session has no project folder: nothing stands before the dot.
    await expect.poll(() => d.locator('.session-line').allTextContents()).toEqual([' · 3d ago']);
    await page.keyboard.press('Escape');
    await pickProfile(page, 'Research');
    await copyButton(page, '#app-desktop', 'Copy to profile…').click();
    await d.getByText('No sessions in this profile yet.').waitFor();
    expect(await d.getByRole('button', { name: 'Copy session' }).isDisabled()).toBe(true);
    await context.close();
  });
});

describe('a CLI session', () => {
  it('copies to another account, shows the resume card and resumes there', async () => {
    const { page, context, errors } = await openCli();
    const resumes = [];
    page.on('console', async (message) => {
      const values = await Promise.all(message.args().map((arg) => arg.jsonValue()));
      if (values[0] === '[sample back end]' && values[1] === 'resume') resumes.push(values.slice(2));
    });
    const d = dialog(page, 'Continue in another account');
    await copyButton(page, '#cli-view', 'Copy to account…').click();
    await d.getByRole('radio').first().waitFor();
    expect(await options(page.locator('#cliCopySession-target'))).toEqual(['DeepSeek', 'Side Project (not signed in)']);
    expect(await page.inputValue('#cliCopySession-target')).toBe('DeepSeek');
    expect(await d.locator('.session-line').allTextContents()).toEqual(['billing-api · 25m ago', 'billing-api · 5h ago', 'ops · —']);
    await d.getByRole('button', { name: 'Copy session' }).click();

    const card = dialog(page, 'Copied to DeepSeek');
    await card.waitFor();
    expect(await card.locator('.hint').first().textContent()).toBe(
      'Add CSV export to the billing API is now in DeepSeek. Resume it there to keep going. The first message re-reads the whole conversation on that account.',
    );
    expect(await card.locator('.hint').nth(1).textContent()).toBe('Or, in a terminal opened for DeepSeek in /home/you/code/billing-api, run');
    const command = await card.locator('.copy-session-command').textContent();
    expect(command).toMatch(/^claude --resume [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} --model deepseek-chat$/);
    await card.getByRole('button', { name: 'Resume in terminal' }).click();
    await card.waitFor({ state: 'detached' });
    await expect.poll(() => resumes).toEqual([['DeepSeek', '/home/you/code/billing-api', command.split(' ')[2]]]);

    // The copy is in DeepSeek now; opening again starts from the selection form.
    await pickAccount(page, 'DeepSeek');
    await copyButton(page, '#cli-view', 'Copy to account…').click();
    await d.getByRole('radio').first().waitFor();
    expect(await d.locator('.session-title').allTextContents()).toEqual(['Add CSV export to the billing API']);
    expect(await d.getByRole('radio').first().isChecked()).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('inside the shell', () => {
  const session = (id, title, cwd, at) => ({ id, title, cwd, last_activity_at: at });
  const answers = {
    cli_available: true,
    list_cli_profiles: [sampleAccount('Alpha', 'alpha'), sampleAccount('Beta', 'beta', { logged_in: false }), sampleAccount('Gamma', 'gamma', { logged_in: false })],
    list_workspaces: [],
    list_cli_provider_models: [],
    get_usage_board: [],
    'list_cli_sessions {"name":"Alpha"}': [session('aaaa-1', 'Alpha work', 'C:\\Users\\ada\\repo', null)],
    'list_cli_sessions {"name":"Beta"}': [session('bbbb-1', 'Beta work', '/srv/beta/', 0)],
  };

  it('presets the first account when none other is signed in and shows the folder after a backslash', async () => {
    const { page, context } = await openCli({ shell: { answers } });
    await copyButton(page, '#cli-view', 'Copy to account…').click();
    const d = dialog(page, 'Continue in another account');
    await d.getByRole('radio').first().waitFor();
    expect(await options(page.locator('#cliCopySession-target'))).toEqual(['Beta (not signed in)', 'Gamma (not signed in)']);
    expect(await page.inputValue('#cliCopySession-target')).toBe('Beta');
    expect(await d.locator('.session-line').textContent()).toBe('repo · —');
    await context.close();
  });

  it('drops a listing that belongs to an earlier opening', async () => {
    const { page, context } = await openCli({ shell: { answers, held: ['list_cli_sessions'] } });
    const d = dialog(page, 'Continue in another account');
    await copyButton(page, '#cli-view', 'Copy to account…').click();
    await d.getByText('Loading sessions…').waitFor();
    await page.keyboard.press('Escape');
    await pickAccount(page, 'Beta');
    await copyButton(page, '#cli-view', 'Copy to account…').click();
    await page.evaluate(() => window.__fake.release('list_cli_sessions', { name: 'Alpha' }));
    await nextTurn(page);
    expect(await d.getByText('Loading sessions…').count()).toBe(1);
    expect(await d.getByRole('radio').count()).toBe(0);
    await page.evaluate(() => window.__fake.release('list_cli_sessions', { name: 'Beta' }));
    await expect.poll(() => d.locator('.session-title').allTextContents()).toEqual(['Beta work']);
    expect(await d.locator('.session-line').textContent()).toBe('beta · —');
    await d.getByRole('button', { name: 'Copy session' }).click();
    await expect.poll(() => calls(page, 'copy_cli_session')).toEqual([{ from: 'Beta', to: 'Alpha', id: 'bbbb-1' }]);
    await context.close();
  });

  it('shows each failure as it comes: a listing closes the dialog, a copy and a resume keep it', async () => {
    const copied = session('cccc-2', 'Alpha work', '/gone/folder', Date.now());
    const failures = {
      copy_cli_session: 'Pick a different account to copy the session to.',
      resume_cli_session: 'The session\u2019s project folder no longer exists: /gone/folder',
    };
    // The copy fails first; the same page then copies again with the refusal lifted.
    let { page, context } = await openCli({ shell: { answers, failures: { copy_cli_session: failures.copy_cli_session } } });
    const d = dialog(page, 'Continue in another account');
    await copyButton(page, '#cli-view', 'Copy to account…').click();
    await d.getByRole('radio').first().waitFor();
    await page.selectOption('#cliCopySession-target', 'Gamma');
    await d.getByRole('button', { name: 'Copy session' }).click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe(failures.copy_cli_session);
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await page.inputValue('#cliCopySession-target')).toBe('Gamma');
    expect(await d.getByRole('radio').first().isChecked()).toBe(true);
    expect(await d.getByRole('button', { name: 'Copy session' }).isDisabled()).toBe(false);
    await context.close();

    ({ page, context } = await openCli({
      shell: { answers: { ...answers, copy_cli_session: copied }, failures: { resume_cli_session: failures.resume_cli_session } },
    }));
    await copyButton(page, '#cli-view', 'Copy to account…').click();
    await dialog(page, 'Continue in another account').getByRole('radio').first().waitFor();
    await page.getByRole('button', { name: 'Copy session' }).click();
    const card = dialog(page, 'Copied to Beta');
    await card.getByRole('button', { name: 'Resume in terminal' }).click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe(failures.resume_cli_session);
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await card.locator('.copy-session-command').textContent()).toBe('claude --resume cccc-2 --model default');
    expect(await calls(page, 'resume_cli_session')).toEqual([{ name: 'Beta', cwd: '/gone/folder', id: 'cccc-2' }]);
    await context.close();

    ({ page, context } = await openCli({ shell: { answers, failures: { list_cli_sessions: 'No such CLI account: Alpha' } } }));
    await copyButton(page, '#cli-view', 'Copy to account…').click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('No such CLI account: Alpha');
    expect(await page.locator('[role="dialog"]').count()).toBe(0);
    await context.close();
  });

  it('keeps the main action off while a copy or a resume runs, and closes all the same', async () => {
    const copied = session('cccc-2', 'Alpha work', '/srv/alpha', Date.now());
    const { page, context, errors } = await openCli({
      shell: { answers: { ...answers, copy_cli_session: copied }, held: ['copy_cli_session', 'resume_cli_session'] },
    });
    await copyButton(page, '#cli-view', 'Copy to account…').click();
    const d = dialog(page, 'Continue in another account');
    await d.getByRole('radio').first().waitFor();
    await d.getByRole('button', { name: 'Copy session' }).click();
    const copying = d.getByRole('button', { name: 'Copying…' });
    await copying.waitFor();
    expect(await copying.isDisabled()).toBe(true);
    expect(await d.getByRole('button', { name: 'Cancel' }).isEnabled()).toBe(true);

    await page.evaluate(() => window.__fake.release('copy_cli_session'));
    const card = dialog(page, 'Copied to Beta');
    const resume = card.getByRole('button', { name: 'Resume in terminal' });
    await resume.click();
    await expect.poll(() => resume.isDisabled()).toBe(true);
    await card.getByRole('button', { name: 'Done' }).click();
    await card.waitFor({ state: 'detached' });
    await page.evaluate(() => window.__fake.release('resume_cli_session'));
    await expect.poll(() => calls(page, 'resume_cli_session')).toEqual([{ name: 'Beta', cwd: '/srv/alpha', id: 'cccc-2' }]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('keeps Copy session off with a single Desktop profile', async () => {
    const { page, context } = await openDesktop({
      shell: { answers: { claude_found: true, list_profiles: [sampleProfile('Solo', 'solo')], get_usage_board: [], list_desktop_sessions: [session('dddd', 'Solo work', '/x', null)] } },
    });
    expect(await copyButton(page, '#app-desktop', 'Copy to profile…').isDisabled()).toBe(true);
    // Even opened some other way, there is no target to copy to.
    await page.evaluate(() => [...document.querySelectorAll('#app-desktop button')].find((b) => b.textContent === 'Copy to profile…').removeAttribute('disabled'));
    await copyButton(page, '#app-desktop', 'Copy to profile…').click();
    const d = dialog(page, 'Continue in another profile');
    await d.getByRole('radio').first().waitFor();
    expect(await options(page.locator('#copySession-target'))).toEqual([]);
    expect(await d.getByRole('button', { name: 'Copy session' }).isDisabled()).toBe(true);
    await context.close();
  });
});
