// The copywriter's turn. The message is routed into one decision; the page gathers the knowledge and
// material it names, asks the model for the copy, checks its citations, and delivers: a Word file for
// short-video scripts, generated pictures, the Xiaohongshu text file and package, Douyin hot topics.
// A delivery that fails halfway keeps the copy, says what is missing and never pays for pictures twice.

import { invokeCommand } from '../../bridge';
import { commandErrorText, errorMessage } from '../../bridge/errorText';
import type { PageExpert } from '../../experts/types';
import { citesAny, firstChars, modelReplyText, platformId } from '../../reply';
import { expertExecutionMode, expertSwitches } from '../../state/switches';
import { cardTask, collapseTaskCardSoon, patchTaskCard, putTaskCard, updateCardTask } from '../cards/registers';
import type { DesignOutput } from '../../types/cards';
import { outputAttachment } from '../cards/texts';
import { resolveDeleteTargets, type FileInventory } from '../inventory';
import type { PageAttachment, ScopedAttachment } from '../../types/messages';
import { DELETE_SWITCH_CLOSED_TEXT, deleteFilesForTurn, NO_DELETE_MATCHES_TEXT, readDocumentPreview } from '../library';
import { buildImageContent, compactHistory, runCloudChat, type ChatMessage, type ContentPart } from '../model';
import { cloudUserId } from '../../experts/experts';
import { checkedOfficeBody, generateOfficeFiles, officeFileNames, runOfficeTask, type DocumentVisual, type OfficeFormat } from '../office';
import { routeRequest } from '../routePrompt';
import { saveChatMessage } from '../send';
import {
  isXiaohongshuPackageRoute,
  liveScriptSkillPrompt,
  noEmojiRule,
  parseXiaohongshuPackage,
  shortVideoSkillPrompt,
  xiaohongshuNoteText,
  xiaohongshuSkillPrompt,
  type XiaohongshuPackage,
} from '../skills';
import {
  answerClarification,
  browserProfileId,
  endTurn,
  failTurn,
  finishTurn,
  recordTaskOutcome,
  requireSwitch,
  routeTurn,
  saveUserMessage,
  stageExperienceCandidate,
  startTurn,
  turnAttachmentScopes,
  turnMessages,
  type Routed,
  type Turn,
} from '../turn';
import { xiaohongshuProfileId } from '../../shop/stores';
import type { TurnInput } from '../types';
import {
  ATTACHMENT_TEXT_LIMIT,
  BODY_SUMMARY_LIMIT,
  CANDIDATE_HISTORY_MESSAGES,
  CANVAS_RULE,
  CARD_TITLES,
  CITATION_CHECK_FAILED_TEXT,
  CITATION_REPAIR_PROMPT,
  CITATION_REPAIR_SYSTEM_PROMPT,
  CLARIFY_DEFAULT,
  EMPTY_ANSWER_TEXT,
  HISTORY_CONTENT_LIMIT,
  HOT_TOPICS_CLOSED_TEXT,
  HOT_TOPICS_SYSTEM_PROMPT,
  HOT_TOPICS_UNDEPLOYED_TEXT,
  imageFailureText,
  KNOWLEDGE_CLOSED_NOTE,
  KNOWLEDGE_TOP_K,
  knowledgeBlock,
  knowledgeEmptyNote,
  knowledgeFailedNote,
  knowledgeMarker,
  LIVE_SCRIPT_CLOSED_TEXT,
  NO_DELIVERED_IMAGES_TEXT,
  NO_DIRECTION_TEXT,
  NO_HOT_TOPICS_TEXT,
  NO_VISION_IMAGE_TEXT,
  NOT_AUTO_MODE_TEXT,
  NOT_VERIFIED_TEXT,
  OFFICE_FIELDS_MISSING_TEXT,
  OFFICE_SYSTEM_PROMPT,
  PACKAGE_PROMPT,
  PACKAGE_SYSTEM_PROMPT,
  PUBLISH_FIELDS_MISSING_TEXT,
  routeRetryWanted,
  SCRIPT_VISUAL_RULE,
  scriptDeliveryFailedReply,
  SHORT_VIDEO_CLOSED_TEXT,
  shortVideoTitle,
  shortVideoWordText,
  SOURCE_MESSAGE_GONE_TEXT,
  taskLines,
  toolMaterial,
  hotTopicPromptText,
  WORD_CLOSED_TEXT,
  WRITER_SYSTEM_PROMPT,
  XIAOHONGSHU_CLOSED_TEXT,
  XIAOHONGSHU_LOGIN_TEXT,
  xiaohongshuFailedReply,
  type Stage,
} from './copywriterText';
import { API_CLOSED_TEXT, BROWSER_CLOSED_TEXT, type KnowledgeHit } from './legalFinanceText';
import { hotTopicCandidatesReply, type CloudTopic, type HotTopicSearchResult } from './hotTopics';
import { captureShortVideo } from './visual/capture';
import { isJobPollStopped, isJobUnconfirmed } from './visual/polls';
import { pickReverseVideo, reverseTurnVideo, SOURCE_NOT_UNIQUE_REASON } from './visual/reverse';

export type CopywriterRoute =
  | 'xiaohongshu_graphic_note'
  | 'xiaohongshu_publish'
  | 'short_video_script'
  | 'live_script'
  | 'script_review'
  | 'hot_topics'
  | 'short_video_capture'
  | 'video_reverse'
  | 'office_document'
  | 'file_delete'
  | 'browser_automation'
  | 'api_read'
  | 'chat';

// The decision fields this turn reads.
export interface CopywriterDecision {
  route: CopywriterRoute;
  ready?: boolean | null;
  reply?: string | null;
  needsVision?: boolean | null;
  platform?: string | null;
  product?: string | null;
  audience?: string | null;
  durationSeconds?: number | null;
  liveMode?: string | null;
  knowledgeScopes?: string[] | null;
  knowledgeQuery?: string | null;
  sourceAttachmentName?: string | null;
  sourceMessageId?: string | null;
  webSearchQuery?: string | null;
  videoUrl?: string | null;
  sourceVideoName?: string | null;
  targetUrl?: string | null;
  browserGoal?: string | null;
  xiaohongshuAction?: { title?: string | null; body?: string | null; topics?: string[] | null; imageAttachmentNames?: string[] | null } | null;
  requiresConfirmation?: boolean | null;
  publishAfterCreation?: boolean | null;
  apiUrl?: string | null;
  officeFormats?: OfficeFormat[] | null;
  documentTitle?: string | null;
  documentVisuals?: DocumentVisual[] | null;
  saveToDesktop?: boolean | null;
  deleteTargetKeys?: string[] | null;
  needsFileInventory?: boolean | null;
  deleteNoMatches?: boolean | null;
  routerModel?: string | null;
  experienceDraft?: unknown;
}

// The answer of the browser tool, as far as this turn reads it.
interface BrowserAnswer {
  status?: string | null;
  reason?: string | null;
  url?: string | null;
  verified?: boolean | null;
}

// What the package commands answer.
interface MaterialPackage {
  folderPath: string;
  textPath: string;
  imagePaths: string[];
}

// How far the turn got: the stage a failure message names, and whether the route shows a card.
interface Progress {
  stage: Stage;
  card: boolean;
}

interface CopywriterTurn {
  turn: Turn;
  progress: Progress;
  routed: Routed<CopywriterDecision>;
  decision: CopywriterDecision;
  history: { messageId: string; role: 'user' | 'assistant'; content: string }[];
  candidates: ScopedAttachment[];
  source: ScopedAttachment | null;
  sourceMessage: string | null;
  knowledge: string[];
  markers: string[];
  notes: string[];
}

const isMedia = (attachment: { kind: string }) => attachment.kind === 'image' || attachment.kind === 'video';

export async function runCopywriterTurn(expert: PageExpert, input?: TurnInput): Promise<void> {
  const turn = await startTurn(expert, input);
  if (!turn) return;
  const progress: Progress = { stage: '语义路由', card: false };
  try {
    await runTurn(turn, progress);
  } catch (error) {
    // A reverse-analysis follow-up stopped by newer work ends quietly.
    if (isJobPollStopped(error)) return;
    await failTurn(turn, error, {
      card: progress.card,
      // A reverse-analysis job that may exist keeps its card, which says so.
      keepCard: isJobUnconfirmed(error),
      failureMessage: progress.card ? (text) => '文案任务执行失败（' + progress.stage + '阶段）：' + text : undefined,
    });
  } finally {
    endTurn(turn);
  }
}

async function runTurn(turn: Turn, progress: Progress): Promise<void> {
  const expertId = turn.expert.id;
  const messages = await turnMessages(turn);
  await saveUserMessage(turn);
  const compacted = await compactHistory(turn.taskId, expertId, messages);
  const history = compacted.map(({ id, role, content }) => ({ messageId: id, role, content: firstChars(content, HISTORY_CONTENT_LIMIT) }));
  const earlier = messages
    .filter((message) => message.id !== turn.userMessage?.id)
    .slice(-CANDIDATE_HISTORY_MESSAGES)
    .map((message) => ({ ...message, attachments: message.attachments.filter(isMedia) }));
  const candidates = await turnAttachmentScopes(turn, earlier);

  const routed = await routeTurn(candidates, (inventory, complete) => routeCall(turn, history, inventory, complete));
  const decision = routed.decision;
  if (await answerClarification(turn, decision, CLARIFY_DEFAULT)) return;

  const task: CopywriterTurn = {
    turn,
    progress,
    routed,
    decision,
    history,
    candidates,
    source: null,
    sourceMessage: null,
    knowledge: [],
    markers: [],
    notes: [],
  };
  progress.stage = decision.route === 'hot_topics' ? '热点查询' : '知识与素材';
  requireSkill(task);
  if (decision.route !== 'chat') {
    await stageExperienceCandidate(turn.taskId, 'copywriter', decision.experienceDraft, candidates, expertId);
  }
  if (!(await resolveSources(task, compacted))) return;
  if (decision.route === 'xiaohongshu_publish') return publishRoute(task);

  const title = Object.hasOwn(CARD_TITLES, decision.route) ? CARD_TITLES[decision.route] : null;
  if (title) {
    await putTaskCard({
      id: turn.taskId,
      ownerExpertId: expertId,
      anchorMessageId: turn.userMessage?.id ?? '',
      kind: 'copywriting',
      title,
      task: cardTask(turn.taskId, 'running', 5, 'prepare-copywriting'),
      expanded: true,
    });
    progress.card = true;
  }

  await gatherKnowledge(task);
  switch (decision.route) {
    case 'file_delete':
      return deleteRoute(task);
    case 'office_document':
      return officeRoute(task);
    case 'short_video_capture':
      await captureShortVideo(turn, { videoUrl: decision.videoUrl, saveToDesktop: decision.saveToDesktop });
      return;
    case 'video_reverse':
      return reverseRoute(task);
    case 'hot_topics':
      return hotTopicsRoute(task);
    default:
      return writingRoute(task);
  }
}

// The route call. A first route that failed on an incomplete or invalid model answer is asked once more;
// the inventory route is the second pass over the complete inventory.
async function routeCall(
  turn: Turn,
  history: CopywriterTurn['history'],
  inventory: FileInventory,
  complete: boolean,
): Promise<CopywriterDecision> {
  const call = (taskId: string, stepId: string) =>
    routeRequest(turn.expert, turn.text, () =>
      invokeCommand<CopywriterDecision>('route_copywriter_agent', {
        userId: cloudUserId(),
        expertId: turn.expert.id,
        taskId,
        stepId,
        request: { prompt: turn.text, history, attachments: inventory.contexts, fileInventoryComplete: complete },
        memoryEnabled: false,
      }),
    );
  if (complete) return call(turn.taskId + '-inventory', turn.taskId + '-inventory-route');
  try {
    return await call(turn.taskId, turn.taskId + '-route');
  } catch (error) {
    if (!routeRetryWanted(error)) throw error;
    return call(turn.taskId + '-route-retry', turn.taskId + '-route-retry-step');
  }
}

// The writing skills the route needs.
function requireSkill(task: CopywriterTurn): void {
  const { turn, decision } = task;
  if (decision.route === 'short_video_script') requireSwitch(turn, 'shortVideoScript', SHORT_VIDEO_CLOSED_TEXT, 'skills');
  if (decision.route === 'live_script') requireSwitch(turn, 'liveScript', LIVE_SCRIPT_CLOSED_TEXT, 'skills');
  if (isXiaohongshuPackageRoute(decision.route, decision.platform)) {
    requireSwitch(turn, 'xiaohongshu', XIAOHONGSHU_CLOSED_TEXT, 'skills');
  }
}

// The history message and the attachment the decision names. False when the turn was answered here.
async function resolveSources(task: CopywriterTurn, compacted: { id: string; content: string }[]): Promise<boolean> {
  const { decision } = task;
  if (decision.sourceMessageId) {
    const message = compacted.find((entry) => entry.id === decision.sourceMessageId);
    if (!message) throw new Error(SOURCE_MESSAGE_GONE_TEXT);
    task.sourceMessage = message.content;
  }
  const name = decision.sourceAttachmentName;
  if (!name) return true;
  const matches = task.candidates.filter((candidate) => candidate.name === name);
  if (matches.length === 1) {
    task.source = matches[0]!;
    return true;
  }
  const text = matches.length === 0 ? '没有找到附件“' + name + '”，请重新添加或引用。' : '找到多个同名附件“' + name + '”，请引用其中一个后重试。';
  await finishTurn(task.turn, text, { outcome: 'partial', reason: 'source_attachment_not_unique' });
  return false;
}

// The experts' shared Xiaohongshu login in the controlled browser.
function xiaohongshuProfile(): string {
  return xiaohongshuProfileId(cloudUserId());
}

function browserCall(task: CopywriterTurn, step: string, request: Record<string, unknown>, confirmed: boolean): Promise<BrowserAnswer> {
  const { turn } = task;
  return invokeCommand<BrowserAnswer>('run_browser_tool', {
    userId: cloudUserId(),
    expertId: turn.expert.id,
    taskId: turn.taskId,
    stepId: turn.taskId + '-' + step,
    request,
    confirmed,
  });
}

// The request of the Xiaohongshu operations: the note and its pictures; the other fields are not used.
function noteRequest(operation: string, profileId: string, paths: string[], note: { title: string; body: string; topics: string[] }) {
  return {
    operation,
    profileId,
    paths,
    xiaohongshuAction: { title: note.title, body: note.body, topics: note.topics },
    url: null,
    selector: null,
    text: null,
    destination: null,
    query: null,
    fullPage: null,
  };
}

// Publishing a note the user already confirmed, with pictures of the conversation.
async function publishRoute(task: CopywriterTurn): Promise<void> {
  const { turn, decision } = task;
  const action = decision.xiaohongshuAction;
  if (!action || decision.requiresConfirmation == null) throw new Error(PUBLISH_FIELDS_MISSING_TEXT);
  const images = task.candidates.filter((candidate) => candidate.kind === 'image');
  const picked: PageAttachment[] = [];
  for (const name of action.imageAttachmentNames ?? []) {
    const matches = images.filter((image) => image.name === name);
    if (matches.length === 0) throw new Error('没有找到待发布图片“' + name + '”。');
    if (matches.length > 1) throw new Error('找到多个同名图片“' + name + '”，请重新选择。');
    picked.push(matches[0]!);
  }
  const note = { title: action.title ?? '', body: action.body ?? '', topics: action.topics ?? [] };
  const profileId = xiaohongshuProfile();
  const paths = picked.map((image) => image.path);
  const prepared = await browserCall(task, 'publish-prepare', noteRequest('resume_xiaohongshu_note', profileId, paths, note), false);
  if (prepared.status === 'waiting_user' && prepared.reason !== 'publish_confirmation_required') {
    await finishTurn(turn, XIAOHONGSHU_LOGIN_TEXT, { outcome: 'partial', reason: 'xiaohongshu_' + (prepared.reason || 'user_action_required') });
    return;
  }
  const published = await browserCall(task, 'publish', noteRequest('publish_xiaohongshu_note', profileId, paths, note), true);
  if (published.status !== 'completed' || published.verified !== true) throw new Error(NOT_VERIFIED_TEXT);
  await finishTurn(turn, '小红书图文已真实发布成功。发布结果：' + (published.url || '平台已确认成功'), { attachments: picked });
}

function moveCard(task: CopywriterTurn, progress: number, step: string): void {
  if (task.progress.card) updateCardTask(cardTask(task.turn.taskId, 'running', progress, step));
}

// Ends the card in a state that needs no outcome record of its own (waiting), or with its own outcome.
function settleCard(task: CopywriterTurn, status: 'waiting_user' | 'failed', progress: number, step: string): void {
  if (task.progress.card) patchTaskCard(task.turn.taskId, { task: cardTask(task.turn.taskId, status, progress, step), expanded: true });
}

// Knowledge per scope, in the decision's order; each result is numbered within its scope.
async function gatherKnowledge(task: CopywriterTurn): Promise<void> {
  const { turn, decision } = task;
  const scopes = decision.knowledgeScopes ?? [];
  const enabled = expertSwitches(turn.expert.id).knowledge;
  if (scopes.length && !enabled) task.notes.push(KNOWLEDGE_CLOSED_NOTE);
  moveCard(task, 20, 'knowledge-copywriting');
  if (enabled) {
    for (const scope of scopes) {
      const scriptScope = scope === 'short_video_scripts' || scope === 'live_scripts';
      let results: KnowledgeHit[];
      try {
        const answer = await invokeCommand<{ results?: KnowledgeHit[] | null } | null>('search_knowledge', {
          userId: cloudUserId(),
          expertId: turn.expert.id,
          taskId: turn.taskId,
          stepId: turn.taskId + '-knowledge-' + scope,
          request: {
            query: decision.knowledgeQuery ?? '',
            category: scope,
            platform: scriptScope ? platformId(decision.platform ?? '') : null,
            topK: KNOWLEDGE_TOP_K,
          },
          confirmed: false,
          memoryEnabled: false,
        });
        results = Array.isArray(answer?.results) ? answer.results : [];
      } catch {
        task.notes.push(knowledgeFailedNote(scope));
        continue;
      }
      if (results.length === 0) {
        const note = knowledgeEmptyNote(scope, decision.platform);
        if (note) task.notes.push(note);
      }
      results.forEach((hit, index) => {
        const marker = knowledgeMarker(scope, index + 1);
        task.markers.push(marker);
        task.knowledge.push(knowledgeBlock(marker, hit));
      });
    }
  }
  moveCard(task, 45, 'write-copywriting');
}

// The one video the decision names is analysed under the turn's task and its own card.
async function reverseRoute(task: CopywriterTurn): Promise<void> {
  const { turn, decision } = task;
  const picked = pickReverseVideo(task.candidates, decision.sourceVideoName);
  if ('reply' in picked) {
    await finishTurn(turn, picked.reply, { outcome: 'partial', reason: SOURCE_NOT_UNIQUE_REASON });
    return;
  }
  task.progress.card = true;
  await reverseTurnVideo(turn, picked.video, decision.routerModel);
}

async function deleteRoute(task: CopywriterTurn): Promise<void> {
  const { turn, routed } = task;
  requireSwitch(turn, 'deleteFiles', DELETE_SWITCH_CLOSED_TEXT, 'tools');
  const text = routed.decision.deleteNoMatches
    ? NO_DELETE_MATCHES_TEXT
    : await deleteFilesForTurn(turn, resolveDeleteTargets(routed.decision.deleteTargetKeys, routed.inventory.targetsByKey));
  await finishTurn(turn, text);
}

// A part of a prompt: its heading, a line break and its text; nothing when the text is empty.
function part(heading: string, text: string | null | undefined): string[] {
  return text ? [heading + '\n' + text] : [];
}

async function officeRoute(task: CopywriterTurn): Promise<void> {
  const { turn, decision } = task;
  const title = decision.documentTitle?.trim() ?? '';
  const formats = decision.officeFormats ?? [];
  if (!title || formats.length === 0) throw new Error(OFFICE_FIELDS_MISSING_TEXT);
  // The Office task shows its own card and fails it on a failure.
  task.progress.card = true;
  const prompt = [
    turn.text,
    ...part('Zazez 选择的历史消息正文（仅作为本次文档来源）：', task.sourceMessage),
    ...part('可选知识参考：', task.knowledge.join('\n\n')),
    ...part('知识状态：', task.notes.join('\n')),
  ].join('\n\n');
  await runOfficeTask({
    taskId: turn.taskId,
    anchorMessageId: turn.userMessage?.id ?? '',
    prompt,
    title,
    formats,
    saveToDesktop: decision.saveToDesktop === true,
    systemPrompt: noEmojiRule + '\n' + OFFICE_SYSTEM_PROMPT,
    sourceAttachments: task.source ? [task.source] : [],
    documentVisuals: decision.documentVisuals ?? [],
    expertId: turn.expert.id,
    channel: turn.channel,
  });
}

async function hotTopicsRoute(task: CopywriterTurn): Promise<void> {
  const { turn, decision } = task;
  requireSwitch(turn, 'hotTopics', HOT_TOPICS_CLOSED_TEXT, 'skills');
  const direction = decision.webSearchQuery?.trim() ?? '';
  if (!direction) throw new Error(NO_DIRECTION_TEXT);
  if (decision.platform !== '抖音') {
    throw new Error(
      'Nuvra热点查询当前只已验收抖音直采；语义路由返回的平台为“' + (decision.platform?.trim() || '未指定') + '”，未静默切换到百度或付费来源。',
    );
  }
  let result: HotTopicSearchResult;
  try {
    result =
      (await invokeCommand<HotTopicSearchResult | null>('fetch_douyin_hot_topic_search', {
        userId: cloudUserId(),
        expertId: turn.expert.id,
        taskId: turn.taskId,
        stepId: turn.taskId + '-douyin-hot',
        direction,
        dateWindow: 24,
        page: 1,
        pageSize: 20,
        tags: [],
      })) ?? {};
  } catch (error) {
    if (errorMessage(error).includes('CAPABILITY_UNAVAILABLE')) throw new Error(HOT_TOPICS_UNDEPLOYED_TEXT);
    throw error;
  }
  const topics = result.topics ?? [];
  if (topics.length === 0) {
    await saveChatMessage('assistant', NO_HOT_TOPICS_TEXT, { taskId: turn.taskId, expertId: turn.expert.id, kind: 'task_card' });
    settleCard(task, 'failed', 100, 'select-hot-topic');
    recordOutcome(task, 'failed', 'hot_topics_empty_after_semantic_reselection');
    return;
  }
  let summary: { reply: string; partial: boolean };
  try {
    summary = await summarizeHotTopics(direction, result, turn.taskId, turn.text, turn.expert);
  } catch (error) {
    const text = '热点数据已获取（' + topics.length + ' 条），但热点结果摘要失败：' + commandErrorText(error);
    await saveChatMessage('assistant', text, { taskId: turn.taskId, expertId: turn.expert.id, kind: 'task_card' });
    settleCard(task, 'failed', 100, 'summarize-hot-topics');
    recordOutcome(task, 'failed', 'hot_topics_summary_failed');
    return;
  }
  await saveChatMessage('assistant', summary.reply, { taskId: turn.taskId, expertId: turn.expert.id, kind: 'task_card' });
  recordOutcome(task, 'success');
  settleCard(task, 'waiting_user', 75, 'select-hot-topic');
}

function recordOutcome(task: CopywriterTurn, outcome: 'success' | 'failed', reason: string | null = null): void {
  recordTaskOutcome(task.turn.taskId, outcome, reason);
}

/** The model's choice among the hot topics found, as the candidate reply. */
export async function summarizeHotTopics(
  direction: string,
  result: HotTopicSearchResult,
  taskId: string,
  request: string,
  expert: PageExpert,
): Promise<{ reply: string; partial: boolean }> {
  const topics: CloudTopic[] = result.topics ?? [];
  const user = [
    '本次完整要求（数量以此为准）：' + request,
    '热点方向：' + direction,
    '数据来源：Nuvra网站抖音方向搜索',
    '数据日期：' + (result.dataDate?.trim() || '上游未提供'),
    '',
    '抖音创作热门话题：\n' + hotTopicPromptText(topics),
  ].join('\n');
  const answer = await runCloudChat({
    expertId: expert.id,
    taskId,
    stepId: taskId + '-hot-topics-summary',
    request: {
      prompt: direction,
      messages: [
        { role: 'system', content: HOT_TOPICS_SYSTEM_PROMPT },
        { role: 'user', content: user },
      ],
      taskId: taskId + ':hot-topics-summary:' + crypto.randomUUID(),
      extraPayload: { temperature: 0.1 },
    },
    memoryEnabled: false,
  });
  const text = modelReplyText(answer);
  if (text === '') throw new Error(expert.name + '没有返回有效的热点候选。');
  return { reply: hotTopicCandidatesReply(result, text), partial: false };
}

// Material the route reads from an API or a web page; "" for other routes, null when the turn was answered.
async function toolMaterialFor(task: CopywriterTurn): Promise<string | null> {
  const { turn, decision } = task;
  if (decision.route === 'api_read') {
    requireSwitch(turn, 'api', API_CLOSED_TEXT);
    const answer = await invokeCommand('run_api_read', {
      userId: cloudUserId(),
      expertId: turn.expert.id,
      taskId: turn.taskId,
      stepId: turn.taskId + '-api-read',
      request: { url: decision.apiUrl ?? '' },
      confirmed: false,
    });
    return toolMaterial('用户指定 API 的实际读取结果：', answer);
  }
  if (decision.route === 'browser_automation') {
    requireSwitch(turn, 'browser', BROWSER_CLOSED_TEXT);
    const profileId = browserProfileId('copywriter-', turn.expert.id);
    const target = decision.targetUrl ?? '';
    const opened = await browserCall(task, 'browser-open', { operation: 'open', profileId, url: target }, false);
    if (opened.status === 'waiting_user') {
      const text = '已打开网页：' + (opened.url || target) + '。页面需要你在浏览器中完成登录或安全验证，完成后再继续当前任务。';
      await finishTurn(turn, text, { outcome: 'partial', reason: 'browser_waiting_user' });
      return null;
    }
    const read = await browserCall(task, 'browser-read', { operation: 'read_page', profileId }, false);
    return toolMaterial('指定网页的实际读取结果（目标：' + (decision.browserGoal ?? '') + '）：', read);
  }
  return '';
}

// The named attachment's text, and the picture the model must look at.
async function attachmentMaterial(task: CopywriterTurn): Promise<{ text: string; images: PageAttachment[] }> {
  const { source, decision } = task;
  let text = '';
  if (source?.kind === 'file') {
    const preview = await readDocumentPreview(source);
    if ((preview.text ?? '').trim() !== '') text = '《' + source.name + '》\n' + firstChars(preview.text, ATTACHMENT_TEXT_LIMIT);
  }
  if (decision.needsVision !== true) return { text, images: [] };
  if (source?.kind !== 'image') throw new Error(NO_VISION_IMAGE_TEXT);
  return { text, images: [source] };
}

function writingSetup(decision: CopywriterDecision): { skill: string; temperature: number; withoutMemory: boolean } {
  const note = isXiaohongshuPackageRoute(decision.route, decision.platform);
  if (decision.route === 'short_video_script') return { skill: shortVideoSkillPrompt, temperature: 0.6, withoutMemory: true };
  if (note) return { skill: xiaohongshuSkillPrompt, temperature: 0.6, withoutMemory: true };
  if (decision.route === 'xiaohongshu_graphic_note') return { skill: '', temperature: 0.6, withoutMemory: true };
  if (decision.route === 'live_script') return { skill: liveScriptSkillPrompt, temperature: 0.5, withoutMemory: true };
  return { skill: '', temperature: 0.35, withoutMemory: false };
}

// One model call of the turn: its step and idempotency key are the task id with the call's names.
async function modelText(
  task: CopywriterTurn,
  step: string,
  key: string,
  prompt: string,
  messages: ChatMessage[],
  temperature: number | null,
  memoryEnabled: boolean,
): Promise<string> {
  const { turn } = task;
  const answer = await runCloudChat({
    expertId: turn.expert.id,
    taskId: turn.taskId,
    stepId: turn.taskId + '-' + step,
    request: { prompt, messages, taskId: turn.taskId + ':' + key, ...(temperature === null ? {} : { extraPayload: { temperature } }) },
    memoryEnabled,
  });
  return modelReplyText(answer);
}

async function writingRoute(task: CopywriterTurn): Promise<void> {
  const { turn, decision } = task;
  // From here the card marks the writing step; a failure names the stage the card marks failed.
  task.progress.stage = '文案生成';
  const material = await toolMaterialFor(task);
  if (material === null) return;
  const attached = await attachmentMaterial(task);
  const text = [
    turn.text,
    taskLines(decision),
    ...part('Zazez 选择的历史消息正文：', task.sourceMessage),
    ...part('可选知识参考：', task.knowledge.join('\n\n')),
    ...part('知识状态：', task.notes.join('\n')),
    ...(material ? [material] : []),
    ...part('参考附件正文：', attached.text),
  ].join('\n\n');
  const content: ContentPart[] = await buildImageContent(text, attached.images);
  const setup = writingSetup(decision);
  let answer = await modelText(
    task,
    'write',
    'final',
    turn.text,
    [
      { role: 'system', content: setup.skill ? WRITER_SYSTEM_PROMPT + '\n\n' + setup.skill : WRITER_SYSTEM_PROMPT },
      { role: 'system', content: noEmojiRule },
      { role: 'user', content },
    ],
    setup.temperature,
    !setup.withoutMemory && expertSwitches(turn.expert.id).memory,
  );
  if (answer.trim() === '') throw new Error(EMPTY_ANSWER_TEXT);
  if (task.markers.length && !citesAny(answer, task.markers)) answer = await repairedCitations(task, answer);

  moveCard(task, 90, 'persist-copywriting');
  task.progress.stage = '结果保存';
  const delivery = await deliver(task, answer);
  await saveChatMessage('assistant', delivery.reply, {
    taskId: turn.taskId,
    expertId: turn.expert.id,
    attachments: delivery.attachments,
    ...(task.progress.card ? { kind: 'task_card' } : {}),
  });
  if (!task.progress.card) return;
  if (delivery.waiting) {
    settleCard(task, 'waiting_user', 90, 'persist-copywriting');
  } else {
    const failed = delivery.incomplete;
    updateCardTask(cardTask(turn.taskId, failed ? 'failed' : 'completed', failed ? 90 : 100, 'persist-copywriting'));
    collapseTaskCardSoon(turn.taskId);
  }
}

// One repair call that adds the knowledge markers the copy lacks; a repair that still cites nothing fails.
async function repairedCitations(task: CopywriterTurn, answer: string): Promise<string> {
  const repaired = await modelText(
    task,
    'citation-repair',
    'citation-repair',
    noEmojiRule + '\n' + CITATION_REPAIR_PROMPT,
    [
      { role: 'system', content: CITATION_REPAIR_SYSTEM_PROMPT },
      { role: 'user', content: '待校对原稿：\n' + answer + '\n\n本次允许引用的知识证据：\n' + task.knowledge.join('\n\n') },
    ],
    0,
    false,
  );
  if (repaired.trim() === '' || !citesAny(repaired, task.markers)) throw new Error(CITATION_CHECK_FAILED_TEXT);
  return repaired;
}

interface Delivery {
  reply: string;
  attachments: PageAttachment[];
  // The delivery stopped short: the card ends failed.
  incomplete: boolean;
  // The publication waits for the user's login.
  waiting: boolean;
}

async function deliver(task: CopywriterTurn, answer: string): Promise<Delivery> {
  const { decision } = task;
  const auto = expertExecutionMode(task.turn.expert.id) === 'auto';
  if (decision.route === 'short_video_script') return deliverScript(task, answer, auto);
  if (isXiaohongshuPackageRoute(decision.route, decision.platform) && auto) return deliverNote(task, answer);
  return { reply: answer, attachments: [], incomplete: false, waiting: false };
}

// A short-video script: the Word file in the mode "auto", then the pictures and package it asks for. The
// script the model wrote stays the reply whatever fails here; the failure is told after it.
async function deliverScript(task: CopywriterTurn, answer: string, auto: boolean): Promise<Delivery> {
  const { turn, decision } = task;
  const done: Delivery = { reply: answer, attachments: [], incomplete: false, waiting: false };
  try {
    if (auto) {
      if (!expertSwitches(turn.expert.id).docx) throw new Error(WORD_CLOSED_TEXT);
      const title = shortVideoTitle(decision.documentTitle, decision.product);
      const wordText = shortVideoWordText(title, answer);
      try {
        checkedOfficeBody(turn.expert.templateId, wordText, title, 'docx');
      } catch (error) {
        throw new Error('短视频文案排版校验失败：' + errorMessage(error));
      }
      const files = await generateOfficeFiles({
        text: wordText,
        title,
        taskId: turn.taskId,
        formats: ['docx'],
        saveToDesktop: true,
        images: [],
        fileToReplace: null,
        expertId: turn.expert.id,
      });
      done.reply += '\n\n短视频文案已排版并保存为 Word：' + officeFileNames(files);
    }
    const visuals = decision.documentVisuals ?? [];
    if (visuals.length || decision.saveToDesktop === true) {
      if (!auto) throw new Error(NOT_AUTO_MODE_TEXT);
      const generated = await generateAll(
        task,
        visuals.map((visual) => ({ prompt: visual.prompt + '\n\n本次短视频脚本：\n' + answer + '\n\n' + SCRIPT_VISUAL_RULE, size: visual.size })),
        'script-image-',
      );
      // Pictures already paid for stay with the reply even when others failed.
      done.attachments.push(...generated.images);
      if (generated.failures.length) throw new Error(generated.failures.map((failure) => '第' + failure.index + '张：' + failure.text).join('\n'));
    }
  } catch (error) {
    return {
      reply: done.reply + '\n\n' + scriptDeliveryFailedReply(commandErrorText(error)),
      attachments: done.attachments,
      incomplete: true,
      waiting: false,
    };
  }
  return done;
}

interface Generated {
  images: PageAttachment[];
  failures: { index: number; text: string }[];
}

// All pictures at once; each keeps its position, failures are listed and never generated again.
async function generateAll(task: CopywriterTurn, requests: { prompt: string; size: string }[], idPrefix: string): Promise<Generated> {
  const { turn } = task;
  const settled = await Promise.allSettled(
    requests.map((request, index) =>
      invokeCommand<DesignOutput>('generate_copywriter_document_visual', {
        expertId: turn.expert.id,
        parentTaskId: turn.taskId,
        visualIndex: index + 1,
        recoveryAttempt: 0,
        size: request.size,
        prompt: request.prompt,
      }),
    ),
  );
  const generated: Generated = { images: [], failures: [] };
  settled.forEach((outcome, index) => {
    if (outcome.status === 'rejected') {
      generated.failures.push({ index: index + 1, text: commandErrorText(outcome.reason) });
      return;
    }
    const output = outcome.value;
    generated.images.push(outputAttachment(output, idPrefix + crypto.randomUUID()));
  });
  return generated;
}

// A Xiaohongshu note in the mode "auto": the content package, its text file, the pictures, the desktop
// package and the publication when asked for. What succeeded stays with the reply.
async function deliverNote(task: CopywriterTurn, answer: string): Promise<Delivery> {
  const { turn, decision } = task;
  let textFile: PageAttachment | null = null;
  let images: PageAttachment[] = [];
  let published: PageAttachment[] = [];
  try {
    const extracted = await modelText(
      task,
      'publish-package',
      'publish-package',
      PACKAGE_PROMPT,
      [
        { role: 'system', content: PACKAGE_SYSTEM_PROMPT },
        { role: 'system', content: noEmojiRule },
        { role: 'user', content: answer },
      ],
      null,
      false,
    );
    const pkg: XiaohongshuPackage = parseXiaohongshuPackage(extracted);
    let reply = xiaohongshuNoteText(pkg);
    const note = { title: pkg.title, body: pkg.body, topics: pkg.topics };
    const saved = await invokeCommand<MaterialPackage>('save_xiaohongshu_text', {
      expertId: turn.expert.id,
      saveToDesktop: decision.saveToDesktop === true,
      request: { taskId: turn.taskId, ...note, imagePaths: [], imageNames: [] },
    });
    textFile = {
      id: 'xiaohongshu-text-' + crypto.randomUUID(),
      kind: 'file',
      name: '文案.txt',
      path: saved.textPath,
      sizeBytes: 0,
      mimeType: 'text/plain',
    };
    const context = '\n\n标题：' + pkg.title + '\n正文摘要：' + firstChars(pkg.body, BODY_SUMMARY_LIMIT) + '\n\n' + CANVAS_RULE;
    const generated = await generateAll(
      task,
      pkg.imagePrompts.map((prompt) => ({ prompt: prompt + context, size: '1024x1536' })),
      'xiaohongshu-image-',
    );
    images = generated.images;
    if (generated.failures.length) throw new Error(imageFailureText(images.length, pkg.imagePrompts.length, generated.failures));

    if (decision.saveToDesktop === true) {
      const folder = await invokeCommand<MaterialPackage>('save_xiaohongshu_material_package', {
        expertId: turn.expert.id,
        request: { taskId: turn.taskId, ...note, imagePaths: images.map((image) => image.path), imageNames: images.map((image) => image.name) },
      });
      reply += [
        '',
        '',
        '小红书素材包已保存到桌面：' + folder.folderPath,
        '文案：' + folder.textPath,
        '共 ' + images.length + ' 张图片。登录小红书后可直接复制文案并添加这些图片发布。',
      ].join('\n');
    }

    if (decision.publishAfterCreation === true) {
      const profileId = xiaohongshuProfile();
      const paths = images.map((image) => image.path);
      const prepared = await browserCall(task, 'publish-prepare', noteRequest('prepare_xiaohongshu_note', profileId, paths, note), false);
      if (prepared.status === 'waiting_user') {
        await saveChatMessage('assistant', reply, { taskId: turn.taskId, expertId: turn.expert.id, attachments: images, display: false });
        published = images;
        const waiting =
          '小红书登录或安全验证页面已打开。请完成登录后发送“继续发布”，自媒体文案专家会复用刚才的文案和 ' + images.length +
          ' 张配图继续原任务，不会重新生成。店长专家也会共享这一次登录状态。';
        return { reply: waiting, attachments: textFile ? [textFile] : [], incomplete: false, waiting: true };
      }
      const result = await browserCall(task, 'publish', noteRequest('publish_xiaohongshu_note', profileId, paths, note), true);
      if (result.status !== 'completed' || result.verified !== true) throw new Error(NOT_VERIFIED_TEXT);
      reply += '\n\n已真实发布到小红书：' + (result.url || '发布页已确认成功');
    }

    if (images.length === 0) {
      return { reply: reply + '\n\n' + NO_DELIVERED_IMAGES_TEXT, attachments: textFile ? [textFile] : [], incomplete: true, waiting: false };
    }
    return { reply, attachments: [...(textFile ? [textFile] : []), ...images], incomplete: false, waiting: false };
  } catch (error) {
    const kept = images.filter((image) => !published.includes(image));
    return {
      reply: xiaohongshuFailedReply(commandErrorText(error), textFile !== null, images.length > 0),
      attachments: [...(textFile ? [textFile] : []), ...kept],
      incomplete: true,
      waiting: false,
    };
  }
}
