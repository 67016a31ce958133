// The cloud video job of a visual turn: created once per local task (an existing link is reused), polled
// every five seconds for at most fifteen minutes, and its files downloaded into the conversation.

import { invokeCommand } from '../../../bridge';
import { errorMessage } from '../../../bridge/errorText';
import { requirePaidConsumption } from '../../../account/session';
import { cloudUserId, findExpert } from '../../../experts/experts';
import type { PageExpert } from '../../../experts/types';
import { clearVisualWorkState } from '../../../experts/visualWork';
import { page, patchRun } from '../../../state/pageState';
import { expertSwitches } from '../../../state/switches';
import { cardTask, collapseTaskCardSoon, failTaskCard, patchTaskCard, updateCardTask } from '../../cards/registers';
import { CutByRestart, showCutByRestart } from '../../cards/restartCut';
import type { CardTask, TaskCard } from '../../../types/cards';
import { releaseExpert, saveChatMessage, takeExpertTurn } from '../../send';
import { attachExperienceCloudJob, turnErrorFor } from '../../turn';
import type { PendingVideo } from '../../../types/visual';
import {
  createCloudJob,
  isJobPollStopped,
  isJobUnconfirmed,
  jobFailure,
  jobGeneration,
  JOB_POLL_LIMIT,
  JOB_POLL_MS,
  pollJob,
  type JobCreation,
  type JobState,
} from './polls';

export const NO_VIDEO_CAPABILITY_TEXT = '当前云端没有可用的视频生成能力';
export const NO_VIDEO_JOB_ID_TEXT = '云端视频任务没有返回任务 ID';
export const VIDEO_TIMEOUT_TEXT = '视频生成等待超时';
export const VIDEO_FAILED_TEXT = '视频生成失败';
export const VIDEO_SKILL_CLOSED_TEXT = 'Nuvra H3 视频设计技能已关闭，请在技能菜单中启用后重试。';
export const VIDEO_POLL_MS = JOB_POLL_MS;
export const VIDEO_POLL_LIMIT = JOB_POLL_LIMIT;

interface Capability {
  intent?: string;
  capability_version?: string | null;
  capabilityVersion?: string | null;
  available?: boolean | null;
}

// The version of the capability for an intent, or null when the cloud offers none that is available.
export function capabilityVersionOf(capabilities: Record<string, unknown> | null | undefined, intent: string): string | null {
  const list = Array.isArray(capabilities?.capabilities) ? (capabilities.capabilities as Capability[]) : [];
  const found = list.find((item) => item?.intent === intent);
  if (!found || found.available === false) return null;
  const version = found.capability_version || found.capabilityVersion || '';
  return version.trim() ? version : null;
}

// What the card shows of a job state: "succeeded" reads completed, a missing status running.
export function videoCardState(job: { status?: string | null; progress?: number | null }): { status: string; progress: number } {
  const status = !job.status ? 'running' : job.status === 'succeeded' ? 'completed' : job.status;
  const progress = Math.min(100, typeof job.progress === 'number' && Number.isFinite(job.progress) ? job.progress : 10);
  return { status, progress };
}

export function setPendingVideo(expertId: string, pending: PendingVideo | null): void {
  page.set((state) => {
    const pendingVideos = { ...state.pendingVideos };
    if (pending) pendingVideos[expertId] = pending;
    else delete pendingVideos[expertId];
    return { pendingVideos };
  });
}

const fileName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() || '生成视频.mp4';

// Runs the job of a video decision, from the turn or from the pending video's confirm button. Any failure
// fails the card and is raised. The follow-up belongs to the expert's current job generation unless one
// is given; when that generation is superseded it stops without failing the card.
export async function runVideoJob(
  expert: PageExpert,
  pending: PendingVideo,
  confirmed: boolean,
  generation: number = jobGeneration(expert.id),
): Promise<void> {
  const { decision, taskId } = pending;
  const request = decision.normalizedRequest ?? {};
  const capabilityVersion = capabilityVersionOf(pending.capabilities, 'video_generate');
  try {
    if (!capabilityVersion) throw new Error(NO_VIDEO_CAPABILITY_TEXT);
    setPendingVideo(expert.id, null);
    patchRun(expert.id, { runState: 'running' });
    updateCardTask(cardTask(taskId, 'running', 5));
    requirePaidConsumption();
    await followVideoJob(expert, taskId, generation, {
      command: 'run_video_job',
      args: {
        userId: cloudUserId(),
        expertId: expert.id,
        taskId,
        stepId: `${taskId}-create`,
        request: {
          localTaskId: taskId,
          clientTaskId: taskId,
          intent: 'video_generate',
          schemaVersion: '1.0',
          capabilityVersion,
          inputs: {
            prompt: request.prompt?.trim() || pending.prompt,
            model: 'minimax-h3',
            aspect_ratio: request.aspectRatio || '9:16',
            resolution: request.resolution || '2K',
            duration: request.duration ?? 5,
          },
          options: { route: decision.route, router_model: decision.routerModel ?? '' },
          idempotencyKey: `${taskId}-${decision.route}`,
        },
        sourcePaths: pending.sourcePaths,
        confirmed,
      },
    });
  } catch (error) {
    if (isJobPollStopped(error) || isJobUnconfirmed(error)) throw error;
    if (showCutByRestart(taskId, error)) throw new CutByRestart();
    failTaskCard(taskId);
    throw error;
  }
}

// The job of the task (its link, else the one `creation` creates or, sent again under the same key, finds)
// followed to its file, which is delivered into the conversation.
async function followVideoJob(expert: PageExpert, taskId: string, generation: number, creation: JobCreation | null): Promise<void> {
  const link = await invokeCommand<{ jobId?: string | null } | null>('get_canvas_job_link', { localTaskId: taskId });
  let jobId = link?.jobId ?? '';
  if (!jobId) {
    if (!creation) throw new Error(NO_VIDEO_JOB_ID_TEXT);
    jobId = await createCloudJob(taskId, creation);
    if (!jobId) throw new Error(NO_VIDEO_JOB_ID_TEXT);
    await attachExperienceCloudJob(taskId, jobId);
  }
  await pollVideoJob(expert.id, generation, taskId, jobId);
  const paths = await invokeCommand<string[]>('download_video_result', { localTaskId: taskId, jobId });
  // The reply is stored before the card says completed: a card stored as completed is never followed
  // again, so a page that went in between would leave the video without its reply.
  await saveChatMessage('assistant', `视频已生成并下载，共 ${paths.length} 个文件。`, {
    expertId: expert.id,
    taskId,
    display: false,
    channelDeliverable: true,
    attachments: paths.map((path) => ({ id: '', kind: 'video', name: fileName(path), path, sizeBytes: 0, mimeType: 'video/mp4' })),
  });
  updateCardTask(cardTask(taskId, 'completed', 100));
  patchTaskCard(taskId, { outputPaths: paths });
  collapseTaskCardSoon(taskId);
  await clearVisualWorkState(taskId, expert);
  patchRun(expert.id, { runState: 'idle' });
}

/**
 * Carries on a video job whose page went while it was being created or followed: the creation its card
 * recorded is sent again under its own key (the cloud answers with the job it has), and the job is
 * followed to its file. A failure fails the card, unless the job may exist: then the card says so.
 */
export async function resumeVideoJob(expert: PageExpert, taskId: string, creation: JobCreation | null): Promise<void> {
  patchRun(expert.id, { runState: 'running' });
  try {
    await followVideoJob(expert, taskId, jobGeneration(expert.id), creation);
  } catch (error) {
    if (isJobPollStopped(error) || isJobUnconfirmed(error)) throw error;
    if (showCutByRestart(taskId, error)) throw new CutByRestart();
    failTaskCard(taskId);
    throw error;
  }
}

function pollVideoJob(expertId: string, generation: number, taskId: string, jobId: string): Promise<unknown> {
  return pollJob({
    expertId,
    generation,
    read: () => invokeCommand<JobState | null>('get_video_job', { jobId }),
    settled: (job) => {
      const shown = videoCardState(job ?? {});
      // A finished job's card stays running until its file is downloaded and its reply stored.
      const done = shown.status === 'completed';
      updateCardTask(cardTask(taskId, done ? 'running' : (shown.status as CardTask['status']), done ? 99 : shown.progress));
      const failure = jobFailure(job, VIDEO_FAILED_TEXT);
      if (failure) throw failure;
      return done;
    },
    timeoutText: VIDEO_TIMEOUT_TEXT,
  });
}

// The pending video's confirm button: the video switch is checked again, then the job runs confirmed.
export async function confirmPendingVideo(card: TaskCard): Promise<void> {
  const expert = findExpert(card.ownerExpertId);
  const pending = expert ? page.get().pendingVideos[expert.id] : undefined;
  if (!expert || !pending || pending.taskId !== card.id) return;
  if (expertSwitches(expert.id).video !== true) {
    page.set({ composerMenu: 'skills' });
    patchRun(expert.id, { error: VIDEO_SKILL_CLOSED_TEXT });
    return;
  }
  const busy = await takeExpertTurn(expert.id, '该员工仍在处理上一条消息，请完成后再确认。');
  if (busy) {
    patchRun(expert.id, { error: busy });
    return;
  }
  try {
    await runVideoJob(expert, pending, true);
  } catch (error) {
    if (isJobPollStopped(error)) patchRun(expert.id, { runState: 'idle' });
    else patchRun(expert.id, { error: turnErrorFor(expert.id, error) || errorMessage(error), runState: 'idle' });
  } finally {
    releaseExpert(expert.id);
  }
}
