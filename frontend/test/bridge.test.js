import { afterEach, describe, expect, it, vi } from 'vitest';

async function loadBridge(shellBridge) {
  vi.resetModules();
  if (shellBridge) globalThis.__LUMIVARA__ = shellBridge;
  else delete globalThis.__LUMIVARA__;
  return import('../src/lib/bridge.js');
}

afterEach(() => {
  delete globalThis.__LUMIVARA__;
  vi.doUnmock('../src/lib/mockBackend.js');
  vi.restoreAllMocks();
});

// Stands in for the sample back end and tells whether the page loaded it.
function watchSampleBackend() {
  const loaded = vi.fn();
  vi.doMock('../src/lib/mockBackend.js', () => {
    loaded();
    return { createMockBackend: () => ({ invoke: async () => 'sample' }) };
  });
  return loaded;
}

describe('inside the shell', () => {
  it('hands the call to the bridge unchanged and returns its promise', async () => {
    const reply = Promise.resolve([null, 7]);
    const invoke = vi.fn(() => reply);
    const { inShell, invokeBackend } = await loadBridge({ invoke, listen: vi.fn() });
    expect(inShell).toBe(true);
    const prefs = { tray: true, close_to_tray: null };
    expect(invokeBackend('set_app_prefs', { prefs })).toBe(reply);
    expect(invoke).toHaveBeenCalledWith('set_app_prefs', { prefs });
    invokeBackend('host_os');
    expect(invoke).toHaveBeenLastCalledWith('host_os', undefined);
  });

  it('never loads the sample back end', async () => {
    const loaded = watchSampleBackend();
    const { invokeBackend, listenBackend } = await loadBridge({ invoke: async () => 'linux', listen: async () => () => {} });
    expect(await invokeBackend('host_os')).toBe('linux');
    await listenBackend('tray://error', () => {});
    expect(loaded).not.toHaveBeenCalled();
  });

  const rejections = [['AUTH_EXPIRED'], ['No such CLI account: Work'], ['']];
  it.each(rejections)('rejects with the plain text %j', async (text) => {
    const { invokeBackend } = await loadBridge({ invoke: () => Promise.reject(text), listen: vi.fn() });
    await expect(invokeBackend('fetch_live_cli_usage', { name: 'Work' })).rejects.toBe(text);
  });

  it('turns a bridge that throws into a rejection', async () => {
    const { invokeBackend } = await loadBridge({
      invoke: () => {
        throw 'bridge gone';
      },
      listen: vi.fn(),
    });
    await expect(invokeBackend('host_os')).rejects.toBe('bridge gone');
  });

  it('passes the payload alone to a listener and returns the unsubscribe', async () => {
    const unsubscribe = () => {};
    let deliver;
    const listen = vi.fn((event, handler) => {
      deliver = handler;
      return Promise.resolve(unsubscribe);
    });
    const { listenBackend } = await loadBridge({ invoke: vi.fn(), listen });
    const seen = [];
    expect(await listenBackend('tray://launch-cli', (payload) => seen.push(payload))).toBe(unsubscribe);
    expect(listen.mock.calls[0][0]).toBe('tray://launch-cli');
    deliver({ event: 'tray://launch-cli', id: 3, payload: 'Work' });
    expect(seen).toEqual(['Work']);
  });

  it('a refused subscription rejects', async () => {
    const { listenBackend } = await loadBridge({ invoke: vi.fn(), listen: () => Promise.reject('not allowed') });
    await expect(listenBackend('usage-board-changed', () => {})).rejects.toBe('not allowed');
  });

  it('refreshes the tray without waiting and writes a failure to the console once', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const invoke = vi.fn(() => Promise.reject('tray gone'));
    const { refreshTrayQuietly } = await loadBridge({ invoke, listen: vi.fn() });
    expect(refreshTrayQuietly()).toBeUndefined();
    expect(invoke).toHaveBeenCalledWith('refresh_tray', undefined);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(error).toHaveBeenCalledTimes(1);
    expect(error.mock.calls[0].join(' ')).toContain('tray gone');
  });
});

describe('outside the shell', () => {
  it('needs a bridge with an invoke member', async () => {
    const { inShell } = await loadBridge({ listen: vi.fn() });
    expect(inShell).toBe(false);
  });

  it('loads the sample back end once, at the first command', async () => {
    const loaded = watchSampleBackend();
    const { invokeBackend } = await loadBridge(null);
    expect(loaded).not.toHaveBeenCalled();
    expect(await Promise.all([invokeBackend('host_os'), invokeBackend('list_profiles')])).toEqual(['sample', 'sample']);
    expect(await invokeBackend('host_os')).toBe('sample');
    expect(loaded).toHaveBeenCalledTimes(1);
  });

  it('keeps answering from the samples when a bridge shows up after the page started', async () => {
    const { inShell, invokeBackend } = await loadBridge(null);
    const invoke = vi.fn();
    globalThis.__LUMIVARA__ = { invoke, listen: vi.fn() };
    expect(inShell).toBe(false);
    expect(await invokeBackend('host_os')).toBe('macos');
    expect(invoke).not.toHaveBeenCalled();
  });

  it('subscribes to nothing and resolves to a callable function', async () => {
    const { listenBackend } = await loadBridge(null);
    const handler = vi.fn();
    const unsubscribe = await listenBackend('usage-board-changed', handler);
    expect(unsubscribe()).toBeUndefined();
    expect(handler).not.toHaveBeenCalled();
  });
});
