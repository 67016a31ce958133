// Opening the shown expert's conversation: its newest messages fill the transcript, its task cards come
// back from the messages and the stored snapshots, and interrupted work is resumed once. Work that a live
// page other than this one runs is only shown, and followed until that page lets it go.

import { invokeCommand, isDesktopShell, listenCoreEvent, type Unsubscribe } from '../bridge';
import { transportErrorText } from '../bridge/errorText';
import { conversationIdFor, currentExpert, findExpert, readNewestMessages, rememberedConversationId } from '../experts/experts';
import type { PageExpert } from '../experts/types';
import { page, patchRun, runOf, setTurnElsewhere } from '../state/pageState';
import {
  dropTaskCards,
  findLegalTaskCard,
  findTaskCard,
  isUnderWay,
  showLegalTaskState,
  showStoredTaskCard,
  SNAPSHOT_SAVE_FAILED,
  updateCardTask,
} from './cards/registers';
import { rememberRestoredSnapshot, writeTaskSnapshot } from './cards/snapshot';
import { recordTaskOutcome } from './turn/records';
import { madeUnderWorkHere, settleTakenTask, takenFromEarlierRun, takeOverTasks, tasksRunElsewhere, turnClaimOf, turnRunElsewhere } from './claims';
import { unwatchTasks, watchedTaskIds, watchTasks } from './drivenTasks';
import type { LegalTaskCard, LegalTaskSnapshot, TaskCard } from '../types/cards';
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
  snapshotCardOf,
  turnWorkEnded,
  watchInterruptedFiles,
  withWrittenFiles,
  type Resumption,
} from './restore';
import { holdsExpert, savedMessagesOf, setTurnedAwayListener, TURN_ELSEWHERE_TEXT } from './send';
import { setCurrentPreview } from './turns/visual/design';
import { setPendingVideo } from './turns/visual/video';
import type { MessageRecord, PageMessage } from '../types/messages';

export const HISTORY_LOAD_FAILED = '历史记录加载失败：';
// How often work that another page runs is looked at again.
const FOLLOW_MS = 1500;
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

// The ids of the cards this page holds: those of its running turns, and those an earlier opening read
// (less those another page runs, which each opening reads afresh).
function registeredTaskIds(watching: ReadonlySet<string>): string[] {
  const { tasks, legal } = page.get().cards;
  return [...Object.values(tasks), ...Object.values(legal)].flatMap((list) => list.map((card) => card.id).filter((id) => !watching.has(id)));
}

// The cards this page shows waiting for the user's confirmation that another page has since confirmed or
// cancelled (as `read` stores them): they come back as stored, and the confirmation is not this page's to
// give any more.
function confirmedElsewhere(read: readonly TaskCard[]): string[] {
  return read
    .filter((card) => {
      const shown = findTaskCard(card.id);
      return shown?.task.status === 'previewed' && card.task.status !== 'previewed' && !holdsExpert(shown.ownerExpertId);
    })
    .map((card) => card.id);
}

// An interrupted card's snapshot says so from now on, and its task records the failure; resolves once
// the snapshot is stored (or could not be).
function keepInterrupted(card: TaskCard): Promise<void> {
  recordTaskOutcome(card.id, 'failed', 'task_failed');
  watchInterruptedFiles(card.id);
  return writeTaskSnapshot(card).catch((error: unknown) => patchRun(card.ownerExpertId, { error: SNAPSHOT_SAVE_FAILED + transportErrorText(error) }));
}

export interface OpenOptions {
  // Read again in place (following another page's work), without emptying the transcript first.
  refresh?: boolean;
}

export async function openConversation(expert: PageExpert, options: OpenOptions = {}): Promise<void> {
  const generation = ++openGeneration;
  const cancelled = () => generation !== openGeneration;
  if (!options.refresh) page.set({ openedExpertId: null, messages: [] });
  if (!isDesktopShell() || !page.get().account) {
    page.set({ openedExpertId: expert.id });
    return;
  }
  if (!options.refresh) {
    setCurrentPreview(expert.id, null);
    setPendingVideo(expert.id, null);
  }
  let taken: string[] = [];
  try {
    const conversationId = await conversationIdFor(expert);
    const records = await readNewestMessages(conversationId);
    if (cancelled()) return;
    const read = await readConversation(records, expert);
    const visual = expert.templateId === 'visual' && !cancelled() ? await restoreVisualWork(expert, read) : null;
    if (cancelled()) return;
    const merged = await mergeSnapshotCards(read);
    if (cancelled()) return;

    let resumption: Resumption | null = read.resumption;
    if (!resumption && read.interruptedDocument && documentResumable()) {
      const resume = documentResumeOf(read.interruptedDocument, read.messages);
      if (resume) resumption = { kind: 'document', resume };
    }
    const watching = watchedTaskIds();
    const registered = new Set(registeredTaskIds(watching));
    // Work under way that this page does not run, and work whose end is stored but not yet shown by its
    // card or its core task: this page takes it over in one step in the core before it resumes,
    // interrupts, follows or completes any of it, so that of several pages only one does. What a live
    // page other than this one holds stays with that page, and is shown and followed here.
    const unregistered = (ids: readonly string[]) => ids.filter((id) => !registered.has(id));
    const toResume = resumption ? [resumedTaskId(resumption)] : [];
    const toFollow = read.designsRunningInCore;
    const underWay = [
      ...new Set([
        ...merged.filter((card) => isUnderWay(card.task)).map((card) => card.id),
        ...read.legalCards.filter((card) => card.status === 'running').map((card) => card.id),
        ...[...read.settled, ...read.answeredLegal].map((card) => card.id),
        ...toFollow,
        ...toResume,
      ]),
    ];
    // While another page runs a turn of the expert, what the conversation holds under way may be that
    // turn's own before it claimed it: nothing is taken over meanwhile, all of it is shown and followed
    // until that turn ends. Asked after the conversation was read, so that a turn begun before the read
    // is known.
    let turnElsewhere = await turnRunElsewhere(expert.id);
    if (cancelled()) return;
    const endedInProgram = [...read.settled, ...read.answeredLegal];
    // What was made under work this page is doing now (the card and design of a bot message's turn it was
    // offered while the conversation was read, a card the turn may have replaced since) is that work's: it
    // is neither taken over anew nor interrupted, and what the page shows of it is newer than the read.
    const ownSinceRead = new Set(unregistered(underWay).filter(madeUnderWorkHere));
    for (const taskId of ownSinceRead) registered.add(taskId);
    const asked = unregistered(underWay);
    // A task whose card this page holds is this page's own work: running here, or resumed by an earlier
    // opening (which may have ended after this one read the conversation). It is not resumed again.
    if (resumption && registered.has(resumedTaskId(resumption))) resumption = null;
    // A turn whose work the program holds ended has nothing left to run in the page that holds it: when
    // that page is gone (a crashed tab, kept only by its lease), this page takes the turn and its ended
    // work over at once, and the expert takes sends again.
    const newestRequest = read.messages.filter((message) => message.role === 'user').at(-1)?.id ?? null;
    const turnClaim = turnClaimOf(expert.id);
    let got: Set<string>;
    if (!turnElsewhere) got = await takeOverTasks(asked);
    else if (turnWorkEnded(unregistered(underWay), endedInProgram, newestRequest)) {
      got = await takeOverTasks([...asked, turnClaim], [...asked, turnClaim]);
      turnElsewhere = !got.has(turnClaim);
      if (turnElsewhere) {
        for (const taskId of got) settleTakenTask(taskId);
        got = new Set();
      }
    } else got = new Set();
    // A task whose snapshot another page stored after this page read the conversation (it ended the task,
    // then let it go) is not this page's to act on from that read: it is let go again and followed, and the
    // conversation read again shows it as that page stored it.
    for (const taskId of await storedSinceRead(conversationId, records, got)) {
      got.delete(taskId);
      settleTakenTask(taskId);
    }
    taken = [...got];
    const elsewhere = new Set(asked.filter((id) => !got.has(id)));
    got.delete(turnClaim);
    if (cancelled()) return;
    if (resumption && elsewhere.has(resumedTaskId(resumption))) resumption = null;

    // Work under way that nothing carries on any more stopped with the page that ran it.
    const resumed = resumption ? resumedTaskId(resumption) : null;
    const carried = new Set([...read.designsInCore, ...registered, ...elsewhere, ...(resumed ? [resumed] : [])]);
    const interrupted = interruptedCards(merged, new Set(read.snapshots.map((card) => card.id)), carried).map((card) =>
      takenFromEarlierRun(card.id) ? { ...card, stoppedWithProgram: true } : card,
    );
    const cards = await withWrittenFiles(merged.map((card) => interrupted.find((item) => item.id === card.id) ?? card));
    const legalInterrupted = interruptedLegalCards(read.legalCards, carried);
    const legalCards = read.legalCards.map((card) => legalInterrupted.find((item) => item.id === card.id) ?? card);
    if (cancelled()) return;

    const settled = new Set(read.settled.map((card) => card.id));
    for (const card of read.snapshots) if (!settled.has(card.id)) rememberRestoredSnapshot(card);
    const messages = mergedMessages(read.messages, conversationId);
    const answered = confirmedElsewhere(cards);
    unwatchTasks(merged.map((card) => card.id));
    watchTasks(elsewhere);
    dropTaskCards([...watching, ...answered]);
    const { designPreviews, pendingVideos } = page.get();
    if (answered.includes(designPreviews[expert.id]?.taskId ?? '')) setCurrentPreview(expert.id, null);
    if (answered.includes(pendingVideos[expert.id]?.taskId ?? '')) setPendingVideo(expert.id, null);
    page.set((state) => ({
      messages,
      cards: {
        ...state.cards,
        tasks: received<TaskCard>(state.cards.tasks, cards.filter((card) => !ownSinceRead.has(card.id))),
        legal: received<LegalTaskCard>(state.cards.legal, legalCards.filter((card) => !ownSinceRead.has(card.id))),
      },
    }));
    if (visual?.pendingPreview) setCurrentPreview(expert.id, visual.pendingPreview);
    if (visual?.pendingVideo) setPendingVideo(expert.id, visual.pendingVideo);
    if (visual?.errors.length) patchRun(expert.id, { error: visual.errors.join('\n') });
    // What this page took over stays claimed until what it does with it is stored; then the cards under
    // way hold the claims.
    const settleWhen = (taskId: string, done: Promise<unknown>) => {
      taken = taken.filter((id) => id !== taskId);
      void done.finally(() => settleTakenTask(taskId));
    };
    for (const card of interrupted) settleWhen(card.id, keepInterrupted(card));
    // A settled card that the resumption carries on (a reverse analysis whose results the program fetched,
    // its reply not yet saved) is stored ended by it, once its reply is.
    for (const card of read.settled) if (got.has(card.id) && card.id !== resumed) updateCardTask(card.task);
    for (const card of legalInterrupted) settleWhen(card.id, keepLegalInterrupted(card));
    for (const card of read.answeredLegal) if (got.has(card.id)) settleWhen(card.id, completeAnsweredLegal(card));
    for (const taskId of toFollow) if (taskId !== resumed && got.has(taskId)) void followDesign(expert, taskId);

    if (resumption?.kind === 'document' || documentInFlight(cards)) patchRun(expert.id, { busy: true });
    setTurnElsewhere(expert.id, turnElsewhere);
    // A send this page was turned away from says so no more: while that turn runs the composer's note says
    // it, and once it has ended the expert takes this page's sends again.
    if (runOf(page.get(), expert.id).error === TURN_ELSEWHERE_TEXT) patchRun(expert.id, { error: '' });
    page.set({ openedExpertId: expert.id });
    if (resumption && resumed) settleWhen(resumed, runResumption(expert, resumption));
    for (const taskId of taken) settleTakenTask(taskId);
    taken = [];
    const followed = turnElsewhere ? new Set([...elsewhere, turnClaimOf(expert.id)]) : elsewhere;
    if (followed.size > 0) followRunElsewhere(expert, conversationId, followed, generation, new Set(endedInProgram.map((card) => card.id)));
  } catch (error) {
    if (cancelled()) return;
    setTurnElsewhere(expert.id, false);
    page.set({ openedExpertId: expert.id });
    patchRun(expert.id, { error: HISTORY_LOAD_FAILED + transportErrorText(error) });
  } finally {
    for (const taskId of taken) settleTakenTask(taskId);
  }
}

// Follows work that another page runs: its cards take that page's stored snapshots, and once that page
// lets a task go (its turn ended, or the page is gone) the conversation is read again, which shows the
// outcome, or resumes or interrupts the work like any other opening. The follow-up ends with the opening.
// A card the opening found ended in what the program holds (`ended`: a design's task ended in the core, a
// reply stored) keeps that end, whatever snapshot of it under way that page stored before.
function followRunElsewhere(
  expert: PageExpert,
  conversationId: string,
  taskIds: ReadonlySet<string>,
  generation: number,
  ended: ReadonlySet<string>,
): void {
  const ids = [...taskIds];
  const current = () => generation === openGeneration && page.get().openedExpertId === expert.id;
  let looking = false;
  const timer = setInterval(() => {
    if (!current()) {
      clearInterval(timer);
      return;
    }
    if (looking) return;
    looking = true;
    void followStep(expert, conversationId, ids, ended)
      .then((released) => {
        if (!released || !current()) return;
        clearInterval(timer);
        void openConversation(expert, { refresh: true });
      })
      .finally(() => (looking = false));
  }, FOLLOW_MS);
}

// The tasks of `taken` whose stored snapshot is not what `read` held of it.
async function storedSinceRead(conversationId: string, read: readonly MessageRecord[], taken: ReadonlySet<string>): Promise<string[]> {
  if (taken.size === 0) return [];
  const snapshots = (records: readonly MessageRecord[]) =>
    new Map(records.filter((record) => record.role === 'system' && record.kind === 'task_card' && record.taskId && taken.has(record.taskId)).map((record) => [record.taskId!, record.content]));
  let now: MessageRecord[];
  try {
    now = await readNewestMessages(conversationId);
  } catch {
    // Nothing more is known than the read: it stands.
    return [];
  }
  const before = snapshots(read);
  return [...snapshots(now)].filter(([taskId, content]) => before.get(taskId) !== content).map(([taskId]) => taskId);
}

// One look at work run elsewhere; true once the other page let any of it go.
async function followStep(expert: PageExpert, conversationId: string, ids: readonly string[], ended: ReadonlySet<string>): Promise<boolean> {
  const still = await tasksRunElsewhere(ids);
  if (ids.some((taskId) => !still.has(taskId))) return true;
  let records: MessageRecord[];
  try {
    records = await readNewestMessages(conversationId);
  } catch {
    return false;
  }
  for (const record of records) {
    if (!record.taskId || !ids.includes(record.taskId)) continue;
    const card = snapshotCardOf(record, expert.id);
    if (card && !(ended.has(card.id) && isUnderWay(card.task))) showStoredTaskCard(card);
  }
  for (const taskId of ids.filter((id) => findLegalTaskCard(id))) {
    const snapshot = await invokeCommand<LegalTaskSnapshot | null>('get_legal_task', { taskId }).catch(() => null);
    if (snapshot?.taskId === taskId) showLegalTaskState(snapshot);
  }
  return false;
}

/**
 * Follows tasks this page ran until another page took them over: when the shown conversation holds any
 * of them, it is read again, which shows them as that page stores them and follows them to their end.
 */
export function followTasksTakenElsewhere(taskIds: readonly string[]): void {
  const state = page.get();
  const expert = state.openedExpertId ? findExpert(state.openedExpertId) : undefined;
  if (!expert) return;
  const shown = [...(state.cards.tasks[expert.id] ?? []), ...(state.cards.legal[expert.id] ?? [])];
  if (shown.some((card) => taskIds.includes(card.id))) void openConversation(expert, { refresh: true });
}

// What the core sends every page when a message or a task card of a conversation is stored.
const CONVERSATION_CHANGED = 'conversation-changed';
// The writes of one step of a turn (its message, then its card) come close together: they are read once.
const CHANGES_SETTLE_MS = 250;

/**
 * Keeps the shown conversation as the core stores it: when another page stores a message or a task card
 * of it (a turn it begins, that turn's cards and its end), the conversation is read again, which shows
 * the turn and follows it to its end. While this page runs a turn of the expert, the writes are its own.
 * A send or a card's button of this page turned away by another page's turn reads it again too, so the
 * turn this page lost to is shown and followed however little of it this page heard.
 * Answers the function that stops.
 */
export function followConversationChanges(): () => void {
  if (!isDesktopShell()) return () => undefined;
  let ended = false;
  let stop: Unsubscribe | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let reading = false;
  const schedule = () => {
    timer ??= setTimeout(readAgain, CHANGES_SETTLE_MS);
  };
  // One reading at a time; a change made meanwhile is read once that one is done. An opening still under
  // way may have read before the change, so the change waits for it.
  function readAgain(): void {
    timer = undefined;
    const expert = currentExpert();
    if (ended || holdsExpert(expert.id)) return;
    if (reading || page.get().openedExpertId !== expert.id) {
      schedule();
      return;
    }
    reading = true;
    void openConversation(expert, { refresh: true }).finally(() => (reading = false));
  }
  setTurnedAwayListener((expertId) => {
    if (!ended && currentExpert().id === expertId) schedule();
  });
  listenCoreEvent<{ conversationId?: unknown } | null>(CONVERSATION_CHANGED, (delivery) => {
    const shown = rememberedConversationId(currentExpert().id);
    if (!ended && shown !== undefined && delivery.payload?.conversationId === shown) schedule();
  })
    .then((unsubscribe) => {
      if (ended) void unsubscribe().catch(() => undefined);
      else stop = unsubscribe;
    })
    .catch(() => undefined);
  return () => {
    ended = true;
    clearTimeout(timer);
    setTurnedAwayListener(null);
    void stop?.().catch(() => undefined);
  };
}
