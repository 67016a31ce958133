// The tasks this page shows but does not drive: those another live page runs (which an opening found
// held elsewhere), and those this page ran until another page took them over. The claims (claims.ts)
// keep these lists; the cards, their snapshots and the turns read them, and write nothing for such a task.

export const TASK_HELD_ELSEWHERE_TEXT = '此任务已由另一个页面接手，本页面不再执行，只显示它的进度。';

/** A call refused because another page runs its task now. */
export class TaskHeldElsewhereError extends Error {
  constructor(readonly taskId: string) {
    super(TASK_HELD_ELSEWHERE_TEXT);
    this.name = 'TaskHeldElsewhereError';
  }
}

export function isTaskHeldElsewhere(error: unknown): error is TaskHeldElsewhereError {
  return error instanceof TaskHeldElsewhereError;
}

// Tasks another page runs, which this page only shows.
const watched = new Set<string>();
// Tasks this page ran until another page took them over; this page's own work on them has stopped.
const lost = new Set<string>();

/** Whether this page drives the task: false while another page runs it. */
export function drivesTask(taskId: string): boolean {
  return !watched.has(taskId) && !lost.has(taskId);
}

let confirm: (taskId: string) => Promise<void> | null = () => null;

/** Set by the claims: confirms the page's claims in the core when they were last confirmed long ago. */
export function setClaimConfirmation(next: ((taskId: string) => Promise<void> | null) | null): void {
  confirm = next ?? (() => null);
}

/**
 * Whether this page still drives the task as the core holds the claims now: a page that slept (a failure
 * may be what woke it) learns first whether another page took the task over meanwhile.
 */
export async function stillDrivesTask(taskId: string): Promise<boolean> {
  if (!drivesTask(taskId)) return false;
  await confirm(taskId);
  return drivesTask(taskId);
}

/** The tasks this page does not drive. */
export function undrivenTaskIds(): string[] {
  return [...new Set([...watched, ...lost])];
}

export function watchTasks(ids: Iterable<string>): void {
  for (const id of ids) watched.add(id);
}

/** Tasks shown again as this page reads them; those this page lost stay watched. */
export function unwatchTasks(ids: Iterable<string>): void {
  for (const id of ids) if (!lost.has(id)) watched.delete(id);
}

export function watchedTaskIds(): Set<string> {
  return new Set(watched);
}

/** Tasks of this page that another page took over; answers those not known as lost before. */
export function loseTasks(ids: readonly string[]): string[] {
  const fresh = ids.filter((id) => !lost.has(id) && !watched.has(id));
  for (const id of fresh) {
    lost.add(id);
    watched.add(id);
  }
  return fresh;
}

/** Tasks this page has taken over (again): it drives them from now on. */
export function driveTasks(ids: Iterable<string>): void {
  for (const id of ids) {
    lost.delete(id);
    watched.delete(id);
  }
}
