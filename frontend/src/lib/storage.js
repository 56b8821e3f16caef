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

const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// An object of per-account entries kept as JSON: {} when nothing is stored, null when what is stored
// is unreadable. Anything but a JSON object (a hand-edited `true`, a list, text that does not parse)
// is unreadable, so a lookup never lands on a stray value.
function parseStoredJson(key) {
  const text = readStored(key);
  if (text === null || text === '') return {};
  try {
    const value = JSON.parse(text);
    return isPlainObject(value) ? value : null;
  } catch {
    return null;
  }
}

export function readStoredJson(key) {
  return parseStoredJson(key) ?? {};
}

export function writeStoredJson(key, value) {
  try {
    writeStored(key, JSON.stringify(value));
  } catch {
    // A value that cannot be written as JSON is not remembered either.
  }
}

// One entry of such an object, by the account's slug. Only the object's own members count: a slug
// such as "constructor" must not find what every object inherits.
export function storedEntry(key, slug) {
  const entries = readStoredJson(key);
  return Object.hasOwn(entries, slug) ? entries[slug] : undefined;
}

// Reads the whole object, changes one slug's entry (undefined removes it) and writes it back. An
// unreadable object is replaced, or with `skipUnreadable` left as it is and nothing written.
export function updateStoredEntry(key, slug, value, { skipUnreadable = false } = {}) {
  const entries = parseStoredJson(key) ?? (skipUnreadable ? null : {});
  if (entries === null) return;
  if (value === undefined) delete entries[slug];
  else entries[slug] = value;
  writeStoredJson(key, entries);
}
