import { describe, expect, it } from 'vitest';
import { conversationUserKey, employeeConversationId, sha256Hex } from './conversationId';

describe('sha256Hex', () => {
  // Reference digests; the lengths 55, 56 and 64 sit on the padding's block boundaries.
  it.each([
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['中文与 emoji 😀', '95c6a95ab82db97755acc8db4e3a21070f85682a1cc6f859318fcd7431dc4e2d'],
    ['x'.repeat(55), 'd5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072'],
    ['y'.repeat(56), '4877e564e5e36e367c7c8d59670774becd3350610b6df4c399c9fa9b66da5813'],
    ['z'.repeat(64), '72996563049cc84daa2c3f31fd5c3d10770e69d6ebbb8da5b6d76db303dbae43'],
  ])('digest %#', (text, digest) => {
    expect(sha256Hex(text)).toBe(digest);
  });
});

describe('employeeConversationId', () => {
  it('hashes the JSON pair of the trimmed user key and expert id', () => {
    const expected = 'employee-session-d0b6b7fabd89ad68b60618a4cf552d6c662be03e7e8348776f74cc435e4cf051';
    expect(employeeConversationId('user-1', 'legal')).toBe(expected);
    expect(employeeConversationId('  user-1 ', 'legal\n')).toBe(expected);
    expect(employeeConversationId('用户', 'legal')).toBe(
      'employee-session-7cc929c54cb80c44b6c5f7bdc21793e8b067b8ade8828764baea03a3c1210dda',
    );
  });

  it.each([
    ['', 'legal'],
    ['user-1', '   '],
  ])('refuses an empty part (%j, %j)', (user, expert) => {
    expect(() => employeeConversationId(user, expert)).toThrow('员工共享会话身份不完整，未处理消息。');
  });

  it('keys signed-out users as local-user', () => {
    expect(conversationUserKey({ id: '', email: 'a@b.c' })).toBe('a@b.c');
    expect(conversationUserKey(null)).toBe('local-user');
  });
});
