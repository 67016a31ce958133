import { expect, test } from 'vitest';
import { installFakeBridge } from '../bridge/fakeBridge';
import { page } from '../state/pageState';
import { handoffCode, takeDeepLinkSignIn } from './session';

test.each([
  ['orvane-ecom://login?code=abc123', 'abc123'],
  ['orvane-ecom://login?code=', ''],
  ['orvane-ecom://login', ''],
  ['orvane-ecom://logout?code=abc', ''],
  ['not a link', ''],
])('the hand-off code of %s is "%s"', (link, code) => {
  expect(handoffCode(link)).toBe(code);
});

// Every link the program kept is taken at once, oldest first: the last hand-off code waits for the
// user's confirmation, and nothing is left behind for a later event.
test('the page takes every waiting deep link in order', async () => {
  const waiting = ['orvane-ecom://logout', 'orvane-ecom://login?code=first', 'orvane-ecom://login?code=last'];
  const bridge = installFakeBridge({ take_pending_deep_link: () => waiting.shift() ?? null });
  try {
    await takeDeepLinkSignIn();
    expect(bridge.argsOf('take_pending_deep_link')).toHaveLength(4);
    expect(waiting).toEqual([]);
    expect(page.get().pendingHandoffCode).toBe('last');
  } finally {
    page.set({ pendingHandoffCode: null });
    bridge.remove();
  }
});
