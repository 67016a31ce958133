// The send entry that every chat turn starts at, and the saving of chat messages.

import { invokeCommand } from '../bridge';
import { collectChannelReply } from '../channels/collector';
import { claimTurn, releaseTurn } from './claims';
import { dropSession, requirePaidConsumption } from '../account/session';
import { isSignedOutText } from '../account/texts';
import { conversationIdFor, currentExpert } from '../experts/experts';
import type { PageExpert, TemplateId } from '../experts/types';
import { page, patchRun, runOf } from '../state/pageState';
import { turnErrorFor } from './turn/context';
import { runMessageOnlyTurn } from './turn/pending';
import { runCopywriterTurn } from './turns/copywriter';
import { runDocumentTurn } from './turns/document';
import { runLegalFinanceTurn } from './turns/legalFinance';
import { runStoreManagerTurn } from './turns/storeManager';
import { runVisualTurn } from './turns/visual/turn';
import type { TurnInput } from './types';
import type { AttachmentRecord, MessageRecord, PageAttachment, PageMessage } from '../types/messages';

export const STILL_RUNNING_TEXT = '该员工仍在处理上一条消息，请完成后再发送。';
export const TURN_ELSEWHERE_TEXT = '该员工正在另一个页面处理消息，本页面显示其进度，完成后可继续发送。';

// Experts with a turn running in this page; the page's lock of a turn. Across pages the core holds the
// expert's turn claim (claims.ts).
const inFlight = new Set<string>();

// Told of an expert whose turn another page runs when this page was just turned away from it.
let turnedAway: (expertId: string) => void = () => undefined;

/** Sets who is told when a send or a card's button of this page is turned away by another page's turn. */
export function setTurnedAwayListener(listener: ((expertId: string) => void) | null): void {
  turnedAway = listener ?? (() => undefined);
}

// Takes the expert's turn lock for work started outside a turn (a card button); false when a turn holds it.
export function claimExpert(expertId: string): boolean {
  if (inFlight.has(expertId)) return false;
  inFlight.add(expertId);
  return true;
}

/**
 * Takes the expert's turn lock for work started outside a turn, in this page and across pages: answers
 * why it cannot (`busyText` while this page runs a turn of the expert), or null once it holds the lock.
 */
export async function takeExpertTurn(expertId: string, busyText: string): Promise<string | null> {
  if (!claimExpert(expertId)) return busyText;
  if (await claimTurn(expertId)) return null;
  inFlight.delete(expertId);
  turnedAway(expertId);
  return TURN_ELSEWHERE_TEXT;
}

export function releaseExpert(expertId: string): void {
  inFlight.delete(expertId);
  releaseTurn(expertId);
}

/** True while a turn or a run of this page holds the expert's turn lock. */
export function holdsExpert(expertId: string): boolean {
  return inFlight.has(expertId);
}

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
  // The task of the turn the message is saved for, when the message names none: the save goes under its claim.
  turnTaskId?: string;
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

/**
 * The stored rows of a message's attachments, saved at `now`. The store gives them back oldest first (ties
 * by their random ids), so each is dated a millisecond after the one before it: they come back in order.
 */
export function attachmentRows(attachments: readonly PageAttachment[], messageId: string, now: number): AttachmentRecord[] {
  return attachments.map((attachment, index) => attachmentRecord(attachment, messageId, now + index));
}

// The stored row of one attachment saved at `now`.
function attachmentRecord(attachment: PageAttachment, messageId: string, now: number): AttachmentRecord {
  return {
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
  };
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
  const rows = attachmentRows(attachments, messageId, now);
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
  await invokeCommand('save_message', { message: record }, options.turnTaskId);
  const message: PageMessage = {
    id: messageId,
    role,
    content,
    ...(options.taskId ? { taskId: options.taskId } : {}),
    attachments,
    display,
    createdAtMs: now,
  };
  showSavedMessage(expert.id, conversationId, message);
  collectChannelReply(expert.id, message, options.channelDeliverable === true);
  return message;
}

// Keeps a saved message for its conversation and shows it when its expert is the one shown; a message
// held already (by its id) is not held twice.
export function showSavedMessage(expertId: string, conversationId: string, message: PageMessage): void {
  const saved = savedMessages.get(conversationId) ?? [];
  if (!saved.some((item) => item.id === message.id)) savedMessages.set(conversationId, [...saved, message]);
  if (currentExpert().id !== expertId) return;
  page.set((state) => (state.messages.some((item) => item.id === message.id) ? {} : { messages: [...state.messages, message] }));
}

/**
 * A message the program stored by itself (what a run it carried on delivered), shown as this page's saved
 * messages are, and handed to a bot reply being collected for the expert when `channelDeliverable`.
 */
export function showStoredMessage(expertId: string, conversationId: string, message: PageMessage, channelDeliverable: boolean): void {
  showSavedMessage(expertId, conversationId, message);
  collectChannelReply(expertId, message, channelDeliverable);
}

// A turn handler runs the skeleton's steps for one template.
export type TurnHandler = (expert: PageExpert, input?: TurnInput) => Promise<void>;

// Each template's turn handler; a template without one keeps the user's message and ends its turn.
const TURN_HANDLERS: Partial<Record<TemplateId, TurnHandler>> = {
  visual: runVisualTurn,
  legal: runLegalFinanceTurn,
  finance: runLegalFinanceTurn,
  copywriter: runCopywriterTurn,
  document: runDocumentTurn,
  manager: runStoreManagerTurn,
};

function turnHandlerFor(templateId: TemplateId): TurnHandler {
  return TURN_HANDLERS[templateId] ?? runMessageOnlyTurn;
}

// The send entry: the composer's send button and Enter key, and bot turns. One turn per expert at a
// time; the paid-work check, then the template's handler.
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
    if (!channel && !(await claimTurn(expert.id))) {
      patchRun(expert.id, { error: TURN_ELSEWHERE_TEXT });
      turnedAway(expert.id);
      return;
    }
    await turnHandlerFor(expert.templateId)(expert, input);
  } catch (error) {
    if (channel) throw error;
    const text = turnErrorFor(expert.id, error);
    if (isSignedOutText(text)) dropSession(true);
    patchRun(expert.id, { error: text });
  } finally {
    releaseExpert(expert.id);
  }
}

export function canSend(expertId: string): boolean {
  const state = page.get();
  const run = runOf(state, expertId);
  if (run.busy || run.runState !== 'idle') return false;
  return state.composerText.trim() !== '' || state.attachments.length > 0 || state.quote !== null;
}
