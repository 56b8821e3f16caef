// What one row of the usage overview shows: its colour, its as-of label and its two window lines.

import { FIVE_HOUR_WINDOW, WEEKLY_WINDOW, formatRelativeTime, isWindowOver, resetCountdown } from '../lib/format.js';
import { DEFAULT_ACCENT, cliAccentColor, safeTint } from '../lib/palette.js';

export const HIGH_PCT = 80;

// A window past its reset shows "Reset" whatever it last read; the bar is capped, the text is not.
export function windowLine({ pct, resetsAt, fetchedAt, windowLength, now }) {
  if (isWindowOver(resetsAt ?? null, fetchedAt ?? null, windowLength, now)) return { fill: 0, high: false, text: 'Reset' };
  if (pct == null) return { fill: 0, high: false, text: '—' };
  const countdown = resetCountdown(resetsAt ?? null, now);
  return {
    fill: Math.min(Math.max(pct, 0), 100),
    high: pct >= HIGH_PCT,
    text: countdown ? `${pct}% · ${countdown}` : `${pct}%`,
  };
}

export function windowLines(reading, now) {
  const r = reading ?? {};
  return [
    { label: '5-hour', ...windowLine({ pct: r.session_pct, resetsAt: r.session_resets_at, fetchedAt: r.fetched_at, windowLength: FIVE_HOUR_WINDOW, now }) },
    { label: 'Weekly', ...windowLine({ pct: r.weekly_pct, resetsAt: r.weekly_resets_at, fetchedAt: r.fetched_at, windowLength: WEEKLY_WINDOW, now }) },
  ];
}

export function asOfLabel(entry, now) {
  const fetchedAt = entry.reading?.fetched_at;
  const base = fetchedAt ? `as of ${formatRelativeTime(fetchedAt, now).toLowerCase()}` : 'no usage yet';
  return entry.stale ? `${base} · couldn't refresh` : base;
}

// A Desktop row takes its profile's tint (a tint file can hold anything, so only #RRGGBB passes).
export function rowColour(entry, profiles) {
  if (entry.kind === 'cli') return cliAccentColor(entry);
  const profile = profiles.find((p) => p.slug === entry.slug);
  return safeTint(profile?.tint, DEFAULT_ACCENT);
}
