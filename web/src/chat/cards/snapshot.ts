// A task card outlives a reload as one system message of its owner's conversation. Writes of one task
// run one after another behind its pending write; each compares its text again when its turn comes, so
// a burst of equal patches writes once. Only the page that runs a task writes its snapshots.

import { inOrder, invokeCommand, isQueued } from '../../bridge';
import { conversationIdFor, currentExpert, findExpert } from '../../experts/experts';
import type { MessageRecord } from '../../types/messages';
import type { LegalTaskCard, TaskCard } from '../../types/cards';
import { drivesTask, isTaskHeldElsewhere } from '../drivenTasks';

const VISUAL_MARKER = 'nuvra.visual_task_snapshot';
const RPA_MARKER = 'nuvra.rpa_task_snapshot';
const SUPERSEDED_MARKER = 'nuvra.superseded_task_snapshot';
// A legal or finance task that stopped with the page that ran it: the core only knows that it failed.
export const LEGAL_INTERRUPTED_MARKER = 'nuvra.legal_task_interrupted';

export function snapshotMessageId(card: Pick<TaskCard, 'id' | 'kind'>): string {
  return (card.kind === 'rpa' ? 'rpa-task-snapshot-' : 'visual-task-snapshot-') + card.id;
}

export function snapshotText(card: TaskCard): string {
  const rpa = card.kind === 'rpa';
  const optional = (key: 'parentTaskId' | 'targetResourceKey' | 'parentRevisionId' | 'currentRevisionId') =>
    card[key] === undefined || card[key] === null ? {} : { [key]: card[key] };
  return JSON.stringify({
    schemaVersion: 1,
    marker: rpa ? RPA_MARKER : VISUAL_MARKER,
    taskId: card.id,
    ownerExpertId: card.ownerExpertId,
    anchorMessageId: card.anchorMessageId,
    kind: card.kind,
    title: card.title,
    rpaMode: rpa ? (card.rpaMode ?? 'read') : null,
    videoMeta: card.videoMeta ?? null,
    requiresConfirmation: card.requiresConfirmation ?? false,
    sourceImages: card.sourceImages ?? [],
    resultImages: card.resultImages ?? [],
    frozenInput: card.preview ? card.preview.input : (card.frozenInput ?? null),
    ...optional('parentTaskId'),
    ...optional('targetResourceKey'),
    ...optional('parentRevisionId'),
    ...optional('currentRevisionId'),
    ...(card.interrupted ? { interrupted: true } : {}),
    ...(card.interrupted && card.stoppedWithProgram ? { stoppedWithProgram: true } : {}),
    task: card.task,
  });
}

export function supersededText(taskId: string): string {
  return JSON.stringify({ schemaVersion: 1, marker: SUPERSEDED_MARKER, taskId });
}

// The last text written per task (written or restored since the page was loaded).
const written = new Map<string, string>();

// Stores a snapshot of the task; false when another page runs the task now, whose snapshots are its own.
async function saveSnapshot(messageId: string, taskId: string, ownerExpertId: string, content: string): Promise<boolean> {
  if (!drivesTask(taskId)) return false;
  const conversationId = await conversationIdFor(findExpert(ownerExpertId) ?? currentExpert());
  const message: MessageRecord = {
    id: messageId,
    conversationId,
    role: 'system',
    kind: 'task_card',
    content,
    status: 'sent',
    taskId,
    createdAtMs: Date.now(),
    attachments: [],
  };
  try {
    await invokeCommand('save_internal_task_snapshot', { message });
  } catch (error) {
    if (isTaskHeldElsewhere(error)) return false;
    throw error;
  }
  return true;
}

// Runs `write` after the task's pending write, whatever that one's outcome.
function chain(taskId: string, write: () => Promise<void>): Promise<void> {
  return inOrder(snapshotKey(taskId), write);
}

function snapshotKey(taskId: string): string {
  return 'task-snapshot:' + taskId;
}

/** True while a snapshot of the task is being written. */
export function snapshotWritePending(taskId: string): boolean {
  return isQueued(snapshotKey(taskId));
}

export function writeTaskSnapshot(card: TaskCard): Promise<void> {
  const text = snapshotText(card);
  if (written.get(card.id) === text) return Promise.resolve();
  return chain(card.id, async () => {
    if (written.get(card.id) === text) return;
    if (await saveSnapshot(snapshotMessageId(card), card.id, card.ownerExpertId, text)) written.set(card.id, text);
  });
}

// Overwrites the snapshot of a card that moved to another task id; only a task whose snapshot was
// written or restored since the page was loaded has one to overwrite.
export function supersedeTaskSnapshot(taskId: string, ownerExpertId: string): Promise<void> {
  if (!written.has(taskId) && !isQueued(snapshotKey(taskId))) return Promise.resolve();
  return chain(taskId, async () => {
    if (await saveSnapshot('visual-task-snapshot-' + taskId, taskId, ownerExpertId, supersededText(taskId))) written.delete(taskId);
  });
}

export function writeLegalInterruption(card: Pick<LegalTaskCard, 'id' | 'ownerExpertId'>): Promise<void> {
  const text = JSON.stringify({ schemaVersion: 1, marker: LEGAL_INTERRUPTED_MARKER, taskId: card.id });
  return chain(card.id, async () => {
    await saveSnapshot('legal-task-snapshot-' + card.id, card.id, card.ownerExpertId, text);
  });
}

// A snapshot read back from the conversation: later writes compare against it, and a move supersedes it.
export function rememberRestoredSnapshot(card: TaskCard): void {
  written.set(card.id, snapshotText(card));
}
