// The page's own tooltips in Chromium, inside a fake shell on Linux: they show on hover and on
// keyboard focus, are gone at a click, a key or a dialog opening under a still pointer, and give
// every name and path cut to fit its whole text, while a cut path keeps its own name in sight. No
// `title` tooltip of the toolkit's is left on the page.

import { describe, expect, inject, it } from 'vitest';
import { HOVER_DELAY_MS } from '../src/stores/tooltip.js';
import { layoutProblems, openPage, sampleAccount, sampleProfile, scannedScreenshot, shownTooltip, transitionsDone } from './support.js';

const url = inject('pageUrl');

const LONG_PROFILE = 'Quarterly Planning and Forecasting for the Northern Region Sales Team';
const LONG_ACCOUNT = 'Research Assistant for the Extended Literature Review Project';
const LONG_EMAIL = 'someone.with.a.rather.long.address@department.example-university.org';
const LONG_PATH = '/home/you/code/clients/northwind-traders/projects/2026/quarterly-reporting-dashboard';

const profiles = [
  sampleProfile('Home', 'home', { tint: '#3B82F6' }),
  sampleProfile(LONG_PROFILE, 'quarterly', { tint: '#22C55E', session_usage_pct: 12 }),
];
const account = sampleAccount(LONG_ACCOUNT, 'research', { account_email: LONG_EMAIL });
const workspace = (id, path, ide = 'Terminal') => ({
  id,
  account_slug: 'research',
  account_name: LONG_ACCOUNT,
  ide_id: ide.toLowerCase(),
  ide_name: ide,
  project_path: path,
  created: 1,
  last_opened: 1,
});
const answers = {
  claude_found: true,
  list_profiles: profiles,
  cli_available: true,
  list_cli_profiles: [account],
  list_workspaces: [workspace('w1', LONG_PATH), workspace('w2', '/home/you/ops', 'Cursor')],
  list_terminals: [{ id: 'kitty', name: 'kitty' }],
  get_launch_history: [LONG_PATH, '/home/you/ops'],
  list_cli_provider_models: [],
  list_browser_profiles: [],
  fetch_live_cli_usage: { session_pct: null, weekly_pct: null, session_resets_at: null, weekly_resets_at: null, fetched_at: null },
  get_usage_board: [
    { key: 'desktop:quarterly', kind: 'desktop', name: LONG_PROFILE, slug: 'quarterly', running: false, reading: null, stale: false },
    { key: 'desktop:home', kind: 'desktop', name: 'Home', slug: 'home', running: false, reading: null, stale: false },
  ],
};

const openShell = (options = {}) =>
  openPage(url, {
    clock: 'running',
    ...options,
    shell: { answers, ...options.shell },
    ready: (page) => page.waitForFunction(() => window.__fake.listening().includes('tray://open-overview')),
  });

async function showCli(page) {
  await page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
  await page.locator('#cli-view .hero-name').waitFor();
}

// Lets a scroll that was asked for happen, with its events, before the pointer moves.
const nextFrames = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// Moves the page's clock past the hover delay, so a tooltip that was going to show has.
const pastTheDelay = (page) => page.clock.fastForward(HOVER_DELAY_MS);

// Presses Tab until `locator` has the focus, as a keyboard user gets there.
async function tabTo(page, locator) {
  for (let i = 0; i < 80; i += 1) {
    await page.keyboard.press('Tab');
    if (await locator.evaluate((e) => e === document.activeElement)) return;
  }
  throw new Error('never reached by Tab');
}

describe('a tooltip', () => {
  it('shows on hover and on keyboard focus, and a click or a key takes it away', async () => {
    const { page, context, errors } = await openShell();
    const refresh = page.getByRole('button', { name: 'Refresh usage from the desktop app' });
    await refresh.hover();
    await expect.poll(() => shownTooltip(page)).toBe('Refresh usage from the desktop app');
    await page.mouse.down();
    expect(await shownTooltip(page)).toBeNull();
    await page.mouse.up();
    await pastTheDelay(page);
    expect(await shownTooltip(page)).toBeNull();

    // Back over it, it shows again; a key press takes it away.
    await page.mouse.move(5, 300);
    await refresh.hover();
    await expect.poll(() => shownTooltip(page)).toBe('Refresh usage from the desktop app');
    await page.keyboard.press('Shift');
    expect(await shownTooltip(page)).toBeNull();

    await tabTo(page, refresh);
    expect(await shownTooltip(page)).toBe('Refresh usage from the desktop app');
    await page.keyboard.press('Tab');
    expect(await shownTooltip(page)).toBeNull();

    // A disabled control keeps its reason: on hover, where no focus can reach it.
    await showCli(page);
    const copy = page.getByRole('button', { name: 'Copy to account…' });
    await copy.scrollIntoViewIfNeeded();
    await nextFrames(page);
    await copy.hover();
    await expect.poll(() => shownTooltip(page)).toBe('Create a second account to copy sessions to');
    await page.mouse.move(5, 300);
    await expect.poll(() => shownTooltip(page)).toBeNull();
    expect(errors).toEqual([]);
    await context.close();
  });

  it('never outlives a click that opens or closes a dialog, nor shows over a dialog that opens under it', async () => {
    const failure = 'Could not read the plan usage: permission denied';
    const gone = 'No such workspace.';
    const { page, context } = await openShell({ shell: { failures: { fetch_desktop_usage: failure, delete_workspace: gone } } });
    const errorDialog = page.getByRole('alertdialog', { name: 'Something went wrong' });

    // Each case: how the control is reached, the control, its tooltip, and what its click opens or closes.
    const cases = [
      [
        'a swatch, whose pick closes its dialog',
        async () => {
          await page.locator('#list [role="option"]', { hasText: 'Home' }).click({ button: 'right' });
          await page.getByRole('menuitem', { name: 'Edit accent' }).click();
        },
        () => page.getByRole('button', { name: 'Accent #8B5CF6' }),
        '#8B5CF6',
        async () => page.getByRole('dialog', { name: 'Change accent' }).waitFor({ state: 'detached' }),
      ],
      [
        '"↻", whose refusal opens the error dialog',
        async () => {},
        () => page.getByRole('button', { name: 'Refresh usage from the desktop app' }),
        'Refresh usage from the desktop app',
        async () => {
          await errorDialog.waitFor();
          expect(await errorDialog.locator('p').textContent()).toBe(failure);
        },
      ],
      [
        'a workspace\'s "×", whose refusal opens the error dialog',
        () => showCli(page),
        () => page.getByRole('button', { name: 'Remove ops' }),
        'Remove this workspace',
        async () => {
          await errorDialog.waitFor();
          expect(await errorDialog.locator('p').textContent()).toBe(gone);
        },
      ],
    ];
    for (const [what, reach, control, text, after] of cases) {
      await reach();
      await control().hover();
      await expect.poll(() => shownTooltip(page), what).toBe(text);
      await control().click();
      await after();
      expect(await shownTooltip(page), what).toBeNull();
      await pastTheDelay(page);
      expect(await shownTooltip(page), what).toBeNull();
      await page.keyboard.press('Escape');
    }

    // A dialog the tray opens while the pointer rests on a control.
    await page.locator('#cli-view .view-switch').getByRole('button', { name: 'Desktop' }).click();
    await page.mouse.move(5, 300);
    await page.getByRole('button', { name: 'Refresh usage from the desktop app' }).hover();
    await expect.poll(() => shownTooltip(page)).toBe('Refresh usage from the desktop app');
    await page.evaluate(() => window.__fake.emit('tray://open-overview'));
    await page.getByRole('dialog', { name: 'Usage' }).waitFor();
    expect(await shownTooltip(page)).toBeNull();
    await pastTheDelay(page);
    expect(await shownTooltip(page)).toBeNull();
    await context.close();
  });

  it('leaves no title tooltip anywhere, in the views or their dialogs', async () => {
    const { page, context, errors } = await openShell();
    const titles = () => page.evaluate(() => [...document.querySelectorAll('[title]')].map((e) => e.outerHTML.slice(0, 80)));
    expect(await titles()).toEqual([]);
    await page.locator('#app-desktop details.advanced summary').click();
    await page.getByRole('button', { name: '⚙ Settings' }).first().click();
    await page.getByRole('dialog', { name: 'Settings' }).getByText('Claude Desktop executable').waitFor();
    expect(await titles()).toEqual([]);
    await page.keyboard.press('Escape');

    await showCli(page);
    await page.locator('#cli-view details.advanced summary').click();
    expect(await titles()).toEqual([]);
    await page.locator('#cli-view').getByRole('button', { name: 'Launch CLI' }).click();
    await page.getByRole('dialog', { name: 'Launch from…' }).locator('.check-row').first().waitFor();
    expect(await titles()).toEqual([]);
    await page.keyboard.press('Escape');

    // The status dot, hidden from assistive technology, still tells a pointer what it means.
    await page.locator('#cli-list .status-dot').hover();
    await expect.poll(() => shownTooltip(page)).toBe('Signed in');
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('a name or path cut to fit', () => {
  it('shows whole on hover and on keyboard focus; one that fits has no tooltip', async () => {
    const { page, context, errors } = await openShell({ viewport: { width: 960, height: 640 } });
    const longRow = page.locator('#list [role="option"]', { hasText: LONG_PROFILE });
    await longRow.locator('.row-name').hover();
    await expect.poll(() => shownTooltip(page)).toBe(LONG_PROFILE);
    await page.locator('#list [role="option"]', { hasText: 'Home' }).locator('.row-name').hover();
    await pastTheDelay(page);
    expect(await shownTooltip(page)).toBeNull();

    // The selected row takes the focus with its names; the cut heading can be reached by itself.
    await longRow.click();
    await page.mouse.move(600, 5);
    await page.locator('#search').focus();
    await tabTo(page, longRow);
    expect(await shownTooltip(page)).toBe(LONG_PROFILE);
    const heading = page.locator('#app-desktop .hero-name');
    await tabTo(page, heading);
    expect(await shownTooltip(page)).toBe(LONG_PROFILE);

    // The CLI account: its e-mail address under the name, and a workspace path that keeps its end.
    await showCli(page);
    const cliRow = page.locator('#cli-list [role="option"]');
    await cliRow.locator('.row-activity').hover();
    await expect.poll(() => shownTooltip(page)).toBe(LONG_EMAIL);
    const opened = page.getByRole('button', { name: 'Open quarterly-reporting-dashboard in Terminal' });
    await opened.locator('.workspace-path').hover();
    await expect.poll(() => shownTooltip(page)).toBe(`${LONG_PATH} — open in Terminal`);
    expect(await endInSight(opened.locator('.workspace-path'))).toEqual({ cut: true, endShown: true });

    // The usage overview's names.
    await page.getByRole('button', { name: 'Usage', exact: true }).click();
    const usage = page.getByRole('dialog', { name: 'Usage' });
    await usage.locator('.row-name', { hasText: LONG_PROFILE }).hover();
    await expect.poll(() => shownTooltip(page)).toBe(LONG_PROFILE);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("keeps the launch dialog's folders readable: their ends in sight, whole on hover and focus", async () => {
    const { page, context, errors } = await openShell({
      shell: { answers: { ...answers, get_launch_history: ['/home/you/ops', LONG_PATH], pick_folder: `${LONG_PATH}/web-client` } },
    });
    await showCli(page);
    await page.locator('#cli-view').getByRole('button', { name: 'Launch CLI' }).click();
    const launch = page.getByRole('dialog', { name: 'Launch from…' });
    await launch.locator('.folder-path').nth(1).waitFor();
    const recent = launch.locator('.choice').nth(1);
    expect(await endInSight(recent.locator('.folder-path'))).toEqual({ cut: true, endShown: true });
    // The checked folder takes the focus, and the arrow keys walk to the next one.
    await tabTo(page, launch.getByRole('radio', { checked: true }));
    await page.keyboard.press('ArrowDown');
    expect(await recent.getByRole('radio').isChecked()).toBe(true);
    expect(await shownTooltip(page)).toBe(LONG_PATH);

    await launch.getByRole('button', { name: /Choose…/ }).click();
    const chosen = launch.locator('.field-button .folder-label');
    await expect.poll(() => chosen.textContent()).toBe(`${LONG_PATH}/web-client`);
    expect(await endInSight(chosen)).toEqual({ cut: true, endShown: true });
    await chosen.hover();
    await expect.poll(() => shownTooltip(page)).toBe(`${LONG_PATH}/web-client`);
    await scannedScreenshot(page, 'cut-texts-launch-chosen-folder', 'dark');
    expect(errors).toEqual([]);
    await context.close();
  });

  // Long names and paths at the smallest window, in both themes, as a user sees them.
  it.each(['dark', 'light'])('is drawn cut with its end in sight at 960 × 640 in the %s theme', async (colorScheme) => {
    const { page, context, errors } = await openShell({ colorScheme, viewport: { width: 960, height: 640 } });
    await page.locator('#list [role="option"]', { hasText: LONG_PROFILE }).click();
    await page.mouse.move(600, 5);
    await page.locator('#list [role="option"]', { hasText: LONG_PROFILE }).locator('.row-name').hover();
    await expect.poll(() => shownTooltip(page)).toBe(LONG_PROFILE);
    expect(await layoutProblems(page)).toEqual([]);
    await scannedScreenshot(page, `cut-texts-desktop-960x640-${colorScheme}`, colorScheme);

    await showCli(page);
    await page.locator('#cli-view .workspace').first().scrollIntoViewIfNeeded();
    await page.locator('#cli-view .workspace-path').first().hover();
    await expect.poll(() => shownTooltip(page)).not.toBeNull();
    expect(await layoutProblems(page)).toEqual([]);
    await scannedScreenshot(page, `cut-texts-cli-960x640-${colorScheme}`, colorScheme);

    await page.locator('#cli-view').getByRole('button', { name: 'Launch CLI' }).click();
    const launch = page.getByRole('dialog', { name: 'Launch from…' });
    await launch.locator('.folder-path').first().waitFor();
    await transitionsDone(page);
    expect(await layoutProblems(page)).toEqual([]);
    await scannedScreenshot(page, `cut-texts-launch-960x640-${colorScheme}`, colorScheme);
    expect(errors).toEqual([]);
    await context.close();
  });
});

// Whether an element's text is cut to fit, and whether the end of it (the last character) is drawn
// inside the element's box.
function endInSight(locator) {
  return locator.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const cut = [element, ...element.querySelectorAll('*')].some((e) => e.scrollWidth > e.clientWidth + 1);
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    let last = null;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) if (node.textContent.length > 0) last = node;
    const range = document.createRange();
    range.setStart(last, last.textContent.length - 1);
    range.setEnd(last, last.textContent.length);
    const end = range.getBoundingClientRect();
    return { cut, endShown: end.right <= box.right + 0.5 && end.left >= box.left - 0.5 };
  });
}
