import { expect, test } from 'vitest';
import { handoffCode } from './session';

test.each([
  ['orvane-ecom://login?code=abc123', 'abc123'],
  ['orvane-ecom://login?code=', ''],
  ['orvane-ecom://login', ''],
  ['orvane-ecom://logout?code=abc', ''],
  ['not a link', ''],
])('the hand-off code of %s is "%s"', (link, code) => {
  expect(handoffCode(link)).toBe(code);
});
