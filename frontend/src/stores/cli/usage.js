// The live usage of the `cli` store's accounts: fetched from the outside service when asked, and
// silently when an account becomes selected, at most once an hour; the last numbers found are kept in
// browser storage and stand in for an account listed without any.

import { invokeBackend } from '../../lib/bridge.js';
import { errorText } from '../../lib/errorText.js';
import { storedEntry, updateStoredEntry } from '../../lib/storage.js';
import { isSessionExpired, sessionExpiredText } from './errors.js';

export const LAST_USAGE_KEY = 'lumivara:lastUsage';
export const LAST_FETCH_KEY = 'lumivara:lastUsageFetchAt';
// A silent fetch costs a request to the outside service: at most one an hour per account.
export const SILENT_FETCH_MS = 3_600_000;

const percentOrNull = (value) => (Number.isFinite(value) ? value : null);

// The last numbers a live fetch found for the account, or null when none are stored.
function storedUsage(slug) {
  const entry = storedEntry(LAST_USAGE_KEY, slug);
  if (entry === null || typeof entry !== 'object') return null;
  return { session: percentOrNull(entry.session), weekly: percentOrNull(entry.weekly) };
}

export function withStoredUsage(accounts) {
  return accounts.map((account) => {
    if (account.session_usage_pct != null || account.weekly_usage_pct != null) return account;
    const stored = storedUsage(account.slug);
    return stored ? { ...account, session_usage_pct: stored.session, weekly_usage_pct: stored.weekly } : account;
  });
}

function withSlug(set, slug, present) {
  if (set.has(slug) === present) return set;
  const next = new Set(set);
  if (present) next.add(slug);
  else next.delete(slug);
  return next;
}

function recentlyFetched(slug) {
  const at = storedEntry(LAST_FETCH_KEY, slug);
  const since = Date.now() - (Number.isFinite(at) ? at : 0);
  return since >= 0 && since < SILENT_FETCH_MS;
}

// Works on the `cli` store's record through its `change`.
export function liveUsage({ state, change, ui }) {
  // An empty live reading never wipes the last known numbers: the stored ones stand in, and with
  // none stored the shown ones stay.
  function applyUsage(slug, session, weekly) {
    if (!state.get().profiles.some((account) => account.slug === slug)) return;
    let pair = { session, weekly };
    if (session !== null || weekly !== null) updateStoredEntry(LAST_USAGE_KEY, slug, pair);
    else pair = storedUsage(slug);
    if (!pair) return;
    change((s) => ({
      profiles: s.profiles.map((account) =>
        account.slug === slug ? { ...account, session_usage_pct: pair.session, weekly_usage_pct: pair.weekly } : account,
      ),
    }));
  }

  async function refreshUsageLive(account, { silent = false } = {}) {
    const { slug, name } = account;
    if (silent && (state.get().sessionExpiredSlugs.has(slug) || recentlyFetched(slug))) return;
    change(() => ({ usageRefreshingSlug: slug }));
    try {
      const reading = (await invokeBackend('fetch_live_cli_usage', { name })) ?? {};
      change((s) => ({ sessionExpiredSlugs: withSlug(s.sessionExpiredSlugs, slug, false) }));
      applyUsage(slug, percentOrNull(reading.session_pct), percentOrNull(reading.weekly_pct));
      updateStoredEntry(LAST_FETCH_KEY, slug, Date.now());
    } catch (error) {
      if (isSessionExpired(error)) {
        change((s) => ({ sessionExpiredSlugs: withSlug(s.sessionExpiredSlugs, slug, true) }));
        ui.showToast(sessionExpiredText(name), 'error');
      } else if (silent) {
        // An account without a usable sign-in has no usage to read; that is no news for the user.
        console.warn(`usage of ${name} not read:`, errorText(error));
      } else {
        ui.showError(error);
      }
    } finally {
      if (state.get().usageRefreshingSlug === slug) change(() => ({ usageRefreshingSlug: null }));
    }
  }

  return { refreshUsageLive };
}
