import { describe, expect, it } from 'vitest';
import {
  formatCreatedAge,
  formatRelativeTime,
  formatSize,
  isWindowOver,
  resetCountdown,
  sessionExpiryLabel,
  usageSummaryLabel,
} from '../src/lib/format.js';

const NOW = 1_800_000_000;
const MINUTE = 60;
const HOUR = 3600;
const DAY = 86_400;
const localDate = (seconds) => new Date(seconds * 1000).toLocaleDateString();

describe('formatSize', () => {
  const cases = [
    [undefined, '—'],
    [null, '—'],
    ['', '—'],
    ['—', '—'],
    ['128M', '128 MB'],
    ['3.5g', '3.5 GB'],
    ['7.1M', '7.1 MB'],
    ['0B', '0 B'],
    ['12 KiB', '12 KB'],
    ['12.3 MB', '12.3 MB'],
    ['2T', '2 TB'],
    ['512', '512 B'],
    ['  9 kb  ', '9 KB'],
    ['about 3 MB', 'about 3 MB'],
    [' 3 parsecs ', ' 3 parsecs '],
    ['12 XB', '12 XB'],
  ];
  it.each(cases)('%j gives %j', (size, text) => {
    expect(formatSize(size)).toBe(text);
  });
});

describe('formatRelativeTime', () => {
  const cases = [
    ['nothing', undefined, '—'],
    ['zero', 0, '—'],
    ['the future', NOW + 500, 'Just now'],
    ['44 s ago', NOW - 44, 'Just now'],
    ['45 s ago', NOW - 45, '0m ago'],
    ['50 s ago', NOW - 50, '0m ago'],
    ['59 minutes ago', NOW - 59 * MINUTE, '59m ago'],
    ['one hour ago', NOW - HOUR, '1h ago'],
    ['23 h 59 m ago', NOW - DAY + MINUTE, '23h ago'],
    ['25 hours ago', NOW - 25 * HOUR, 'Yesterday'],
    ['6 days ago', NOW - 6 * DAY, '6d ago'],
    ['13 days ago', NOW - 13 * DAY, '1w ago'],
    ['29 days ago', NOW - 29 * DAY, '4w ago'],
    ['30 days ago', NOW - 30 * DAY, localDate(NOW - 30 * DAY)],
  ];
  it.each(cases)('%s', (_, time, text) => {
    expect(formatRelativeTime(time, NOW)).toBe(text);
  });
});

describe('formatCreatedAge', () => {
  const cases = [
    ['nothing', null, '—'],
    ['10 s in the future', NOW + 10, 'Today'],
    ['an hour ago', NOW - HOUR, 'Today'],
    ['one day ago', NOW - DAY, 'Yesterday'],
    ['29 days ago', NOW - 29 * DAY, '29d ago'],
    ['30 days ago', NOW - 30 * DAY, localDate(NOW - 30 * DAY)],
  ];
  it.each(cases)('%s', (_, time, text) => {
    expect(formatCreatedAge(time, NOW)).toBe(text);
  });
});

describe('sessionExpiryLabel', () => {
  const nowMs = NOW * 1000;
  const HOUR_MS = HOUR * 1000;
  const DAY_MS = DAY * 1000;
  const cases = [
    ['no expiry', null, null],
    ['expired exactly now', nowMs, { label: 'Session expired — sign in again', warn: true }],
    ['23 hours left', nowMs + 23 * HOUR_MS, { label: 'Session expires today', warn: true }],
    ['25 hours left', nowMs + 25 * HOUR_MS, { label: 'Session expires tomorrow', warn: true }],
    ['14 days and 1 hour left', nowMs + 14 * DAY_MS + HOUR_MS, { label: 'Session expires in 14 days', warn: true }],
    [
      '15 days left',
      nowMs + 15 * DAY_MS,
      { label: `Signed in until ${new Date(nowMs + 15 * DAY_MS).toLocaleDateString()}`, warn: false },
    ],
  ];
  it.each(cases)('%s', (_, expiry, label) => {
    expect(sessionExpiryLabel(expiry, nowMs)).toEqual(label);
  });
});

describe('usageSummaryLabel', () => {
  const cases = [
    [null, null, '—'],
    [12, null, '12% session'],
    [null, 130, '130% week'],
    [0, 71, '0% session · 71% week'],
  ];
  it.each(cases)('%j and %j give %j', (session, weekly, text) => {
    expect(usageSummaryLabel(session, weekly)).toBe(text);
  });
});

describe('isWindowOver', () => {
  const cases = [
    ['no reset and no fetch time', null, null, false],
    ['reset in the future', NOW + 1, NOW - 99_999, false],
    ['reset exactly now', NOW, null, true],
    ['fetched exactly one window ago', null, NOW - 18_000, true],
    ['fetched just inside the window', null, NOW - 17_999, false],
  ];
  it.each(cases)('%s', (_, resetsAt, fetchedAt, over) => {
    expect(isWindowOver(resetsAt, fetchedAt, 18_000, NOW)).toBe(over);
  });
});

describe('resetCountdown', () => {
  const cases = [
    ['no reset time', null, ''],
    ['reset passed', NOW - 5, 'Reset'],
    ['reset now', NOW, 'Reset'],
    ['61 s left', NOW + 61, 'resets in 2m'],
    ['59 minutes left', NOW + 59 * MINUTE, 'resets in 59m'],
    ['60 minutes left', NOW + HOUR, 'resets in 1h00'],
    ['125 minutes left', NOW + 125 * MINUTE, 'resets in 2h05'],
    ['exactly 2 days left', NOW + 2 * DAY, 'resets in 2d'],
    ['3 days and 4 hours left', NOW + 3 * DAY + 4 * HOUR, 'resets in 3d 4h'],
  ];
  it.each(cases)('%s', (_, resetsAt, text) => {
    expect(resetCountdown(resetsAt, NOW)).toBe(text);
  });
});
