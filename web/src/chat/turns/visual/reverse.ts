// The reverse analysis of one video on the cloud canvas: the video is uploaded once per local task (an
// existing job link is followed instead), the job is followed every five seconds, and its picture and
// sound analysis become one reply. The visual, store-manager and copywriter turns run it.

import { invokeCommand } from '../../../bridge';
import type { PageExpert } from '../../../experts/types';
import { page } from '../../../state/pageState';
import { expertSwitches } from '../../../state/switches';
import { cardTask, collapseTaskCardSoon, failTaskCard, putTaskCard, updateCardTask } from '../../cards/registers';
import type { CardTask } from '../../../types/cards';
import { CutByRestart, showCutByRestart } from '../../cards/restartCut';
import { cloudUserId } from '../../../experts/experts';
import { saveChatMessage } from '../../send';
import type { Turn } from '../../turn';
import type { PageAttachment } from '../../../types/messages';
import { createCloudJob, isJobPollStopped, isJobUnconfirmed, jobFailure, jobGeneration, pollJob, type JobCreation, type JobState } from './polls';
import { capabilityVersionOf } from './video';

export const REVERSE_CARD_TITLE = '视频反推分析';
export const REVERSE_CLOSED_TEXT = '视频反推分析已关闭，请在技能菜单中启用后重试。';
export const NO_REVERSE_CAPABILITY_TEXT = '当前云端没有可用的视频反推能力。';
export const NO_REVERSE_JOB_ID_TEXT = '云端视频反推任务没有返回任务 ID。';
export const REVERSE_FAILED_TEXT = '视频反推分析失败。';
export const REVERSE_TIMEOUT_TEXT = '视频反推分析等待超时。';
export const INCOMPLETE_REVERSE_TEXT = '云端视频反推结果不完整。';
export const PICTURE_ONLY_NOTE = '视频画面分析已完成，但没有获得可用的音频转写；口播与声音结论可能不完整。';
export const SOUND_ONLY_TEXT =
  '云端视频画面分析失败，仅音频转写成功。为避免根据声音猜测人物、场景和镜头，本次未生成反推结果，请重试或更换视频。';
export const NOTHING_ANALYSED_TEXT = '云端视频画面分析和音频转写均未成功，本次未生成反推结果，请重试或更换视频。';
export const REVERSE_DONE_TEXT = '视频反推分析已完成。';
export const NO_VIDEO_NAME_TEXT = '语义路由没有返回要分析的视频名称。';
// The outcome reason of a reverse request whose video is missing or not unique.
export const SOURCE_NOT_UNIQUE_REASON = 'source_attachment_not_unique';

const REVERSE_TEMPLATES = new Set(['visual', 'manager', 'copywriter']);
const PICTURE_DONE = new Set(['analyzed', 'succeeded', 'completed']);
// What the cloud says in place of a summary when it refused to look at the video.
const HIGH_RISK_SUMMARY = 'the request was rejected because it was considered high risk';

export interface ReverseShot {
  time_range?: string | null;
  prompt?: string | null;
  action?: string | null;
  shot?: string | null;
}

// The fields of a reverse-analysis result that the page reads.
export interface ReverseResult {
  video_status?: string | null;
  video_summary?: string | null;
  audio_status?: string | null;
  audio_transcript?: string | null;
  audio_script?: string | null;
  audio_summary?: string | null;
  analysis?: string | null;
  character_prompt?: string | null;
  scene_prompt?: string | null;
  grok_prompt?: string | null;
  shot_breakdown?: ReverseShot[] | null;
}

const filled = (value: string | null | undefined) => typeof value === 'string' && value.trim() !== '';

function pictureAnalysed(result: ReverseResult): boolean {
  const status = (result.video_status ?? '').trim().toLowerCase();
  if (status) return PICTURE_DONE.has(status);
  const summary = result.video_summary ?? '';
  return filled(summary) && summary.trim() !== HIGH_RISK_SUMMARY;
}

function soundTranscribed(result: ReverseResult): boolean {
  return result.audio_status === 'transcribed' && (filled(result.audio_transcript) || filled(result.audio_script));
}

/**
 * Whether a result can be shown: its picture part must have succeeded. Answers the note to put first
 * (picture without sound) or null (both), and raises the refusal when the picture part failed.
 */
export function reverseResultNote(result: ReverseResult): string | null {
  const picture = pictureAnalysed(result);
  const sound = soundTranscribed(result);
  if (picture) return sound ? null : PICTURE_ONLY_NOTE;
  throw new Error(sound ? SOUND_ONLY_TEXT : NOTHING_ANALYSED_TEXT);
}

/** True when a stored result would be shown rather than refused. */
export function reverseResultPresentable(result: ReverseResult | null | undefined): boolean {
  return Boolean(result) && pictureAnalysed(result!);
}

function shotLines(shots: readonly ReverseShot[] | null | undefined): string {
  const lines: string[] = [];
  for (const shot of shots ?? []) {
    const text = [shot?.prompt, shot?.action, shot?.shot].find(filled);
    if (!text) continue;
    const time = filled(shot.time_range) ? shot.time_range!.trim() + ' ' : '';
    lines.push(`${lines.length + 1}. ${time}${text.trim()}`);
  }
  return lines.join('\n');
}

/** The reply of a presentable result: its sections in order, the note first; refusals are raised. */
export function reverseReplyText(result: ReverseResult): string {
  const note = reverseResultNote(result);
  const sound = [result.audio_summary, result.audio_script].filter(filled).map((text) => text!.trim()).join('\n');
  const sections: Array<[string, string | null | undefined]> = [
    ['结果说明', note],
    ['内容分析', filled(result.analysis) ? result.analysis : result.video_summary],
    ['人物提示词', result.character_prompt],
    ['场景提示词', result.scene_prompt],
    ['视频生成提示词', result.grok_prompt],
    ['音频与口播', sound],
    ['分镜脚本', shotLines(result.shot_breakdown)],
  ];
  const text = sections
    .filter(([, body]) => filled(body))
    .map(([title, body]) => `【${title}】\n${body!.trim()}`)
    .join('\n\n');
  return text || REVERSE_DONE_TEXT;
}

/** The name of the video a decision asks to analyse; an empty one raises `NO_VIDEO_NAME_TEXT`. */
export function requireReverseVideoName(name: string | null | undefined): string {
  const wanted = name?.trim() ?? '';
  if (!wanted) throw new Error(NO_VIDEO_NAME_TEXT);
  return wanted;
}

/**
 * The one video of the candidates that bears the name, or the reply that tells the user it is missing or
 * not unique (then the caller ends the turn with the outcome "partial" and `SOURCE_NOT_UNIQUE_REASON`).
 * An empty name raises `NO_VIDEO_NAME_TEXT`.
 */
export function pickReverseVideo<T extends Pick<PageAttachment, 'kind' | 'name'>>(
  candidates: readonly T[],
  name: string | null | undefined,
): { video: T } | { reply: string } {
  const wanted = requireReverseVideoName(name);
  const found = candidates.filter((item) => item.kind === 'video' && item.name === wanted);
  if (found.length === 1) return { video: found[0]! };
  return {
    reply: found.length === 0 ? `没有找到视频“${wanted}”，请重新添加或引用该视频。` : `找到多个同名视频“${wanted}”，请引用其中一个后重试。`,
  };
}

export interface VideoReverse {
  expert: PageExpert;
  // A bot turn: a refused switch does not open the skills menu.
  channel: boolean;
  // The local task: the card, the job link and the reply are kept under it.
  taskId: string;
  // The user message the card stands under.
  anchorMessageId: string;
  video: Pick<PageAttachment, 'name' | 'path'>;
  routerModel: string | null | undefined;
}

// What the card shows while the job runs: a finished job is still being checked here.
function reverseCardState(job: JobState): { status: CardTask['status']; progress: number } {
  const status = !job.status || job.status === 'succeeded' || job.status === 'completed' ? 'running' : job.status;
  const progress = Math.min(99, typeof job.progress === 'number' && Number.isFinite(job.progress) ? job.progress : 20);
  return { status: status as CardTask['status'], progress };
}

/**
 * Runs the reverse analysis of a video for a task: the card of kind "reverse", the cloud job (created once
 * per task), the reply saved under the task, the card completed and folded. Resolves to the reply. Any
 * failure fails the card and is raised; a follow-up stopped by a newer generation ends it quietly with
 * `JobPollStopped`.
 */
export async function runVideoReverse(reverse: VideoReverse): Promise<string> {
  const { expert, taskId } = reverse;
  if (!REVERSE_TEMPLATES.has(expert.templateId) || expertSwitches(expert.id).videoReverse !== true) {
    if (!reverse.channel) page.set({ composerMenu: 'skills' });
    throw new Error(REVERSE_CLOSED_TEXT);
  }
  const generation = jobGeneration(expert.id);
  await putTaskCard({
    id: taskId,
    ownerExpertId: expert.id,
    anchorMessageId: reverse.anchorMessageId,
    kind: 'reverse',
    title: REVERSE_CARD_TITLE,
    task: cardTask(taskId, 'running', 5),
    expanded: true,
  });
  try {
    const capabilities = await invokeCommand<Record<string, unknown> | null>('get_canvas_capabilities', { force: false });
    const capabilityVersion = capabilityVersionOf(capabilities, 'video_reverse');
    if (!capabilityVersion) throw new Error(NO_REVERSE_CAPABILITY_TEXT);
    const link = await invokeCommand<{ jobId?: string | null } | null>('get_canvas_job_link', { localTaskId: taskId });
    let jobId = link?.jobId ?? '';
    if (!jobId) {
      const asset = await invokeCommand<{ assetId?: string | null }>('upload_canvas_asset', { path: reverse.video.path, assetType: 'video' }, taskId);
      updateCardTask(cardTask(taskId, 'running', 20));
      jobId = await createCloudJob(taskId, {
        command: 'run_canvas_job',
        args: {
          userId: cloudUserId(),
          expertId: expert.id,
          taskId,
          stepId: `${taskId}-video-reverse-create`,
          request: {
            localTaskId: taskId,
            clientTaskId: taskId,
            intent: 'video_reverse',
            schemaVersion: '1.0',
            capabilityVersion,
            inputs: { asset_ids: [asset?.assetId ?? ''] },
            options: { router_model: reverse.routerModel ?? '', source_video_name: reverse.video.name },
            idempotencyKey: `${taskId}-video-reverse`,
          },
          confirmed: false,
        },
      });
      if (!jobId) throw new Error(NO_REVERSE_JOB_ID_TEXT);
    }
    return await followReverseJob(expert, taskId, generation, jobId);
  } catch (error) {
    if (isJobPollStopped(error) || isJobUnconfirmed(error)) throw error;
    if (showCutByRestart(taskId, error)) throw new CutByRestart();
    failTaskCard(taskId);
    throw error;
  }
}

// Follows the job of a reverse analysis to its result, which becomes the reply saved under the task.
async function followReverseJob(expert: PageExpert, taskId: string, generation: number, jobId: string): Promise<string> {
  await pollJob({
    expertId: expert.id,
    generation,
    read: () => invokeCommand<JobState | null>('get_canvas_job', { jobId }),
    settled: (job) => {
      const shown = reverseCardState(job ?? {});
      updateCardTask(cardTask(taskId, shown.status, shown.progress));
      const failure = jobFailure(job, REVERSE_FAILED_TEXT);
      if (failure) throw failure;
      return job?.status === 'succeeded' || job?.status === 'completed';
    },
    timeoutText: REVERSE_TIMEOUT_TEXT,
  });
  const answer = await invokeCommand<{ result?: ReverseResult | null } | null>('get_canvas_job_results', { jobId });
  if (!answer?.result) throw new Error(INCOMPLETE_REVERSE_TEXT);
  return saveReverseReply(expert, taskId, answer.result);
}

// The reply of a job's analysis, saved under the task; the card completes and folds.
async function saveReverseReply(expert: PageExpert, taskId: string, result: ReverseResult): Promise<string> {
  const reply = reverseReplyText(result);
  await saveChatMessage('assistant', reply, { expertId: expert.id, taskId });
  updateCardTask(cardTask(taskId, 'completed', 100));
  collapseTaskCardSoon(taskId);
  return reply;
}

/** A job link as the program keeps it: the job, its status and the results it fetched. */
export interface KeptJobLink {
  jobId?: string | null;
  status?: string | null;
  // The cloud's answer to the results, which carries the analysis under `result` (as read above).
  result?: (ReverseResult & { result?: ReverseResult | null }) | null;
}

/** The analysis of the results the program fetched for a job and kept on its link, or null. */
export function keptReverseResult(link: KeptJobLink | null | undefined): ReverseResult | null {
  const kept = link?.result;
  if (typeof kept !== 'object' || kept === null) return null;
  return typeof kept.result === 'object' && kept.result !== null ? kept.result : kept;
}

/**
 * Carries on a reverse analysis whose page went while its job was being created or followed: the job of
 * its link, else the one its card's recorded creation finds when sent again under its own key, is followed
 * to its reply. A failure fails the card, unless the job may exist: then the card says so.
 */
export async function resumeVideoReverse(expert: PageExpert, taskId: string, creation: JobCreation | null): Promise<void> {
  try {
    const link = await invokeCommand<KeptJobLink | null>('get_canvas_job_link', { localTaskId: taskId });
    // The results the program already fetched (the page that asked for them went before it saved the
    // reply) make the reply: the job is not looked at again.
    const kept = link?.status === 'succeeded' || link?.status === 'completed' ? keptReverseResult(link) : null;
    if (kept && reverseResultPresentable(kept)) {
      await saveReverseReply(expert, taskId, kept);
      return;
    }
    let jobId = link?.jobId ?? '';
    if (!jobId && creation) jobId = await createCloudJob(taskId, creation);
    if (!jobId) throw new Error(NO_REVERSE_JOB_ID_TEXT);
    await followReverseJob(expert, taskId, jobGeneration(expert.id), jobId);
  } catch (error) {
    if (isJobPollStopped(error) || isJobUnconfirmed(error)) throw error;
    if (showCutByRestart(taskId, error)) throw new CutByRestart();
    failTaskCard(taskId);
    throw error;
  }
}

// The reverse analysis of a turn's picked video: the card stands under the turn's user message.
export function reverseTurnVideo(turn: Turn, video: VideoReverse['video'], routerModel: string | null | undefined): Promise<string> {
  return runVideoReverse({
    expert: turn.expert,
    channel: turn.channel,
    taskId: turn.taskId,
    anchorMessageId: turn.userMessage?.id ?? '',
    video,
    routerModel,
  });
}
