// A stand-in for the browser's local storage, kept in memory; `refuse` makes every write fail.

export function memoryStorage() {
  const items = new Map();
  const storage = {
    refuse: false,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem(key, value) {
      if (storage.refuse) throw new Error('QuotaExceededError');
      items.set(key, String(value));
    },
    removeItem: (key) => items.delete(key),
    clear: () => items.clear(),
  };
  return storage;
}
