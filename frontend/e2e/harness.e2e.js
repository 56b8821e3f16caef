// The root's shared pieces in Chromium, on the test page: the bridge's shell path, the key rules on
// real elements, the focus throttle and the tick under playwright's clock, the toast, the error dialog,
// the tray events, the theme switch and the loading state.

import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { consoleDelivered, lastKey, layoutProblems, openPage, screenshotPath, transitionsDone } from './support.js';

const url = inject('harnessUrl');
const openHarness = (options = {}) =>
  openPage(url, { ...options, ready: (page) => page.waitForFunction(() => window.harness !== undefined) });

const calls = (page) => page.evaluate(() => window.harness.calls.map((call) => call.join(' ')));
const clearCalls = (page) => page.evaluate(() => window.harness.calls.splice(0));
const uiState = (page) => page.evaluate(() => window.harness.uiState());

describe('the bridge inside the shell', () => {
  it('passes replies and plain-text rejections through unchanged', async () => {
    const { page, context } = await openHarness({
      shell: {
        answers: { fetch_desktop_usage: [null, 7], list_cli_profiles: [] },
        failures: { fetch_live_cli_usage: 'AUTH_EXPIRED', delete_cli_profile: 'No such CLI account: Work' },
      },
    });
    const seen = await page.evaluate(async () => {
      const { invokeBackend, inShell } = window.harness;
      const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error, type: typeof error }));
      return {
        inShell,
        pair: await outcome(invokeBackend('fetch_desktop_usage', { name: 'Work' })),
        expired: await outcome(invokeBackend('fetch_live_cli_usage', { name: 'Work' })),
        gone: await outcome(invokeBackend('delete_cli_profile', { name: 'Work', purge: true })),
        calls: window.__fake.calls,
      };
    });
    expect(seen.inShell).toBe(true);
    expect(seen.pair).toEqual({ value: [null, 7] });
    expect(seen.expired).toEqual({ error: 'AUTH_EXPIRED', type: 'string' });
    expect(seen.gone.error.startsWith('No such CLI account:')).toBe(true);
    expect(seen.calls).toEqual([
      { command: 'fetch_desktop_usage', args: { name: 'Work' } },
      { command: 'fetch_live_cli_usage', args: { name: 'Work' } },
      { command: 'delete_cli_profile', args: { name: 'Work', purge: true } },
    ]);
    await context.close();
  });

  it('hands a listener the payload alone, until it unsubscribes', async () => {
    const { page, context } = await openHarness({ shell: {} });
    const seen = await page.evaluate(async () => {
      const received = [];
      const unsubscribe = await window.harness.listenBackend('usage-board-changed', (payload) => received.push(payload));
      window.__fake.emit('usage-board-changed', [{ key: 'cli:work' }]);
      unsubscribe();
      window.__fake.emit('usage-board-changed', [{ key: 'cli:other' }]);
      return received;
    });
    expect(seen).toEqual([[{ key: 'cli:work' }]]);
    await context.close();
  });

  it('a failed tray refresh reaches the console once and nobody else', async () => {
    const { page, context, errors } = await openHarness({ shell: { failures: { refresh_tray: 'tray is gone' } } });
    expect(await page.evaluate(() => window.harness.refreshTrayQuietly())).toBeUndefined();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === 'refresh_tray'));
    await consoleDelivered(page);
    expect(errors).toHaveLength(1);
    expect(errors[0]).toContain('tray is gone');
    expect((await uiState(page)).errorMessage).toBeNull();
    await context.close();
  });

  it('outside the shell a bridge that appears later is not used', async () => {
    const { page, context } = await openHarness();
    const seen = await page.evaluate(async () => {
      const used = [];
      window.__LUMIVARA__ = { invoke: (command) => used.push(command), listen: () => used.push('listen') };
      const unsubscribe = await window.harness.listenBackend('tray://error', () => used.push('handler'));
      return { inShell: window.harness.inShell, host: await window.harness.invokeBackend('host_os'), unsubscribe: typeof unsubscribe, used };
    });
    expect(seen).toEqual({ inShell: false, host: 'macos', unsubscribe: 'function', used: [] });
    await context.close();
  });
});

describe('keys on real elements', () => {
  // [what, element to focus (null: none), view, chord, key seen, prevented, calls, extra check]
  const cases = [
    ['Ctrl+N in a field opens create', '#search', 'desktop', 'Control+n', 'n', true, [], { modal: 'create' }],
    ['"/" in a field types a slash', '#search', 'desktop', '/', '/', false, [], { value: '/' }],
    ['"/" elsewhere focuses the search', '#row', 'desktop', '/', '/', true, [], { focused: 'search' }],
    ['Enter on a button activates it only', '#plain-button', 'desktop', 'Enter', 'Enter', false, ['button clicked'], {}],
    ['Enter on a list row launches', '#row', 'desktop', 'Enter', 'Enter', false, ['launch'], {}],
    ['Enter in a text area does nothing', '#notes', 'desktop', 'Enter', 'Enter', false, [], {}],
    ['ArrowDown on a select moves its own choice', '#plain-select', 'desktop', 'ArrowDown', 'ArrowDown', false, [], {}],
    ['ArrowDown on a role button does nothing', '#role-button', 'desktop', 'ArrowDown', 'ArrowDown', false, [], {}],
    ['ArrowUp with nothing focused moves up', null, 'desktop', 'ArrowUp', 'ArrowUp', true, ['moveSelection -1'], {}],
    ['Backspace in a field edits it', '#search', 'desktop', 'Backspace', 'Backspace', false, [], {}],
    ['Delete on a row opens delete', '#row', 'desktop', 'Delete', 'Delete', true, [], { modal: 'del' }],
    ['Ctrl+R while typing repairs', '#notes', 'desktop', 'Control+r', 'r', true, ['repair'], {}],
    ['Ctrl+L launches', null, 'desktop', 'Meta+l', 'l', true, ['launch'], {}],
    ['CLI Ctrl+N opens the new account', '#search', 'cli', 'Control+Shift+N', 'N', true, [], { modal: 'cliCreate' }],
    ['CLI "/" focuses the account search', '#plain-button', 'cli', '/', '/', true, [], { focused: 'cli-search' }],
    ['CLI ArrowDown on a row moves down', '#row', 'cli', 'ArrowDown', 'ArrowDown', true, ['moveCliSelection 1'], {}],
    ['CLI Enter launches the account', '#row', 'cli', 'Enter', 'Enter', false, ['cliLaunch'], {}],
    ['CLI Backspace is the Desktop view\'s', '#row', 'cli', 'Backspace', 'Backspace', false, [], {}],
  ];

  // The clock stands still, so the 6-second refresh adds no call while a key is judged.
  let session;
  beforeAll(async () => {
    session = await openHarness({ clock: true });
  });
  afterAll(async () => {
    await session.context.close();
  });

  it.each(cases)('%s', async (_, selector, view, chord, key, prevented, expected, extra) => {
    const { page } = session;
    await page.evaluate((v) => {
      window.harness.ui.closeAllModals();
      window.harness.ui.setView(v);
      document.activeElement?.blur();
      document.querySelector('#search').value = '';
    }, view);
    if (selector) await page.focus(selector);
    await clearCalls(page);
    await page.keyboard.press(chord);
    expect(await lastKey(page)).toEqual({ key, prevented });
    expect(await calls(page)).toEqual(expected);
    const state = await uiState(page);
    const open = Object.entries(state.modals).filter(([, on]) => on).map(([k]) => k);
    expect(open).toEqual(extra.modal ? [extra.modal] : []);
    if (extra.value !== undefined) expect(await page.inputValue('#search')).toBe(extra.value);
    if (extra.focused) expect(await page.evaluate(() => document.activeElement.id)).toBe(extra.focused);
  });

  it('no key acts while a dialog is open, and Escape closes every dialog', async () => {
    const { page } = session;
    await page.evaluate(() => {
      window.harness.ui.setView('desktop');
      window.harness.ui.openModal('settings');
      window.harness.ui.showToast('Write failed', 'error');
    });
    await page.focus('#row');
    await clearCalls(page);
    for (const chord of ['Control+n', 'Control+l', 'ArrowDown', 'Delete']) {
      await page.keyboard.press(chord);
      expect((await lastKey(page)).prevented, chord).toBe(false);
    }
    expect(await calls(page)).toEqual([]);
    await page.keyboard.press('Escape');
    const state = await uiState(page);
    expect(state.errorMessage).toBeNull();
    expect(Object.values(state.modals).some(Boolean)).toBe(false);
  });
});

describe('timers under playwright\'s clock', () => {
  it('reacts to a focus at once and drops another within 800 ms', async () => {
    const { page, context } = await openHarness({ clock: true });
    await page.waitForFunction(() => window.harness.calls.length === 1);
    expect(await calls(page)).toEqual(['checkUpdate']);

    const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const steps = [
      [0, ['reloadDesktop', 'checkUpdate']],
      [500, []],
      [400, ['reloadDesktop', 'checkUpdate']],
      [799, []],
      [1, ['reloadDesktop', 'checkUpdate']],
    ];
    for (const [after, expected] of steps) {
      await page.clock.runFor(after);
      await clearCalls(page);
      await focus();
      await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
      expect(await calls(page), `focus after ${after} ms`).toEqual(expected);
    }

    await page.evaluate(() => window.harness.ui.setView('cli'));
    await page.clock.runFor(800);
    await clearCalls(page);
    await focus();
    await page.evaluate(() => Promise.resolve());
    expect(await calls(page)).toEqual(['reloadCli', 'checkUpdate']);
    await context.close();
  });

  it('reloads the Desktop list every 6 s while it is shown and the page is visible', async () => {
    const { page, context } = await openHarness({ clock: true });
    await page.waitForFunction(() => window.harness.calls.length === 1);
    await clearCalls(page);
    await page.clock.runFor(5_999);
    expect(await calls(page)).toEqual([]);
    await page.clock.runFor(1);
    expect(await calls(page)).toEqual(['reloadDesktop']);

    // The window hidden, as closing it to the tray hides it, and shown again.
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.clock.runFor(12_000);
    expect(await calls(page)).toEqual(['reloadDesktop']);

    await page.evaluate(() => {
      delete document.hidden;
      document.dispatchEvent(new Event('visibilitychange'));
      window.harness.ui.setView('cli');
    });
    await page.clock.runFor(12_000);
    expect(await calls(page)).toEqual(['reloadDesktop']);

    await page.evaluate(() => window.harness.ui.setView('desktop'));
    await page.clock.runFor(6_000);
    expect(await calls(page)).toEqual(['reloadDesktop', 'reloadDesktop']);
    await context.close();
  });

  it('shows the toast for 4.2 s after the latest message and keeps its text while fading', async () => {
    const { page, context } = await openHarness({ clock: true });
    const toast = page.locator('#app-toast');
    const shown = () => toast.evaluate((e) => e.classList.contains('visible'));
    expect(await shown()).toBe(false);

    await page.evaluate(() => window.harness.ui.showToast('First'));
    expect(await shown()).toBe(true);
    await page.clock.runFor(3_000);
    await page.evaluate(() => window.harness.ui.showToast('Second <i>note</i>'));
    await page.clock.runFor(4_199);
    expect(await shown()).toBe(true);
    expect(await toast.textContent()).toBe('Second <i>note</i>');
    expect(await toast.getAttribute('class')).toContain('info');
    await page.screenshot({ path: screenshotPath('harness-toast-dark') });

    await page.clock.runFor(1);
    expect(await shown()).toBe(false);
    expect(await toast.textContent()).toBe('Second <i>note</i>');
    expect(await toast.evaluate((e) => getComputedStyle(e).pointerEvents)).toBe('none');
    await context.close();
  });
});

describe('the error dialog', () => {
  it('covers an open dialog; OK closes only itself and gives the focus back', async () => {
    const { page, context } = await openHarness();
    await page.focus('#search');
    await page.evaluate(() => {
      window.harness.ui.openModal('create');
      window.harness.ui.showToast('Profile already exists: Work', 'error');
    });
    const dialog = page.getByRole('alertdialog', { name: 'Something went wrong' });
    await dialog.waitFor();
    expect(await dialog.getAttribute('aria-modal')).toBe('true');
    expect(await page.evaluate(() => document.activeElement.textContent)).toBe('OK');
    await page.keyboard.press('Enter');
    expect(await dialog.count()).toBe(0);
    const state = await uiState(page);
    expect(state.modals.create).toBe(true);
    expect(await page.evaluate(() => document.activeElement.id)).toBe('search');
    await context.close();
  });
});

describe('tray events', () => {
  it('opens the overview, shows errors and hands a CLI launch over', async () => {
    const { page, context, errors } = await openHarness({ shell: {} });
    await page.waitForFunction(() => window.__fake.listening().length === 3);
    const emit = (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);

    await page.evaluate(() => window.harness.ui.openModal('settings'));
    await emit('tray://open-overview', null);
    expect((await uiState(page)).modals).toMatchObject({ usageOverview: true, settings: false });

    await emit('tray://error', 'Claude Desktop not found.');
    expect(await page.getByRole('alertdialog').locator('p').textContent()).toBe('Claude Desktop not found.');
    await page.keyboard.press('Escape');

    await clearCalls(page);
    await emit('tray://launch-cli', 'Work');
    await page.waitForFunction(() => window.harness.calls.length === 2);
    expect(await calls(page)).toEqual(['selectCliProfile Work', 'doCliLaunch Work']);
    expect((await uiState(page)).view).toBe('cli');

    await clearCalls(page);
    await emit('tray://launch-cli', 'Gone <b>away</b>');
    await page.locator('#app-toast.visible').waitFor();
    expect(await calls(page)).toEqual(['reloadCli']);
    expect(await page.locator('#app-toast').textContent()).toBe('“Gone <b>away</b>” is no longer here.');
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('theme switch and loading state', () => {
  it('remembers the chosen theme in "lumivara-theme" across a reload', async () => {
    const { page, context } = await openHarness({ colorScheme: 'dark' });
    const pressed = () =>
      page.locator('.theme-switch .seg').evaluateAll((buttons) =>
        buttons.map((b) => `${b.textContent}:${b.getAttribute('aria-pressed')}:${b.classList.contains('sel')}`),
      );
    expect(await pressed()).toEqual(['Light:false:false', 'Dark:false:false', 'Auto:true:true']);
    expect(await page.locator('.segmented.theme-switch.sidebar-theme-switch').count()).toBe(1);

    await page.getByRole('button', { name: 'Light' }).click();
    expect(await page.evaluate(() => localStorage.getItem('lumivara-theme'))).toBe('light');
    await page.reload();
    await page.waitForFunction(() => window.harness !== undefined);
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light');
    expect(await pressed()).toEqual(['Light:true:true', 'Dark:false:false', 'Auto:false:false']);

    await page.getByRole('button', { name: 'Auto' }).click();
    expect(await page.evaluate(() => localStorage.getItem('lumivara-theme'))).toBe('system');
    expect(await page.evaluate(() => document.documentElement.hasAttribute('data-theme'))).toBe(false);
    await context.close();
  });

  it('shows a spinner hidden from assistive technology over its text', async () => {
    const { page, context } = await openHarness();
    for (const [id, text] of [['#loading-default', 'Loading…'], ['#loading-named', 'Loading Desktop profiles…']]) {
      const block = page.locator(`${id} .empty.cli-empty.loading-state`);
      expect(await block.locator('.spinner[aria-hidden="true"]').count()).toBe(1);
      expect((await block.locator('.small').textContent()).trim()).toBe(text);
    }
    await context.close();
  });

  it('draws the shared controls in each theme with the toast in sight, and saves a screenshot', async () => {
    for (const colorScheme of ['dark', 'light']) {
      const { page, context, errors } = await openHarness({ colorScheme });
      await page.evaluate(() => window.harness.ui.showToast('Default model set to Claude Sonnet 5.'));
      await page.locator('#app-toast.visible').waitFor();
      await transitionsDone(page);
      expect(await page.locator('#app-toast').textContent()).toBe('Default model set to Claude Sonnet 5.');
      expect(await layoutProblems(page), colorScheme).toEqual([]);
      await page.screenshot({ path: screenshotPath(`harness-${colorScheme}`) });
      expect(errors).toEqual([]);
      await context.close();
    }
  });
});
