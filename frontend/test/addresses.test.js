import { expect, it } from 'vitest';
import { keyTravelsInClear } from '../src/lib/addresses.js';

const cases = [
  ['https://api.deepseek.com/anthropic', false],
  ['HTTPS://API.EXAMPLE.COM', false],
  ['http://127.0.0.1:8787', false],
  ['http://127.4.5.6/v1', false],
  ['http://localhost:4000', false],
  ['http://relay.localhost', false],
  ['http://[::1]:8080/', false],
  ['  http://localhost:4000  ', false],
  ['localhost:4000', false],
  ['http://api.example.com', true],
  ['api.example.com/v1', true],
  ['http://127.0.0.1.example.com', true],
  ['http://localhost.example.com', true],
  ['http://10.0.0.5:8080', true],
  ['ftp://files.example.com', true],
  ['http://', true],
];

it.each(cases)('a key sent to %j travels in the clear: %s', (url, clear) => {
  expect(keyTravelsInClear(url)).toBe(clear);
});
