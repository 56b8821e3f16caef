// Stores are made once per page and found by their ids; a test installs a fresh registry of its own.

let active = new Map();

export function installStoreRegistry(registry = new Map()) {
  active = registry;
  return registry;
}

// Returns the store's accessor: the first call on a registry builds the store, later calls share it.
export function defineStore(id, setup) {
  return function useStore() {
    if (!active.has(id)) active.set(id, setup());
    return active.get(id);
  };
}
