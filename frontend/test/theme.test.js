import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installStoreRegistry } from '../src/stores/registry.js';
import { THEME_KEY, useTheme } from '../src/stores/theme.js';

function fakeRoot() {
  const attributes = new Map();
  return {
    attributes,
    setAttribute: (name, value) => attributes.set(name, value),
    removeAttribute: (name) => attributes.delete(name),
  };
}

function fakeStorage(initial = {}, { failing = false } = {}) {
  const items = new Map(Object.entries(initial));
  const guard = () => {
    if (failing) throw new Error('storage is off');
  };
  return {
    items,
    getItem: (key) => (guard(), items.has(key) ? items.get(key) : null),
    setItem: (key, value) => (guard(), items.set(key, String(value))),
  };
}

let root;
beforeEach(() => {
  installStoreRegistry();
  root = fakeRoot();
  vi.stubGlobal('document', { documentElement: root });
});
afterEach(() => vi.unstubAllGlobals());

describe('theme on creation', () => {
  const cases = [
    ['light', 'light', 'light'],
    ['dark', 'dark', 'dark'],
    ['system', 'system', undefined],
    ['sepia', 'system', undefined],
    ['', 'system', undefined],
    [undefined, 'system', undefined],
  ];
  it.each(cases)('the saved value %j gives %j', (saved, mode, attribute) => {
    vi.stubGlobal('localStorage', fakeStorage(saved === undefined ? {} : { [THEME_KEY]: saved }));
    const theme = useTheme();
    expect(get(theme).mode).toBe(mode);
    expect(root.attributes.get('data-theme')).toBe(attribute);
  });

  it('falls back to system when storage cannot be read', () => {
    vi.stubGlobal('localStorage', fakeStorage({ [THEME_KEY]: 'dark' }, { failing: true }));
    expect(get(useTheme()).mode).toBe('system');
  });
});

describe('setMode', () => {
  it('saves and applies every change', () => {
    const storage = fakeStorage();
    vi.stubGlobal('localStorage', storage);
    const theme = useTheme();

    theme.setMode('dark');
    expect(storage.items.get(THEME_KEY)).toBe('dark');
    expect(root.attributes.get('data-theme')).toBe('dark');

    theme.setMode('system');
    expect(storage.items.get(THEME_KEY)).toBe('system');
    expect(root.attributes.has('data-theme')).toBe(false);
  });

  it('still applies the mode when storage refuses the write', () => {
    vi.stubGlobal('localStorage', fakeStorage({}, { failing: true }));
    const theme = useTheme();
    theme.setMode('light');
    expect(get(theme).mode).toBe('light');
    expect(root.attributes.get('data-theme')).toBe('light');
  });
});
