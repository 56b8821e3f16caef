// The built page in Chromium: start-up, the entry document, themes, the frames, keys and tray events.

import { readdirSync } from 'node:fs';
import { describe, expect, inject, it } from 'vitest';
import { lastKey, nextTurn, openPage as open, scannedScreenshot } from './support.js';

const url = inject('pageUrl');
const openPage = (options = {}) => open(url, { ...options, ready: (page) => page.locator('#app-desktop').waitFor() });

// The focused control: the view it is in, and its id or else its text.
const focusedControl = (page) =>
  page.evaluate(() => {
    const focused = document.activeElement;
    if (!focused || focused === document.body) return 'the document';
    return `${focused.closest('.app')?.id ?? 'no view'} ${focused.id || focused.textContent.trim()}`;
  });

const rootColour = (page, property) =>
  page.evaluate((name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim(), property);

describe('start-up', () => {
  it('mounts both views with the Desktop view shown, and writes no error', async () => {
    const { page, context, errors } = await openPage();
    expect(await page.locator('#app-desktop').isVisible()).toBe(true);
    expect(await page.locator('#cli-view').count()).toBe(1);
    expect(await page.locator('#cli-view').isVisible()).toBe(false);
    expect(await page.locator('#app-desktop .detail-head[data-drag-region]').count()).toBe(1);
    expect(await page.locator('#cli-view .detail.cli-detail .detail-body.cli-detail-body').count()).toBe(1);
    expect(await page.locator('#app-toast[role="status"][aria-live="polite"]').count()).toBe(1);
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('loads one script as a module and one stylesheet, from hashed files under assets/', async () => {
    const { page, context } = await openPage();
    const entry = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      scripts: [...document.scripts].map((s) => ({ src: new URL(s.src).pathname, type: s.type, crossOrigin: s.crossOrigin })),
      styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => new URL(l.href).pathname),
      body: [...document.body.children].map((e) => `${e.tagName}#${e.id}`),
    }));
    expect(entry).toMatchObject({ lang: 'en', title: 'Lumivara', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1.0' });
    expect(entry.scripts).toHaveLength(1);
    expect(entry.scripts[0]).toMatchObject({ type: 'module', crossOrigin: 'anonymous' });
    expect(entry.scripts[0].src).toMatch(/^\/assets\/[\w-]+-[\w-]{8}\.js$/);
    expect(entry.styles).toHaveLength(1);
    expect(entry.styles[0]).toMatch(/^\/assets\/[\w-]+-[\w-]{8}\.css$/);
    expect(entry.body).toEqual(['DIV#app']);
    expect(readdirSync(`${inject('pageDist')}/assets`).sort()).toEqual([entry.scripts[0].src, entry.styles[0]].map((p) => p.slice(8)).sort());
    await context.close();
  });

  it('outside the shell answers from the samples and sends nothing on its own while it waits', async () => {
    const { page, context, errors } = await openPage({ clock: true });
    await page.clock.runFor(60_000);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(6_000);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('inside the shell', () => {
  it('asks for the host system first, then loads the profiles, the usage board and the update check and subscribes', async () => {
    const { page, context, errors } = await openPage({ shell: { answers: { claude_found: true, list_profiles: [], get_usage_board: [] } } });
    await page.waitForFunction(() => window.__fake.listening().length === 4);
    await page.waitForFunction(() => window.__fake.calls.length === 5);
    const calls = await page.evaluate(() => window.__fake.calls);
    expect(calls[0]).toEqual({ command: 'host_os', args: '(none)' });
    expect(calls.slice(1).map((call) => call.command).sort()).toEqual(['check_update', 'claude_found', 'get_usage_board', 'list_profiles']);
    expect(calls.every((call) => call.args === '(none)')).toBe(true);
    expect((await page.evaluate(() => window.__fake.listening())).sort()).toEqual([
      'tray://error',
      'tray://launch-cli',
      'tray://open-overview',
      'usage-board-changed',
    ]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('takes the room for overlay window buttons only inside the shell on a Mac', async () => {
    const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15';
    const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15';
    const cases = [
      [{}, mac, true],
      [{}, linux, false],
      [null, mac, false],
    ];
    for (const [shell, userAgent, overlay] of cases) {
      const { page, context } = await openPage({ shell, userAgent });
      expect(await page.evaluate(() => document.documentElement.hasAttribute('data-overlay-controls'))).toBe(overlay);
      await context.close();
    }
  });

  it('shows a tray error as text in the error dialog, above everything, until OK', async () => {
    const { page, context, errors } = await openPage({ shell: {} });
    await page.waitForFunction(() => window.__fake.listening().includes('tray://error'));
    const text = 'Quit Work before erasing its data. <img src=x onerror="window.hacked=1"><b>bold</b>';
    await page.evaluate((payload) => window.__fake.emit('tray://error', payload), text);

    const dialog = page.getByRole('alertdialog', { name: 'Something went wrong' });
    await dialog.waitFor();
    expect(await dialog.locator('p.hint').textContent()).toBe(text);
    expect(await dialog.locator('img, b').count()).toBe(0);
    expect(await page.evaluate(() => window.hacked)).toBeUndefined();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('OK');
    const layer = await dialog.evaluate((e) => getComputedStyle(e).zIndex);
    expect(Number(layer)).toBeGreaterThanOrEqual(50);

    await page.getByRole('button', { name: 'OK' }).click();
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);

    await page.evaluate(() => window.__fake.emit('tray://error', ''));
    await page.evaluate(() => window.__fake.emit('tray://error', '   '));
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('closes the error dialog on a click outside its card and on Escape', async () => {
    const { page, context } = await openPage({ shell: {} });
    await page.waitForFunction(() => window.__fake.listening().includes('tray://error'));
    await page.evaluate(() => window.__fake.emit('tray://error', 'No such profile: Work'));
    await page.mouse.click(8, 8);
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);

    await page.evaluate(() => window.__fake.emit('tray://error', 'No such profile: Work'));
    await page.getByRole('alertdialog').locator('.modal-card').click();
    expect(await page.locator('[role="alertdialog"]').count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await page.locator('[role="alertdialog"]').count()).toBe(0);
    await context.close();
  });

  it('the usage overview event opens a dialog: keys rest until Escape closes it', async () => {
    const { page, context } = await openPage({ shell: {} });
    await page.waitForFunction(() => window.__fake.listening().includes('tray://open-overview'));
    await page.keyboard.press('Control+n');
    expect(await lastKey(page)).toEqual({ key: 'n', prevented: true });
    await page.keyboard.press('Escape');

    await page.evaluate(() => window.__fake.emit('tray://open-overview', null));
    await page.keyboard.press('Control+n');
    expect(await lastKey(page)).toEqual({ key: 'n', prevented: false });
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+n');
    expect(await lastKey(page)).toEqual({ key: 'n', prevented: true });
    await context.close();
  });
});

describe('keys on the page', () => {
  it('takes the Desktop keys it has an action for, and leaves the others alone', async () => {
    const { page, context } = await openPage();
    await page.locator('.hero-name').waitFor();
    // [chord, key seen, default prevented, dialog open afterwards]. A dialog that a key opened gives
    // the focus to the selected row, or to "New profile" for Ctrl+N, where the keys that act on the
    // selection do not act: they come first.
    const cases = [
      ['Backspace', 'Backspace', true, 'del'],
      ['Escape', 'Escape', false, null],
      ['Delete', 'Delete', true, 'del'],
      ['Escape', 'Escape', false, null],
      ['Control+n', 'n', true, 'create'],
      ['Escape', 'Escape', false, null],
      ['Meta+N', 'N', true, 'create'],
      ['Escape', 'Escape', false, null],
      ['ArrowDown', 'ArrowDown', true, null],
      ['x', 'x', false, null],
      ['/', '/', true, null],
      ['Backspace', 'Backspace', false, null],
    ];
    for (const [chord, key, prevented, dialog] of cases) {
      await page.keyboard.press(chord);
      expect(await lastKey(page), chord).toEqual({ key, prevented });
      expect(await page.locator('[role="dialog"]').count(), chord).toBe(dialog ? 1 : 0);
    }
    expect(await page.evaluate(() => document.activeElement.id)).toBe('search');
    await context.close();
  });

  // The view that hides takes the focus inside it along: its switch hands the focus to the same
  // switch in the view that shows, from which the next Tab goes on. [how the switch is pressed,
  // presses the switch of a view named by its id]
  it.each([
    ['by the keyboard alone', async (page, id, label) => {
      // From the switch that has the focus, to its neighbour as Tab and Shift+Tab walk.
      await page.keyboard.press(label === 'CLI' ? 'Tab' : 'Shift+Tab');
      expect(await focusedControl(page)).toBe(`${id} ${label}`);
      await page.keyboard.press('Enter');
    }],
    ['by the pointer', async (page, id, label) => {
      await page.locator(`#${id} .view-switch`).getByRole('button', { name: label }).click();
    }],
  ])('the view switch keeps the focus when pressed %s at 960 × 640', async (how, press) => {
    const { page, context, errors } = await openPage({ viewport: { width: 960, height: 640 } });
    await page.locator('#app-desktop .hero-name').waitFor();
    await page.keyboard.press('Tab');
    expect(await focusedControl(page)).toBe('app-desktop Desktop');

    await press(page, 'app-desktop', 'CLI');
    await page.locator('#cli-view:not(.hidden) .hero-name').waitFor();
    await expect.poll(() => focusedControl(page)).toBe('cli-view CLI');
    await page.keyboard.press('Tab');
    expect(await focusedControl(page)).toBe('cli-view cli-search');

    await page.keyboard.press('Shift+Tab');
    await press(page, 'cli-view', 'Desktop');
    await expect.poll(() => focusedControl(page)).toBe('app-desktop Desktop');
    await page.keyboard.press('Tab');
    expect(await focusedControl(page)).toBe('app-desktop CLI');
    await scannedScreenshot(page, `view-switch-focus-${how.replaceAll(' ', '-')}-960x640`, 'dark');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('suppresses the browser context menu everywhere', async () => {
    const { page, context } = await openPage();
    await page.waitForFunction(() => document.readyState === 'complete');
    await nextTurn(page);
    const prevented = await page.evaluate(() => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector('.detail-body').dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(prevented).toBe(true);
    await context.close();
  });
});

describe('themes', () => {
  const DARK_BG = '#0b0b0e';
  const LIGHT_BG = '#f7f5f1';
  const cases = [
    ['no saved theme follows a dark preference', null, 'dark', null, DARK_BG],
    ['no saved theme follows a light preference', null, 'light', null, LIGHT_BG],
    ['a saved "light" wins over a dark preference', 'light', 'dark', 'light', LIGHT_BG],
    ['a saved "dark" wins over a light preference', 'dark', 'light', 'dark', DARK_BG],
    ['a saved "system" follows the preference', 'system', 'light', null, LIGHT_BG],
    ['an unknown saved value counts as system', 'sepia', 'dark', null, DARK_BG],
  ];

  it.each(cases)('%s', async (_, saved, colorScheme, attribute, background) => {
    const { page, context } = await openPage({ colorScheme });
    if (saved !== null) {
      await page.evaluate((value) => localStorage.setItem('lumivara-theme', value), saved);
      await page.reload();
      await page.locator('#app-desktop').waitFor();
    }
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe(attribute);
    expect(await rootColour(page, '--bg')).toBe(background);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(
      background === DARK_BG ? 'rgb(11, 11, 14)' : 'rgb(247, 245, 241)',
    );
    await context.close();
  });

  it('gives the Desktop view the current profile accent, the CLI view the default, both black ink', async () => {
    const { page, context } = await openPage();
    await page.locator('.hero-name').waitFor();
    const accent = (view) => page.locator(view).evaluate((e) => [e.style.getPropertyValue('--accent'), e.style.getPropertyValue('--accent-ink')]);
    expect(await accent('#app-desktop')).toEqual(['#C2714F', '#000']);
    expect(await accent('#cli-view')).toEqual(['#c2714f', '#000']);
    const columns = await page.locator('#app-desktop').evaluate((e) => getComputedStyle(e).gridTemplateColumns);
    expect(columns.split(' ')[0]).toBe('252px');
    await context.close();
  });

  it('narrows the sidebar column at 860 px and below', async () => {
    const { page, context } = await openPage({ viewport: { width: 860, height: 640 } });
    const columns = await page.locator('#app-desktop').evaluate((e) => getComputedStyle(e).gridTemplateColumns);
    expect(columns.split(' ')[0]).toBe('232px');
    await context.close();
  });

  it('saves a screenshot of the page in each theme', async () => {
    for (const colorScheme of ['dark', 'light']) {
      const { page, context } = await openPage({ colorScheme, shell: {} });
      await scannedScreenshot(page, `page-${colorScheme}`, colorScheme);
      await page.waitForFunction(() => window.__fake.listening().includes('tray://error'));
      await page.evaluate(() => window.__fake.emit('tray://error', 'Usage fetch failed (HTTP 503): upstream connect error or disconnect/reset before headers'));
      await page.getByRole('alertdialog').waitFor();
      await scannedScreenshot(page, `page-error-${colorScheme}`, colorScheme);
      await context.close();
    }
  });
});
