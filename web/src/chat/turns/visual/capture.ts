// The capture of a Douyin or Xiaohongshu short video: the core's controlled browser downloads the real
// video into the task's workspace (and copies it to the desktop on request); the reply carries the file.
// The visual, store-manager and copywriter turns run it.

import { invokeCommand } from '../../../bridge';
import { videoCapturedText, type VideoCapture } from '../../../reply';
import { cloudUserId } from '../../../experts/experts';
import { saveChatMessage } from '../../send';
import { recordTaskOutcome, rememberExchange, requireSwitch, type Turn } from '../../turn';
import type { PageAttachment, PageMessage } from '../../../types/messages';

export const CAPTURE_CLOSED_TEXT = '短视频抓取已关闭，请在技能菜单中启用后重试。';
export const NO_VIDEO_URL_TEXT = '语义路由没有返回有效的抖音或小红书视频链接。';
const DEFAULT_CAPTURE_NAME = 'short-video.mp4';

// The core's answer for a captured video.
export interface CapturedVideo extends VideoCapture {
  path: string;
  mimeType?: string | null;
  sizeBytes?: number | null;
}

/** The capture switch of the turn's expert must be on (else the skills menu opens) and the link given. Answers the link. */
export function requireCaptureUrl(turn: Turn, videoUrl: string | null | undefined): string {
  requireSwitch(turn, 'shortVideo', CAPTURE_CLOSED_TEXT, 'skills');
  const url = videoUrl?.trim() ?? '';
  if (!url) throw new Error(NO_VIDEO_URL_TEXT);
  return url;
}

export interface ShortVideoCapture {
  videoUrl: string | null | undefined;
  saveToDesktop: boolean | null | undefined;
  // False when the caller records the outcome itself (a completed task card records it).
  recordOutcome?: boolean;
}

/**
 * Captures the video for the turn's task: the checks of `requireCaptureUrl`, `run_short_video_capture`,
 * the reply saved under the task with the video attached, the exchange remembered and, unless told
 * otherwise, the outcome "success" recorded. Resolves to the saved reply. Failures are raised.
 */
export async function captureShortVideo(turn: Turn, capture: ShortVideoCapture): Promise<PageMessage> {
  const sourceUrl = requireCaptureUrl(turn, capture.videoUrl);
  const video = await invokeCommand<CapturedVideo>('run_short_video_capture', {
    userId: cloudUserId(),
    expertId: turn.expert.id,
    taskId: turn.taskId,
    stepId: `${turn.taskId}-short-video-capture`,
    sourceUrl,
    saveToDesktop: capture.saveToDesktop === true,
  });
  const name = video.path.split(/[\\/]/).filter(Boolean).pop() || DEFAULT_CAPTURE_NAME;
  const text = videoCapturedText(video, name);
  const attachment: PageAttachment = {
    id: '',
    kind: 'video',
    name,
    path: video.path,
    mimeType: video.mimeType || 'video/mp4',
    sizeBytes: video.sizeBytes ?? 0,
  };
  const message = await saveChatMessage('assistant', text, { expertId: turn.expert.id, taskId: turn.taskId, attachments: [attachment] });
  await rememberExchange(turn.expert.id, turn.prompt, text, turn.taskId);
  if (capture.recordOutcome !== false) recordTaskOutcome(turn.taskId, 'success');
  return message;
}
