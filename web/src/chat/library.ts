// Operations on the user's stored files that turns share with the file library: deleting library items
// and reading a document attachment's text.

import { invokeCommand } from '../bridge';
import { commandErrorText } from '../bridge/errorText';
import { currentExpert } from '../experts/experts';
import { library, loadLibrary } from '../library/state';
import { page } from '../state/pageState';
import { expertSwitches } from '../state/switches';
import type { FileTarget } from './inventory';
import type { Turn } from './turn';
import type { PageAttachment, PageMessage } from '../types/messages';

export const NOTHING_TO_DELETE_TEXT = '没有可删除的文件，或删除任务正在执行。';
export const DELETE_SWITCH_CLOSED_TEXT = '删除文件工具已关闭，请在工具菜单中启用后重试。';
export const NO_DELETE_MATCHES_TEXT = '已检查本地文件库和云端文件库，未找到符合条件的文件，无需重复删除。';
export const NOT_A_DOCUMENT_TEXT = '所选内容不是文档附件。';

export interface DeleteOutcome {
  ok: boolean;
  error: string;
}

interface LibraryItem {
  id: string;
  name: string;
  kind: string;
  mimeType: string;
  path: string;
  sizeBytes: number;
}

const LIBRARY_LIMIT = 2000;

/**
 * The files a task wrote into its own folder of the workspace, whether or not a reply carried them; a
 * failed read finds none.
 */
export async function writtenFiles(taskId: string): Promise<PageAttachment[]> {
  const items = await invokeCommand<LibraryItem[] | null>('get_local_file_library', { limit: LIBRARY_LIMIT }).catch(() => null);
  return (items ?? [])
    .filter((item) => item.kind !== 'image' && item.kind !== 'video' && item.path.split('/').slice(0, -1).includes(taskId))
    .map((item) => ({ id: item.id, kind: 'file', name: item.name, path: item.path, sizeBytes: item.sizeBytes, mimeType: item.mimeType }));
}

// The workspace folder of the decks' files (a PPTX and its editable HTML source), one folder a task below it.
const DECK_FOLDER = 'document-presentations';

/** True for a file of a deck: a PPTX or HTML file under the decks' folder. */
export function isDeckFile(file: { name: string; path: string }): boolean {
  return /\.(pptx|html)$/i.test(file.name) && file.path.split('/').includes(DECK_FOLDER);
}

interface LibraryDeleteResult {
  deletedIds?: string[];
  errors?: string[];
}

// The shown messages without the attachments of the deleted targets: the same path, or for an
// attachment target the same attachment id. Paths are compared exactly, as file names are
// case-sensitive here.
export function withoutDeletedAttachments(messages: PageMessage[], deleted: FileTarget[]): PageMessage[] {
  const paths = new Set(deleted.map((target) => target.path).filter((path): path is string => !!path));
  const attachmentIds = new Set(
    deleted.filter((target) => target.id.startsWith('attachment:')).map((target) => target.resourceId),
  );
  const gone = (attachment: PageAttachment) => paths.has(attachment.path) || attachmentIds.has(attachment.id);
  return messages.map((message) =>
    message.attachments.some(gone) ? { ...message, attachments: message.attachments.filter((item) => !gone(item)) } : message,
  );
}

function deleteOutcome(targets: FileTarget[], answer: LibraryDeleteResult): DeleteOutcome {
  const errors = answer.errors ?? [];
  if (errors.length > 0) return { ok: false, error: '部分文件删除失败：' + errors.join('；') };
  const confirmed = new Set(answer.deletedIds ?? []);
  const count = targets.filter((target) => confirmed.has(target.id)).length;
  if (count < targets.length) {
    return { ok: false, error: `删除结果不完整：请求 ${targets.length} 项，执行层确认 ${count} 项。` };
  }
  return { ok: true, error: '' };
}

// Deletes the targets through the core; one deletion at a time. Only the targets that the core
// confirms leave the transcript; the file library forgets its selection and is read again. Every
// refusal is shown in the file library too.
// `taskId`: the turn the deletion is made for, whose claim it goes under.
export async function deleteLibraryItems(
  targets: FileTarget[],
  expertId: string = currentExpert().id,
  taskId?: string,
): Promise<DeleteOutcome> {
  const outcome = await runDeletion(targets, expertId, taskId);
  if (!outcome.ok) library.set({ error: outcome.error });
  if (outcome.answered) void loadLibrary({ keepError: !outcome.ok });
  return { ok: outcome.ok, error: outcome.error };
}

async function runDeletion(targets: FileTarget[], expertId: string, taskId?: string): Promise<DeleteOutcome & { answered?: boolean }> {
  if (targets.length === 0 || library.get().deleting) return { ok: false, error: NOTHING_TO_DELETE_TEXT };
  if (!expertSwitches(expertId).deleteFiles) {
    page.set({ composerMenu: 'tools' });
    return { ok: false, error: DELETE_SWITCH_CLOSED_TEXT };
  }
  library.set({ deleting: true });
  try {
    const answer = await invokeCommand<LibraryDeleteResult | null>(
      'delete_file_library_items',
      { expertId, itemIds: targets.map((target) => target.id) },
      taskId,
    );
    const confirmed = new Set(answer?.deletedIds ?? []);
    const deleted = targets.filter((target) => confirmed.has(target.id));
    if (deleted.length > 0) page.set((state) => ({ messages: withoutDeletedAttachments(state.messages, deleted) }));
    library.set({ selected: [] });
    return { ...deleteOutcome(targets, answer ?? {}), answered: true };
  } catch (error) {
    return { ok: false, error: '文件删除失败：' + commandErrorText(error) };
  } finally {
    library.set({ deleting: false });
  }
}

// A turn's deletion: the expert's delete-file switch first (a desktop turn opens the tools menu when it
// is closed, a bot turn opens nothing on the desktop), then the core; resolves to the reply.
export async function deleteFilesForTurn(turn: Pick<Turn, 'expert' | 'channel' | 'taskId'>, targets: FileTarget[]): Promise<string> {
  const expertId = turn.expert.id;
  if (!expertSwitches(expertId).deleteFiles) {
    if (!turn.channel) page.set({ composerMenu: 'tools' });
    throw new Error(DELETE_SWITCH_CLOSED_TEXT);
  }
  const names = targets.map((target) => target.name).join('、');
  const outcome = await deleteLibraryItems(targets, expertId, turn.taskId);
  if (!outcome.ok) throw new Error(outcome.error || `文件“${names}”未完成全部清理。`);
  return `已删除文件：${names}。`;
}

export interface DocumentPreview {
  kind?: string;
  title?: string;
  text: string;
  rows?: unknown;
  truncated: boolean;
}

export function readDocumentPreview(attachment: Pick<PageAttachment, 'id' | 'kind'>): Promise<DocumentPreview> {
  if (attachment.kind !== 'file') return Promise.reject(new Error(NOT_A_DOCUMENT_TEXT));
  return invokeCommand<DocumentPreview>('get_document_preview', { attachmentId: attachment.id });
}
