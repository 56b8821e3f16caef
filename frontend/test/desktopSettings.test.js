import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, settle } from './support/fakeShell.js';

const shell = fakeShell();
globalThis.__LUMIVARA__ = shell.bridge;

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { useDesktopSettings } = await import('../src/stores/desktopSettings.js');

const routing = (enabled, active = enabled) => ({ supported: true, enabled, broker_installed: enabled, current_handler: null, active });

let settings;
beforeEach(() => {
  shell.reset();
  installStoreRegistry();
  settings = useDesktopSettings();
});
afterEach(() => vi.restoreAllMocks());

const state = () => get(settings);

describe('load', () => {
  it('reads the executable, the reopen flag and the routing, in turn, then counts as loaded', async () => {
    expect(state()).toEqual({ exeOverride: null, reopenAfterUpdate: true, loaded: false, deepLink: null, deepLinkBusy: false });
    shell.answer('get_desktop_exe_override', '/opt/claude/claude');
    shell.answer('get_reopen_after_update', false);
    shell.answer('get_deeplink_status', routing(true));
    await settings.load();
    expect(shell.commands()).toEqual(['get_desktop_exe_override', 'get_reopen_after_update', 'get_deeplink_status']);
    expect(state()).toEqual({
      exeOverride: '/opt/claude/claude',
      reopenAfterUpdate: false,
      loaded: true,
      deepLink: routing(true),
      deepLinkBusy: false,
    });
  });

  it.each([['get_desktop_exe_override'], ['get_reopen_after_update']])('fails with %s and stays unloaded', async (command) => {
    shell.fail(command, 'settings unreadable');
    await expect(settings.load()).rejects.toBe('settings unreadable');
    expect(state().loaded).toBe(false);
    expect(shell.commands()).not.toContain('get_deeplink_status');
  });

  it('an unreadable routing status is no status, and loading still succeeds', async () => {
    const console_ = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.fail('get_deeplink_status', 'gone');
    await settings.load();
    expect(state()).toMatchObject({ loaded: true, deepLink: null });
    expect(console_).toHaveBeenCalledOnce();
  });
});

describe('routing switch', () => {
  it('is busy while switching, then reads the status again', async () => {
    const held = shell.hold('set_deeplink_broker');
    shell.answer('get_deeplink_status', routing(true));
    const switching = settings.setConcurrentLogin(true);
    expect(state().deepLinkBusy).toBe(true);
    held[0].resolve(null);
    await switching;
    expect(shell.calls).toEqual([['set_deeplink_broker', { on: true }], ['get_deeplink_status']]);
    expect(state()).toMatchObject({ deepLinkBusy: false, deepLink: routing(true) });
  });

  it('a refusal is passed on only after the status has been read again', async () => {
    shell.fail('set_deeplink_broker', 'Claude Desktop not found.');
    shell.answer('get_deeplink_status', routing(false));
    await expect(settings.setConcurrentLogin(true)).rejects.toBe('Claude Desktop not found.');
    expect(shell.commands()).toEqual(['set_deeplink_broker', 'get_deeplink_status']);
    expect(state()).toMatchObject({ deepLinkBusy: false, deepLink: routing(false) });
  });
});

describe('saving', () => {
  it('stores the executable and the flag only once the back end took them', async () => {
    await settings.save('/opt/claude/claude');
    await settings.save(null);
    await settings.setReopenAfterUpdate(false);
    expect(shell.calls).toEqual([
      ['set_desktop_exe_override', { path: '/opt/claude/claude' }],
      ['set_desktop_exe_override', { path: null }],
      ['set_reopen_after_update', { on: false }],
    ]);
    expect(state()).toMatchObject({ exeOverride: null, reopenAfterUpdate: false });

    shell.fail('set_desktop_exe_override', 'Permission denied');
    shell.fail('set_reopen_after_update', 'Permission denied');
    await expect(settings.save('/elsewhere')).rejects.toBe('Permission denied');
    await expect(settings.setReopenAfterUpdate(true)).rejects.toBe('Permission denied');
    expect(state()).toMatchObject({ exeOverride: null, reopenAfterUpdate: false });
  });

  it('hands back what the picker chose, or null when it was cancelled', async () => {
    shell.answer('pick_desktop_exe', '/usr/bin/claude-desktop');
    expect(await settings.pickCustom()).toBe('/usr/bin/claude-desktop');
    shell.answer('pick_desktop_exe', null);
    expect(await settings.pickCustom()).toBeNull();
    await settle();
    expect(state().exeOverride).toBeNull();
  });
});
