import { describe, expect, it } from 'vitest';
import { coreLinkStatusLine } from './coreLink';

describe('the program behind a page in a browser', () => {
  it('puts the program before the cloud on the account line', () => {
    expect(coreLinkStatusLine('open')).toBeNull();
    expect(coreLinkStatusLine('stopped')).toBe('程序未在运行');
    expect(coreLinkStatusLine('restarted')).toBe('程序已重新启动，请刷新页面');
    expect(coreLinkStatusLine('refused')).toBe('页面地址已失效');
  });
});
