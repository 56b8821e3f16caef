import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => ({ invokeBackend: vi.fn() }));
vi.mock('../src/lib/bridge.js', () => backend);

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { MODAL_KEYS, TOAST_MS, useUi } = await import('../src/stores/ui.js');

let ui;
beforeEach(() => {
  installStoreRegistry();
  ui = useUi();
});
afterEach(() => vi.useRealTimers());

const openFlags = () => Object.entries(get(ui).modals).filter(([, on]) => on).map(([key]) => key);

describe('dialog flags', () => {
  it('starts with every one of the 17 dialogs closed', () => {
    expect(MODAL_KEYS).toHaveLength(17);
    expect(openFlags()).toEqual([]);
    expect(ui.anyModalOpen()).toBe(false);
  });

  it('opening one dialog closes the other', () => {
    ui.openModal('create');
    ui.openModal('edit');
    expect(openFlags()).toEqual(['edit']);
  });

  it('a key that names no dialog closes them all', () => {
    ui.openModal('create');
    ui.openModal('nonsense');
    expect(openFlags()).toEqual([]);
  });

  it('closes one flag, or every flag and the error dialog', () => {
    ui.openModal('settings');
    ui.closeModal('create');
    expect(openFlags()).toEqual(['settings']);
    ui.closeModal('settings');
    expect(openFlags()).toEqual([]);

    ui.openModal('usageOverview');
    ui.showToast('boom', 'error');
    ui.closeAllModals();
    expect(openFlags()).toEqual([]);
    expect(get(ui).errorMessage).toBeNull();
  });

  it('counts the error dialog as an open dialog, and openModal leaves it alone', () => {
    ui.showToast('boom', 'error');
    expect(ui.anyModalOpen()).toBe(true);
    ui.openModal('create');
    expect(get(ui).errorMessage).toBe('boom');
    ui.closeError();
    expect(ui.anyModalOpen()).toBe(true);
    ui.closeModal('create');
    expect(ui.anyModalOpen()).toBe(false);
  });
});

describe('showToast', () => {
  it('hides the toast 4,200 ms after the latest message and keeps its text', () => {
    vi.useFakeTimers();
    ui.showToast('First');
    vi.advanceTimersByTime(3000);
    ui.showToast('Second', 'success');
    expect(get(ui).toast).toEqual({ message: 'Second', tone: 'success', visible: true });
    vi.advanceTimersByTime(TOAST_MS - 1);
    expect(get(ui).toast.visible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(get(ui).toast).toEqual({ message: 'Second', tone: 'success', visible: false });
  });

  it('with the error tone opens the error dialog and leaves the toast alone', () => {
    ui.showToast('Saved');
    ui.showToast('AUTH_EXPIRED', 'error');
    expect(get(ui).errorMessage).toBe('AUTH_EXPIRED');
    expect(get(ui).toast.message).toBe('Saved');
  });

  const blanks = [[''], ['   '], [null], [undefined]];
  it.each(blanks)('treats the error text %j like none', (text) => {
    ui.showToast(text, 'error');
    expect(get(ui).errorMessage).toBeNull();
    expect(ui.anyModalOpen()).toBe(false);
  });
});

describe('loadHostOs', () => {
  const cases = [
    ['linux', 'linux', true],
    ['macos', 'macos', false],
    ['windows', 'windows', false],
    ['Linux', 'unknown', false],
    ['freebsd', 'unknown', false],
    [null, 'unknown', false],
  ];
  it.each(cases)('%j gives %j', async (answer, hostOs, isLinux) => {
    backend.invokeBackend.mockResolvedValueOnce(answer);
    await ui.loadHostOs();
    expect(backend.invokeBackend).toHaveBeenLastCalledWith('host_os');
    expect(get(ui).hostOs).toBe(hostOs);
    expect(get(ui).isLinux).toBe(isLinux);
  });

  it('passes a failure on', async () => {
    backend.invokeBackend.mockRejectedValueOnce('nope');
    await expect(ui.loadHostOs()).rejects.toBe('nope');
    expect(get(ui).hostOs).toBe('unknown');
  });
});

it('one store per registry: the same ui everywhere until a new registry is installed', () => {
  expect(useUi()).toBe(ui);
  installStoreRegistry();
  expect(useUi()).not.toBe(ui);
});
