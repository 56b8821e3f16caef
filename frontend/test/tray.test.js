import { get, writable } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => ({ handlers: new Map(), listenBackend: null, invokeBackend: () => Promise.resolve() }));
backend.listenBackend = (event, handler) => {
  backend.handlers.set(event, handler);
  return Promise.resolve(() => {});
};
vi.mock('../src/lib/bridge.js', () => backend);

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { useUi } = await import('../src/stores/ui.js');
const { launchFromTray, listenToTray } = await import('../src/stores/tray.js');

const work = { name: 'Work', slug: 'work', logged_in: true };
const fresh = { name: 'Fresh', slug: 'fresh', logged_in: false };

// Records what the CLI accounts store is asked to do; its reload lists `afterReload`.
function fakeCli(listed, afterReload = listed) {
  const state = writable({ cliProfiles: listed });
  const calls = [];
  return {
    calls,
    subscribe: state.subscribe,
    reloadCli: async () => {
      calls.push('reloadCli');
      state.set({ cliProfiles: afterReload });
    },
    selectCliProfile: (account) => calls.push(['select', account.name]),
    doCliLaunch: async (account) => calls.push(['launch', account.name]),
    doCliLogin: async () => calls.push('login'),
  };
}

let ui;
beforeEach(() => {
  installStoreRegistry();
  ui = useUi();
  backend.handlers.clear();
});

describe('tray://launch-cli', () => {
  const cases = [
    ['launches a listed, signed-in account without reloading', [work], [work], ['Work'], [['select', 'Work'], ['launch', 'Work']]],
    ['signs in a listed account that is signed out', [fresh], [fresh], ['Fresh'], [['select', 'Fresh'], 'login']],
    ['reloads first when the account is not listed yet', [], [work], ['Work'], ['reloadCli', ['select', 'Work'], ['launch', 'Work']]],
    ['compares the name exactly', [work], [work], ['work'], ['reloadCli']],
  ];
  it.each(cases)('%s', async (_, listed, afterReload, [name], expected) => {
    const cli = fakeCli(listed, afterReload);
    await launchFromTray(name, { ui, cli });
    expect(get(ui).view).toBe('cli');
    expect(cli.calls).toEqual(expected);
  });

  it('tells the user when the account is gone even after a reload', async () => {
    const cli = fakeCli([], []);
    await launchFromTray('Old <b>one</b>', { ui, cli });
    expect(cli.calls).toEqual(['reloadCli']);
    expect(get(ui).view).toBe('cli');
    expect(get(ui).toast).toEqual({ message: '“Old <b>one</b>” is no longer here.', tone: 'info', visible: true });
  });
});

describe('listenToTray', () => {
  it('opens the usage overview over any other dialog', () => {
    listenToTray({ ui });
    ui.openModal('settings');
    backend.handlers.get('tray://open-overview')(null);
    expect(get(ui).modals.usageOverview).toBe(true);
    expect(get(ui).modals.settings).toBe(false);
  });

  it('shows a tray error in the error dialog', () => {
    listenToTray({ ui });
    backend.handlers.get('tray://error')('No such profile: Work');
    expect(get(ui).errorMessage).toBe('No such profile: Work');
  });

  it('subscribes to launch-cli only with a handler for it', () => {
    listenToTray({ ui });
    expect([...backend.handlers.keys()]).toEqual(['tray://open-overview', 'tray://error']);
    const launchCli = vi.fn(() => Promise.resolve());
    listenToTray({ ui, launchCli });
    backend.handlers.get('tray://launch-cli')('Work');
    expect(launchCli).toHaveBeenCalledWith('Work');
  });
});
