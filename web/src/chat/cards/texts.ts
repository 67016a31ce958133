// What a card says: status words, the preview's detail line and price, the inspector's cost and the task
// details, and the result items a card's copy and quote buttons hand on.

import { lastPathSegment } from '../../reply';
import type { PageAttachment } from '../../types/messages';
import { currentStepTitle, isCurrentStep, stepStates } from './steps';
import type { DesignOutput, LegalTaskCard, TaskCard } from '../../types/cards';

// What a card whose work stopped with the page that ran it says under its header.
export const INTERRUPTED_CARD_TEXT = '页面关闭时任务已中断，可重新发送。';
// A paid run the program holds to recover after it was started again, shown by a page loaded before that.
export const RECOVERS_AFTER_RESTART_TEXT = 'Orvane电商助手程序已重新启动，这项任务正在恢复，不会重复扣费；请刷新本页面后查看结果。';
// A cloud job whose creation may have reached the cloud, while nothing is known of it.
export const JOB_UNCONFIRMED_TEXT = '云端任务可能仍在运行，暂时无法确认结果。请勿重新发送，稍后重新打开对话查看。';
export const WRITTEN_FILES_TEXT = '中断前已生成的文件';

export function taskStatusWord(card: Pick<TaskCard, 'id' | 'kind' | 'rpaMode' | 'task'>): string {
  const { status } = card.task;
  if (status === 'completed') return '已完成';
  if (status === 'failed') return '执行失败';
  if (status === 'cancelled') return '已取消';
  if (status === 'waiting_user') {
    if (isCurrentStep(card, 'select-hot-topic')) return '等待选择热点';
    if (card.kind === 'rpa') return card.rpaMode === 'write' ? '等待补充' : '等待登录';
    return '等待补充';
  }
  if (status === 'previewed' && card.kind !== 'visual') return '等待确认';
  return '正在执行';
}

export function legalStatusWord(card: Pick<LegalTaskCard, 'status'>): string {
  if (card.status === 'completed') return '已完成';
  if (card.status === 'failed') return '执行失败';
  return '正在执行';
}

/** Points in the zh-CN format with at most four fraction digits, and " 点". */
export function pointsText(points: number): string {
  return points.toLocaleString('zh-CN', { maximumFractionDigits: 4 }) + ' 点';
}

const points = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// The preview band's detail line: the design's count, size and capability version for an image card with
// a preview, else the video parameters (none when the card has neither).
export function previewDetailLine(card: Pick<TaskCard, 'kind' | 'preview' | 'videoMeta'>): string | null {
  if (card.kind === 'image' && card.preview) {
    const { input, capabilityVersion } = card.preview;
    return `${input.count ?? ''} 张 · ${input.size ?? ''} · 能力版本 ${capabilityVersion}`;
  }
  const meta = card.videoMeta;
  if (!meta) return null;
  return `${meta.aspectRatio} · ${meta.resolution} · ${meta.routerModel ?? ''}`;
}

export function previewPriceText(card: Pick<TaskCard, 'kind' | 'preview'>): string | null {
  if (card.kind !== 'image' || !card.preview) return null;
  const value = points(card.preview.estimatedPoints);
  return value === null ? null : pointsText(value);
}

// The latest task of the inspector and the details dialog: a task card, a legal task card, or none.
export type LatestTask = { kind: 'card'; card: TaskCard } | { kind: 'legal'; card: LegalTaskCard } | null;

export function latestStatusText(latest: LatestTask): string {
  if (!latest) return '未开始';
  if (latest.kind === 'legal') return legalStatusWord(latest.card);
  const word = taskStatusWord(latest.card);
  return word === '等待登录' ? '等待用户登录' : word;
}

export function latestCostText(latest: LatestTask): string {
  if (!latest) return '未产生';
  if (latest.kind === 'legal') return latest.card.status === 'completed' ? '已按实际 Token 结算' : '按实际 Token 结算';
  const { card } = latest;
  if (card.kind === 'video') return '4 点/次';
  const priced = card.report ? points(card.report.estimatedPoints) : card.preview ? points(card.preview.estimatedPoints) : null;
  if (card.task.status === 'cancelled') return cancelledCostText(card, priced);
  return priced === null ? '以云端结算为准' : pointsText(priced);
}

// A cancelled task's price was an estimate: nothing is charged when no step of it ran; once one had,
// the cloud's account decides.
function cancelledCostText(card: TaskCard, priced: number | null): string {
  const ran = stepStates(card).some((state) => state !== 'skipped' && state !== 'waiting');
  const estimate = priced === null ? '' : `（原预计 ${pointsText(priced)}）`;
  return (ran ? '已取消，以云端结算为准' : '已取消，未扣费') + estimate;
}

const CARD_TYPES: Record<TaskCard['kind'], string> = {
  visual: '视觉任务',
  reverse: '视频反推',
  video: '视频生成',
  office: '文档生成',
  copywriting: '文案创作',
  image: '图片生成',
  document: '文档处理',
  rpa: '抖店数据采集',
};

const RPA_TYPES: Record<NonNullable<TaskCard['rpaMode']>, string> = {
  read: '抖店数据采集',
  navigate: '抖店页面访问',
  write: '抖店写入操作',
  xiaohongshu_read: '小红书笔记汇总',
};

export function latestTypeText(latest: LatestTask): string {
  if (!latest) return '-';
  if (latest.kind === 'legal') {
    if (latest.card.route === 'chat') return '普通咨询';
    return latest.card.route === 'finance' ? '财务任务' : '法律咨询';
  }
  const { card } = latest;
  if (card.kind === 'rpa' && card.rpaMode && Object.hasOwn(RPA_TYPES, card.rpaMode)) return RPA_TYPES[card.rpaMode];
  return Object.hasOwn(CARD_TYPES, card.kind) ? CARD_TYPES[card.kind] : '图片生成';
}

const LEGAL_PHASES: Record<string, string> = {
  knowledge: '检索法律知识库',
  web: '补充最新资料',
  reason: '法律分析与回复',
  draft: '法律分析与回复',
  generate: '生成 Office 文件',
};

export function latestStepText(latest: LatestTask): string {
  if (!latest) return '-';
  if (latest.kind === 'legal') {
    const { card } = latest;
    const step = card.steps.find((item) => item.phase === card.phase);
    return step?.title || (Object.hasOwn(LEGAL_PHASES, card.phase) ? LEGAL_PHASES[card.phase]! : '处理完成');
  }
  const { card } = latest;
  const title = currentStepTitle(card);
  if (title) return title;
  if (card.task.status === 'previewed') return '等待用户确认';
  return latestStatusText(latest);
}

export function progressText(progress: number): string {
  return Math.min(100, Number.isFinite(progress) ? progress : 0) + '%';
}

export function videoFileName(path: string): string {
  return lastPathSegment(path) || '生成视频.mp4';
}

// A generated picture as an image attachment under the given id.
export function outputAttachment(output: DesignOutput, id: string): PageAttachment {
  return {
    id,
    path: output.path,
    kind: 'image',
    name: output.filename,
    width: output.width,
    height: output.height,
    sizeBytes: output.sizeBytes,
    sha256: output.sha256,
    mimeType: 'image/png',
  };
}

// The results of a card as attachments: the report's pictures, else the restored attachments, else the
// card's videos.
export function resultItems(card: Pick<TaskCard, 'report' | 'restoredAttachments' | 'outputPaths'>): PageAttachment[] {
  if (card.report) return card.report.outputs.map((output) => outputAttachment(output, output.path));
  if (card.restoredAttachments?.length) return card.restoredAttachments;
  return (card.outputPaths ?? []).map((path) => ({
    id: path,
    path,
    kind: 'video',
    name: videoFileName(path),
    sizeBytes: 0,
    mimeType: 'video/mp4',
  }));
}

// The copied and quoted text of a card's results: its title and, in full-width brackets, its status.
export function resultText(card: Pick<TaskCard, 'id' | 'kind' | 'rpaMode' | 'task' | 'title'>): string {
  return `${card.title}（${taskStatusWord(card)}）`;
}

/** A size in kilobytes with one decimal. */
export function kilobytesText(bytes: number): string {
  return (bytes / 1024).toFixed(1) + ' KB';
}
