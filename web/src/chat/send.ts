// The send entry that every chat turn starts at, and the saving of chat messages.

import { invokeCommand, isDesktopShell } from '../bridge';
import { turnErrorText } from '../bridge/errorText';
import { dropSession, requireCloudSession, requirePaidConsumption } from '../account/session';
import { isSignedOutText } from '../account/texts';
import { conversationIdFor, currentExpert } from '../experts/experts';
import type { PageExpert } from '../experts/types';
import { page, patchRun, runOf } from '../state/pageState';
import { expertSwitches } from '../state/switches';
import type { AttachmentRecord, MessageRecord, PageAttachment, PageMessage, TurnInput } from './types';

// The task id prefix of each template's turns.
const TASK_PREFIXES: Record<PageExpert['templateId'], string> = {
  visual: 'visual-work',
  legal: 'legal-answer',
  finance: 'finance-answer',
  manager: 'manager-work',
  copywriter: 'copywriter-work',
  document: 'document-work',
};

export const STILL_RUNNING_TEXT = '该员工仍在处理上一条消息，请完成后再发送。';

// Experts with a turn running; the only lock of a turn.
const inFlight = new Set<string>();

// Messages saved since the page was loaded, per conversation.
const savedMessages = new Map<string, PageMessage[]>();

export function savedMessagesOf(conversationId: string): PageMessage[] {
  return savedMessages.get(conversationId) ?? [];
}

export function forgetSavedMessages(conversationId: string): void {
  savedMessages.delete(conversationId);
}

export interface SaveOptions {
  expertId?: string;
  taskId?: string;
  attachments?: PageAttachment[];
  kind?: string;
  display?: boolean;
  channelDeliverable?: boolean;
}

function expertById(id: string | undefined): PageExpert {
  if (!id) return currentExpert();
  return page.get().experts.find((expert) => expert.id === id) ?? currentExpert();
}

function defaultMimeType(kind: PageAttachment['kind']): string {
  if (kind === 'image') return 'image/png';
  if (kind === 'video') return 'video/mp4';
  return 'application/octet-stream';
}

export async function saveChatMessage(
  role: 'user' | 'assistant',
  content: string,
  options: SaveOptions = {},
): Promise<PageMessage> {
  const expert = expertById(options.expertId);
  const conversationId = await conversationIdFor(expert);
  const now = Date.now();
  const messageId = `visual-message-${now}-${crypto.randomUUID()}`;
  const attachments = (options.attachments ?? []).map((attachment) => ({
    ...attachment,
    id: `visual-attachment-${now}-${crypto.randomUUID()}`,
  }));
  const display = options.display !== false;
  const kind = !display ? 'tool_result' : (options.kind ?? attachments[0]?.kind ?? 'text');
  const rows: AttachmentRecord[] = attachments.map((attachment) => ({
    id: attachment.id,
    messageId,
    kind: attachment.kind,
    name: attachment.name,
    mimeType: attachment.mimeType || defaultMimeType(attachment.kind),
    sizeBytes: attachment.sizeBytes,
    sourceUrl: null,
    assetId: null,
    objectKey: null,
    sourcePath: attachment.path,
    localPath: attachment.path,
    previewPath: null,
    thumbnailPath: null,
    sha256: attachment.sha256 ?? null,
    cacheState: 'cached',
    downloadStatus: 'complete',
    loadPolicy: 'full_on_demand',
    width: attachment.width ?? null,
    height: attachment.height ?? null,
    durationMs: null,
    pinned: false,
    createdAtMs: now,
    lastAccessedAtMs: now,
    checksumVerifiedAtMs: attachment.sha256 ? now : null,
  }));
  const record: MessageRecord = {
    id: messageId,
    conversationId,
    role,
    kind,
    content,
    status: 'sent',
    taskId: options.taskId ?? null,
    createdAtMs: now,
    attachments: rows,
  };
  await invokeCommand('save_message', { message: record });
  const message: PageMessage = {
    id: messageId,
    role,
    content,
    ...(options.taskId ? { taskId: options.taskId } : {}),
    attachments,
    display,
    createdAtMs: now,
  };
  savedMessages.set(conversationId, [...(savedMessages.get(conversationId) ?? []), message]);
  if (currentExpert().id === expert.id) page.set((state) => ({ messages: [...state.messages, message] }));
  return message;
}

function switchesForNote(expertId: string) {
  const switches = expertSwitches(expertId);
  return { docxEnabled: switches.docx, xlsxEnabled: switches.xlsx, searchEnabled: switches.search };
}

// Shows a turn failure on the expert's error line, mapped; a sign-in failure also drops the session.
function showTurnError(expert: PageExpert, error: unknown): void {
  const text = turnErrorText(error, switchesForNote(expert.id));
  if (isSignedOutText(text)) dropSession(true);
  patchRun(expert.id, { error: text });
}

// The part of a turn that every expert shares today: the checks, the prompt and the saved user message.
async function runTurn(expert: PageExpert, input: TurnInput | undefined): Promise<void> {
  const channel = input?.source === 'channel';
  const refused = await requireCloudSession(channel);
  if (refused) {
    if (channel) throw new Error(refused);
    patchRun(expert.id, { error: turnErrorText(refused, switchesForNote(expert.id)) });
    return;
  }
  const state = page.get();
  const attachments = input?.attachments ?? (channel ? [] : state.attachments);
  const quote = channel ? null : state.quote;
  const prompt = input?.prompt ?? state.composerText.trim();
  if (!prompt && attachments.length === 0 && !quote) return;
  if (!isDesktopShell()) return;

  let text = prompt;
  if (quote) {
    const names = quote.attachments.map((attachment) => attachment.name);
    const files = names.length ? `（附件：${names.join('、')}）` : '';
    text = `【引用${quote.roleLabel}：${quote.content}${files}】\n${prompt}`;
  }
  const taskId = `${TASK_PREFIXES[expert.templateId]}-${Date.now()}`;
  if (!channel) {
    page.set({ composerText: '' });
    patchRun(expert.id, { error: '', busy: true });
  }
  try {
    await saveChatMessage('user', text, { taskId, attachments, expertId: expert.id });
    if (!channel) page.set({ attachments: [], quote: null });
  } catch (error) {
    if (channel) throw error;
    showTurnError(expert, error);
  } finally {
    if (!channel) patchRun(expert.id, { busy: false });
  }
}

// The send entry: the composer's send button and Enter key, and bot turns.
export async function sendMessage(input?: TurnInput): Promise<void> {
  const expert = input?.employee ?? currentExpert();
  const channel = input?.source === 'channel';
  if (inFlight.has(expert.id)) {
    if (channel) throw new Error(STILL_RUNNING_TEXT);
    patchRun(expert.id, { error: STILL_RUNNING_TEXT });
    return;
  }
  inFlight.add(expert.id);
  try {
    requirePaidConsumption();
    await runTurn(expert, input);
  } catch (error) {
    if (channel) throw error;
    showTurnError(expert, error);
  } finally {
    inFlight.delete(expert.id);
  }
}

export function canSend(expertId: string): boolean {
  const state = page.get();
  const run = runOf(state, expertId);
  if (run.busy || run.runState !== 'idle') return false;
  return state.composerText.trim() !== '' || state.attachments.length > 0 || state.quote !== null;
}

