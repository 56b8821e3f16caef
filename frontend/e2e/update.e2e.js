// The update banner in Chromium inside a fake shell, on playwright's clock: the download and
// restart paths, "Later", the 6-hour gate on the checks, and an address off the product's site.

import { describe, expect, inject, it } from 'vitest';
import { SITE_BASE_URL } from '../src/lib/buildSettings.js';
import { openPage } from './support.js';

const url = inject('pageUrl');
const errorDialog = (page) => page.getByRole('alertdialog', { name: 'Something went wrong' });
const HOUR = 3_600_000;

const banner = (page, view = '#app-desktop') => page.locator(`${view} .update-banner`);
const calls = (page, command) =>
  page.evaluate((c) => window.__fake.calls.filter((call) => call.command === c).map((call) => call.args), command);
const offer = (address = `${SITE_BASE_URL}/dl/lumivara_0.5.0_amd64.deb`) => ({
  current: '0.4.0',
  update: { version: '0.5.0', url: address },
});

function openShell({ answers = {}, failures = {} } = {}) {
  return openPage(url, {
    clock: true,
    shell: { answers: { claude_found: true, list_profiles: [], get_usage_board: [], ...answers }, failures },
    ready: (page) => page.locator('#app-desktop').waitFor(),
  });
}

// The window gains focus `after` ms later, past the 800 ms focus throttle.
async function focusAfter(page, after) {
  await page.clock.fastForward(after);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
}

describe('the banner', () => {
  it('offers the download of a version it could not stage, in both views, until "Later"', async () => {
    const { page, context, errors } = await openShell({ answers: { check_update: offer(), prepare_update: null } });
    await banner(page).waitFor();
    expect(await banner(page).getAttribute('role')).toBe('status');
    expect(await banner(page).locator('.update-text').textContent()).toBe("Lumivara 0.5.0 is available — you're on 0.4.0.");
    // Under the head strip, above the view's content.
    expect(await page.locator('#app-desktop .detail > *').evaluateAll((e) => e.map((x) => x.className.split(' ')[0]))).toEqual([
      'detail-head',
      'warn',
      'detail-body',
    ]);
    expect(await banner(page, '#cli-view').count()).toBe(1);

    await banner(page).getByRole('button', { name: 'Download' }).click();
    await expect.poll(() => calls(page, 'open_url')).toEqual([{ url: offer().update.url }]);
    expect(await banner(page).count()).toBe(1);

    await banner(page).getByRole('button', { name: 'Later' }).click();
    expect(await banner(page).count()).toBe(0);
    expect(await banner(page, '#cli-view').count()).toBe(0);
    // The same version on the next check stays put off.
    await focusAfter(page, 6 * HOUR);
    await expect.poll(() => calls(page, 'check_update')).toHaveLength(2);
    await page.clock.runFor(50);
    expect(await banner(page).count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('offers a restart for a staged version and stays when the restart is refused', async () => {
    const { page, context, errors } = await openShell({
      answers: { check_update: offer(), prepare_update: '0.5.0' },
      failures: { restart_to_update: 'No update has been downloaded' },
    });
    await banner(page).waitFor();
    expect(await banner(page).locator('.update-text').textContent()).toBe('Lumivara 0.5.0 is ready — it installs when you quit.');
    expect(await banner(page).getByRole('button').allTextContents()).toEqual(['Later', 'Restart now']);
    await banner(page).getByRole('button', { name: 'Restart now' }).click();
    await expect.poll(() => calls(page, 'restart_to_update')).toEqual(['(none)']);
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('No update has been downloaded');
    expect(await banner(page).count()).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('opens nothing for an address off the product\u2019s site', async () => {
    const elsewhere = 'https://downloads.example.net/lumivara.deb';
    const { page, context, errors } = await openShell({ answers: { check_update: offer(elsewhere) } });
    await banner(page).getByRole('button', { name: 'Download' }).click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe(`Not opening ${elsewhere}: downloads come only from ${SITE_BASE_URL}.`);
    expect(await calls(page, 'open_url')).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('checks at start and then at most every 6 hours on focus, a failed check included', async () => {
    const cases = [{ answers: { check_update: { current: '0.4.0', update: null } } }, { failures: { check_update: 'offline' } }];
    for (const shell of cases) {
      const { page, context } = await openShell(shell);
      await expect.poll(() => calls(page, 'check_update')).toHaveLength(1);
      await focusAfter(page, 1_000);
      await focusAfter(page, 6 * HOUR - 2_000);
      // The focus itself was handled: the Desktop list was read again.
      await expect.poll(async () => (await calls(page, 'list_profiles')).length).toBeGreaterThanOrEqual(3);
      expect(await calls(page, 'check_update')).toHaveLength(1);
      await focusAfter(page, 1_000);
      await expect.poll(() => calls(page, 'check_update')).toHaveLength(2);
      expect(await calls(page, 'prepare_update')).toEqual([]);
      expect(await banner(page).count()).toBe(0);
      await context.close();
    }
  });
});
