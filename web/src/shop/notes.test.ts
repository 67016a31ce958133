import { describe, expect, it } from 'vitest';
import {
  NO_NOTES_TEXT,
  NO_VERIFIABLE_NOTES_TEXT,
  NOTE_COUNT_MISMATCH_TEXT,
  NOTE_ROW_INVALID_TEXT,
  noteRows,
  notesSheetBody,
  type NotesAnswer,
} from './notes';

const note = (n: number, extra: object = {}) => ({ rank: n, title: '笔记' + n, publishedAt: '2026-12-0' + ((n % 9) + 1), views: 100 * n, ...extra });
const answer = (notes: unknown[], extra: Partial<NotesAnswer> = {}): NotesAnswer => ({
  status: 'collected',
  notes,
  noteCount: notes.length,
  collectedAt: '2026-12-14T09:00:00Z',
  sourceUrl: 'https://creator.xiaohongshu.com/notes',
  ...extra,
});

describe('note rows', () => {
  it('makes "|" full-width, line breaks spaces, and blank or missing cells "页面未提供"', () => {
    const rows = noteRows(
      answer([note(1, { title: ' 秋冬|穿搭\r\n合集 ', status: '  ', likes: 0 }), { title: '第二篇', rank: null, comments: '3' }]),
    );
    expect(rows[0]).toEqual([
      '1',
      '秋冬｜穿搭  合集',
      '2026-12-02',
      '页面未提供',
      '100',
      '0',
      '页面未提供',
      '页面未提供',
      '页面未提供',
      '2026-12-14T09:00:00Z',
      'https://creator.xiaohongshu.com/notes',
    ]);
    // A missing rank is the note's position.
    expect(rows[1]?.slice(0, 2)).toEqual(['2', '第二篇']);
    const body = notesSheetBody(rows);
    expect(body.split('\n').slice(0, 4)).toEqual([
      '# 文档正文',
      '# 小红书前10篇笔记数据汇总',
      '| 序号 | 标题 | 发布时间 | 状态 | 观看/曝光 | 点赞 | 评论 | 收藏 | 分享 | 采集时间 | 来源页面 |',
      '| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |',
    ]);
    expect(body.split('\n')).toHaveLength(6);
  });

  const ten = Array.from({ length: 10 }, (_, index) => note(index + 1));
  it.each([
    ['a page that did not collect', answer(ten, { status: 'waiting_user' }), NO_VERIFIABLE_NOTES_TEXT],
    ['notes that are not a list', answer([], { notes: 'none' }), NO_VERIFIABLE_NOTES_TEXT],
    ['no notes', answer([]), NO_NOTES_TEXT],
    ['eleven notes', answer([...ten, note(11)]), NOTE_COUNT_MISMATCH_TEXT],
    ['a count that differs', answer(ten, { noteCount: 9 }), NOTE_COUNT_MISMATCH_TEXT],
    ['ranks out of order', answer([note(2), note(1)]), NOTE_ROW_INVALID_TEXT],
    ['a note without a title', answer([note(1, { title: ' ' })]), NOTE_ROW_INVALID_TEXT],
  ])('refuses %s', (_name, given, text) => {
    expect(() => noteRows(given)).toThrow(text);
  });

  it('takes ten notes', () => {
    expect(noteRows(answer(ten))).toHaveLength(10);
  });
});
