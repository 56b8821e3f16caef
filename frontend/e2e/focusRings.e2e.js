// The keyboard's focus ring as drawn, on every stop of the Tab order of both views and of a dialog,
// in both themes: it is there, at least 2px wide, and stands at 3:1 or more against what lies
// around it; on a swatch it stands apart from the selection's ring.

import { describe, expect, inject, it } from 'vitest';
import { framePage } from './support.js';

const url = inject('pageUrl');

// The focused element, if it lies in `within`: what it is, its ring's width and colour, and the
// colour behind the ring, as sRGB channels from 0 to 1 (the first opaque background around it, with
// the translucent ones above it laid over it).
function focusedRing(page, within) {
  return page.evaluate((within) => {
    const parse = (text) => {
      const rgb = text.match(/^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/);
      if (rgb) return [rgb[1] / 255, rgb[2] / 255, rgb[3] / 255, rgb[4] === undefined ? 1 : Number(rgb[4])];
      const srgb = text.match(/^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/);
      if (srgb) return [Number(srgb[1]), Number(srgb[2]), Number(srgb[3]), srgb[4] === undefined ? 1 : Number(srgb[4])];
      return null;
    };
    const behind = (element) => {
      const layers = [];
      for (let e = element; e; e = e.parentElement) {
        const colour = parse(getComputedStyle(e).backgroundColor);
        if (colour && colour[3] > 0) layers.push(colour);
        if (colour && colour[3] === 1) break;
      }
      let [r, g, b] = [0, 0, 0];
      for (const [lr, lg, lb, la] of layers.reverse()) [r, g, b] = [lr * la + r * (1 - la), lg * la + g * (1 - la), lb * la + b * (1 - la)];
      return [r, g, b];
    };
    const ring = (element) => {
      const style = getComputedStyle(element);
      if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) {
        return { width: parseFloat(style.outlineWidth), colour: parse(style.outlineColor) };
      }
      // A ring drawn as the outermost of the box's shadows, around a gap drawn by the one before.
      const shadows = style.boxShadow.split(/,(?![^(]*\))/).map((shadow) => shadow.trim());
      const outer = shadows.at(-1)?.match(/^(.*\))\s+0px\s+0px\s+0px\s+([\d.]+)px$/);
      if (!outer) return null;
      const gap = Number(shadows.at(-2)?.match(/\s([\d.]+)px$/)?.[1] ?? 0);
      return { width: Number(outer[2]) - gap, colour: parse(outer[1]) };
    };
    const focused = document.activeElement;
    if (!focused || focused === document.body || !document.querySelector(within)?.contains(focused)) return null;
    const what = `${focused.tagName.toLowerCase()}.${[...focused.classList].join('.')} "${(focused.textContent || focused.getAttribute('aria-label') || '').trim().slice(0, 30)}"`;
    focused.dataset.stop ??= String(document.querySelectorAll('[data-stop]').length);
    return { stop: focused.dataset.stop, what, ring: ring(focused), behind: behind(focused.parentElement) };
  }, within);
}

// Presses Tab once round the Tab order and gives the ring of each stop in `within`.
async function ringsOfEveryStop(page, within) {
  const stops = [];
  for (let press = 0; press < 80; press += 1) {
    await page.keyboard.press('Tab');
    const stop = await focusedRing(page, within);
    if (!stop) continue;
    if (stops.some((seen) => seen.stop === stop.stop)) break;
    stops.push(stop);
  }
  return stops;
}

const luminance = ([r, g, b]) => {
  const linear = (c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
};
const contrast = (a, b) => {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
};

// The rings that are missing, thinner than 2px or below 3:1 against what lies around them.
const ringProblems = (stops) =>
  stops.flatMap(({ what, ring, behind }) => {
    if (!ring || !ring.colour) return [`${what} shows no ring`];
    if (ring.width < 2) return [`${what} has a ring ${ring.width}px wide`];
    const ratio = contrast(ring.colour, behind);
    return ratio < 3 ? [`${what} has a ring at ${ratio.toFixed(2)}:1`] : [];
  });

const frames = [
  [1120, 720, 'dark'],
  [960, 640, 'light'],
];

describe.each(frames)('focus rings at %i × %i in the %s theme', (width, height, colorScheme) => {
  const frame = framePage(url, { width, height, colorScheme });
  const fresh = () => frame.fresh();

  // [where, brings the page there, the part of the page Tab walks]
  const places = [
    ['the Desktop view', async (page) => page.locator('#app-desktop').getByText('Advanced details').click(), '#app-desktop'],
    // Its heading, cut to fit, takes the focus.
    ['the Desktop view of a profile with a long name', async (page) => {
      await page.keyboard.press('Control+n');
      await page.fill('#new-name', 'Client — Northwind Traders International Holdings, Research Division');
      await page.press('#new-name', 'Enter');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await page.locator('#app-desktop .hero-name[tabindex="0"]').waitFor();
    }, '#app-desktop'],
    ['the CLI view', async (page) => {
      await page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
      await page.locator('#cli-view .hero-name').waitFor();
      await page.locator('#cli-view').getByText('Advanced details').click();
    }, '#cli-view'],
    ['the create dialog', async (page) => {
      await page.locator('#app-desktop').getByRole('button', { name: 'New profile' }).click();
      await page.locator('#new-name').waitFor();
    }, '.modal'],
    ['the CLI settings dialog', async (page) => {
      await page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
      await page.locator('#cli-view').getByRole('button', { name: '⚙ Settings' }).click();
      await page.getByText('Usage alerts').waitFor();
    }, '.modal'],
  ];

  it.each(places)('every stop of %s shows a ring at 3:1 or more', async (_where, arrange, within) => {
    const page = await fresh();
    await arrange(page);
    const stops = await ringsOfEveryStop(page, within);
    expect(stops.length).toBeGreaterThan(3);
    expect(ringProblems(stops)).toEqual([]);
  });

  it("a swatch's focus ring stands apart from the selected swatch's ring", async () => {
    const page = await fresh();
    await page.locator('#app-desktop').getByRole('button', { name: 'New profile' }).click();
    const selected = page.getByRole('button', { name: 'Accent #C2714F' });
    await selected.waitFor();
    const focused = page.getByRole('button', { name: 'Accent #3B82F6' });
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await focused.evaluate((element) => element === document.activeElement)).toBe(true);
    const [selection, focus] = await Promise.all(
      [selected, focused].map((swatch) =>
        swatch.evaluate((element) => {
          const style = getComputedStyle(element);
          return { outline: `${style.outlineStyle} ${style.outlineOffset} ${style.outlineColor}`, shadow: style.boxShadow };
        }),
      ),
    );
    // The selection: its ring close round the swatch in the text colour, and no other.
    expect(selection.outline).toMatch(/^solid 2px /);
    expect(selection.shadow).toBe('none');
    // The focus: no such ring, but one further out with the card between.
    expect(focus.outline).toMatch(/^none /);
    const spreads = [...focus.shadow.matchAll(/0px 0px 0px ([\d.]+)px/g)].map((m) => Number(m[1]));
    expect(spreads.at(-1)).toBeGreaterThanOrEqual(7);
  });
});
