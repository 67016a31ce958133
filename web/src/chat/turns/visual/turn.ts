// The visual designer's turn: the message is routed with the conversation's pictures and unfinished
// work, and the page carries out the one decision. Chat answers and the questions of a decision that is
// not ready yet are answered here; the routes that run work are the rest of the turn.

import { invokeCommand } from '../../../bridge';
import { cloudUserId, conversationIdFor, listHistoryMedia } from '../../../experts/experts';
import type { PageExpert } from '../../../experts/types';
import {
  clearVisualWorkState,
  getVisualWorkState,
  loadVisualTaskHistory,
  saveVisualWorkState,
  type VisualWorkState,
} from '../../../experts/visualWork';
import { page, patchRun, runOf } from '../../../state/pageState';
import { expertExecutionMode, expertSwitches } from '../../../state/switches';
import { cardTask, failTaskCard, moveTaskCard, putTaskCard, skipCardSteps, updateCardTask } from '../../cards/registers';
import { CutByRestart } from '../../cards/restartCut';
import { claimUnder } from '../../claims';
import type { TaskCard } from '../../../types/cards';
import { outputAttachment } from '../../cards/texts';
import { runOfficeTask, type OfficeFormat } from '../../office';
import { resolveDeleteTargets, type AttachmentContext, type FileInventory } from '../../inventory';
import type { PageAttachment, ScopedAttachment } from '../../../types/messages';
import { DELETE_SWITCH_CLOSED_TEXT, deleteFilesForTurn, NO_DELETE_MATCHES_TEXT } from '../../library';
import { runVisionChat, summarizeWebSearch } from '../../model';
import type { WebSearchResult } from '../../../reply';
import { saveChatMessage } from '../../send';
import {
  attachmentLine,
  endTurn,
  recordTaskOutcome,
  failTurn,
  historyWindow,
  requireSwitch,
  routeTurn,
  saveUserMessage,
  scopeAttachments,
  stageExperienceCandidate,
  startTurn,
  type Routed,
  type Turn,
} from '../../turn';
import type { TurnInput } from '../../types';
import {
  activeVisualContext,
  pendingSourcePaths,
  pendingTaskOf,
  routedSourcePaths,
  UNUSABLE_SOURCE_PREFIX,
  visualSkills,
} from './context';
import type { PendingVideo, VisualDecision } from '../../../types/visual';
import { closedImageSwitch, DesignCancelled, DesignDeliveryFailure, DesignRecoversAfterRestart, previewDesign, setCurrentPreview } from './design';
import { runVideoJob, setPendingVideo } from './video';
import { captureShortVideo, requireCaptureUrl } from './capture';
import { isJobPollStopped, isJobUnconfirmed, supersedeJobPolls } from './polls';
import { pickReverseVideo, requireReverseVideoName, reverseTurnVideo, SOURCE_NOT_UNIQUE_REASON } from './reverse';

export const PREPARATION_TITLE = '视觉任务准备';
export const VIDEO_CARD_TITLE = '视频生成';
export const VISION_SYSTEM_PROMPT =
  '你是Nuvra电商美工专家。请直接查看用户提供的真实图片，识别文字并从构图、主体、色彩、层级、卖点表达和电商转化角度给出准确意见；不得假装看见模糊或不存在的细节。';
export const VISUAL_CLARIFY_DEFAULT = '请补充一下具体的视觉需求。';
export const AMBIGUOUS_HISTORY_IMAGE_TEXT = '美工语义路由选择的历史图片已不存在或存在歧义，请明确引用后重试。';
export const WEB_SEARCH_CLOSED_TEXT = 'Nuvra网络搜索已关闭，请在技能菜单中启用后重试。';
export const NO_SEARCH_QUERY_TEXT = '语义路由没有返回有效的联网检索问题。';
const WEB_SEARCH_TOP_K = 8;
export const INCOMPLETE_OFFICE_DECISION_TEXT = '语义路由没有返回完整的文件标题和格式。';
export const OFFICE_SYSTEM_PROMPT =
  '你是Nuvra电商美工专家。制作可直接交付的视觉需求书、拍摄清单、素材清单、交付报告或结构化表格，准确保留用户提供的商品与视觉要求，不得编造商品卖点。';

// What an unready decision of each route asks when the router gave no question; `wait` marks the card
// as waiting for the user.
const UNREADY: Record<Exclude<VisualDecision['route'], 'chat'>, { text: string; wait: boolean }> = {
  file_delete: { text: '请引用要删除的文件或提供完整文件名。', wait: true },
  office_document: { text: '请补充文件的用途和交付要求。', wait: false },
  short_video_capture: { text: '请提供可访问的抖音或小红书视频链接。', wait: true },
  video_reverse: { text: '请明确要分析的一个视频。', wait: false },
  web_search: { text: '请补充需要联网查找的具体资料。', wait: true },
  direct_image: { text: VISUAL_CLARIFY_DEFAULT, wait: true },
  description_images: { text: VISUAL_CLARIFY_DEFAULT, wait: true },
  direct_video: { text: VISUAL_CLARIFY_DEFAULT, wait: true },
};

const MEDIA_ROUTES = new Set(['direct_image', 'description_images', 'direct_video']);
const ROUTED_SCOPES = new Set(['current', 'quoted', 'history']);
const MAX_SOURCES = 3;

interface VisualTurn {
  turn: Turn;
  conversationId: string;
  stored: VisualWorkState | null;
  routedPrompt: string;
  // The id of the card the turn shows; it follows the task when a pending task is continued.
  cardId: string;
  routed: Routed<VisualDecision>;
  now: number;
  capabilities: Record<string, unknown>;
  // The files an experience candidate of this turn carries: the turn's candidates without history videos.
  media: PageAttachment[];
  // The turn's and the quote's files and the conversation's videos, for a reverse analysis.
  candidates: ScopedAttachment[];
}

// The routed prompt: the prompt (with its quote) and, with files attached, their names.
export function routedPromptText(text: string, attachments: readonly PageAttachment[]): string {
  return text + attachmentLine(attachments);
}

// The images the vision model may read this turn: the first three of the turn's and the quote's.
export function turnSourcePaths(attachments: readonly PageAttachment[], quoted: readonly PageAttachment[]): string[] {
  const paths: string[] = [];
  const images = (list: readonly PageAttachment[]) => list.filter((item) => item.kind === 'image' && item.path).slice(0, MAX_SOURCES);
  for (const image of [...images(attachments), ...images(quoted)]) {
    if (!paths.includes(image.path)) paths.push(image.path);
  }
  return paths.slice(0, MAX_SOURCES);
}

// The pictures of completed image cards, as files of the conversation.
function cardImages(cards: readonly TaskCard[]): PageAttachment[] {
  return cards
    .filter((card) => card.task.status === 'completed')
    .flatMap((card) =>
      card.restoredAttachments?.length
        ? card.restoredAttachments.filter((item) => item.kind === 'image')
        : (card.report?.outputs ?? []).map((output) => outputAttachment(output, `task-result:${card.id}:${output.sha256}`)),
    );
}

export async function runVisualTurn(expert: PageExpert, input?: TurnInput): Promise<void> {
  const turn = await startTurn(expert, input);
  if (!turn) return;
  // Job follow-ups left from earlier work of this expert stop here.
  supersedeJobPolls(expert.id);
  // A new desktop message leaves the preview shown before it behind; its card keeps its own buttons.
  if (!turn.channel) setCurrentPreview(expert.id, null);
  let cardId: string | null = null;
  try {
    await runTurn(turn, (id) => (cardId = id));
  } catch (error) {
    if (runOf(page.get(), expert.id).runState !== 'idle') patchRun(expert.id, { runState: 'idle' });
    // A job follow-up stopped by newer work ends quietly, and so does a desktop turn whose design the
    // program recovers, or whose job it follows after the reload, once it was started again (its card
    // says so).
    const recovers = (error instanceof DesignRecoversAfterRestart || error instanceof CutByRestart) && !turn.channel;
    if (!isJobPollStopped(error) && !recovers) {
      // A job that may exist keeps its card, which says so; a cancelled design keeps its card, which
      // says it was cancelled.
      const keepCard =
        error instanceof DesignDeliveryFailure || error instanceof DesignCancelled || error instanceof DesignRecoversAfterRestart || isJobUnconfirmed(error);
      await failTurn(turn, error, { card: cardId !== null, keepCard });
    }
  } finally {
    endTurn(turn);
    if (runOf(page.get(), expert.id).runState === 'preview') patchRun(expert.id, { runState: 'idle' });
  }
}

async function runTurn(turn: Turn, onCard: (id: string) => void): Promise<void> {
  const expert = turn.expert;
  const now = Number(turn.taskId.slice(turn.taskId.lastIndexOf('-') + 1)) || Date.now();
  const routedPrompt = routedPromptText(turn.text, turn.attachments);
  const sourceCount = turnSourcePaths(turn.attachments, turn.quote?.attachments ?? []).length;
  const history = await historyWindow(turn);

  const cards = await loadVisualTaskHistory(expert);
  const stored = await getVisualWorkState(expert);
  const conversationId = await conversationIdFor(expert);
  await saveUserMessage(turn, routedPrompt, turn.attachments);
  await putTaskCard({
    id: turn.taskId,
    ownerExpertId: expert.id,
    anchorMessageId: turn.userMessage?.id ?? '',
    kind: 'visual',
    title: PREPARATION_TITLE,
    task: cardTask(turn.taskId, 'running', 10, 'route-visual'),
    expanded: true,
  });
  onCard(turn.taskId);

  let capabilities: Record<string, unknown>;
  try {
    capabilities = (await invokeCommand<Record<string, unknown>>('get_canvas_capabilities', { force: true })) ?? {};
  } catch {
    capabilities = {};
  }
  capabilities = { ...capabilities, visualSkills: visualSkills(expertSwitches(expert.id)) };
  updateCardTask(cardTask(turn.taskId, 'running', 55, 'read-visual-resources'));

  const historyMedia = await listHistoryMedia(conversationId);
  const quote = turn.quote;
  const candidates: ScopedAttachment[] = scopeAttachments(conversationId, [
    { scope: 'current', attachments: turn.userMessage?.attachments ?? [], message: turn.userMessage },
    { scope: 'quoted', attachments: quote?.attachments ?? [], message: quote ? { id: quote.messageId } : null },
    ...historyMedia.map((media) => ({
      scope: 'history' as const,
      attachments: [media],
      message: { id: media.messageId, role: media.messageRole, taskId: media.messageTaskId },
    })),
    { scope: 'history', attachments: cardImages(cards) },
  ]);
  const anchorImages: Record<string, PageAttachment[]> = {};
  for (const media of historyMedia) (anchorImages[media.messageId] ??= []).push(media);

  const pendingTask = pendingTaskOf(stored, cards);
  const memoryEnabled = expertSwitches(expert.id).memory;
  const routeTaskId = `visual-route-${now}`;
  claimUnder(routeTaskId, turn.taskId);
  const route = (inventory: FileInventory, complete: boolean) => {
    const taskId = complete ? `${routeTaskId}-inventory` : routeTaskId;
    const attachments = complete
      ? inventory.contexts
      : inventory.contexts.filter((context) => context.kind !== 'file' && ROUTED_SCOPES.has(context.scope));
    return invokeCommand<VisualDecision>('route_visual_agent', {
      userId: cloudUserId(),
      expertId: expert.id,
      taskId,
      stepId: `${taskId}-decide`,
      request: {
        prompt: routedPrompt,
        history: history.map(({ role, content }) => ({ role, content })),
        sourceCount,
        executionMode: expertExecutionMode(expert.id),
        capabilities,
        memoryContext: null,
        activeVisualContext: activeVisualContext(cards, inventory.contexts, anchorImages),
        pendingTask,
        attachments,
        fileInventoryComplete: complete,
      },
      // The route command readies its gate with this flag; the paid steps after it keep their own.
      confirmed: true,
      memoryEnabled,
    }).then(liftInventoryFields);
  };
  const routed = await routeTurn(candidates, route);
  updateCardTask(cardTask(turn.taskId, 'running', 75, 'select-visual-route'));
  if (routed.decision.pendingAction === 'cancel' && stored) await clearVisualWorkState(stored.taskId, expert);

  const media = candidates.filter((item) => !(item.scope === 'history' && item.kind === 'video'));
  const task: VisualTurn = { turn, conversationId, stored, routedPrompt, cardId: turn.taskId, routed, media, candidates, now, capabilities };
  const decision = routed.decision;
  if (decision.route === 'chat') return chatRoute(task);
  if (MEDIA_ROUTES.has(decision.route)) return mediaRoute(task, onCard);
  if (decision.ready === false) return unreadyRoute(task);
  if (decision.route === 'file_delete') return deleteRoute(task);
  if (decision.route === 'web_search') return webSearchRoute(task);
  if (decision.route === 'short_video_capture') return captureRoute(task);
  if (decision.route === 'video_reverse') return reverseRoute(task);
  return officeRoute(task);
}

// The visual router answers its inventory needs inside the normalized request; the inventory steps read
// them on the decision.
function liftInventoryFields(decision: VisualDecision): VisualDecision {
  const request = decision.normalizedRequest ?? {};
  return { ...decision, needsFileInventory: request.needsFileInventory === true, deleteNoMatches: request.deleteNoMatches === true };
}

// Saves the answer under the turn's task.
function reply(task: VisualTurn, text: string): Promise<unknown> {
  return saveChatMessage('assistant', text, { taskId: task.turn.taskId, expertId: task.turn.expert.id });
}

function questionOr(decision: VisualDecision, fallback: string): string {
  return decision.question?.trim() ? decision.question : fallback;
}

function stageExperience(task: VisualTurn): Promise<void> {
  const { turn, routed } = task;
  return stageExperienceCandidate(turn.taskId, 'designer', routed.decision.experienceDraft, task.media, turn.expert.id);
}

function completeCard(task: VisualTurn): void {
  updateCardTask(cardTask(task.cardId, 'completed', 100, 'select-visual-route'));
}

// A ready deletion: the targets the decision names over the file inventory, or the answer that nothing
// matched once the whole inventory was seen.
async function deleteRoute(task: VisualTurn): Promise<void> {
  const { turn, routed } = task;
  await stageExperience(task);
  requireSwitch(turn, 'deleteFiles', DELETE_SWITCH_CLOSED_TEXT, 'tools');
  const text = routed.decision.deleteNoMatches
    ? NO_DELETE_MATCHES_TEXT
    : await deleteFilesForTurn(
        turn,
        resolveDeleteTargets(routed.decision.normalizedRequest?.deleteTargetKeys, routed.inventory.targetsByKey),
      );
  await reply(task, text);
  completeCard(task);
}

async function webSearchRoute(task: VisualTurn): Promise<void> {
  const { turn, routed } = task;
  requireSwitch(turn, 'search', WEB_SEARCH_CLOSED_TEXT, 'skills');
  const query = routed.decision.searchQuery?.trim() ?? '';
  if (!query) throw new Error(NO_SEARCH_QUERY_TEXT);
  await stageExperience(task);
  const result = await invokeCommand<WebSearchResult | null>('search_web_mcp', {
    userId: cloudUserId(),
    expertId: turn.expert.id,
    taskId: turn.taskId,
    stepId: `${turn.taskId}-web-search`,
    request: { query, topK: WEB_SEARCH_TOP_K, recency: null },
  });
  await reply(task, await summarizeWebSearch(query, result, turn.taskId, turn.expert.id));
  completeCard(task);
}

// A ready Office decision: the document is written from the model's body through the Office task, whose
// card takes the place of the preparation card.
async function officeRoute(task: VisualTurn): Promise<void> {
  const { turn, routed } = task;
  const request = routed.decision.normalizedRequest ?? {};
  const title = request.documentTitle?.trim() ?? '';
  const formats = (request.officeFormats ?? []) as OfficeFormat[];
  if (!title || formats.length === 0) throw new Error(INCOMPLETE_OFFICE_DECISION_TEXT);
  await stageExperience(task);
  await runOfficeTask({
    taskId: turn.taskId,
    anchorMessageId: turn.userMessage?.id ?? '',
    prompt: task.routedPrompt,
    title,
    formats,
    saveToDesktop: request.saveToDesktop === true,
    systemPrompt: OFFICE_SYSTEM_PROMPT,
    sourceAttachments: [...(turn.userMessage?.attachments ?? []), ...(turn.quote?.attachments ?? [])],
    documentVisuals: [],
    expertId: turn.expert.id,
    channel: turn.channel,
  });
}

async function captureRoute(task: VisualTurn): Promise<void> {
  const { turn, routed } = task;
  const request = routed.decision.normalizedRequest ?? {};
  requireCaptureUrl(turn, request.videoUrl);
  await stageExperience(task);
  await captureShortVideo(turn, { videoUrl: request.videoUrl, saveToDesktop: request.saveToDesktop, recordOutcome: false });
  completeCard(task);
}

// The one video the decision names is analysed under the turn's task; a name that matches no video, or
// several, is answered and the card waits for the user.
async function reverseRoute(task: VisualTurn): Promise<void> {
  const { turn, routed } = task;
  const decision = routed.decision;
  const name = decision.normalizedRequest?.sourceVideoName;
  requireReverseVideoName(name);
  await stageExperience(task);
  const picked = pickReverseVideo(task.candidates, name);
  if ('reply' in picked) {
    updateCardTask(cardTask(task.cardId, 'waiting_user', 75, 'select-visual-route'));
    await reply(task, picked.reply);
    recordTaskOutcome(turn.taskId, 'partial', SOURCE_NOT_UNIQUE_REASON);
    return;
  }
  await reverseTurnVideo(turn, picked.video, decision.routerModel);
}

async function unreadyRoute(task: VisualTurn): Promise<void> {
  const decision = task.routed.decision;
  const unready = UNREADY[decision.route as keyof typeof UNREADY];
  if (unready.wait) updateCardTask(cardTask(task.cardId, 'waiting_user', 75, 'select-visual-route'));
  await reply(task, questionOr(decision, unready.text));
}

// The images a chat answer looks at: those the decision names, else the turn's and the quote's.
export function chatImages(
  keys: readonly string[],
  contexts: readonly AttachmentContext[],
  inventory: FileInventory,
  fallback: readonly PageAttachment[],
): PageAttachment[] {
  if (keys.length === 0) return fallback.filter((item) => item.kind === 'image');
  const images = contexts.filter((context) => context.kind === 'image');
  const paths: string[] = [];
  for (const key of keys) {
    const path = inventory.targetsByKey[key]?.path;
    if (!images.some((context) => context.resourceKey === key) || !path) throw new Error(`${UNUSABLE_SOURCE_PREFIX}${key}”。`);
    if (!paths.includes(path)) paths.push(path);
  }
  return paths.slice(0, MAX_SOURCES).map((path) => {
    const matches = images.filter((context) => inventory.targetsByKey[context.resourceKey]?.path === path);
    if (matches.length !== 1) throw new Error(AMBIGUOUS_HISTORY_IMAGE_TEXT);
    const context = matches[0]!;
    const target = inventory.targetsByKey[context.resourceKey]!;
    return { id: target.id, kind: 'image', name: context.name, path, sizeBytes: context.sizeBytes, mimeType: context.mimeType ?? '' };
  });
}

async function chatRoute(task: VisualTurn): Promise<void> {
  const { turn, routed } = task;
  const decision = routed.decision;
  let text: string;
  if (decision.needsVision === true) {
    const images = chatImages(
      decision.normalizedRequest?.sourceImageKeys ?? [],
      routed.inventory.contexts,
      routed.inventory,
      [...(turn.userMessage?.attachments ?? []), ...(turn.quote?.attachments ?? [])],
    );
    text = await runVisionChat({
      taskId: turn.taskId,
      prompt: turn.prompt,
      attachments: images,
      systemPrompt: VISION_SYSTEM_PROMPT,
      history: [],
      expertId: turn.expert.id,
    });
  } else {
    text = decision.reply?.trim() ? decision.reply : questionOr(decision, VISUAL_CLARIFY_DEFAULT);
  }
  await reply(task, text);
  // An answer runs no visual skill.
  skipCardSteps(task.cardId, ['run-visual-skill']);
  updateCardTask(cardTask(task.cardId, 'completed', 100, 'select-visual-route'));
}

// Image and video routes. A decision that still misses something keeps the task as a clarification for
// the next message; a ready one runs the design or the video job.
async function mediaRoute(task: VisualTurn, onCard: (id: string) => void): Promise<void> {
  const { turn, routed, stored } = task;
  const decision = routed.decision;
  const continuing = decision.pendingAction === 'continue' && stored !== null;
  const sourcePaths = routedSourcePaths(
    decision.normalizedRequest?.sourceImageKeys ?? [],
    routed.inventory.contexts,
    routed.inventory.targetsByKey,
    task.conversationId,
    continuing ? pendingSourcePaths(stored) : null,
  );
  const workingId = continuing ? stored.taskId : turn.taskId;
  if (decision.ready !== false) {
    const closed = closedImageSwitch(decision, expertSwitches(turn.expert.id));
    if (closed) {
      if (turn.channel) throw new Error(closed.text);
      if (closed.menu) page.set({ composerMenu: closed.menu });
      patchRun(turn.expert.id, { error: closed.text });
      failTaskCard(task.cardId);
      return;
    }
    if (decision.route === 'direct_video') return videoRoute(task, sourcePaths, continuing ? stored.taskId : null, onCard);
    await previewDesign({
      expert: turn.expert,
      channel: turn.channel,
      decision,
      routedPrompt: task.routedPrompt,
      sourcePaths,
      cardId: task.cardId,
      anchorMessageId: turn.userMessage?.id ?? '',
      media: task.media,
      onCard: (id) => {
        task.cardId = id;
        turn.taskId = id;
        onCard(id);
      },
    });
    return;
  }

  const waiting = cardTask(workingId, 'waiting_user', 75, 'select-visual-route');
  if (workingId !== task.cardId) {
    // The task it goes on with is this turn's work now: it goes under the turn's claim.
    claimUnder(workingId, task.cardId);
    await moveTaskCard(task.cardId, { ...(await preparationCard(task)), id: workingId, task: waiting });
    task.cardId = workingId;
    turn.taskId = workingId;
    onCard(workingId);
  } else {
    updateCardTask(waiting);
  }
  await saveVisualWorkState(
    'clarification',
    workingId,
    turn.userMessage?.id ?? '',
    {
      route: decision.route,
      normalizedRequest: decision.normalizedRequest ?? {},
      missingRequired: decision.missingRequired ?? [],
      originalPrompt: task.routedPrompt,
      sourcePaths,
    },
    null,
    turn.expert,
  );
  await reply(task, questionOr(decision, VISUAL_CLARIFY_DEFAULT));
}

// A ready video decision: its card waits for the confirm button in mode "confirm", else the job runs now.
async function videoRoute(task: VisualTurn, sourcePaths: string[], continuedId: string | null, onCard: (id: string) => void): Promise<void> {
  const { turn, routed } = task;
  const decision = routed.decision;
  const request = decision.normalizedRequest ?? {};
  const videoId = continuedId ?? `visual-video-${task.now}`;
  claimUnder(videoId, task.cardId);
  turn.taskId = videoId;
  await stageExperience(task);
  if (!turn.channel) patchRun(turn.expert.id, { busy: false });
  const confirm = expertExecutionMode(turn.expert.id) === 'confirm';
  await moveTaskCard(task.cardId, {
    ...(await preparationCard(task)),
    id: videoId,
    kind: 'video',
    title: VIDEO_CARD_TITLE,
    task: cardTask(videoId, confirm ? 'previewed' : 'running', confirm ? 0 : 5),
    videoMeta: { aspectRatio: request.aspectRatio || '9:16', resolution: request.resolution || '2K', routerModel: decision.routerModel ?? null },
  });
  task.cardId = videoId;
  onCard(videoId);
  const pending: PendingVideo = {
    decision,
    prompt: task.routedPrompt,
    capabilities: task.capabilities,
    taskId: videoId,
    anchorMessageId: turn.userMessage?.id ?? '',
    sourcePaths,
  };
  if (confirm) {
    setPendingVideo(turn.expert.id, pending);
    await saveVisualWorkState('video_confirmation', videoId, pending.anchorMessageId, { pendingVideo: pending }, null, turn.expert);
    return;
  }
  if (task.stored) await clearVisualWorkState(null, turn.expert, videoId);
  await runVideoJob(turn.expert, pending, false);
}

async function preparationCard(task: VisualTurn) {
  return {
    ownerExpertId: task.turn.expert.id,
    anchorMessageId: task.turn.userMessage?.id ?? '',
    kind: 'visual' as const,
    title: PREPARATION_TITLE,
    expanded: true,
  };
}
