// What a turn leaves beside its reply: the experience candidate with its media, the outcome record,
// the cloud job linked to the candidate, and the expert's memory of the exchange.

import { invokeCommand, invokeInOrder, isDesktopShell } from '../../bridge';
import { commandErrorText, errorMessage } from '../../bridge/errorText';
import { cloudUserId } from '../../experts/experts';
import { page, patchRun, type PageState } from '../../state/pageState';
import { expertSwitches } from '../../state/switches';
import type { PageAttachment } from '../../types/messages';

export type EmployeeRole = 'store_manager' | 'copywriter' | 'legal' | 'finance' | 'designer';
export type TaskOutcome = 'success' | 'partial' | 'failed';

export const EXPERIENCE_MEDIA_LIMIT = 10;
export const MEMORY_WRITE_FAILED_PREFIX = '任务已完成，但本地记忆写入失败：';

// True when an experience candidate was staged for the task since the page was loaded.
export function experienceStaged(state: PageState, taskId: string): boolean {
  return state.stagedExperienceTasks[taskId] === true;
}

// Stages the decision's experience draft as a candidate; a failure fails the turn. Of the first ten
// media (the list is cut before anything is skipped), each image or video with a file is attached in
// turn; those failures are ignored.
export async function stageExperienceCandidate(
  taskId: string,
  employeeRole: EmployeeRole,
  draft: unknown,
  media: Pick<PageAttachment, 'kind' | 'path'>[],
  expertId: string,
): Promise<void> {
  if (draft === undefined || draft === null || !isDesktopShell()) return;
  await invokeCommand('stage_experience_candidate', {
    candidate: { taskId, userId: cloudUserId(), expertId, employeeRole, draft },
  });
  page.set((state) => ({ stagedExperienceTasks: { ...state.stagedExperienceTasks, [taskId]: true } }));
  for (const item of media.slice(0, EXPERIENCE_MEDIA_LIMIT)) {
    if (!item.path || (item.kind !== 'image' && item.kind !== 'video')) continue;
    try {
      await invokeCommand('attach_experience_local_media', { taskId, sourcePath: item.path, kind: item.kind });
    } catch {
      // A medium that cannot be attached leaves the candidate as it is.
    }
  }
}

// Records how the task ended; never waited for, and a failure never fails a turn. A task's records land
// in the order they were made, so its last record is the one kept.
export function recordTaskOutcome(taskId: string, outcome: TaskOutcome, failureReason: string | null = null): void {
  if (!isDesktopShell()) return;
  void invokeInOrder('task-outcome:' + taskId, 'record_experience_task_outcome', { taskId, outcome, failureReason }).catch(
    () => undefined,
  );
}

// Links a created cloud job to the task's candidate. It follows paid work that has already succeeded,
// so its failure is only logged: it must not turn that success into a failure.
export async function attachExperienceCloudJob(taskId: string, jobId: string | null | undefined): Promise<void> {
  if (!isDesktopShell() || !jobId) return;
  try {
    await invokeCommand('attach_experience_cloud_job', { taskId, jobId });
  } catch (error) {
    console.warn('linking the cloud job to the experience candidate failed:', errorMessage(error));
  }
}

// Memory write: with the expert's memory switch on and a user signed in. A failure shows on the
// expert's error line and never fails the turn.
export async function rememberExchange(expertId: string, prompt: string, reply: string, taskId: string): Promise<void> {
  if (!expertSwitches(expertId).memory || !page.get().account) return;
  try {
    await invokeCommand('remember_employee_exchange', { userId: cloudUserId(), expertId, prompt, reply }, taskId);
  } catch (error) {
    patchRun(expertId, { error: MEMORY_WRITE_FAILED_PREFIX + commandErrorText(error) });
  }
}
