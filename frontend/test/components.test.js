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

// The back end's error codes are named in the stores alone: no component tells one failure from
// another by its text.
it('no component decides on an error code', () => {
  const components = readdirSync('src', { recursive: true }).filter((file) => file.endsWith('.svelte'));
  for (const file of components) {
    const text = readFileSync(`src/${file}`, 'utf8');
    for (const code of ['AUTH_EXPIRED', 'No such CLI account']) expect(text, file).not.toContain(code);
  }
});
