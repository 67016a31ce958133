// The image design of a visual turn: the designer's priced preview, the paid run after it (at once or
// from the card's confirm button), and the cancellation of a preview. Nothing paid runs twice: the run
// holds the expert's lock, and a second confirmation while it runs is refused.

import { invokeCommand, isDesktopShell } from '../../../bridge';
import { commandErrorText, cutByRestart, ranWithoutAnswer, transportErrorText } from '../../../bridge/errorText';
import { requirePaidConsumption } from '../../../account/session';
import { cloudUserId, conversationIdFor, findExpert, pageMessageOf, readNewestMessages } from '../../../experts/experts';
import type { PageExpert } from '../../../experts/types';
import { clearVisualWorkState, saveVisualWorkState } from '../../../experts/visualWork';
import { imageOperationLabel, imageSizeFor } from '../../../reply';
import { page, patchRun, runOf } from '../../../state/pageState';
import { expertExecutionMode } from '../../../state/switches';
import { SKILL_IDS } from '../../../types/skills';
import { setVisualCardHandlers } from '../../cards/actions';
import { claimUnder } from '../../claims';
import { isTaskHeldElsewhere, stillDrivesTask, TaskHeldElsewhereError } from '../../drivenTasks';
import {
  cancelTaskCard,
  cardTask,
  collapseTaskCardSoon,
  findTaskCard,
  isUnderWay,
  moveTaskCard,
  patchTaskCard,
  showTaskCardOnly,
  SNAPSHOT_SAVE_FAILED,
  updateCardTask,
} from '../../cards/registers';
import { RECOVERS_AFTER_RESTART_TEXT } from '../../cards/texts';
import { writeTaskSnapshot } from '../../cards/snapshot';
import type { CardTask, DesignOutput, DesignPreview, DesignReport, TaskCard } from '../../../types/cards';
import { releaseExpert, saveChatMessage, showStoredMessage, takeExpertTurn } from '../../send';
import { attachExperienceCloudJob, stageExperienceCandidate, turnErrorFor } from '../../turn';
import type { MessageRecord, PageAttachment, PageMessage } from '../../../types/messages';
import type { VisualDecision } from '../../../types/visual';
import { repeatEvery } from './polls';
import { confirmPendingVideo, VIDEO_SKILL_CLOSED_TEXT } from './video';

export const NO_IMAGE_INTENT_TEXT = '视觉语义路由没有返回可执行的图片意图，请重试。';
export const KEEP_PRODUCT_TEXT = '这个任务需要保持商品一致，请添加商品图片。';
export const CONFIRM_ON_DESKTOP_TEXT = '图片方案已准备好，需要在电脑端确认后执行；当前尚未生成图片。';
export const STILL_RUNNING_CONFIRM_TEXT = '该员工仍在处理上一条消息，请完成后再确认。';
export const PREVIEW_CANCELLED_TEXT = '已取消本次图片生成，未提交正式任务，也未产生图片生成费用。';
export const LOCAL_FILES_CLOSED_TEXT = '请启用本地文件工具';
export const NO_FABRICATION_LINE = '禁止自行补造配料、产地、功效、认证、价格、促销或真实原料声明。';
export const DESIGN_REFRESH_MS = 1500;

const IMAGE_INTENTS = new Set(['image_generate', 'main_image', 'detail_images', 'image_edit']);

// Each image skill's closed text and the switch that opens it.
const SKILL_CHECKS: Record<string, { key: string; text: string }> = {
  [SKILL_IDS.productImage]: { key: 'productImages', text: 'Nuvra商品主图技能已关闭，请在技能菜单中启用后重试。' },
  [SKILL_IDS.descriptionImages]: { key: 'descriptionImages', text: 'Nuvra商品详情图技能已关闭，请在技能菜单中启用后重试。' },
  [SKILL_IDS.poster]: { key: 'poster', text: 'Nuvra海报设计技能已关闭，请在技能菜单中启用后重试。' },
};

const CARD_TITLES: Record<string, string> = {
  [SKILL_IDS.poster]: 'Nuvra海报设计',
  [SKILL_IDS.productImage]: 'Nuvra商品主图',
  [SKILL_IDS.descriptionImages]: 'Nuvra商品详情图',
};

export function imageCardTitle(skillId: string | null | undefined, intent: string | null | undefined): string {
  return (skillId && CARD_TITLES[skillId]) || imageOperationLabel(intent) || '';
}

// The skill and tool that an image decision needs, as the text that refuses it (with the menu that
// holds its switch), or null.
export function closedImageSwitch(
  decision: VisualDecision,
  switches: Record<string, boolean>,
): { text: string; menu: 'skills' | null } | null {
  // A direct video needs the video skill whatever the decision names: the video job's own grant is not
  // this switch, so the page refuses it here.
  if (decision.route === 'direct_video' && switches.video !== true) return { text: VIDEO_SKILL_CLOSED_TEXT, menu: 'skills' };
  const check = SKILL_CHECKS[decision.normalizedRequest?.visualSkillId ?? ''];
  if (check && switches[check.key] !== true) return { text: check.text, menu: 'skills' };
  if (switches.files !== true) return { text: LOCAL_FILES_CLOSED_TEXT, menu: null };
  return null;
}

// The designer's prompt: the request, the rule against invented facts, the frame and the resolution.
export function designPrompt(prompt: string, aspectRatio: string | null, resolution: string | null): string {
  const lines = [prompt, NO_FABRICATION_LINE];
  if (aspectRatio) lines.push(`输出画幅必须为 ${aspectRatio}，主体铺满画面，不要黑边或留白边。`);
  if (resolution) lines.push(`目标分辨率等级：${resolution}。`);
  return lines.join('\n');
}

export function designAspectRatio(decision: VisualDecision): string | null {
  const request = decision.normalizedRequest ?? {};
  const given = request.aspectRatio?.trim();
  if (given) return given;
  return decision.route === 'description_images' && !request.size ? '9:16' : null;
}

export interface DesignTurn {
  expert: PageExpert;
  channel: boolean;
  decision: VisualDecision;
  routedPrompt: string;
  sourcePaths: string[];
  cardId: string;
  anchorMessageId: string;
  media: PageAttachment[];
  // Told the id of the image card the preparation card became.
  onCard: (taskId: string) => void;
}

// The expert's current design preview (at most one); null forgets it.
export function setCurrentPreview(expertId: string, preview: DesignPreview | null): void {
  page.set((state) => {
    const designPreviews = { ...state.designPreviews };
    if (preview) designPreviews[expertId] = preview;
    else delete designPreviews[expertId];
    return { designPreviews };
  });
}

// An image decision that is ready: the priced preview becomes the image card; mode "auto" runs it at once.
// Resolves to the id of the card the turn now shows.
export async function previewDesign(design: DesignTurn): Promise<string> {
  const { expert, decision } = design;
  const request = decision.normalizedRequest ?? {};
  const operation = request.operation ?? '';
  if (!IMAGE_INTENTS.has(operation)) throw new Error(NO_IMAGE_INTENT_TEXT);
  if (operation === 'image_edit' && design.sourcePaths.length === 0) {
    await saveChatMessage('assistant', decision.question?.trim() ? decision.question : KEEP_PRODUCT_TEXT, {
      expertId: expert.id,
      turnTaskId: design.cardId,
    });
    updateCardTask(cardTask(design.cardId, 'waiting_user', 75, 'select-visual-route'));
    return design.cardId;
  }
  if (!design.channel) patchRun(expert.id, { busy: false });
  patchRun(expert.id, { runState: 'preview' });
  const aspectRatio = designAspectRatio(decision);
  const resolution = request.resolution?.trim() || null;
  const preview = await invokeCommand<DesignPreview>(
    'preview_ecommerce_design',
    {
    request: {
      skillId: request.visualSkillId ?? null,
      intent: operation,
      editScope: request.editScope ?? null,
      sourcePaths: design.sourcePaths,
      sourceImageKeys: request.sourceImageKeys ?? [],
      prompt: designPrompt(request.prompt?.trim() || design.routedPrompt, aspectRatio, resolution),
      count: request.count ?? null,
      setType: request.setType ?? null,
      saveToDesktop: request.saveToDesktop ?? null,
      shotPlan: request.shotPlan ?? null,
      factualEvidence: request.factualEvidence ?? [],
      size: imageSizeFor(request.size, aspectRatio, resolution),
      productName: request.productName ?? null,
    },
    },
    design.cardId,
  );
  // The design is the turn's work: every call of it goes under the turn's claim.
  claimUnder(preview.taskId, design.cardId);
  await stageExperienceCandidate(preview.taskId, 'designer', decision.experienceDraft, design.media, expert.id);
  setCurrentPreview(expert.id, preview);
  // The turn's own expert's mode, whichever expert the desktop shows.
  const mode = expertExecutionMode(expert.id);
  const confirm = mode === 'confirm';
  if (confirm) {
    await saveVisualWorkState('image_confirmation', preview.taskId, design.anchorMessageId, { preview }, preview.expiresAtMs ?? null, expert);
  } else {
    await clearVisualWorkState(null, expert, preview.taskId);
  }
  const sources = preview.input.sources ?? [];
  await moveTaskCard(design.cardId, {
    id: preview.taskId,
    ownerExpertId: expert.id,
    anchorMessageId: design.anchorMessageId,
    kind: 'image',
    title: imageCardTitle(request.visualSkillId, preview.input.intent ?? operation),
    task: cardTask(preview.taskId, 'previewed', 0),
    expanded: true,
    preview,
    parentTaskId: request.targetTaskId ?? null,
    targetResourceKey: request.targetResourceKey ?? request.sourceImageKeys?.[0] ?? null,
    parentRevisionId: request.parentRevisionId ?? null,
    currentRevisionId: preview.taskId,
    sourceImages: sources.map((source) => ({ name: source.filename ?? '', sha256: source.sha256 ?? '' })),
    requiresConfirmation: confirm,
  });
  design.onCard(preview.taskId);
  if (mode === 'auto') {
    await runDesign(expert, preview, { fromTurn: true, channel: design.channel });
  } else if (design.channel) {
    await saveChatMessage('assistant', CONFIRM_ON_DESKTOP_TEXT, { expertId: expert.id, taskId: preview.taskId });
  }
  return preview.taskId;
}

// The card takes the designer's task as the program holds it; answers that task, or null when it could
// not be read (the card keeps what it showed).
async function refreshCard(taskId: string): Promise<CardTask | null> {
  try {
    const [task] = await invokeCommand<CardTask[]>('get_ecommerce_design_tasks', { taskIds: [taskId] });
    if (!task) return null;
    updateCardTask(task);
    return task;
  } catch {
    return null;
  }
}

// The tasks whose card a periodic refresh is reading: it waits for its answer however long the way to the
// program is cut, and the next one is not sent meanwhile. The refresh after a failed run is always sent,
// since what it reads decides how the run ended.
const refreshing = new Set<string>();

function refreshCardIfIdle(taskId: string): void {
  if (refreshing.has(taskId)) return;
  refreshing.add(taskId);
  void refreshCard(taskId).finally(() => refreshing.delete(taskId));
}

// What the designer recorded of a completed task.
export interface DesignHistory {
  taskId?: string;
  outputs?: DesignOutput[];
  shotPlan?: unknown;
  factualEvidence?: unknown;
}

/** The designer's record of the completed task; null when it holds none or cannot be read. */
export async function designHistory(taskId: string): Promise<DesignHistory | null> {
  const history = await invokeCommand<DesignHistory | null>('get_completed_ecommerce_design_history', { taskId }).catch(() => null);
  return history?.taskId === taskId ? history : null;
}

// A paid run that the program ran to its end, whose answer it no longer holds (it reached no page in
// time): its report is read back from the designer's record of the completed task. Any other failure,
// or no such record, is the run's failure as it was.
async function reportOfCompletedRun(taskId: string, error: unknown): Promise<DesignReport> {
  if (!ranWithoutAnswer(error)) throw error;
  const outputs = (await designHistory(taskId))?.outputs;
  if (!outputs?.length) throw error;
  return { taskId, jobId: null, outputs, reportPath: '' };
}

// The waits before the second and third look for what a paid run delivered.
export const DELIVERY_RETRY_DELAYS_MS = [1000, 3000];
export const DELIVERY_NOT_SHOWN_PREFIX = '图片已生成并显示在任务卡片中，但结果消息没有送达本页面：';

// Runs `work` until it succeeds, once more after each of the delays; the last failure is thrown.
export async function keepTrying<T>(work: () => Promise<T>, delaysMs: readonly number[] = DELIVERY_RETRY_DELAYS_MS): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await work();
    } catch (error) {
      if (attempt >= delaysMs.length) throw error;
      await new Promise((resolve) => setTimeout(resolve, delaysMs[attempt]));
    }
  }
}

/** The stored message that delivered a run of `taskId` (its pictures, or its videos), the newest of them. */
export function storedDelivery(records: readonly MessageRecord[], taskId: string, media: 'image' | 'video'): MessageRecord | undefined {
  return records
    .filter((record) => record.role === 'assistant' && record.taskId === taskId && record.attachments.some((attachment) => attachment.kind === media))
    .at(-1);
}

const NOT_DELIVERED_YET = '图片结果消息尚未写入对话';

/**
 * Shows the message the program stored when the design `taskId` completed (the program writes it, once,
 * whichever page drives the turn): this page holds it among the conversation's messages, and a bot turn's
 * reply takes its pictures (`channel`). Looked for again a few times; the last failure is thrown.
 */
export async function showDesignDelivery(expert: PageExpert, taskId: string, channel: boolean): Promise<PageMessage> {
  return keepTrying(async () => {
    const conversationId = await conversationIdFor(expert);
    const record = storedDelivery(await readNewestMessages(conversationId), taskId, 'image');
    const message = record ? pageMessageOf(record) : null;
    if (!message) throw new Error(NOT_DELIVERED_YET);
    showStoredMessage(expert.id, conversationId, message, channel);
    return message;
  });
}

// A paid run whose pictures are on the card but whose delivery message this page could not read. The turn
// fails with it (a bot is told), the card stays completed with its pictures.
export class DesignDeliveryFailure extends Error {}

// A paid run cut by the program's stop and start, whose task the program holds to recover (queued again
// with its checkpoint): nothing failed. The card says that the program restarted and recovers the run,
// until the page is loaded again and resumes it; the turn ends quietly.
export class DesignRecoversAfterRestart extends Error {
  constructor() {
    super(RECOVERS_AFTER_RESTART_TEXT);
    this.name = 'DesignRecoversAfterRestart';
  }
}

// A run whose task the user cancelled while it ran, whatever the designer answered on its way out. The
// turn ends with it (a bot is told), and the card stays cancelled where the task stood.
export class DesignCancelled extends Error {
  constructor() {
    super('design task was cancelled');
    this.name = 'DesignCancelled';
  }
}

// What a paid run delivered is kept whatever fails after it: the card completes with the pictures first,
// its snapshot is written with retries, the delivery the program stored is shown, and the preview is used
// up. A run whose turn another page took over while it went on (this page slept past its lease) is that
// page's to show: this page shows nothing of it and follows it.
async function deliverDesign(expert: PageExpert, taskId: string, report: DesignReport, channel: boolean): Promise<void> {
  if (!(await stillDrivesTask(taskId))) throw new TaskHeldElsewhereError(taskId);
  updateCardTask(cardTask(taskId, 'completed', 100));
  patchTaskCard(taskId, {
    report,
    resultImages: report.outputs.map((output) => ({ name: output.filename, sha256: output.sha256 })),
  });
  collapseTaskCardSoon(taskId);
  const snapshot = keepTrying(async () => {
    const card = findTaskCard(taskId);
    if (card) await writeTaskSnapshot(card);
  });
  await attachExperienceCloudJob(report.taskId, report.jobId);
  let failure: string | null = null;
  try {
    await showDesignDelivery(expert, taskId, true);
  } catch (error) {
    failure = DELIVERY_NOT_SHOWN_PREFIX + commandErrorText(error);
  }
  try {
    await snapshot;
    // A snapshot write that failed before a retry stored it is no longer the news on the error line.
    if (runOf(page.get(), expert.id).error.startsWith(SNAPSHOT_SAVE_FAILED)) patchRun(expert.id, { error: '' });
  } catch (error) {
    patchRun(expert.id, { error: SNAPSHOT_SAVE_FAILED + transportErrorText(error) });
  }
  // The preview is used up: a stored confirmation left behind is dropped when the conversation opens.
  await clearVisualWorkState(taskId, expert).catch(() => undefined);
  setCurrentPreview(expert.id, null);
  // A bot's run leaves the desktop's composer alone.
  if (!channel) page.set({ composerText: '' });
  if (failure) throw new DesignDeliveryFailure(failure);
}

export interface DesignRunOptions {
  // Started by the turn, which holds the expert's lock; else a card button, which takes it here.
  fromTurn: boolean;
  confirmed?: boolean;
  // A bot turn's run.
  channel?: boolean;
}

// The paid run of a preview. From a card button it takes the expert's lock; from the turn the turn holds it.
export async function runDesign(expert: PageExpert, preview: DesignPreview, options: DesignRunOptions): Promise<void> {
  if (!isDesktopShell()) return;
  const busy = options.fromTurn ? null : await takeExpertTurn(expert.id, STILL_RUNNING_CONFIRM_TEXT);
  if (busy) {
    patchRun(expert.id, { error: busy });
    return;
  }
  const taskId = preview.taskId;
  patchRun(expert.id, { runState: 'running', error: '' });
  updateCardTask(cardTask(taskId, 'queued', 0));
  // While the design runs and its preview is the current one, the card follows the designer's progress.
  const stopRefresh = repeatEvery(DESIGN_REFRESH_MS, () => {
    const state = page.get();
    if (runOf(state, expert.id).runState === 'running' && state.designPreviews[expert.id]?.taskId === taskId) refreshCardIfIdle(taskId);
  });
  let report: DesignReport | null = null;
  try {
    requirePaidConsumption();
    report = await invokeCommand<DesignReport>(
      'run_ecommerce_design',
      {
        userId: cloudUserId(),
        conversationId: await conversationIdFor(expert),
        previewId: preview.previewId,
        confirmed: options.confirmed ?? true,
      },
      taskId,
    ).catch((error: unknown) => reportOfCompletedRun(taskId, error));
    stopRefresh();
    await deliverDesign(expert, taskId, report, options.channel === true);
  } catch (error) {
    stopRefresh();
    // A card that shows its paid pictures keeps them; any other takes what the designer reports.
    const task = report ? null : await refreshCard(taskId);
    const failure = designFailure(taskId, task, report ? null : error) ?? error;
    // A run another page drives now is no failure here: that page ends it, and this page shows it so; nor
    // is a run the program recovers after it was started again.
    if (!isTaskHeldElsewhere(failure) && !(failure instanceof DesignRecoversAfterRestart)) {
      patchRun(expert.id, { error: turnErrorFor(expert.id, failure) });
    }
    if (options.fromTurn) throw failure;
  } finally {
    stopRefresh();
    patchRun(expert.id, { runState: 'idle' });
    if (!options.fromTurn) releaseExpert(expert.id);
  }
}

// What became of a run that gave no report (`error`), given its task as the program holds it now: cancelled
// by the user, or cut by the program's restart while the program holds it to recover. Null otherwise.
function designFailure(taskId: string, task: CardTask | null, error: unknown): Error | null {
  if (error === null) return null;
  if (findTaskCard(taskId)?.task.status === 'cancelled') return new DesignCancelled();
  if (!task || !isUnderWay(task) || !cutByRestart(error)) return null;
  // Only shown: this page's writes are refused by the program's new run, which holds what it recovers.
  showTaskCardOnly(taskId, { expanded: true, recoversAfterRestart: true });
  return new DesignRecoversAfterRestart();
}

// The preview's cancel button: nothing was submitted, so nothing is charged.
export async function cancelDesignPreview(card: TaskCard): Promise<void> {
  if (!isDesktopShell()) return;
  const expert = findExpert(card.ownerExpertId);
  if (!expert) return;
  patchRun(expert.id, { runState: 'running' });
  try {
    await clearVisualWorkState(card.id, expert);
    setCurrentPreview(expert.id, null);
    cancelTaskCard(card.id);
    await saveChatMessage('assistant', PREVIEW_CANCELLED_TEXT, { expertId: expert.id, taskId: card.id });
  } catch (error) {
    patchRun(expert.id, { error: turnErrorFor(expert.id, error) });
  } finally {
    patchRun(expert.id, { runState: 'idle' });
  }
}

// The preview's confirm button runs the card's preview.
export async function confirmDesignPreview(card: TaskCard): Promise<void> {
  const expert = findExpert(card.ownerExpertId);
  const preview = findTaskCard(card.id)?.preview ?? card.preview;
  if (!expert || !preview) return;
  await runDesign(expert, preview, { fromTurn: false, confirmed: true });
}

setVisualCardHandlers({
  confirmDesign: confirmDesignPreview,
  cancelPreview: cancelDesignPreview,
  confirmPendingVideo,
});
