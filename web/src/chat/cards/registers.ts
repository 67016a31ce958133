// The task cards and legal task cards of the page. Turn handlers move them through these operations; each
// card stays in its owner expert's list, so a turn that ends while another expert is shown still lands
// with its owner, and the chat view shows the list of the expert it shows.

import { invokeCommand } from '../../bridge';
import { errorMessage, refusedAsOfEarlierRun, transportErrorText } from '../../bridge/errorText';
import { currentExpert } from '../../experts/experts';
import { page, patchRun } from '../../state/pageState';
import { drivesTask } from '../drivenTasks';
import { recordTaskOutcome } from '../turn/records';
import { rememberRestoredSnapshot, snapshotText, supersedeTaskSnapshot, writeTaskSnapshot } from './snapshot';
import type { CardRegisters, CardTask, LegalTaskCard, LegalTaskSnapshot, TaskCard } from '../../types/cards';

const FOLD_DELAY_MS = 1000;
export const SNAPSHOT_SAVE_FAILED = '任务记录保存失败：';
export const SNAPSHOT_MOVE_FAILED = '任务记录迁移失败：';

export type TaskCardInput = Omit<TaskCard, 'ownerExpertId'> & { ownerExpertId?: string };
export type LegalTaskCardInput = Omit<LegalTaskCard, 'ownerExpertId'> & { ownerExpertId?: string };

function setCards(update: (cards: CardRegisters) => Partial<CardRegisters>): void {
  page.set((state) => ({ cards: { ...state.cards, ...update(state.cards) } }));
}

function findIn<T extends { id: string }>(lists: Record<string, T[]>, id: string): T | undefined {
  for (const list of Object.values(lists)) {
    const found = list.find((item) => item.id === id);
    if (found) return found;
  }
  return undefined;
}

// Replaces the item in its owner's list, or appends it there.
function placed<T extends { id: string; ownerExpertId: string }>(lists: Record<string, T[]>, item: T): Record<string, T[]> {
  const list = lists[item.ownerExpertId] ?? [];
  const index = list.findIndex((entry) => entry.id === item.id);
  const next = index >= 0 ? list.map((entry, at) => (at === index ? item : entry)) : [...list, item];
  return { ...lists, [item.ownerExpertId]: next };
}

function without<T extends { id: string }>(lists: Record<string, T[]>, ids: readonly string[]): Record<string, T[]> {
  const next: Record<string, T[]> = {};
  for (const [owner, list] of Object.entries(lists)) next[owner] = list.filter((item) => !ids.includes(item.id));
  return next;
}

export function findTaskCard(taskId: string): TaskCard | undefined {
  return findIn(page.get().cards.tasks, taskId);
}

export function findLegalTaskCard(taskId: string): LegalTaskCard | undefined {
  return findIn(page.get().cards.legal, taskId);
}

// A failed snapshot write: its expert's error line says it in Chinese; the error raised keeps the
// failure's own text, which the turn's error handling reads. A write refused because the page was loaded
// before the program started again is not on the error line: the program's banner asks for the reload,
// after which the page shows what the program holds.
function failedSnapshot(owner: string, prefix: string, error: unknown): Error {
  if (!refusedAsOfEarlierRun(error)) patchRun(owner, { error: prefix + transportErrorText(error) });
  return new Error(prefix + errorMessage(error));
}

function recordEnd(taskId: string, status: string): void {
  if (status === 'completed') recordTaskOutcome(taskId, 'success');
  else if (status === 'failed' || status === 'cancelled') recordTaskOutcome(taskId, 'failed', 'task_' + status);
}

/** Stores a card, merged over the one with its id, and waits for its snapshot; a failed write fails the caller. */
export async function putTaskCard(input: TaskCardInput): Promise<TaskCard> {
  const existing = findTaskCard(input.id);
  const card: TaskCard = {
    ...existing,
    ...input,
    ownerExpertId: existing?.ownerExpertId ?? input.ownerExpertId ?? currentExpert().id,
  };
  setCards((cards) => ({ tasks: placed(cards.tasks, card) }));
  try {
    await writeTaskSnapshot(card);
  } catch (error) {
    throw failedSnapshot(card.ownerExpertId, SNAPSHOT_SAVE_FAILED, error);
  }
  return card;
}

// What a patch of this page may change of a card: everything, unless another page runs the card's task,
// whose cards show here as that page stores them; then only whether the card is open.
function ownFields<T extends { expanded?: boolean }>(taskId: string, fields: T): T | Pick<T, 'expanded'> {
  if (drivesTask(taskId)) return fields;
  return fields.expanded === undefined ? {} : { expanded: fields.expanded };
}

/** Merges fields into a known card; its snapshot is written without waiting. */
export function patchTaskCard(taskId: string, fields: Partial<Omit<TaskCard, 'id' | 'ownerExpertId'>>): TaskCard | undefined {
  const existing = findTaskCard(taskId);
  if (!existing) return undefined;
  const card: TaskCard = { ...existing, ...ownFields(taskId, fields) };
  setCards((cards) => ({ tasks: placed(cards.tasks, card) }));
  writeTaskSnapshot(card).catch((error: unknown) => {
    failedSnapshot(card.ownerExpertId, SNAPSHOT_SAVE_FAILED, error);
  });
  return card;
}

/**
 * Moves a card to another task id: the old card goes and its snapshot is superseded, and the card, merged
 * over the one already under the new id (else over the old card), is stored at the end of its owner's list.
 */
export async function moveTaskCard(oldTaskId: string, input: TaskCardInput): Promise<TaskCard> {
  const old = findTaskCard(oldTaskId);
  const owner = old?.ownerExpertId ?? input.ownerExpertId ?? currentExpert().id;
  if (oldTaskId !== input.id) {
    cancelFold(oldTaskId);
    setCards((cards) => ({ tasks: without(cards.tasks, [oldTaskId]) }));
    try {
      await supersedeTaskSnapshot(oldTaskId, owner);
    } catch (error) {
      throw failedSnapshot(owner, SNAPSHOT_MOVE_FAILED, error);
    }
  }
  const base = findTaskCard(input.id) ?? old;
  const card: TaskCard = { ...base, ...input, ownerExpertId: base?.ownerExpertId ?? input.ownerExpertId ?? owner };
  setCards((cards) => ({ tasks: placed(without(cards.tasks, [oldTaskId, card.id]), card) }));
  try {
    await writeTaskSnapshot(card);
  } catch (error) {
    throw failedSnapshot(card.ownerExpertId, SNAPSHOT_SAVE_FAILED, error);
  }
  return card;
}

/**
 * Shows a card as another page stored it: placed over the one with its id without writing a snapshot,
 * which stays that page's to write.
 */
export function showStoredTaskCard(stored: TaskCard): void {
  const existing = findTaskCard(stored.id);
  // Nothing leaves cancelled: a card shown cancelled keeps it over what was stored before the cancel.
  const task = existing?.task.status === 'cancelled' && stored.task.status !== 'cancelled' ? existing.task : stored.task;
  const card: TaskCard = { ...existing, ...stored, task, ownerExpertId: existing?.ownerExpertId ?? stored.ownerExpertId };
  rememberRestoredSnapshot(card);
  if (existing && snapshotText(existing) === snapshotText(card)) return;
  setCards((cards) => ({ tasks: placed(cards.tasks, card) }));
}

/** Changes what this page shows of a known card without storing it: what holds only until the page is loaded again. */
export function showTaskCardOnly(taskId: string, fields: Partial<Omit<TaskCard, 'id' | 'ownerExpertId'>>): void {
  const existing = findTaskCard(taskId);
  if (existing) setCards((cards) => ({ tasks: placed(cards.tasks, { ...existing, ...fields }) }));
}

/** Drops task cards and legal cards from the registers, their snapshots untouched. */
export function dropTaskCards(taskIds: readonly string[]): void {
  if (taskIds.length > 0) setCards((cards) => ({ tasks: without(cards.tasks, taskIds), legal: without(cards.legal, taskIds) }));
}

/** A card's task as a turn sets it. */
export function cardTask(taskId: string, status: CardTask['status'], progress: number, currentStepId?: string): CardTask {
  return { taskId, status, progress, ...(currentStepId ? { currentStepId } : {}) };
}

/** Takes a task state reported for a card; a finished task records its outcome. */
export function updateCardTask(task: CardTask): void {
  const existing = findTaskCard(task.taskId);
  if (existing) patchTaskCard(task.taskId, { task: { ...existing.task, ...task } });
  recordEnd(task.taskId, task.status);
}

/** Records steps of the card's list that its task will not run, so they are never ticked. */
export function skipCardSteps(taskId: string, stepIds: readonly string[]): void {
  const existing = findTaskCard(taskId);
  if (!existing) return;
  const skipped = existing.task.skippedStepIds ?? [];
  const added = stepIds.filter((id) => !skipped.includes(id));
  if (added.length > 0) patchTaskCard(taskId, { task: { ...existing.task, skippedStepIds: [...skipped, ...added] } });
}

const UNDER_WAY = new Set<CardTask['status']>(['queued', 'running', 'billing_pending']);

/** Work under way, as opposed to finished work and work that waits for the user. */
export function isUnderWay(task: Pick<CardTask, 'status'>): boolean {
  return UNDER_WAY.has(task.status);
}

/** A task as failed: its progress stays between 5 and 99. */
export function failedTask(task: CardTask): CardTask {
  const previous = Number.isFinite(task.progress) ? task.progress : 5;
  return { ...task, status: 'failed', progress: Math.min(99, Math.max(5, previous)) };
}

/** A task as cancelled: it keeps the progress it had made, so no step that never ran counts as done. */
export function cancelledTask(task: CardTask): CardTask {
  return { ...task, status: 'cancelled', progress: Number.isFinite(task.progress) ? task.progress : 0 };
}

/**
 * Marks a card's task cancelled where it stood. A task another page runs is only shown so here: that page
 * stops it and stores it cancelled.
 */
export function cancelTaskCard(taskId: string): void {
  const existing = findTaskCard(taskId);
  if (!existing) return;
  if (drivesTask(taskId)) updateCardTask(cancelledTask(existing.task));
  else showStoredTaskCard({ ...existing, task: cancelledTask(existing.task) });
}

/** Marks a card's task failed and opens the card; one whose work the program's stop cut off says so. */
export function failTaskCard(taskId: string, stoppedWithProgram = false): void {
  const existing = findTaskCard(taskId);
  const stopped = stoppedWithProgram ? { interrupted: true, stoppedWithProgram: true } : {};
  if (existing) patchTaskCard(taskId, { task: failedTask(existing.task), expanded: true, ...stopped });
  recordTaskOutcome(taskId, 'failed', 'task_failed');
}

// Pending folds, per card and per legal card.
const foldTimers = new Map<string, ReturnType<typeof setTimeout>>();
const legalFoldTimers = new Map<string, ReturnType<typeof setTimeout>>();

function cancelFold(taskId: string): void {
  clearTimeout(foldTimers.get(taskId));
  foldTimers.delete(taskId);
}

function cancelLegalFold(taskId: string): void {
  clearTimeout(legalFoldTimers.get(taskId));
  legalFoldTimers.delete(taskId);
}

/** Folds the card a second after now; a second call starts the wait again. */
export function collapseTaskCardSoon(taskId: string): void {
  cancelFold(taskId);
  foldTimers.set(
    taskId,
    setTimeout(() => {
      foldTimers.delete(taskId);
      patchTaskCard(taskId, { expanded: false });
    }, FOLD_DELAY_MS),
  );
}

export function toggleTaskCard(card: Pick<TaskCard, 'id'>): void {
  cancelFold(card.id);
  const current = findTaskCard(card.id);
  if (current) patchTaskCard(card.id, { expanded: !current.expanded });
}

export function putLegalTaskCard(input: LegalTaskCardInput): LegalTaskCard {
  const existing = findLegalTaskCard(input.id);
  const card: LegalTaskCard = {
    ...existing,
    ...input,
    ownerExpertId: existing?.ownerExpertId ?? input.ownerExpertId ?? currentExpert().id,
  };
  setCards((cards) => ({ legal: placed(cards.legal, card) }));
  return card;
}

export function patchLegalTaskCard(
  taskId: string,
  fields: Partial<Omit<LegalTaskCard, 'id' | 'ownerExpertId'>>,
): LegalTaskCard | undefined {
  const existing = findLegalTaskCard(taskId);
  if (!existing) return undefined;
  const card: LegalTaskCard = { ...existing, ...ownFields(taskId, fields) };
  setCards((cards) => ({ legal: placed(cards.legal, card) }));
  return card;
}

/** The card fields of a legal task as the core reports it. */
export function legalCardFields(
  snapshot: LegalTaskSnapshot,
): Pick<LegalTaskCard, 'status' | 'progress' | 'phase' | 'steps' | 'stoppedWithProgram'> {
  const completed = snapshot.status === 'completed';
  const failed = snapshot.status === 'failed' || snapshot.status === 'cancelled';
  return {
    status: completed ? 'completed' : failed ? 'failed' : 'running',
    progress: snapshot.progress,
    phase: completed ? 'done' : snapshot.currentPhase,
    steps: snapshot.steps,
    stoppedWithProgram: failed && snapshot.stoppedWithProgram === true,
  };
}

/** Shows a legal card as its task stands in the core while another page runs it: nothing is recorded here. */
export function showLegalTaskState(snapshot: LegalTaskSnapshot): void {
  const existing = findLegalTaskCard(snapshot.taskId);
  if (existing) setCards((cards) => ({ legal: placed(cards.legal, { ...existing, ...legalCardFields(snapshot) }) }));
}

function applyLegalSnapshot(taskId: string, snapshot: LegalTaskSnapshot): LegalTaskSnapshot {
  patchLegalTaskCard(taskId, legalCardFields(snapshot));
  recordEnd(taskId, snapshot.status);
  return snapshot;
}

export type LegalPhaseOutcome = 'start' | 'complete' | 'skip' | 'fail';

export async function advanceLegalPhase(
  taskId: string,
  phase: string,
  outcome: LegalPhaseOutcome,
  detail?: string | null,
): Promise<LegalTaskSnapshot> {
  const snapshot = await invokeCommand<LegalTaskSnapshot>('advance_legal_task', {
    taskId,
    phase,
    outcome,
    detail: detail ?? null,
  });
  return applyLegalSnapshot(taskId, snapshot);
}

export async function completeLegalTask(taskId: string): Promise<LegalTaskSnapshot> {
  const snapshot = await invokeCommand<LegalTaskSnapshot>('complete_legal_task', { taskId });
  return applyLegalSnapshot(taskId, snapshot);
}

export function collapseLegalTaskCardSoon(taskId: string): void {
  cancelLegalFold(taskId);
  legalFoldTimers.set(
    taskId,
    setTimeout(() => {
      legalFoldTimers.delete(taskId);
      patchLegalTaskCard(taskId, { expanded: false });
    }, FOLD_DELAY_MS),
  );
}

export function toggleLegalTaskCard(card: Pick<LegalTaskCard, 'id'>): void {
  cancelLegalFold(card.id);
  const current = findLegalTaskCard(card.id);
  if (current) patchLegalTaskCard(card.id, { expanded: !current.expanded });
}

/** Cancels every pending fold; the chat view does this when it goes away. */
export function clearFoldTimers(): void {
  for (const timer of foldTimers.values()) clearTimeout(timer);
  for (const timer of legalFoldTimers.values()) clearTimeout(timer);
  foldTimers.clear();
  legalFoldTimers.clear();
}

/** Drops the cards and legal cards an expert owns (a new conversation). */
export function forgetExpertCards(expertId: string): void {
  const others = <T,>(lists: Record<string, T>) => Object.fromEntries(Object.entries(lists).filter(([owner]) => owner !== expertId));
  setCards((cards) => ({ tasks: others(cards.tasks), legal: others(cards.legal) }));
}
