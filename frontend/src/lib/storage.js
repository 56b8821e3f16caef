// Browser storage that may be missing, full or refused: reads give null, failed writes are ignored.

export function readStored(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key, value) {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Nothing to tell the user: the value simply is not remembered.
  }
}
