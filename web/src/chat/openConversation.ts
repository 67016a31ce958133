// Opening the shown expert's conversation: its newest messages fill the transcript, its task cards come
// back from the messages and the stored snapshots, and interrupted work is resumed once.

import { invokeCommand, isDesktopShell } from '../bridge';
import { errorMessage } from '../bridge/errorText';
import { conversationIdFor } from '../experts/experts';
import type { PageExpert } from '../experts/types';
import { page, patchRun } from '../state/pageState';
import { SNAPSHOT_SAVE_FAILED, updateCardTask } from './cards/registers';
import { rememberRestoredSnapshot, writeTaskSnapshot } from './cards/snapshot';
import { recordTaskOutcome } from './turn/records';
import type { LegalTaskCard, TaskCard } from '../types/cards';
import {
  completeAnsweredLegal,
  documentInFlight,
  documentResumable,
  documentResumeOf,
  followDesign,
  interruptedCards,
  interruptedLegalCards,
  keepLegalInterrupted,
  mergeSnapshotCards,
  readConversation,
  restoreVisualWork,
  resumedTaskId,
  runResumption,
  setDocumentResumeHooks,
  watchInterruptedFiles,
  withWrittenFiles,
  type Resumption,
} from './restore';
import { savedMessagesOf } from './send';
import { setCurrentPreview } from './turns/visual/design';
import { setPendingVideo } from './turns/visual/video';
import type { CursorPage, MessageRecord, PageMessage } from '../types/messages';

export const HISTORY_LOAD_FAILED = '历史记录加载失败：';
export { setDocumentResumeHooks };

let openGeneration = 0;

// Keeps what the registers hold (cards of turns still running win) and receives the cards read.
function received<T extends { id: string; ownerExpertId: string }>(lists: Record<string, T[]>, read: readonly T[]): Record<string, T[]> {
  const known = new Set(Object.values(lists).flatMap((list) => list.map((item) => item.id)));
  const next = { ...lists };
  for (const item of read) {
    if (known.has(item.id)) continue;
    known.add(item.id);
    next[item.ownerExpertId] = [...(next[item.ownerExpertId] ?? []), item];
  }
  return next;
}

// The messages read, then those saved to the conversation since the page was loaded, each once.
function mergedMessages(read: PageMessage[], conversationId: string): PageMessage[] {
  const known = new Set(read.map((message) => message.id));
  const later = [...savedMessagesOf(conversationId), ...page.get().messages].filter((message) => {
    if (known.has(message.id)) return false;
    known.add(message.id);
    return true;
  });
  return [...read, ...later];
}

// The ids of the cards this page holds: those of its running turns, and those an earlier opening read.
function registeredTaskIds(): string[] {
  const { tasks, legal } = page.get().cards;
  return [...Object.values(tasks), ...Object.values(legal)].flatMap((list) => list.map((card) => card.id));
}

// An interrupted card's snapshot says so from now on, and its task records the failure.
function keepInterrupted(card: TaskCard): void {
  writeTaskSnapshot(card).catch((error: unknown) => patchRun(card.ownerExpertId, { error: SNAPSHOT_SAVE_FAILED + errorMessage(error) }));
  recordTaskOutcome(card.id, 'failed', 'task_failed');
  watchInterruptedFiles(card.id);
}

export async function openConversation(expert: PageExpert): Promise<void> {
  const generation = ++openGeneration;
  const cancelled = () => generation !== openGeneration;
  page.set({ openedExpertId: null, messages: [] });
  if (!isDesktopShell() || !page.get().account) {
    page.set({ openedExpertId: expert.id });
    return;
  }
  setCurrentPreview(expert.id, null);
  setPendingVideo(expert.id, null);
  try {
    const conversationId = await conversationIdFor(expert);
    const answer = await invokeCommand<CursorPage<MessageRecord>>('get_messages', { conversationId, cursor: null, limit: 100 });
    if (cancelled()) return;
    const read = await readConversation(answer.items, expert);
    const visual = expert.templateId === 'visual' && !cancelled() ? await restoreVisualWork(expert, read) : null;
    if (cancelled()) return;
    const merged = await mergeSnapshotCards(read);
    if (cancelled()) return;

    let resumption: Resumption | null = read.resumption;
    if (!resumption && read.interruptedDocument && documentResumable()) {
      const resume = documentResumeOf(read.interruptedDocument, read.messages);
      if (resume) resumption = { kind: 'document', resume };
    }
    // Work under way that nothing carries on any more stopped with the page that ran it.
    const registered = new Set(registeredTaskIds());
    const resumed = resumption ? resumedTaskId(resumption) : null;
    const carried = new Set([...read.designsInCore, ...registered, ...(resumed ? [resumed] : [])]);
    const interrupted = interruptedCards(merged, new Set(read.snapshots.map((card) => card.id)), carried);
    const cards = await withWrittenFiles(merged.map((card) => interrupted.find((item) => item.id === card.id) ?? card));
    const legalInterrupted = interruptedLegalCards(read.legalCards, carried);
    const legalCards = read.legalCards.map((card) => legalInterrupted.find((item) => item.id === card.id) ?? card);
    if (cancelled()) return;

    const settled = new Set(read.settled.map((card) => card.id));
    for (const card of read.snapshots) if (!settled.has(card.id)) rememberRestoredSnapshot(card);
    const messages = mergedMessages(read.messages, conversationId);
    page.set((state) => ({
      messages,
      cards: {
        ...state.cards,
        tasks: received<TaskCard>(state.cards.tasks, cards),
        legal: received<LegalTaskCard>(state.cards.legal, legalCards),
      },
    }));
    if (visual?.pendingPreview) setCurrentPreview(expert.id, visual.pendingPreview);
    if (visual?.pendingVideo) setPendingVideo(expert.id, visual.pendingVideo);
    if (visual?.errors.length) patchRun(expert.id, { error: visual.errors.join('\n') });
    for (const card of interrupted) keepInterrupted(card);
    for (const card of read.settled) if (!registered.has(card.id)) updateCardTask(card.task);
    for (const card of legalInterrupted) void keepLegalInterrupted(card);
    for (const card of read.answeredLegal) if (!registered.has(card.id)) void completeAnsweredLegal(card);
    for (const taskId of read.designsRunningInCore) if (!registered.has(taskId) && taskId !== resumed) followDesign(expert, taskId);

    if (resumption?.kind === 'document' || documentInFlight(cards)) patchRun(expert.id, { busy: true });
    page.set({ openedExpertId: expert.id });
    if (resumption) void runResumption(expert, resumption);
  } catch (error) {
    if (cancelled()) return;
    page.set({ openedExpertId: expert.id });
    patchRun(expert.id, { error: HISTORY_LOAD_FAILED + errorMessage(error) });
  }
}
