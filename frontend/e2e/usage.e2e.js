// The usage overview in Chromium: its groups, meters and note on the sample back end; inside a fake
// shell its clock under playwright's, the pushed boards, stale marks and "Refresh all".

import { describe, expect, inject, it } from 'vitest';
import { openPage, sampleProfile } from './support.js';

const url = inject('pageUrl');
const openDesktop = (options = {}) =>
  openPage(url, { ...options, ready: (page) => page.locator('#list [role="option"], #list .list-line').first().waitFor() });

const overview = (page) => page.getByRole('dialog', { name: 'Usage' });
const meter = (page, name) => overview(page).getByRole('meter', { name });
const rowOf = (page, name) =>
  overview(page).locator('.usage-row', { has: page.locator('.row-name').getByText(name, { exact: true }) });

async function meterState(locator) {
  return locator.evaluate((bar) => ({
    now: bar.getAttribute('aria-valuenow'),
    text: bar.getAttribute('aria-valuetext'),
    width: bar.firstElementChild.style.width,
    high: bar.firstElementChild.classList.contains('high'),
    fill: getComputedStyle(bar.firstElementChild).backgroundColor,
  }));
}

describe('on the sample back end', () => {
  it('groups the rows, draws a meter per window and shows the note while background checks are off', async () => {
    const { page, context, errors } = await openDesktop();
    await page.getByRole('button', { name: 'Usage', exact: true }).click();
    const dialog = overview(page);
    await dialog.waitFor();
    expect(await dialog.locator('.group-title').allTextContents()).toEqual(['Claude Desktop', 'Claude Code']);
    expect(await dialog.locator('.row-name').allTextContents()).toEqual(['Personal', 'Research', 'Work', 'Client Work', 'DeepSeek', 'Side Project']);

    expect(await meterState(meter(page, 'Personal, 5-hour limit'))).toEqual({
      now: '86',
      text: '86%',
      width: '86%',
      high: true,
      fill: 'rgb(224, 163, 58)',
    });
    expect(await meterState(meter(page, 'Personal, Weekly limit'))).toMatchObject({ now: '41', text: '41%', high: false, fill: 'rgb(194, 113, 79)' });
    expect(await meterState(meter(page, 'Research, 5-hour limit'))).toMatchObject({ now: '0', text: '—', width: '0%' });
    expect(await meterState(meter(page, 'Client Work, 5-hour limit'))).toMatchObject({ now: '34', text: '34% · resets in 2h05' });

    expect(await rowOf(page, 'Personal').locator('.running-tag').textContent()).toBe('running');
    expect(await rowOf(page, 'Work').locator('.running-tag').count()).toBe(0);
    expect(await rowOf(page, 'Personal').locator('.as-of').textContent()).toBe('as of 30m ago');
    expect(await rowOf(page, 'Research').locator('.as-of').textContent()).toBe('no usage yet');
    const dot = (name) => rowOf(page, name).locator('.row-dot').evaluate((e) => e.style.background);
    expect([await dot('Work'), await dot('Research')]).toEqual(['rgb(59, 130, 246)', 'rgb(194, 113, 79)']);

    const note = "Claude Code numbers are from each account's last use. Refresh all asks Anthropic now, or turn on the background check in Settings.";
    expect(await dialog.locator('.usage-note').textContent()).toContain(note);
    await dialog.getByRole('button', { name: 'Refresh all' }).click();
    await dialog.getByRole('button', { name: 'Done' }).click();
    expect(await dialog.count()).toBe(0);

    // With the background check on, the note goes.
    await page.getByRole('button', { name: '⚙ Settings' }).click();
    await page.getByRole('checkbox', { name: 'Check Claude Code usage in the background' }).click();
    await expect.poll(() => page.getByRole('checkbox', { name: 'Check Claude Code usage in the background' }).isChecked()).toBe(true);
    await page.keyboard.press('Escape');
    await page.locator('#app-desktop .side-foot').click({ button: 'right', position: { x: 5, y: 5 } });
    await page.getByRole('menuitem', { name: 'Usage' }).click();
    await dialog.waitFor();
    expect(await dialog.locator('.usage-note').count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('inside the shell', () => {
  const T0 = 1777629600;
  const reading = (fields) => ({ session_pct: null, weekly_pct: null, session_resets_at: null, weekly_resets_at: null, fetched_at: null, ...fields });
  const entry = (kind, name, slug, fields = {}) => ({ key: `${kind}:${slug}`, kind, name, slug, running: false, reading: reading({}), stale: false, ...fields });
  const first = [
    entry('desktop', 'Work', 'work', { reading: reading({ session_pct: 130, weekly_pct: 79, session_resets_at: T0 + 90, fetched_at: T0 - 60 }) }),
    entry('cli', 'Night owl', 'night-owl', { stale: true }),
  ];
  const refreshed = [
    entry('desktop', 'Work', 'work', { reading: reading({ session_pct: 5, weekly_pct: 80, fetched_at: T0 + 200 }) }),
    entry('cli', 'Night owl', 'night-owl', { reading: reading({ session_pct: 20, fetched_at: T0 + 200 }) }),
  ];
  const answers = {
    claude_found: true,
    list_profiles: [sampleProfile('Work', 'work', { tint: '#F97316' })],
    get_usage_board: first,
    refresh_all_usage: refreshed,
    get_app_prefs: { tray: true, close_to_tray: null, background_usage_check: true, usage_alerts: true, close_to_tray_on: false, tray_available: true },
  };

  it('moves countdowns on with its clock, takes pushed boards whole and refreshes all', async () => {
    const { page, context, errors } = await openDesktop({ shell: { answers, held: ['refresh_all_usage'] }, clock: true });
    await page.evaluate(() => window.__fake.emit('tray://open-overview', null));
    const dialog = overview(page);
    await dialog.waitFor();
    expect(await dialog.locator('.usage-note').count()).toBe(0);
    expect(await meterState(meter(page, 'Work, 5-hour limit'))).toMatchObject({ now: '100', text: '130% · resets in 2m', width: '100%', high: true });
    expect(await meterState(meter(page, 'Work, Weekly limit'))).toMatchObject({ now: '79', text: '79%', high: false });
    expect(await rowOf(page, 'Work').locator('.row-dot').evaluate((e) => e.style.background)).toBe('rgb(249, 115, 22)');
    expect(await rowOf(page, 'Night owl').locator('.as-of').textContent()).toBe("no usage yet · couldn't refresh");
    expect(await rowOf(page, 'Work').locator('.as-of').textContent()).toBe('as of 1m ago');

    await page.clock.runFor(60_000);
    await expect.poll(() => meter(page, 'Work, 5-hour limit').getAttribute('aria-valuetext')).toBe('130% · resets in 1m');
    await page.clock.runFor(60_000);
    await expect.poll(() => meter(page, 'Work, 5-hour limit').getAttribute('aria-valuetext')).toBe('Reset');
    expect(await meterState(meter(page, 'Work, 5-hour limit'))).toMatchObject({ now: '0', width: '0%', high: false });

    await page.evaluate((board) => window.__fake.emit('usage-board-changed', board), [first[1]]);
    await expect.poll(() => dialog.locator('.group-title').allTextContents()).toEqual(['Claude Code']);

    const refresh = dialog.getByRole('button', { name: /Refresh/ });
    await refresh.click();
    expect(await refresh.textContent()).toContain('Refreshing…');
    // Unavailable while it runs, yet still holding the focus it had.
    expect(await refresh.getAttribute('aria-disabled')).toBe('true');
    await page.evaluate(() => window.__fake.release('refresh_all_usage'));
    await expect.poll(() => refresh.textContent()).toContain('Refresh all');
    expect(await dialog.locator('.row-name').allTextContents()).toEqual(['Work', 'Night owl']);
    expect(await meterState(meter(page, 'Work, Weekly limit'))).toMatchObject({ text: '80%', high: true });
    expect(await rowOf(page, 'Night owl').locator('.as-of').textContent()).toBe('as of just now');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('shows a failed refresh in the error dialog and keeps the board; an empty board says so', async () => {
    const failures = { refresh_all_usage: 'Usage fetch failed (HTTP 503)' };
    const { page, context } = await openDesktop({ shell: { answers: { ...answers, get_usage_board: [] }, failures } });
    await page.getByRole('button', { name: 'Usage', exact: true }).click();
    const dialog = overview(page);
    await dialog.getByText('No profiles yet.').waitFor();
    expect(await dialog.locator('.group-title').count()).toBe(0);
    await dialog.getByRole('button', { name: 'Refresh all' }).click();
    const error = page.getByRole('alertdialog', { name: 'Something went wrong' });
    await error.waitFor();
    expect(await error.locator('p').textContent()).toBe('Usage fetch failed (HTTP 503)');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await dialog.getByText('No profiles yet.').count()).toBe(1);
    expect(await dialog.getByRole('button', { name: 'Refresh all' }).getAttribute('aria-disabled')).toBe('false');
    await context.close();
  });
});
