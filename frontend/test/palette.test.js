import { describe, expect, it } from 'vitest';
import { ACCENT_PALETTE, accentInkColor, cliAccentColor, DEFAULT_ACCENT, safeTint } from '../src/lib/palette.js';

describe('cliAccentColor', () => {
  const cases = [
    ['the slug abc', { slug: 'abc', name: 'Other' }, '#14B8A6'],
    ['the name when the slug is empty', { slug: '', name: 'abc' }, '#14B8A6'],
    ['"cli" without slug and name', { slug: '', name: '' }, '#06B6D4'],
    ['"cli" for no account at all', null, '#06B6D4'],
  ];
  it.each(cases)('uses %s', (_, account, colour) => {
    expect(cliAccentColor(account)).toBe(colour);
  });

  it('counts a character beyond the BMP by its high surrogate alone', () => {
    expect(cliAccentColor({ slug: '\u{1F600}' })).toBe(cliAccentColor({ slug: '\uD83D' }));
  });

  it('always picks a palette colour', () => {
    for (const slug of ['work', 'client-work', 'deepseek', 'side-project', 'x', 'ünï']) {
      expect(ACCENT_PALETTE).toContain(cliAccentColor({ slug }).slice(1));
    }
  });
});

describe('accentInkColor', () => {
  const cases = [
    ['#C2714F', '#000'],
    ['C2714F', '#000'],
    ['#c2714f', '#000'],
    ['#000000', '#fff'],
    ['#ffffff', '#000'],
    ['#fff', '#000'],
    ['##C2714F', '#000'],
    ['', '#000'],
    [null, '#000'],
    // The turning point lies between these two greys (luminance about 0.1791).
    ['#757575', '#fff'],
    ['#767676', '#000'],
  ];
  it.each(cases)('%j reads with %j', (colour, ink) => {
    expect(accentInkColor(colour)).toBe(ink);
  });

  it('gives black ink for every palette colour', () => {
    for (const colour of ACCENT_PALETTE) expect(accentInkColor(colour)).toBe('#000');
  });
});

describe('safeTint', () => {
  const cases = [
    ['#C2714F', '#C2714F'],
    ['#3b82f6', '#3b82f6'],
    [null, DEFAULT_ACCENT],
    ['', DEFAULT_ACCENT],
    ['#fff', DEFAULT_ACCENT],
    ['3B82F6', DEFAULT_ACCENT],
    ['red', DEFAULT_ACCENT],
    ['#C2714F; background: url(x)', DEFAULT_ACCENT],
    ['#C2714F\n', DEFAULT_ACCENT],
  ];
  it.each(cases)('%j is used as %j', (tint, used) => {
    expect(safeTint(tint)).toBe(used);
  });
});
