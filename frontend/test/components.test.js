import { readdirSync, readFileSync } from 'node:fs';
import { expect, it } from 'vitest';

// Components reach the back end only through the stores: none imports the bridge, statically or not.
it('no component imports the bridge', () => {
  const components = readdirSync('src', { recursive: true }).filter((file) => file.endsWith('.svelte'));
  expect(components.length).toBeGreaterThan(10);
  for (const file of components) {
    expect(readFileSync(`src/${file}`, 'utf8'), file).not.toMatch(/lib\/bridge(\.js)?['"]/);
  }
});
