// The accent palette, the colour of a CLI account and the ink that reads on an accent.

export const ACCENT_PALETTE = [
  'C2714F', '3B82F6', '22C55E', '8B5CF6', 'EC4899', '14B8A6',
  'F59E0B', 'EF4444', '6366F1', '06B6D4', 'F97316',
];

export const DEFAULT_ACCENT = '#c2714f';

const HEX_COLOUR = /^#[0-9A-Fa-f]{6}$/;

// A tint comes from a file the user can edit; anything but #RRGGBB would let text reach a CSS value.
export function safeTint(tint, fallback = DEFAULT_ACCENT) {
  return typeof tint === 'string' && HEX_COLOUR.test(tint) ? tint : fallback;
}

// 32-bit FNV-1a over the key's characters; a character beyond the BMP counts by its high surrogate.
function fnv1a(text) {
  let hash = 2166136261;
  for (const character of text) {
    hash ^= character.charCodeAt(0);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash;
}

export function cliAccentColor(account) {
  const key = account?.slug || account?.name || 'cli';
  return `#${ACCENT_PALETTE[fnv1a(key) % ACCENT_PALETTE.length]}`;
}

function linear(pair) {
  const c = parseInt(pair, 16) / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

export function accentInkColor(colour) {
  const hex = String(colour ?? '').replace(/^#/, '');
  if (!/^[0-9A-Fa-f]{6}$/.test(hex)) return '#000';
  const l = 0.2126 * linear(hex.slice(0, 2)) + 0.7152 * linear(hex.slice(2, 4)) + 0.0722 * linear(hex.slice(4, 6));
  return (l + 0.05) / 0.05 >= 1.05 / (l + 0.05) ? '#000' : '#fff';
}
