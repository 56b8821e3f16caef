import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeShell } from './support/fakeShell.js';

const shell = fakeShell();
globalThis.__LUMIVARA__ = shell.bridge;

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { useAppPrefs } = await import('../src/stores/appPrefs.js');

const view = (prefs) => ({ ...prefs, close_to_tray_on: prefs.close_to_tray === true, tray_available: true });
const stored = { tray: true, close_to_tray: null, background_usage_check: false, usage_alerts: true };

let appPrefs;
beforeEach(() => {
  shell.reset();
  installStoreRegistry();
  appPrefs = useAppPrefs();
  shell.answer('get_app_prefs', view(stored));
  shell.answer('set_app_prefs', ({ prefs }) => view(prefs));
});

describe('saving a change', () => {
  const cases = [
    ['usage alerts off keeps close-to-tray unset', { usage_alerts: false }, { ...stored, usage_alerts: false }],
    ['the tray off', { tray: false }, { ...stored, tray: false }],
    ['keep running on', { close_to_tray: true }, { ...stored, close_to_tray: true }],
    ['background check on', { background_usage_check: true }, { ...stored, background_usage_check: true }],
  ];

  it.each(cases)('%s: sends exactly the four stored keys', async (_, change, sent) => {
    await appPrefs.load();
    shell.reset();
    shell.answer('set_app_prefs', ({ prefs }) => view(prefs));
    await appPrefs.set(change);
    expect(shell.calls).toEqual([['set_app_prefs', { prefs: sent }]]);
    expect(Object.keys(shell.calls[0][1].prefs)).toEqual(['tray', 'close_to_tray', 'background_usage_check', 'usage_alerts']);
    expect(get(appPrefs).prefs).toEqual(view(sent));
  });

  it('reads the preferences first when none were read, then sends the merged object', async () => {
    shell.answer('get_app_prefs', { ...view(stored), close_to_tray: false, tray_available: false });
    await appPrefs.set({ tray: false });
    expect(shell.calls).toEqual([
      ['get_app_prefs'],
      ['set_app_prefs', { prefs: { tray: false, close_to_tray: false, background_usage_check: false, usage_alerts: true } }],
    ]);
  });

  it('sends nothing when that first read fails', async () => {
    shell.fail('get_app_prefs', 'unreadable');
    await expect(appPrefs.set({ tray: false })).rejects.toBe('unreadable');
    expect(shell.commands()).toEqual(['get_app_prefs']);
    expect(get(appPrefs).prefs).toBeNull();
  });

  it('a refused save passes the text on and leaves the preferences as they were', async () => {
    await appPrefs.load();
    shell.fail('set_app_prefs', 'No space left on device');
    await expect(appPrefs.set({ usage_alerts: false })).rejects.toBe('No space left on device');
    expect(get(appPrefs).prefs).toEqual(view(stored));
  });
});
