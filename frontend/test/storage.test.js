import { beforeEach, describe, expect, it } from 'vitest';
import { memoryStorage } from './support/memoryStorage.js';

const { readStoredJson, storedEntry, updateStoredEntry } = await import('../src/lib/storage.js');
const { readLaunchFlag, writeLaunchFlag, SKIP_PERMISSIONS_KEY } = await import('../src/lib/launchFlags.js');

const KEY = 'lumivara:test';
let storage;
beforeEach(() => {
  storage = memoryStorage();
  globalThis.localStorage = storage;
});

describe('per-account objects in storage', () => {
  // [what is stored, what reads]
  const cases = [
    ['nothing', null, {}],
    ['an empty text', '', {}],
    ['an object', '{"work":{"session":3}}', { work: { session: 3 } }],
    ['text that is no JSON', '{work', {}],
    ['a truth value', 'true', {}],
    ['a number', '7', {}],
    ['a list', '["work"]', {}],
    ['null', 'null', {}],
  ];
  it.each(cases)('%s reads as the object it holds, else as empty', (_, stored, expected) => {
    if (stored !== null) storage.setItem(KEY, stored);
    expect(readStoredJson(KEY)).toEqual(expected);
  });

  it('finds only the own members of the object, whatever the slug', () => {
    storage.setItem(KEY, '{"work":1}');
    expect(storedEntry(KEY, 'work')).toBe(1);
    for (const slug of ['constructor', 'toString', 'hasOwnProperty', 'side']) {
      expect(storedEntry(KEY, slug), slug).toBeUndefined();
    }
  });

  it('changes one entry and keeps the others; an unreadable object is replaced', () => {
    storage.setItem(KEY, '{"work":1,"side":2}');
    updateStoredEntry(KEY, 'work', 5);
    updateStoredEntry(KEY, 'side', undefined);
    expect(JSON.parse(storage.getItem(KEY))).toEqual({ work: 5 });
    storage.setItem(KEY, '[1,2]');
    updateStoredEntry(KEY, 'work', 6);
    expect(JSON.parse(storage.getItem(KEY))).toEqual({ work: 6 });
  });

  it('a refused write is ignored', () => {
    storage.refuse = true;
    expect(() => updateStoredEntry(KEY, 'work', 1)).not.toThrow();
    expect(storage.getItem(KEY)).toBeNull();
  });
});

describe('the launch flags', () => {
  it('remember a ticked box per account and forget an unticked one', () => {
    writeLaunchFlag(SKIP_PERMISSIONS_KEY, 'work', true);
    writeLaunchFlag(SKIP_PERMISSIONS_KEY, 'side', true);
    expect([readLaunchFlag(SKIP_PERMISSIONS_KEY, 'work'), readLaunchFlag(SKIP_PERMISSIONS_KEY, 'other')]).toEqual([true, false]);
    writeLaunchFlag(SKIP_PERMISSIONS_KEY, 'work', false);
    expect(JSON.parse(storage.getItem(SKIP_PERMISSIONS_KEY))).toEqual({ side: true });
  });

  it('read an unreadable object as unticked and leave it as it is', () => {
    for (const stored of ['true', '{oops', '["work"]']) {
      storage.setItem(SKIP_PERMISSIONS_KEY, stored);
      expect(readLaunchFlag(SKIP_PERMISSIONS_KEY, 'work'), stored).toBe(false);
      writeLaunchFlag(SKIP_PERMISSIONS_KEY, 'work', true);
      expect(storage.getItem(SKIP_PERMISSIONS_KEY), stored).toBe(stored);
    }
  });

  it('an account named like a member of every object reads unticked', () => {
    storage.setItem(SKIP_PERMISSIONS_KEY, '{}');
    expect(readLaunchFlag(SKIP_PERMISSIONS_KEY, 'constructor')).toBe(false);
  });
});
