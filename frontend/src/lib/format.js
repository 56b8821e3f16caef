// Short texts for sizes, times, sign-in expiry and usage, the same everywhere on the page.

export const FIVE_HOUR_WINDOW = 18_000;
export const WEEKLY_WINDOW = 604_800;
const DAY = 86_400;
const DAY_MS = DAY * 1000;
const EXPIRY_WARNING_DAYS = 14;

export function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

function localDate(seconds) {
  return new Date(seconds * 1000).toLocaleDateString();
}

const SIZE_UNITS = { '': 'B', K: 'KB', M: 'MB', G: 'GB', T: 'TB' };

export function formatSize(size) {
  if (size == null || size === '' || size === '—') return '—';
  const match = /^([\d.]+)\s*([KMGT]?)i?B?$/i.exec(String(size).trim());
  if (!match) return size;
  return `${match[1]} ${SIZE_UNITS[match[2].toUpperCase()]}`;
}

export function formatRelativeTime(seconds, now = nowSeconds()) {
  if (!seconds) return '—';
  const d = now - seconds;
  if (d < 45) return 'Just now';
  if (d < 3600) return `${Math.floor(d / 60)}m ago`;
  if (d < DAY) return `${Math.floor(d / 3600)}h ago`;
  const days = Math.floor(d / DAY);
  if (days === 1) return 'Yesterday';
  if (days < 7) return `${days}d ago`;
  if (days < 30) return `${Math.floor(days / 7)}w ago`;
  return localDate(seconds);
}

export function formatCreatedAge(seconds, now = nowSeconds()) {
  if (!seconds) return '—';
  const days = Math.floor((now - seconds) / DAY);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 30) return `${days}d ago`;
  return localDate(seconds);
}

export function sessionExpiryLabel(expiresAtMs, nowMs = Date.now()) {
  if (expiresAtMs == null) return null;
  const left = expiresAtMs - nowMs;
  const days = Math.floor(left / DAY_MS);
  if (left <= 0) return { label: 'Session expired — sign in again', warn: true };
  if (days < 1) return { label: 'Session expires today', warn: true };
  if (days === 1) return { label: 'Session expires tomorrow', warn: true };
  if (days <= EXPIRY_WARNING_DAYS) return { label: `Session expires in ${days} days`, warn: true };
  return { label: `Signed in until ${new Date(expiresAtMs).toLocaleDateString()}`, warn: false };
}

export function usageSummaryLabel(sessionPct, weeklyPct) {
  const parts = [];
  if (sessionPct != null) parts.push(`${sessionPct}% session`);
  if (weeklyPct != null) parts.push(`${weeklyPct}% week`);
  return parts.length ? parts.join(' · ') : '—';
}

export function isWindowOver(resetsAt, fetchedAt, windowLength, now = nowSeconds()) {
  if (resetsAt != null) return resetsAt <= now;
  if (fetchedAt != null) return now - fetchedAt >= windowLength;
  return false;
}

export function resetCountdown(resetsAt, now = nowSeconds()) {
  if (resetsAt == null) return '';
  if (resetsAt <= now) return 'Reset';
  const minutes = Math.ceil((resetsAt - now) / 60);
  if (minutes < 60) return `resets in ${minutes}m`;
  if (minutes < 1440) {
    return `resets in ${Math.floor(minutes / 60)}h${String(minutes % 60).padStart(2, '0')}`;
  }
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  return hours === 0 ? `resets in ${days}d` : `resets in ${days}d ${hours}h`;
}
