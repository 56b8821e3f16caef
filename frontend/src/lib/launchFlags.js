// The two boxes of the launch dialog, remembered per account: a member named by the account's slug
// is true while the box was ticked at its last launch, and is removed when it was not.

import { storedEntry, updateStoredEntry } from './storage.js';

export const SKIP_PERMISSIONS_KEY = 'lumivara:skipPermissions';
export const REMOTE_CONTROL_KEY = 'lumivara:remoteControl';

export function readLaunchFlag(key, slug) {
  return Boolean(storedEntry(key, slug));
}

// What is stored and cannot be read stays as it is; the box is then not remembered.
export function writeLaunchFlag(key, slug, on) {
  updateStoredEntry(key, slug, on ? true : undefined, { skipUnreadable: true });
}
