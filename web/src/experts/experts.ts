// The expert list and each expert's one conversation: loading, creating, archiving, restoring and
// deleting experts, finding or creating the conversation, and reading its whole history.

import { invokeCommand, isDesktopShell } from '../bridge';
import { errorMessage, transportErrorText } from '../bridge/errorText';
import type { AttachmentRecord, CursorPage, MessageRecord, PageAttachment, PageMessage, ScopedAttachment } from '../types/messages';
import { page, setView, type PageState } from '../state/pageState';
import { readActiveExpertId, readCustomExperts, writeActiveExpertId, writeCustomExperts } from '../state/settings';
import { conversationUserKey, employeeConversationId } from './conversationId';
import {
  DEFAULT_EXPERTS,
  conversationTitle,
  defaultExpert,
  isOperatorId,
  mergeExperts,
  templateOf,
  toStored,
} from './templates';
import type { PageExpert, StoredExpert, TemplateId } from './types';

const HISTORY_PAGING_ERROR = '员工会话历史分页异常，请重新打开会话。';

// The conversation id per expert, and the lookups running per expert.
const conversationIds = new Map<string, string>();
const pendingLookups = new Map<string, Promise<string>>();

export function forgetConversations(): void {
  conversationIds.clear();
  pendingLookups.clear();
}

// The shown expert: the active one, else the first active roster entry, else the first default.
export function shownExpert(experts: PageExpert[], activeId: string): PageExpert {
  const roster = experts.filter((expert) => expert.lifecycle !== 'deleted' && expert.templateId !== 'manager');
  return (
    roster.find((expert) => expert.id === activeId) ??
    roster.find((expert) => expert.lifecycle === 'active') ??
    DEFAULT_EXPERTS[0]!
  );
}

export function currentExpert(): PageExpert {
  return currentExpertOf(page.get());
}

// The same, read from a given state; it is an entry of the state's list (or a default), so it may serve
// as a `useStore` selector.
export function currentExpertOf(state: Pick<PageState, 'experts' | 'activeExpertId'>): PageExpert {
  return shownExpert(state.experts.length ? state.experts : DEFAULT_EXPERTS, state.activeExpertId);
}

// An expert of the list by id (the default roster while the list is not loaded yet), or none.
export function findExpert(expertId: string): PageExpert | undefined {
  const experts = page.get().experts;
  return (experts.length ? experts : DEFAULT_EXPERTS).find((expert) => expert.id === expertId);
}

export function selectExpert(expertId: string): void {
  page.set({ activeExpertId: expertId });
  writeActiveExpertId(expertId);
}

function firstOtherActive(experts: PageExpert[], id: string): PageExpert | undefined {
  return experts.find(
    (expert) => expert.id !== id && expert.lifecycle === 'active' && expert.templateId !== 'manager',
  );
}

function settleActive(experts: PageExpert[]): void {
  const remembered = page.get().activeExpertId;
  const keep = experts.find(
    (expert) => expert.id === remembered && expert.lifecycle !== 'deleted' && expert.templateId !== 'manager',
  );
  const active = keep ?? firstOtherActive(experts, '') ?? DEFAULT_EXPERTS[0]!;
  page.set({ experts, expertsLoaded: true, activeExpertId: active.id });
  writeActiveExpertId(active.id);
}

export async function loadExperts(): Promise<void> {
  page.set({ activeExpertId: readActiveExpertId() });
  if (!isDesktopShell()) {
    const stored = readCustomExperts().filter((expert) => !isOperatorId(expert.id));
    writeCustomExperts(stored);
    settleActive(mergeExperts(stored));
    return;
  }
  try {
    await invokeCommand('retire_empty_copywriter_seed_duplicate').catch(() => null);
    const stored = await invokeCommand<StoredExpert[]>('get_experts');
    const kept: StoredExpert[] = [];
    for (const expert of stored) {
      if (!isOperatorId(expert.id)) {
        kept.push(expert);
      } else if (expert.lifecycle !== 'deleted') {
        void invokeCommand('delete_expert', { expertId: expert.id }).catch(() => undefined);
      }
    }
    settleActive(mergeExperts(kept));
  } catch (error) {
    console.warn('reading the experts failed:', errorMessage(error));
    settleActive(DEFAULT_EXPERTS.slice());
  }
}

function writeDemoExperts(experts: PageExpert[]): void {
  writeCustomExperts(experts.map(toStored));
}

function replaceExpert(expert: PageExpert): PageExpert[] {
  const experts = page.get().experts.map((item) => (item.id === expert.id ? expert : item));
  page.set({ experts });
  return experts;
}

export async function createExpert(templateId: TemplateId, name: string): Promise<boolean> {
  const trimmed = name.trim();
  if (!trimmed) {
    page.set({ createError: '请输入员工名称' });
    return false;
  }
  const template = templateOf(templateId);
  const expert: PageExpert = {
    ...defaultExpert(template),
    id: `${template.id}-${crypto.randomUUID()}`,
    name: trimmed,
  };
  page.set({ createBusy: true, createError: '' });
  try {
    if (isDesktopShell()) {
      await invokeCommand('save_expert', { expert: toStored(expert) });
    }
    const experts = [...page.get().experts, expert];
    if (!isDesktopShell()) writeCustomExperts([...readCustomExperts(), toStored(expert)]);
    page.set({ experts, dialog: null });
    selectExpert(expert.id);
    setView('chat');
    return true;
  } catch (error) {
    page.set({ createError: '创建失败：' + transportErrorText(error) });
    return false;
  } finally {
    page.set({ createBusy: false });
  }
}

async function rosterAction(prefix: string, run: () => Promise<void>): Promise<boolean> {
  if (page.get().rosterBusy) return false;
  page.set({ rosterBusy: true, rosterError: '' });
  try {
    await run();
    return true;
  } catch (error) {
    page.set({ rosterError: prefix + transportErrorText(error) });
    return false;
  } finally {
    page.set({ rosterBusy: false });
  }
}

export function archiveExpert(expert: PageExpert): Promise<boolean> {
  return rosterAction('归档失败：', async () => {
    if (isDesktopShell()) {
      await invokeCommand('save_expert', { expert: toStored(expert) });
      await invokeCommand('archive_expert', { expertId: expert.id });
    }
    const experts = replaceExpert({ ...expert, lifecycle: 'archived' });
    if (!isDesktopShell()) writeDemoExperts(experts);
    if (page.get().activeExpertId === expert.id) {
      const next = firstOtherActive(experts, expert.id);
      if (next) selectExpert(next.id);
    }
  });
}

export function restoreExpert(expert: PageExpert): Promise<boolean> {
  return rosterAction('恢复失败：', async () => {
    if (isDesktopShell()) await invokeCommand('restore_expert', { expertId: expert.id });
    const experts = replaceExpert({ ...expert, lifecycle: 'active' });
    if (!isDesktopShell()) writeDemoExperts(experts);
  });
}

export function deleteExpert(expert: PageExpert): Promise<boolean> {
  return rosterAction('删除失败：', async () => {
    if (isDesktopShell()) await invokeCommand('delete_expert', { expertId: expert.id });
    const experts = replaceExpert({ ...expert, lifecycle: 'deleted' });
    if (!isDesktopShell()) writeDemoExperts(experts);
    conversationIds.delete(expert.id);
    if (page.get().activeExpertId === expert.id) {
      const next = firstOtherActive(experts, expert.id);
      if (next) selectExpert(next.id);
    }
    page.set({ dialog: null, deleteCandidate: null });
  });
}

/**
 * The user id the page's model calls and stored work carry: the signed-in user's id, else e-mail, else
 * "local-user".
 */
export function cloudUserId(): string {
  return conversationUserKey(page.get().account?.user);
}

// Saves the expert and creates its conversation; `save_conversation` only inserts, so this is called
// only for a conversation that does not exist yet.
export async function createConversation(expert: PageExpert): Promise<string> {
  const id = employeeConversationId(cloudUserId(), expert.id);
  await invokeCommand('save_expert', { expert: toStored(expert) });
  await invokeCommand('save_conversation', {
    conversation: {
      id,
      expertId: expert.id,
      title: conversationTitle(expert),
      lastMessageAtMs: Date.now(),
      unreadCount: 0,
      pinned: false,
    },
  });
  conversationIds.set(expert.id, id);
  return id;
}

async function lookUpConversation(expert: PageExpert): Promise<string> {
  const found = await invokeCommand<CursorPage<{ id: string }>>('get_conversations', {
    expertId: expert.id,
    cursor: null,
    limit: 1,
  });
  const id = found.items[0]?.id ?? (await createConversation(expert));
  conversationIds.set(expert.id, id);
  return id;
}

// The expert's conversation id; two callers at once share one lookup, so at most one is created.
export function conversationIdFor(expert: PageExpert): Promise<string> {
  const known = conversationIds.get(expert.id);
  if (known) return Promise.resolve(known);
  const running = pendingLookups.get(expert.id);
  if (running) return running;
  const lookup = lookUpConversation(expert).finally(() => pendingLookups.delete(expert.id));
  pendingLookups.set(expert.id, lookup);
  return lookup;
}

export function pendingConversationLookup(expertId: string): Promise<string> | undefined {
  return pendingLookups.get(expertId);
}

export function rememberedConversationId(expertId: string): string | undefined {
  return conversationIds.get(expertId);
}

function pageAttachment(record: MessageRecord['attachments'][number]): PageAttachment {
  const kind = record.kind === 'video' || record.kind === 'image' ? record.kind : 'file';
  return {
    id: record.id,
    kind,
    name: record.name,
    path: record.localPath || record.sourcePath || record.previewPath || '',
    sizeBytes: record.sizeBytes,
    mimeType: record.mimeType,
    width: record.width,
    height: record.height,
    sha256: record.sha256,
  };
}

const HIDDEN_SNAPSHOT_MARKERS = [
  'nuvra.visual_task_snapshot',
  'nuvra.rpa_task_snapshot',
  'nuvra.superseded_task_snapshot',
];

// A stored message as the page shows it, or null for messages the transcript never shows.
export function pageMessageOf(record: MessageRecord): PageMessage | null {
  if (record.role !== 'user' && record.role !== 'assistant') return null;
  if (
    record.kind === 'task_card' &&
    record.content.trimStart().startsWith('{') &&
    HIDDEN_SNAPSHOT_MARKERS.some((marker) => record.content.includes(marker))
  ) {
    return null;
  }
  return {
    id: record.id,
    role: record.role,
    content: record.content,
    ...(record.taskId ? { taskId: record.taskId } : {}),
    attachments: record.attachments.map(pageAttachment),
    display: record.kind !== 'tool_result',
    createdAtMs: record.createdAtMs,
  };
}

const MESSAGE_PAGE_SIZE = 100;

/** The newest page of a conversation's messages, as the core answers it. */
export async function readNewestMessages(conversationId: string): Promise<MessageRecord[]> {
  const answer = await invokeCommand<CursorPage<MessageRecord>>('get_messages', { conversationId, cursor: null, limit: MESSAGE_PAGE_SIZE });
  return answer.items;
}

// Every page of a conversation, oldest page first.
export async function readAllMessagePages(conversationId: string, pagingError: string): Promise<MessageRecord[]> {
  const pages: MessageRecord[][] = [];
  const seen = new Set<string>();
  let cursor: string | null = null;
  for (;;) {
    const answer: CursorPage<MessageRecord> = await invokeCommand('get_messages', {
      conversationId,
      cursor,
      limit: MESSAGE_PAGE_SIZE,
    });
    pages.push(answer.items);
    if (!answer.hasMore) break;
    if (!answer.nextCursor || seen.has(answer.nextCursor)) throw new Error(pagingError);
    seen.add(answer.nextCursor);
    cursor = answer.nextCursor;
  }
  return pages.reverse().flat();
}

export async function loadFullHistory(expert: PageExpert): Promise<PageMessage[]> {
  const conversationId = await conversationIdFor(expert);
  const records = await readAllMessagePages(conversationId, HISTORY_PAGING_ERROR);
  return records.map(pageMessageOf).filter((message): message is PageMessage => message !== null);
}

// The user's and the experts' messages of a whole conversation, oldest first.
async function conversationMessages(conversationId: string): Promise<MessageRecord[]> {
  const records = await readAllMessagePages(conversationId, HISTORY_PAGING_ERROR);
  return records.filter((record) => record.role === 'user' || record.role === 'assistant');
}

export interface HistoryMedia extends ScopedAttachment {
  scope: 'history';
  conversationId: string;
  messageId: string;
  messageTaskId: string | null;
  messageRole: 'user' | 'assistant';
}

// Every image and video of a conversation that has a file.
export async function listHistoryMedia(conversationId: string): Promise<HistoryMedia[]> {
  const media: HistoryMedia[] = [];
  for (const record of await conversationMessages(conversationId)) {
    for (const row of record.attachments) {
      const attachment = pageAttachment(row);
      if (attachment.kind === 'file' || !attachment.path) continue;
      media.push({
        ...attachment,
        scope: 'history',
        conversationId,
        messageId: record.id,
        taskId: record.taskId,
        messageTaskId: record.taskId,
        messageRole: record.role as 'user' | 'assistant',
      });
    }
  }
  return media;
}

export interface HistoryFile extends AttachmentRecord {
  scope: 'history';
  conversationId: string;
  messageId: string;
}

// Every document and image of a conversation that has a local file, with its stored fields.
export async function listHistoryFiles(conversationId: string): Promise<HistoryFile[]> {
  const files: HistoryFile[] = [];
  for (const record of await conversationMessages(conversationId)) {
    for (const row of record.attachments) {
      if (row.kind === 'video' || !(row.localPath || row.sourcePath)) continue;
      files.push({ ...row, scope: 'history', conversationId, messageId: record.id });
    }
  }
  return files;
}
