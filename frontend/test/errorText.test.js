import { expect, it } from 'vitest';
import { errorText } from '../src/lib/errorText.js';

const cases = [
  ['a rejection text', 'AUTH_EXPIRED', 'AUTH_EXPIRED'],
  ['an Error', new Error('socket closed'), 'socket closed'],
  ['anything else', 42, '42'],
];
it.each(cases)('shows %s', (_, value, text) => {
  expect(errorText(value)).toBe(text);
});
