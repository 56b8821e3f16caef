import { describe, expect, it } from 'vitest';
import { asOfLabel, rowColour, windowLine, windowLines } from '../src/usage/usageLines.js';

const NOW = 1_800_000_000;
const FIVE_HOURS = 18_000;
const WEEK = 604_800;

describe('a window line', () => {
  const cases = [
    ['130 % fills the bar, is high and says so', { pct: 130 }, { fill: 100, high: true, text: '130%' }],
    ['80 % is high', { pct: 80 }, { fill: 80, high: true, text: '80%' }],
    ['79 % is not', { pct: 79 }, { fill: 79, high: false, text: '79%' }],
    ['no reading', { pct: null }, { fill: 0, high: false, text: '—' }],
    ['a countdown follows the percentage', { pct: 34, resetsAt: NOW + 125 * 60 }, { fill: 34, high: false, text: '34% · resets in 2h05' }],
    ['a passed reset shows Reset whatever it read', { pct: 95, resetsAt: NOW }, { fill: 0, high: false, text: 'Reset' }],
    ['without a reset time, a reading a window old is over', { pct: 50, fetchedAt: NOW - FIVE_HOURS }, { fill: 0, high: false, text: 'Reset' }],
    ['without a reset time, a younger reading stands', { pct: 50, fetchedAt: NOW - FIVE_HOURS + 1 }, { fill: 50, high: false, text: '50%' }],
  ];
  it.each(cases)('%s', (_, given, expected) => {
    expect(windowLine({ windowLength: FIVE_HOURS, now: NOW, ...given })).toEqual(expected);
  });

  it('the weekly line outlives the 5-hour one when there are no reset times', () => {
    const reading = { session_pct: 40, weekly_pct: 60, session_resets_at: null, weekly_resets_at: null, fetched_at: NOW - FIVE_HOURS };
    expect(windowLines(reading, NOW).map((line) => [line.label, line.text])).toEqual([
      ['5-hour', 'Reset'],
      ['Weekly', '60%'],
    ]);
    expect(windowLines(reading, NOW - FIVE_HOURS + WEEK).map((line) => line.text)).toEqual(['Reset', 'Reset']);
  });
});

describe('the as-of label', () => {
  const reading = (fetchedAt) => ({ reading: { fetched_at: fetchedAt }, stale: false });
  const cases = [
    ['just fetched, in lower case', reading(NOW - 10), 'as of just now'],
    ['a day ago', reading(NOW - 86_400 - 60), 'as of yesterday'],
    ['minutes ago', reading(NOW - 600), 'as of 10m ago'],
    ['never fetched', reading(null), 'no usage yet'],
    ['a fetch time of 0 counts as none', reading(0), 'no usage yet'],
    ['stale without a reading', { ...reading(null), stale: true }, "no usage yet · couldn't refresh"],
    ['stale with one', { ...reading(NOW - 600), stale: true }, "as of 10m ago · couldn't refresh"],
  ];
  it.each(cases)('%s', (_, entry, label) => {
    expect(asOfLabel(entry, NOW)).toBe(label);
  });
});

describe('the row colour', () => {
  const profiles = [
    { slug: 'work', tint: '#3B82F6' },
    { slug: 'plain', tint: '' },
    { slug: 'odd', tint: 'red; background: url(x)' },
  ];
  const cases = [
    ['a Desktop row takes its profile tint', { kind: 'desktop', slug: 'work' }, '#3B82F6'],
    ['a profile the store does not hold yet', { kind: 'desktop', slug: 'new' }, '#c2714f'],
    ['an empty tint', { kind: 'desktop', slug: 'plain' }, '#c2714f'],
    ['a tint that is no colour', { kind: 'desktop', slug: 'odd' }, '#c2714f'],
    ['a CLI row is coloured from its slug', { kind: 'cli', slug: 'abc', name: 'ABC' }, '#14B8A6'],
  ];
  it.each(cases)('%s', (_, entry, colour) => {
    expect(rowColour(entry, profiles)).toBe(colour);
  });
});
