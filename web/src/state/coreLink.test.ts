import { describe, expect, it } from 'vitest';
import { coreLinkStatusLine, nextCoreLink } from './coreLink';
import type { CoreLink } from './pageState';
import type { CoreLinkState } from '../bridge';

describe('the program behind a page in a browser', () => {
  it.each<[CoreLink, CoreLinkState, CoreLink]>([
    ['open', 'open', 'open'],
    ['open', 'stopped', 'stopped'],
    ['open', 'refused', 'refused'],
    // Open again after it was lost: a program started anew, whose page must be loaded again.
    ['stopped', 'open', 'restarted'],
    ['refused', 'open', 'restarted'],
    ['restarted', 'open', 'restarted'],
    ['restarted', 'stopped', 'stopped'],
  ])('%s, then the bridge reports %s: %s', (previous, state, next) => {
    expect(nextCoreLink(previous, state)).toBe(next);
  });

  it('puts the program before the cloud on the account line', () => {
    expect(coreLinkStatusLine('open')).toBeNull();
    expect(coreLinkStatusLine('stopped')).toBe('程序未在运行');
  });
});
