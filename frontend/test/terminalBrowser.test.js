import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeShell } from './support/fakeShell.js';

const shell = fakeShell();
globalThis.__LUMIVARA__ = shell.bridge;

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { useTerminal } = await import('../src/stores/terminal.js');
const { useBrowser } = await import('../src/stores/browser.js');

const terminals = [{ id: 'gnome-terminal', name: 'GNOME Terminal' }, { id: 'kitty', name: 'kitty' }];

let terminal;
let browser;
beforeEach(() => {
  shell.reset();
  installStoreRegistry();
  terminal = useTerminal();
  browser = useBrowser();
});

describe('terminal store', () => {
  it('loads the terminals, the chosen one and the custom program one after the other', async () => {
    shell.answer('list_terminals', terminals);
    shell.answer('get_default_terminal', 'custom');
    shell.answer('get_custom_terminal_path', '/opt/term/bin/term');
    await terminal.load();
    expect(shell.commands()).toEqual(['list_terminals', 'get_default_terminal', 'get_custom_terminal_path']);
    expect(get(terminal)).toEqual({ terminals, defaultTerminalId: 'custom', customPath: '/opt/term/bin/term' });
  });

  it('changes the choice only once the back end stored it', async () => {
    await terminal.choose('kitty');
    expect(shell.calls).toEqual([['set_default_terminal', { id: 'kitty' }]]);
    shell.fail('set_default_terminal', 'Read-only file system (os error 30)');
    await expect(terminal.choose('gnome-terminal')).rejects.toBe('Read-only file system (os error 30)');
    await expect(terminal.clear()).rejects.toBe('Read-only file system (os error 30)');
    expect(get(terminal).defaultTerminalId).toBe('kitty');
  });

  it('shows a picked program at once, keeps it until the next load, and a cancelled chooser changes nothing', async () => {
    shell.answer('pick_terminal_exe', '/usr/bin/xterm');
    expect(await terminal.pickCustom()).toBe('/usr/bin/xterm');
    expect(get(terminal)).toMatchObject({ customPath: '/usr/bin/xterm', defaultTerminalId: null });
    shell.answer('pick_terminal_exe', null);
    expect(await terminal.pickCustom()).toBeNull();
    expect(get(terminal).customPath).toBe('/usr/bin/xterm');
    await terminal.load();
    expect(get(terminal).customPath).toBeNull();

    await terminal.chooseCustom('/usr/bin/xterm');
    expect(shell.calls.at(-1)).toEqual(['set_custom_terminal', { path: '/usr/bin/xterm' }]);
    expect(get(terminal)).toMatchObject({ defaultTerminalId: 'custom', customPath: '/usr/bin/xterm' });
  });
});

describe('browser store', () => {
  it('takes the defaults of a missing settings file on a back end that reports no browsers', async () => {
    shell.answer('list_browsers', []);
    shell.answer('get_browser_prefs', { browser_id: null, custom_path: null, reuse_profile: true });
    await browser.load();
    expect(get(browser)).toMatchObject({ browsers: [], browserId: null, customPath: null, reuseProfile: true, loaded: true });
  });

  it('saves the three values and keeps them once stored; a refusal leaves them', async () => {
    await browser.save('custom', '/usr/bin/firefox', false);
    expect(shell.calls).toEqual([['set_browser_prefs', { browserId: 'custom', customPath: '/usr/bin/firefox', reuseProfile: false }]]);
    shell.fail('set_browser_prefs', 'Permission denied (os error 13)');
    await expect(browser.save(null, null, true)).rejects.toBe('Permission denied (os error 13)');
    expect(get(browser)).toMatchObject({ browserId: 'custom', customPath: '/usr/bin/firefox', reuseProfile: false });
  });

  it('reads the profiles once asked, and the binding of an account by its slug', async () => {
    shell.answer('list_browser_profiles', [{ dir: 'Default', name: 'Personal', account: null }]);
    await browser.loadProfiles();
    expect(get(browser)).toMatchObject({ profilesLoaded: true, profiles: [{ dir: 'Default' }] });
    for (const [answer, expected] of [['Profile 1', 'Profile 1'], ['', null], [null, null]]) {
      shell.answer('get_account_browser_profile', answer);
      expect(await browser.accountProfile('work')).toBe(expected);
    }
    await browser.setAccountProfile('work', 'Default');
    expect(shell.calls.at(-1)).toEqual(['set_account_browser_profile', { slug: 'work', profileDir: 'Default' }]);
    shell.fail('pick_browser_exe', 'Choosing a custom browser is Windows-only for now.');
    await expect(browser.pickCustom()).rejects.toBe('Choosing a custom browser is Windows-only for now.');
  });
});
