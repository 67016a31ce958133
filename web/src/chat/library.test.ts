import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import { DEFAULT_EXPERTS } from '../experts/templates';
import { initialPageState, page } from '../state/pageState';
import type { FileTarget } from './inventory';
import { deleteFilesForTurn, deleteLibraryItems, readDocumentPreview } from './library';
import type { PageAttachment, PageMessage } from '../types/messages';

const target = (id: string, name: string, path?: string): FileTarget => ({
  id,
  resourceId: id.startsWith('attachment:') ? id.slice('attachment:'.length) : id,
  name,
  category: 'document',
  source: 'local',
  ...(path ? { path } : {}),
  mimeType: null,
  sizeBytes: 1,
  createdAt: null,
});

const file = (id: string, path: string): PageAttachment => ({ id, kind: 'file', name: id, path, sizeBytes: 1, mimeType: '' });

const turnOf = (expertId: string, channel: boolean) => ({
  expert: DEFAULT_EXPERTS.find((expert) => expert.id === expertId)!,
  channel,
  taskId: `${expertId}-work-1`,
});

const TARGETS = [
  target('attachment:att-1', '合同.docx', '/w/合同.docx'),
  target('desktop:/home/u/Desktop/报价.xlsx', '报价.xlsx', '/home/u/Desktop/报价.xlsx'),
  target('cloud:a9', '主图.png'),
];

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  page.set({ ...initialPageState(), switches: { legal: { deleteFiles: true } } });
});

afterEach(() => bridge.remove());

function transcript(): PageMessage[] {
  return [
    { id: 'm1', role: 'user', content: '', attachments: [file('att-1', '/elsewhere/合同.docx'), file('att-2', '/w/其他.docx')] },
    {
      id: 'm2',
      role: 'assistant',
      content: '',
      attachments: [file('att-3', '/home/u/Desktop/报价.xlsx'), file('att-4', '/home/u/Desktop/报价.XLSX'), file('att-5', '/w/合同.docx')],
    },
  ];
}

const shownAttachmentIds = () => page.get().messages.map((message) => message.attachments.map((item) => item.id));

describe('deleting library items', () => {
  test('three asked and two confirmed: the answer says so, and only the confirmed leave the transcript', async () => {
    page.set({ messages: transcript() });
    bridge.handle('delete_file_library_items', () => ({ deletedIds: ['attachment:att-1', 'desktop:/home/u/Desktop/报价.xlsx'], errors: [] }));
    const outcome = await deleteLibraryItems(TARGETS, 'legal');
    expect(outcome).toEqual({ ok: false, error: '删除结果不完整：请求 3 项，执行层确认 2 项。' });
    expect(bridge.argsOf('delete_file_library_items')).toEqual([{ expertId: 'legal', itemIds: TARGETS.map((item) => item.id) }]);
    // By attachment id, and by exact path: the upper-case twin of a deleted file stays.
    expect(shownAttachmentIds()).toEqual([['att-2'], ['att-4']]);
  });

  test.each([
    [{ deletedIds: TARGETS.map((item) => item.id), errors: [] }, { ok: true, error: '' }],
    [{ deletedIds: ['cloud:a9', 'cloud:other', 'cloud:more'] }, { ok: false, error: '删除结果不完整：请求 3 项，执行层确认 1 项。' }],
    [{ deletedIds: [], errors: ['a 被占用', 'b 不存在'] }, { ok: false, error: '部分文件删除失败：a 被占用；b 不存在' }],
  ])('the answer %j gives %j', async (answer, outcome) => {
    bridge.handle('delete_file_library_items', () => answer);
    expect(await deleteLibraryItems(TARGETS, 'legal')).toEqual(outcome);
  });

  test('a failing call, a closed switch, no targets and a deletion already running are refused', async () => {
    bridge.handle('delete_file_library_items', () => {
      throw new Error('HTTP 403 forbidden');
    });
    expect(await deleteLibraryItems(TARGETS, 'legal')).toEqual({ ok: false, error: '文件删除失败：当前账号没有执行此操作的权限。' });

    expect(await deleteLibraryItems([], 'legal')).toEqual({ ok: false, error: '没有可删除的文件，或删除任务正在执行。' });

    expect(await deleteLibraryItems(TARGETS, 'finance')).toEqual({ ok: false, error: '删除文件工具已关闭，请在工具菜单中启用后重试。' });
    expect(page.get().composerMenu).toBe('tools');

    let finish: (value: unknown) => void = () => undefined;
    bridge.handle('delete_file_library_items', () => new Promise((resolve) => (finish = resolve)));
    const first = deleteLibraryItems(TARGETS, 'legal');
    expect(await deleteLibraryItems(TARGETS, 'legal')).toEqual({ ok: false, error: '没有可删除的文件，或删除任务正在执行。' });
    finish({ deletedIds: TARGETS.map((item) => item.id), errors: [] });
    expect(await first).toEqual({ ok: true, error: '' });
    expect(bridge.argsOf('delete_file_library_items')).toHaveLength(2);
  });

  test("a turn's deletion answers with the names, or fails with the answer's error", async () => {
    bridge.handle('delete_file_library_items', () => ({ deletedIds: TARGETS.map((item) => item.id), errors: [] }));
    expect(await deleteFilesForTurn(turnOf('legal', false), TARGETS)).toBe('已删除文件：合同.docx、报价.xlsx、主图.png。');
    bridge.handle('delete_file_library_items', () => ({ deletedIds: ['cloud:a9'], errors: [] }));
    await expect(deleteFilesForTurn(turnOf('legal', false), TARGETS)).rejects.toThrow('删除结果不完整：请求 3 项，执行层确认 1 项。');
  });

  test.each([
    ['a desktop turn opens the tools menu', false, 'tools'],
    ['a bot turn opens nothing on the desktop', true, null],
  ] as const)("a closed delete-file switch fails the turn before the core is asked: %s", async (_, channel, menu) => {
    await expect(deleteFilesForTurn(turnOf('finance', channel), TARGETS)).rejects.toThrow('删除文件工具已关闭，请在工具菜单中启用后重试。');
    expect(bridge.calls).toEqual([]);
    expect(page.get().composerMenu).toBe(menu);
  });
});

test('a document preview is read only for a file attachment', async () => {
  bridge.handle('get_document_preview', () => ({ kind: 'docx', title: '合同', text: '第一条', rows: [], truncated: false }));
  expect(await readDocumentPreview({ id: 'att-1', kind: 'file' })).toMatchObject({ text: '第一条', truncated: false });
  await expect(readDocumentPreview({ id: 'att-2', kind: 'image' })).rejects.toThrow('所选内容不是文档附件。');
  expect(bridge.argsOf('get_document_preview')).toEqual([{ attachmentId: 'att-1' }]);
});
