import { describe, expect, test } from 'vitest';
import { memoryEntries, memoryTimeText } from './memory';

describe('memory panel', () => {
  test('the entries of a memory answer; entries without an id are left out', () => {
    const answer = {
      results: [
        { id: 'm1', memory: '偏好简洁的主图', createdAt: '2026-12-01T08:00:00Z' },
        { id: 7, text: '旧格式', created_at: '2026-11-30T08:00:00Z' },
        { memory: '没有编号' },
        null,
      ],
    };
    expect(memoryEntries(answer)).toEqual([
      { id: 'm1', memory: '偏好简洁的主图', text: undefined, createdAt: '2026-12-01T08:00:00Z' },
      { id: '7', memory: undefined, text: '旧格式', createdAt: '2026-11-30T08:00:00Z' },
    ]);
    for (const empty of [null, {}, { results: 'x' }]) expect(memoryEntries(empty)).toEqual([]);
  });

  test('a memory without a readable time reads "本地记录"', () => {
    expect(memoryTimeText(undefined)).toBe('本地记录');
    expect(memoryTimeText('not a time')).toBe('本地记录');
    expect(memoryTimeText('2026-12-01T08:00:00Z')).toBe(new Date('2026-12-01T08:00:00Z').toLocaleString('zh-CN'));
  });
});
