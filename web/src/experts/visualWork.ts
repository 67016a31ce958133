// The visual expert's unfinished work kept by the core per user, expert and conversation, and the image
// task cards of its conversation.

import { invokeCommand, isDesktopShell } from '../bridge';
import type { TaskCard, CardTask } from '../types/cards';
import { cloudUserId, conversationIdFor, readAllMessagePages } from './experts';
import type { PageExpert } from './types';

export type VisualWorkKind = 'clarification' | 'image_confirmation' | 'video_confirmation' | 'canvas_plan_confirmation';

export interface VisualWorkState {
  kind: VisualWorkKind | string;
  taskId: string;
  anchorMessageId: string;
  payload: Record<string, unknown>;
  expiresAtMs: number | null;
  [field: string]: unknown;
}

export const VISUAL_HISTORY_PAGING_TEXT = '视觉任务历史分页异常，请重新打开会话。';

async function stateKey(expert: PageExpert) {
  return { userId: cloudUserId(), expertId: expert.id, conversationId: await conversationIdFor(expert) };
}

export async function getVisualWorkState(expert: PageExpert): Promise<VisualWorkState | null> {
  if (!isDesktopShell()) return null;
  return (await invokeCommand<VisualWorkState | null>('get_visual_work_state', await stateKey(expert))) ?? null;
}

export async function saveVisualWorkState(
  kind: VisualWorkKind,
  taskId: string,
  anchorMessageId: string,
  payload: Record<string, unknown>,
  expiresAtMs: number | null,
  expert: PageExpert,
): Promise<void> {
  if (!isDesktopShell()) return;
  await invokeCommand('save_visual_work_state', {
    state: { ...(await stateKey(expert)), kind, taskId, anchorMessageId, payload, expiresAtMs, createdAtMs: 0, updatedAtMs: 0 },
  });
}

// Clears the stored state; with a task id only when it is that task's. `turnTaskId`: the turn that clears
// it without naming a task, whose claim the call goes under.
export async function clearVisualWorkState(taskId: string | null, expert: PageExpert, turnTaskId?: string): Promise<void> {
  if (!isDesktopShell()) return;
  await invokeCommand('clear_visual_work_state', { ...(await stateKey(expert)), expectedTaskId: taskId }, taskId ?? turnTaskId);
}

const CARD_STATUSES = new Set(['previewed', 'queued', 'running', 'failed', 'completed', 'cancelled', 'billing_pending']);
const VISUAL_MARKER = 'nuvra.visual_task_snapshot';

// The image card a stored snapshot stands for, or null when the text is not one of the expert's.
export function imageCardOfSnapshot(content: string, messageTaskId: string | null, expertId: string): TaskCard | null {
  let value: Record<string, unknown>;
  try {
    value = JSON.parse(content) as Record<string, unknown>;
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const task = value.task as CardTask | undefined;
  if (
    value.schemaVersion !== 1 ||
    value.marker !== VISUAL_MARKER ||
    value.kind !== 'image' ||
    typeof value.taskId !== 'string' ||
    value.taskId !== messageTaskId ||
    typeof task !== 'object' ||
    task === null ||
    task.taskId !== value.taskId ||
    value.ownerExpertId !== expertId ||
    typeof value.anchorMessageId !== 'string' ||
    typeof value.title !== 'string' ||
    !CARD_STATUSES.has(task.status) ||
    !Number.isFinite(task.progress)
  ) {
    return null;
  }
  const optional = (key: string) => (value[key] === undefined ? {} : { [key]: value[key] });
  return {
    id: value.taskId,
    ownerExpertId: expertId,
    anchorMessageId: value.anchorMessageId,
    kind: 'image',
    title: value.title,
    task,
    expanded: false,
    requiresConfirmation: value.requiresConfirmation === true,
    sourceImages: Array.isArray(value.sourceImages) ? (value.sourceImages as TaskCard['sourceImages']) : [],
    resultImages: Array.isArray(value.resultImages) ? (value.resultImages as TaskCard['resultImages']) : [],
    frozenInput: (value.frozenInput as TaskCard['frozenInput']) ?? null,
    ...optional('parentTaskId'),
    ...optional('targetResourceKey'),
    ...optional('parentRevisionId'),
    ...optional('currentRevisionId'),
  };
}

// The expert's image cards, oldest first, the newest snapshot of each task, their tasks as the designer
// reports them now.
export async function loadVisualTaskHistory(expert: PageExpert): Promise<TaskCard[]> {
  const conversationId = await conversationIdFor(expert);
  const records = await readAllMessagePages(conversationId, VISUAL_HISTORY_PAGING_TEXT);
  const seen = new Set<string>();
  const newestFirst: TaskCard[] = [];
  for (const record of [...records].reverse()) {
    if (record.kind !== 'task_card') continue;
    const card = imageCardOfSnapshot(record.content, record.taskId, expert.id);
    if (!card || seen.has(card.id)) continue;
    seen.add(card.id);
    newestFirst.push(card);
  }
  const cards = newestFirst.reverse();
  if (cards.length === 0) return cards;
  let tasks: CardTask[] = [];
  try {
    tasks = (await invokeCommand<CardTask[]>('get_ecommerce_design_tasks', { taskIds: cards.map((card) => card.id) })) ?? [];
  } catch {
    // The cards keep the tasks their snapshots recorded.
  }
  const byId = new Map(tasks.map((task) => [task.taskId, task]));
  return cards.map((card) => ({ ...card, task: byId.get(card.id) ?? card.task }));
}
