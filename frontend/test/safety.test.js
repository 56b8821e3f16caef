import { readdirSync, readFileSync } from 'node:fs';
import { expect, it } from 'vitest';

// Names, titles, model labels and error texts (which can carry a server's answer) reach the page as
// text only: no source builds markup from a string.
it('no source of the page writes markup from text', () => {
  const files = readdirSync('src', { recursive: true }).filter((file) => /\.(js|svelte)$/.test(file));
  expect(files.length).toBeGreaterThan(10);
  for (const file of files) {
    const source = readFileSync(`src/${file}`, 'utf8');
    expect(source, file).not.toMatch(/innerHTML|outerHTML|insertAdjacentHTML|document\.write|\{@html/);
  }
});
