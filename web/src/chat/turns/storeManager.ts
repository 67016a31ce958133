// The store manager's turn: the message is routed with the shop's capability catalog, and the page runs
// the one decision: shop readings and confirmed shop writes in the controlled browser, Xiaohongshu notes
// as a checked sheet, analyses over local shop data and cited knowledge, and the shared tool routes.

import { invokeCommand } from '../../bridge';
import { cloudUserId, conversationIdFor } from '../../experts/experts';
import type { PageExpert } from '../../experts/types';
import { modelReplyText, storeDataSummaryText, type WebSearchResult } from '../../reply';
import {
  cachedStoreContext,
  capabilityCatalog,
  findCapability,
  FULL_SNAPSHOT_ID,
  recordStoreMenu,
  type AttachedDocument,
  type StoreCapability,
} from '../../shop/catalog';
import { NOTES_SHEET_TITLE, noteRows, notesSheetBody, type NotesAnswer } from '../../shop/notes';
import { DOU_STORE_PLATFORM, recordStoreSnapshot, storeProfileId, xiaohongshuProfileId, type StoreSnapshot } from '../../shop/stores';
import { page } from '../../state/pageState';
import { expertSwitches } from '../../state/switches';
import { cardTask, collapseTaskCardSoon, putTaskCard, updateCardTask } from '../cards/registers';
import type { CardTask, RpaMode } from '../../types/cards';
import { resolveDeleteTargets, type FileInventory } from '../inventory';
import type { PageAttachment, PageMessage, ScopedAttachment } from '../../types/messages';
import { deleteFilesForTurn, DELETE_SWITCH_CLOSED_TEXT, NO_DELETE_MATCHES_TEXT, readDocumentPreview } from '../library';
import { buildImageContent, compactHistory, runCloudChat, runVisionChat, summarizeWebSearch, type ChatMessage } from '../model';
import { generateOfficeFiles, runOfficeTask } from '../office';
import { routeRequest } from '../routePrompt';
import { saveChatMessage } from '../send';
import { douyinSelectionSkillPrompt, storeOperationsModuleName, storeOperationsSkillPrompt } from '../skills';
import {
  answerClarification,
  browserProfileId,
  endTurn,
  failTurn,
  finishTurn,
  requireSwitch,
  routeTurn,
  saveUserMessage,
  scopeAttachments,
  stageExperienceCandidate,
  startTurn,
  turnMessages,
  type Routed,
  type Turn,
} from '../turn';
import type { TurnInput } from '../types';
import { captureShortVideo } from './visual/capture';
import { isJobPollStopped, isJobUnconfirmed } from './visual/polls';
import { pickReverseVideo, reverseTurnVideo, SOURCE_NOT_UNIQUE_REASON } from './visual/reverse';
import {
  ANALYSIS_CLARIFY_DEFAULT,
  BROWSER_CLOSED_TEXT,
  CATEGORY_AMBIGUOUS_TEXT,
  checkStoreDecision,
  CLARIFY_DEFAULT,
  DOU_STORE_CLOSED_TEXT,
  FAILURE_PREFIX,
  failedScopeNote,
  INVENTORY_ONLY_FOR_DELETE_TEXT,
  KNOWLEDGE_OFF_NOTE,
  knowledgeText,
  markHits,
  MARKET_LOGIN_TEXT,
  MODULE_MISMATCH_TEXT,
  NO_ANALYSIS_TEXT,
  NO_CAPABILITY_ID_TEXT,
  NO_CATEGORIES_TEXT,
  NO_KNOWLEDGE_TEXT,
  NO_MODULE_TEXT,
  NO_OFFICE_TITLE_TEXT,
  NO_PUBLIC_URL_TEXT,
  NO_SEARCH_QUERY_TEXT,
  NOTES_EXPORT_INCOMPLETE_TEXT,
  OFFICE_SYSTEM_PROMPT,
  OPERATIONS_CLOSED_TEXT,
  pageLine,
  SEARCH_CLOSED_TEXT,
  STORE_LOGIN_TEXT,
  UNKNOWN_CAPABILITY_TEXT,
  VISION_SYSTEM_PROMPT,
  writeConfirmationText,
  writeDeclinedText,
  writeDoneText,
  writeLabel,
  writeWaitingText,
  XIAOHONGSHU_CLOSED_TEXT,
  XIAOHONGSHU_LOGIN_TEXT,
  type KnowledgeHit,
  type MarkedHit,
  type StoreManagerDecision,
  withSources,
  WRITE_UNVERIFIED_TEXT,
} from './storeManagerText';

const HISTORY_VIDEO_MESSAGES = 30;
const WEB_SEARCH_TOP_K = 8;
const KNOWLEDGE_TOP_K = 6;
const NOTE_LIMIT = 10;

// One answer of the browser tool, as far as this turn reads it.
type BrowserAnswer = Record<string, unknown> & { status?: unknown; url?: unknown; data?: unknown };

interface StoreTurn {
  turn: Turn;
  // The turn's Dou Store profile.
  profileId: string;
  history: { role: PageMessage['role']; content: string }[];
  candidates: ScopedAttachment[];
  routed: Routed<StoreManagerDecision>;
  decision: StoreManagerDecision;
  // True once the turn shows a task card.
  card: boolean;
}

// What a shop reading hands on to the analysis.
interface Reading {
  data: Record<string, unknown>;
  selection: boolean;
}

export async function runStoreManagerTurn(expert: PageExpert, input?: TurnInput): Promise<void> {
  const turn = await startTurn(expert, input);
  if (!turn) return;
  const shown = { card: false };
  try {
    await runTurn(turn, shown);
  } catch (error) {
    // A reverse analysis superseded by newer work of the expert ends quietly.
    if (isJobPollStopped(error)) return;
    await failTurn(turn, error, {
      card: shown.card,
      // A reverse-analysis job that may exist keeps its card, which says so.
      keepCard: isJobUnconfirmed(error),
      failureMessage: turn.userMessage ? (text) => FAILURE_PREFIX + text : undefined,
    });
  } finally {
    endTurn(turn);
  }
}

async function runTurn(turn: Turn, shown: { card: boolean }): Promise<void> {
  const expertId = turn.expert.id;
  const messages = await turnMessages(turn);
  const compacted = await compactHistory(turn.taskId, expertId, messages);
  const history = compacted.map(({ role, content }) => ({ role, content }));
  await saveUserMessage(turn);

  const conversationId = await conversationIdFor(turn.expert);
  const quote = turn.quote;
  const candidates = scopeAttachments(conversationId, [
    { scope: 'current', attachments: turn.userMessage?.attachments ?? [], message: turn.userMessage },
    { scope: 'quoted', attachments: quote?.attachments ?? [], message: quote ? { id: quote.messageId } : null },
    ...messages.slice(-HISTORY_VIDEO_MESSAGES).map((message) => ({
      scope: 'history' as const,
      attachments: message.attachments.filter((attachment) => attachment.kind === 'video'),
      message,
    })),
  ]);

  const profileId = storeProfileId(cloudUserId(), expertId);
  const localDataContext = JSON.stringify(capabilityCatalog(profileId));
  const route = (inventory: FileInventory, complete: boolean) => {
    const taskId = complete ? turn.taskId + '-inventory' : turn.taskId;
    return routeRequest(turn.expert, turn.text, () =>
      invokeCommand<StoreManagerDecision>('route_store_manager_agent', {
        userId: cloudUserId(),
        expertId,
        taskId,
        stepId: taskId + '-route',
        request: {
          prompt: turn.text,
          stage: 'route',
          localDataContext,
          history,
          memoryContext: null,
          attachments: inventory.contexts,
          fileInventoryComplete: complete,
        },
        memoryEnabled: false,
      }),
    );
  };
  const routed = await routeTurn(candidates, route);
  const decision = routed.decision;
  if (routed.complete && decision.route !== 'file_delete') throw new Error(INVENTORY_ONLY_FOR_DELETE_TEXT);
  if (await answerClarification(turn, decision, CLARIFY_DEFAULT)) return;
  if (decision.route !== 'chat') {
    await stageExperienceCandidate(turn.taskId, 'store_manager', decision.experienceDraft, candidates, expertId);
  }

  const task: StoreTurn = { turn, profileId, history, candidates, routed, decision, card: false };
  const onCard = () => {
    task.card = true;
    shown.card = true;
  };
  switch (decision.route) {
    case 'file_delete':
      return fileDeleteRoute(task);
    case 'office_document':
      onCard();
      return officeRoute(task);
    case 'short_video_capture':
      return shortVideoRoute(task);
    case 'video_reverse':
      return videoReverseRoute(task, onCard);
    case 'chat':
      return chatRoute(task);
    case 'web_search':
      return webSearchRoute(task);
    case 'browser_automation':
      return browserRoute(task, onCard);
    default:
      return analysisRoute(task, null, onCard);
  }
}

const caller = (task: StoreTurn) => ({ userId: cloudUserId(), expertId: task.turn.expert.id, taskId: task.turn.taskId });

// Deletion runs only with the expert's delete-file switch on, as its own grants say (off without a grant).
async function fileDeleteRoute(task: StoreTurn): Promise<void> {
  const { turn, routed } = task;
  if (!expertSwitches(turn.expert.id).deleteFiles) {
    if (!turn.channel) page.set({ composerMenu: 'tools' });
    throw new Error(DELETE_SWITCH_CLOSED_TEXT);
  }
  const reply = routed.decision.deleteNoMatches
    ? NO_DELETE_MATCHES_TEXT
    : await deleteFilesForTurn(turn, resolveDeleteTargets(routed.decision.deleteTargetKeys, routed.inventory.targetsByKey));
  await finishTurn(turn, reply);
}

async function officeRoute(task: StoreTurn): Promise<void> {
  const { turn, decision } = task;
  const title = decision.documentTitle?.trim() ?? '';
  const formats = decision.officeFormats ?? [];
  if (!title || formats.length === 0) throw new Error(NO_OFFICE_TITLE_TEXT);
  await runOfficeTask({
    taskId: turn.taskId,
    anchorMessageId: turn.userMessage?.id ?? '',
    prompt: turn.text,
    title,
    formats,
    saveToDesktop: decision.saveToDesktop === true,
    systemPrompt: OFFICE_SYSTEM_PROMPT,
    sourceAttachments: task.candidates,
    documentVisuals: [],
    expertId: turn.expert.id,
    channel: turn.channel,
  });
}

async function shortVideoRoute(task: StoreTurn): Promise<void> {
  const { turn, decision } = task;
  await captureShortVideo(turn, { videoUrl: decision.videoUrl, saveToDesktop: decision.saveToDesktop });
}

// The one candidate video of the decision's name is analysed under the turn's task; a name that matches
// no video, or several, is answered and the turn stops for the user.
async function videoReverseRoute(task: StoreTurn, onCard: () => void): Promise<void> {
  const { turn, decision } = task;
  const picked = pickReverseVideo(task.candidates, decision.sourceVideoName);
  if ('reply' in picked) {
    await finishTurn(turn, picked.reply, { outcome: 'partial', reason: SOURCE_NOT_UNIQUE_REASON });
    return;
  }
  onCard();
  await reverseTurnVideo(turn, picked.video, decision.routerModel);
}

async function chatRoute(task: StoreTurn): Promise<void> {
  const { turn, decision } = task;
  const reply =
    decision.needsVision === true
      ? await runVisionChat({
          taskId: turn.taskId,
          prompt: turn.prompt,
          attachments: task.candidates,
          systemPrompt: VISION_SYSTEM_PROMPT,
          history: task.history,
          expertId: turn.expert.id,
        })
      : (decision.reply ?? '');
  await finishTurn(turn, reply);
}

async function webSearchRoute(task: StoreTurn): Promise<void> {
  const { turn, decision } = task;
  requireSwitch(turn, 'search', SEARCH_CLOSED_TEXT, 'skills');
  const query = decision.webSearchQuery?.trim() ?? '';
  if (!query) throw new Error(NO_SEARCH_QUERY_TEXT);
  const result = await invokeCommand<WebSearchResult | null>('search_web_mcp', {
    ...caller(task),
    stepId: turn.taskId + '-web-search',
    request: { query, topK: WEB_SEARCH_TOP_K, recency: null },
  });
  await finishTurn(turn, await summarizeWebSearch(query, result, turn.taskId, turn.expert.id));
}

// ---------------------------------------------------------------- browser automation

function browserCall(task: StoreTurn, step: string, request: Record<string, unknown>, confirmed = false): Promise<BrowserAnswer> {
  return invokeCommand<BrowserAnswer | null>('run_browser_tool', {
    ...caller(task),
    stepId: task.turn.taskId + '-' + step,
    request,
    confirmed,
  }).then((answer) => answer ?? {});
}

function setCard(task: StoreTurn, status: CardTask['status'], progress: number, step: string): void {
  updateCardTask(cardTask(task.turn.taskId, status, progress, step));
}

async function putRpaCard(task: StoreTurn, title: string, rpaMode: RpaMode | undefined, progress: number, step: string, onCard: () => void) {
  await putTaskCard({
    id: task.turn.taskId,
    ownerExpertId: task.turn.expert.id,
    anchorMessageId: task.turn.userMessage?.id ?? '',
    kind: 'rpa',
    ...(rpaMode ? { rpaMode } : {}),
    title,
    task: cardTask(task.turn.taskId, 'running', progress, step),
    expanded: true,
  });
  onCard();
}

// The card's reply: saved as the task's result, then the card completes and folds.
async function completeWithReply(task: StoreTurn, reply: string, step: string, attachments: PageAttachment[] = []): Promise<void> {
  const { turn } = task;
  await saveChatMessage('assistant', reply, { taskId: turn.taskId, expertId: turn.expert.id, kind: 'task_card', attachments });
  setCard(task, 'completed', 100, step);
  collapseTaskCardSoon(turn.taskId);
}

async function browserRoute(task: StoreTurn, onCard: () => void): Promise<void> {
  const { turn, decision } = task;
  requireSwitch(turn, 'browser', BROWSER_CLOSED_TEXT);
  if (decision.automationScope === 'public_web') return publicPageRoute(task);
  if (decision.platform === 'xiaohongshu') return xiaohongshuRoute(task, onCard);
  if (decision.platform !== 'dou_store') {
    const reply = '当前只完成抖店只读经营数据采集，' + (decision.platform || '该平台') + '适配器尚未发布，本次没有读取或操作店铺。';
    await finishTurn(turn, reply, { outcome: 'partial', reason: 'store_profile_adapter_unavailable' });
    return;
  }
  return douStoreRoute(task, onCard);
}

async function publicPageRoute(task: StoreTurn): Promise<void> {
  const { turn, decision } = task;
  const url = decision.targetUrl?.trim() ?? '';
  if (!url) throw new Error(NO_PUBLIC_URL_TEXT);
  const answer = await browserCall(
    task,
    'browser-open',
    { operation: 'open', profileId: browserProfileId('manager-public-', turn.expert.id), url },
    decision.requiresConfirmation === true,
  );
  const status = typeof answer.status === 'string' ? answer.status : 'opened';
  const address = typeof answer.url === 'string' && answer.url ? answer.url : url;
  if (status === 'waiting_user') {
    await finishTurn(turn, '已打开网页：' + address + '。页面需要你在浏览器中完成安全验证。', {
      outcome: 'partial',
      reason: 'browser_waiting_user',
    });
    return;
  }
  await finishTurn(turn, '已打开网页：' + address);
}

async function xiaohongshuRoute(task: StoreTurn, onCard: () => void): Promise<void> {
  const { turn } = task;
  requireSwitch(turn, 'xiaohongshuAnalytics', XIAOHONGSHU_CLOSED_TEXT, 'skills');
  await putRpaCard(task, '小红书前10篇笔记数据读取', 'xiaohongshu_read', 10, 'open-xiaohongshu', onCard);
  const answer = await browserCall(task, 'xiaohongshu-notes', {
    operation: 'collect_xiaohongshu_notes',
    profileId: xiaohongshuProfileId(cloudUserId()),
    limit: NOTE_LIMIT,
  });
  if (answer.status === 'waiting_user') {
    setCard(task, 'waiting_user', 10, 'xiaohongshu-login-required');
    await finishTurn(turn, XIAOHONGSHU_LOGIN_TEXT + pageLine(answer), { outcome: 'partial', reason: 'xiaohongshu_login_required' });
    return;
  }
  const rows = noteRows(answer as NotesAnswer);
  setCard(task, 'running', 72, 'export-xiaohongshu');
  const files = await generateOfficeFiles({
    text: notesSheetBody(rows),
    title: NOTES_SHEET_TITLE,
    taskId: turn.taskId,
    formats: ['xlsx'],
    saveToDesktop: true,
    images: [],
    fileToReplace: null,
    expertId: turn.expert.id,
  });
  if (files.length !== 1) throw new Error(NOTES_EXPORT_INCOMPLETE_TEXT);
  setCard(task, 'running', 88, 'verify-xiaohongshu-export');
  const reply = '文件已制作完成并保存到桌面：' + files.map((file) => file.name).join('、') + '。附件如下。';
  await completeWithReply(task, reply, 'persist-xiaohongshu-export', files);
}

async function douStoreRoute(task: StoreTurn, onCard: () => void): Promise<void> {
  const { turn, decision, profileId } = task;
  requireSwitch(turn, 'douStore', DOU_STORE_CLOSED_TEXT, 'skills');
  const capabilityId = decision.storeCapabilityId?.trim() ?? '';
  if (!capabilityId) throw new Error(NO_CAPABILITY_ID_TEXT);
  let capability: StoreCapability | null = null;
  if (capabilityId !== FULL_SNAPSHOT_ID) {
    capability = findCapability(capabilityId, profileId);
    if (!capability) throw new Error(UNKNOWN_CAPABILITY_TEXT);
  }
  const switches = expertSwitches(turn.expert.id);
  checkStoreDecision({ ...decision, storeCapabilityId: capabilityId }, capability, { productSelection: switches.productSelection === true }, () => {
    if (!turn.channel) page.set({ composerMenu: 'skills' });
  });
  if (decision.storeAction) return storeWriteRoute(task, capabilityId, onCard);
  const reading = await storeReadRoute(task, capabilityId, capability, onCard);
  if (reading) await analysisRoute(task, reading, onCard);
}

// A write the user confirmed in the platform's dialog; the images of a publication are the candidates'.
async function storeWriteRoute(task: StoreTurn, capabilityId: string, onCard: () => void): Promise<void> {
  const { turn, decision, profileId } = task;
  const action = decision.storeAction!;
  if (!window.confirm(writeConfirmationText(action))) {
    await finishTurn(turn, writeDeclinedText(action), { outcome: 'partial', reason: 'user_cancelled_store_write' });
    return;
  }
  const publish = action.type === 'product_publish';
  const paths = publish
    ? [action.mainImageAttachmentName ?? '', ...(action.auxiliaryImageAttachmentNames ?? [])].map((name) => productImagePath(task, name))
    : null;
  await putRpaCard(task, '抖店' + writeLabel(action.type), 'write', 8, 'open-store', onCard);
  const answer = await browserCall(
    task,
    'dou-store-write',
    {
      operation: 'execute_dou_store_write_action',
      profileId,
      capabilityId,
      douStoreAction: action,
      ...(paths ? { paths } : {}),
    },
    true,
  );
  if (answer.status === 'waiting_user') {
    setCard(task, 'waiting_user', 55, 'open-store');
    const reason = typeof answer.reason === 'string' && answer.reason ? answer.reason : 'store_write_waiting_user';
    await finishTurn(turn, writeWaitingText(answer), { outcome: 'partial', reason });
    return;
  }
  if (answer.verified !== true) throw new Error(WRITE_UNVERIFIED_TEXT);
  setCard(task, 'running', 94, 'persist-store');
  await completeWithReply(task, writeDoneText(action, answer), 'persist-store');
}

function productImagePath(task: StoreTurn, name: string): string {
  const images = task.candidates.filter((item) => item.kind === 'image' && item.name === name);
  if (images.length === 0) throw new Error('没有找到商品图片“' + name + '”，请重新添加或引用。');
  if (images.length > 1) throw new Error('找到多个同名商品图片“' + name + '”，请只保留一个或重新命名。');
  return images[0]!.path;
}

const record = (value: unknown): Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
// A field of the answer, else of its `data`.
const answerField = (answer: BrowserAnswer, key: string): unknown => answer[key] ?? record(answer.data)[key];
const nonEmpty = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value : null);

/**
 * A reading of the shop. Resolves to what the analysis reads when one is wanted, else to null once the
 * reply is saved (or the turn stopped for the user).
 */
async function storeReadRoute(task: StoreTurn, capabilityId: string, capability: StoreCapability | null, onCard: () => void): Promise<Reading | null> {
  const { turn, decision, profileId } = task;
  const selection = decision.selectionSpec !== undefined && decision.selectionSpec !== null;
  const subject = selection ? '智能选品' : (capability?.name ?? '经营数据');
  const read = capability?.readAdapter ?? null;
  const summary = read === 'business_summary' || read === 'industry_market' || capabilityId === FULL_SNAPSHOT_ID;
  const analysis = nonEmpty(decision.analysisGoal) !== null || selection;
  const reading = analysis || summary;
  const title = selection ? '抖音智能选品' : '抖店' + subject + (reading ? '读取' : '导航');
  await putRpaCard(task, title, reading ? 'read' : 'navigate', 8, 'open-store', onCard);
  let reply = '已进入抖店“' + subject + '”页面并完成只读检查，已按你的要求停止。未执行填写、上传、提交或其他平台写入操作。';
  const afterReading = () => setCard(task, 'running', 78, analysis ? 'analyze-store' : 'open-target');
  const call = async (step: string, request: Record<string, unknown>): Promise<BrowserAnswer | null> => {
    const answer = await browserCall(task, step, { profileId, ...request });
    if (answer.status !== 'waiting_user') return answer;
    setCard(task, 'waiting_user', 8, 'open-store');
    await finishTurn(turn, STORE_LOGIN_TEXT + pageLine(answer), { outcome: 'partial', reason: 'browser_waiting_user' });
    return null;
  };
  const now = new Date().toISOString();
  let data: Record<string, unknown>;

  if (selection) {
    const answer = await call('dou-store-selection', { operation: 'collect_dou_store_selection', capabilityId, selectionSpec: decision.selectionSpec });
    if (!answer) return null;
    afterReading();
    data = {
      schemaVersion: 1,
      dataStatus: 'verified_product_selection',
      platform: DOU_STORE_PLATFORM,
      profileId,
      collectedAt: answer.collectedAt ?? now,
      selectionResult: answer,
    };
  } else if (read === 'industry_market') {
    const market = await categoryMarket(task, capabilityId, call, afterReading);
    if (!market) return null;
    ({ reply, data } = market);
  } else if (capabilityId === FULL_SNAPSHOT_ID) {
    const answer = await call('dou-store-readonly', { operation: 'collect_dou_store_readonly' });
    if (!answer) return null;
    afterReading();
    const snapshot = answer as StoreSnapshot;
    recordStoreSnapshot(profileId, snapshot, turn.expert.id);
    reply = storeDataSummaryText(snapshot as Parameters<typeof storeDataSummaryText>[0]);
    data = snapshotData(profileId, snapshot);
  } else {
    const answer = await call('dou-store-capability', { operation: 'collect_dou_store_capability', capabilityId });
    if (!answer) return null;
    afterReading();
    const capabilityData = answer.data ?? null;
    const menuCatalog = record(capabilityData).menuCatalog;
    const shopName = answerField(answer, 'shopName');
    if (menuCatalog !== undefined && menuCatalog !== null) {
      recordStoreMenu(profileId, menuCatalog, shopName, answerField(answer, 'collectedAt'), turn.expert.id);
    }
    if (read === 'business_summary' && capabilityData) {
      reply = storeDataSummaryText({ ...record(capabilityData), shopName: nonEmpty(shopName) } as Parameters<typeof storeDataSummaryText>[0]);
    }
    data = {
      schemaVersion: 3,
      dataStatus: 'verified_platform_capability',
      stores: [
        {
          platform: DOU_STORE_PLATFORM,
          authorizationStatus: 'connected',
          profileId,
          collectedAt: answer.collectedAt ?? now,
          capabilityCatalog: capabilityCatalog(profileId),
          selectedCapability: answer.capability ?? null,
          capabilityData,
        },
      ],
    };
  }
  if (analysis) return { data, selection };
  await completeWithReply(task, reply, 'verify-checkpoint');
  return null;
}

type ReadCall = (step: string, request: Record<string, unknown>) => Promise<BrowserAnswer | null>;

interface CategoryResolution {
  selectedCategoryId?: string | null;
  selectedCategoryPath?: string[] | string | null;
  needsClarification?: boolean | null;
  clarification?: string | null;
}

const pathText = (path: unknown): string => (Array.isArray(path) ? path.join(' > ') : typeof path === 'string' ? path : '');

// The category market: the shop's live categories, the model's match for the concept, then the market.
async function categoryMarket(
  task: StoreTurn,
  capabilityId: string,
  call: ReadCall,
  afterReading: () => void,
): Promise<{ reply: string; data: Record<string, unknown> } | null> {
  const { turn, decision, profileId } = task;
  const concept = decision.categoryConcept ?? '';
  const inventory = await call('dou-store-industry-categories', { operation: 'collect_dou_store_capability', capabilityId });
  if (!inventory) return null;
  const candidates = record(inventory.data).categoryCandidates;
  const list = Array.isArray(candidates) ? candidates : [];
  if (answerField(inventory, 'categoryStatus') === 'no_authorized_categories' || list.length === 0) {
    setCard(task, 'running', 90, 'open-target');
    return {
      reply: nonEmpty(answerField(inventory, 'categoryStatusMessage')) ?? NO_CATEGORIES_TEXT,
      data: {
        schemaVersion: 1,
        dataStatus: 'no_authorized_categories',
        platform: DOU_STORE_PLATFORM,
        profileId,
        categoryConcept: concept,
        categoryInventory: inventory.data ?? null,
      },
    };
  }
  const resolution =
    (await invokeCommand<CategoryResolution | null>('resolve_store_manager_category', {
      ...caller(task),
      stepId: turn.taskId + '-resolve-industry-category',
      request: { requestedConcept: concept, candidates: list },
    })) ?? {};
  if (resolution.needsClarification === true || !resolution.selectedCategoryId) {
    setCard(task, 'waiting_user', 58, 'analyze-store');
    await finishTurn(turn, nonEmpty(resolution.clarification) ?? CATEGORY_AMBIGUOUS_TEXT, {
      outcome: 'partial',
      reason: 'category_match_ambiguous',
    });
    return null;
  }
  const market = await browserCall(task, 'dou-store-industry-market', {
    operation: 'collect_dou_store_industry_market',
    profileId,
    capabilityId,
    industryMarketSelection: { selectedCategoryId: resolution.selectedCategoryId, selectedCategoryPath: resolution.selectedCategoryPath ?? null },
  });
  if (market.status === 'waiting_user') {
    setCard(task, 'waiting_user', 58, 'open-store');
    await finishTurn(turn, MARKET_LOGIN_TEXT, { outcome: 'partial', reason: 'browser_waiting_user' });
    return null;
  }
  afterReading();
  const path = pathText(record(answerField(market, 'selectedCategory')).categoryPath) || pathText(resolution.selectedCategoryPath);
  const status = nonEmpty(answerField(market, 'marketDataStatus'));
  let reply: string;
  if (status === 'market_data_no_data') {
    reply = '已按抖店实时类目匹配到“' + path + '”，但电商罗盘当前没有该类目的可统计行业数据。';
  } else {
    const metrics = answerField(market, 'metrics');
    const shown = (Array.isArray(metrics) ? metrics : []).map((item) => String(record(item).label ?? '') + '：' + String(record(item).value ?? ''));
    const period = nonEmpty(answerField(market, 'period')) ?? '当前周期';
    reply = '已按抖店实时类目匹配到“' + path + '”，并读取' + period + '行业大盘' + (shown.length ? '：' + shown.join('；') : '。');
  }
  setCard(task, 'running', 90, 'open-target');
  return {
    reply,
    data: {
      schemaVersion: 1,
      dataStatus: status ?? 'market_data_available',
      platform: DOU_STORE_PLATFORM,
      profileId,
      requestedConcept: concept,
      categoryResolution: resolution,
      market,
    },
  };
}

const valueOrNull = (value: unknown) => (value === undefined ? null : value);

function snapshotData(profileId: string, snapshot: StoreSnapshot): Record<string, unknown> {
  return {
    schemaVersion: 2,
    dataStatus: 'verified_platform_snapshot',
    stores: [
      {
        platform: DOU_STORE_PLATFORM,
        name: snapshot.shopName,
        authorizationStatus: 'connected',
        profileId,
        period: valueOrNull(snapshot.period),
        collectedAt: snapshot.collectedAt,
        sourceUrl: valueOrNull(snapshot.sourceUrl),
        rpaCapabilities: valueOrNull(snapshot.menuCatalog),
        metrics: {
          transactionAmount: snapshot.transactionAmount,
          transactionOrders: snapshot.transactionOrders,
          productExposure: valueOrNull(snapshot.productExposure),
          productClicks: valueOrNull(snapshot.productClicks),
          refundAmount: valueOrNull(snapshot.refundAmount),
          orders: valueOrNull(snapshot.orders),
          products: valueOrNull(snapshot.products),
          afterSales: valueOrNull(snapshot.afterSales),
          bestProduct: valueOrNull(snapshot.bestProduct),
        },
      },
    ],
  };
}

// ---------------------------------------------------------------- analysis

// The documents an analysis rests on: each candidate file read whole.
async function attachedDocuments(candidates: readonly ScopedAttachment[]): Promise<AttachedDocument[]> {
  const documents: AttachedDocument[] = [];
  for (const file of candidates.filter((item) => item.kind === 'file')) {
    const preview = await readDocumentPreview(file);
    if (preview.truncated) throw new Error('《' + file.name + '》读取不完整，请拆分资料后重试；本次未按残缺数据继续分析。');
    const text = preview.text ?? '';
    if (text.trim() === '') throw new Error('《' + file.name + '》没有提取到可读正文，本次未继续分析。');
    documents.push({ name: file.name, text });
  }
  return documents;
}

interface Knowledge {
  hits: MarkedHit[];
  notes: string[];
}

async function searchKnowledge(task: StoreTurn, scopes: readonly string[], query: string): Promise<Knowledge> {
  const { turn } = task;
  const knowledge: Knowledge = { hits: [], notes: [] };
  if (scopes.length === 0) return knowledge;
  if (!expertSwitches(turn.expert.id).knowledge) {
    knowledge.notes.push(KNOWLEDGE_OFF_NOTE);
    return knowledge;
  }
  for (const scope of scopes) {
    try {
      const answer = await invokeCommand<{ results?: KnowledgeHit[] | null } | null>('search_knowledge', {
        ...caller(task),
        stepId: turn.taskId + '-knowledge-' + scope,
        request: { query, category: scope, topK: KNOWLEDGE_TOP_K },
        confirmed: false,
        memoryEnabled: false,
      });
      knowledge.hits.push(...markHits(scope, Array.isArray(answer?.results) ? answer.results : []));
    } catch {
      knowledge.notes.push(failedScopeNote(scope));
    }
  }
  return knowledge;
}

// The analysis over the reading's data (or the cached shop records), planned by the router's second
// stage and answered by the model with the module's skill prompt.
async function analysisRoute(task: StoreTurn, reading: Reading | null, onCard: () => void): Promise<void> {
  const { turn, profileId } = task;
  const expertId = turn.expert.id;
  requireSwitch(turn, 'storeOperations', OPERATIONS_CLOSED_TEXT, 'skills');
  if (!task.card) await putRpaCard(task, '店铺运营分析', undefined, 12, 'analyze-store', onCard);
  const documents = await attachedDocuments(task.candidates);
  const context = reading ? { ...reading.data, attachedDocuments: documents } : cachedStoreContext(documents, profileId);
  const contextText = JSON.stringify(context);
  setCard(task, 'running', 82, 'analyze-store');
  const memoryEnabled = expertSwitches(expertId).memory;
  const plan = await invokeCommand<StoreManagerDecision>('route_store_manager_agent', {
    ...caller(task),
    stepId: turn.taskId + '-analysis-resources',
    request: {
      prompt: turn.text,
      stage: 'analysis_resources',
      localDataContext: contextText,
      history: task.history,
      memoryContext: null,
      attachments: task.routed.inventory.contexts,
      fileInventoryComplete: false,
    },
    memoryEnabled,
  });
  if (plan.ready === false) {
    setCard(task, 'waiting_user', 82, 'analyze-store');
    await saveChatMessage('assistant', nonEmpty(plan.reply) ?? ANALYSIS_CLARIFY_DEFAULT, { taskId: turn.taskId, expertId });
    return;
  }
  const module = plan.operationsModule ?? '';
  const moduleName = storeOperationsModuleName(module);
  if (!moduleName) throw new Error(NO_MODULE_TEXT);
  const selection = reading?.selection === true;
  if (selection !== (module === 'product_selection')) throw new Error(MODULE_MISMATCH_TEXT);

  const knowledge = await searchKnowledge(task, plan.knowledgeScopes ?? [], plan.knowledgeQuery ?? '');
  const skillPrompt = selection ? douyinSelectionSkillPrompt : storeOperationsSkillPrompt;
  const dataMessage =
    '本地经营数据：' +
    contextText +
    '\n\n可选知识参考：' +
    (knowledge.hits.length ? knowledgeText(knowledge.hits) : NO_KNOWLEDGE_TEXT) +
    (knowledge.notes.length ? '\n\n知识状态：' + knowledge.notes.join('\n') : '');
  const content = task.decision.needsVision === true ? await buildImageContent(turn.text, task.candidates) : turn.text;
  const messages: ChatMessage[] = [
    {
      role: 'system',
      content:
        skillPrompt +
        '\n\n执行层已校验本次运营模块：' +
        moduleName +
        '（' +
        module +
        '）。只能按该模块组织主交付物，不得自行改换模块。Cookie、登录态和平台执行结果只能由本地执行层确认。',
    },
    ...task.history,
    { role: 'system', content: dataMessage },
    { role: 'user', content },
  ];
  const answer = await runCloudChat({
    expertId,
    taskId: turn.taskId,
    stepId: turn.taskId + '-analysis',
    request: { prompt: turn.text, messages, taskId: turn.taskId + ':final', extraPayload: { temperature: 0.2 } },
    memoryEnabled,
  });
  const reply = modelReplyText(answer);
  if (reply.trim() === '') throw new Error(NO_ANALYSIS_TEXT);
  setCard(task, 'running', 94, 'persist-store');
  await completeWithReply(task, withSources(reply, knowledge.hits), 'persist-store');
}

