// The Xiaohongshu notes the controlled browser read, checked and laid out as the rows of one sheet.

export const NOTE_LIMIT = 10;
export const NOT_PROVIDED = '页面未提供';
export const NOTES_SHEET_TITLE = '小红书前10篇笔记数据汇总';
export const NO_VERIFIABLE_NOTES_TEXT = '小红书没有返回可验证的笔记数据。';
export const NO_NOTES_TEXT = '当前小红书账号没有可汇总的笔记，本次没有创建空表。';
export const NOTE_COUNT_MISMATCH_TEXT = '小红书笔记采集数量不一致，本次没有创建汇总表。';
export const NOTE_ROW_INVALID_TEXT = '小红书笔记采集结果缺少有效序号或标题，本次没有创建汇总表。';

const HEADER = ['序号', '标题', '发布时间', '状态', '观看/曝光', '点赞', '评论', '收藏', '分享', '采集时间', '来源页面'];
const FIELDS = ['title', 'publishedAt', 'status', 'views', 'likes', 'comments', 'favorites', 'shares'] as const;

export interface NotesAnswer {
  status?: unknown;
  notes?: unknown;
  noteCount?: unknown;
  collectedAt?: unknown;
  sourceUrl?: unknown;
}

/** One sheet cell: "|" made full-width and line breaks made spaces, trimmed; a missing or blank value reads "页面未提供". */
export function noteCell(value: unknown): string {
  if (value === null || value === undefined) return NOT_PROVIDED;
  const text = (typeof value === 'string' ? value : typeof value === 'object' ? JSON.stringify(value) : String(value))
    .replace(/\|/g, '｜')
    .replace(/[\r\n]/g, ' ')
    .trim();
  return text === '' ? NOT_PROVIDED : text;
}

/** The rows of the notes, after the answer's checks; throws the text shown to the user. */
export function noteRows(answer: NotesAnswer): string[][] {
  if (answer.status !== 'collected' || !Array.isArray(answer.notes)) throw new Error(NO_VERIFIABLE_NOTES_TEXT);
  const notes = answer.notes as unknown[];
  if (notes.length === 0) throw new Error(NO_NOTES_TEXT);
  if (answer.noteCount !== notes.length || notes.length > NOTE_LIMIT) throw new Error(NOTE_COUNT_MISMATCH_TEXT);
  return notes.map((raw, index) => {
    const note = typeof raw === 'object' && raw !== null ? (raw as Record<string, unknown>) : {};
    const rank = note.rank === null || note.rank === undefined || note.rank === '' ? index + 1 : note.rank;
    const row = [noteCell(rank), ...FIELDS.map((field) => noteCell(note[field])), noteCell(answer.collectedAt), noteCell(answer.sourceUrl)];
    if (row[0] !== String(index + 1) || row[1] === NOT_PROVIDED) throw new Error(NOTE_ROW_INVALID_TEXT);
    return row;
  });
}

/** The document body the sheet is written from: its title, then a Markdown table of the rows. */
export function notesSheetBody(rows: readonly string[][]): string {
  const line = (cells: readonly string[]) => '| ' + cells.join(' | ') + ' |';
  return ['# 文档正文', '# ' + NOTES_SHEET_TITLE, line(HEADER), line(HEADER.map(() => '---')), ...rows.map(line)].join('\n');
}
