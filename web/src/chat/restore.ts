// What reopening a conversation brings back: the task cards its messages and stored task snapshots stand
// for, the legal task cards of its legal and finance turns, and at most one piece of interrupted work to
// resume. Resuming never starts paid work the user has not confirmed, and never runs paid work twice:
// each resumption holds the expert's turn lock, and work already running in this page is left to it.

import { invokeCommand } from '../bridge';
import { errorMessage, transportErrorText } from '../bridge/errorText';
import { clearVisualWorkState, getVisualWorkState, type VisualWorkState } from '../experts/visualWork';
import { conversationIdFor, pageMessageOf, readNewestMessages } from '../experts/experts';
import type { PageExpert, TemplateId } from '../experts/types';
import { patchRun } from '../state/pageState';
import {
  advanceLegalPhase,
  cardTask,
  collapseTaskCardSoon,
  completeLegalTask,
  failedTask,
  isUnderWay,
  findLegalTaskCard,
  findTaskCard,
  legalCardFields,
  patchLegalTaskCard,
  patchTaskCard,
  showStoredTaskCard,
  updateCardTask,
} from './cards/registers';
import { LEGAL_INTERRUPTED_MARKER, writeLegalInterruption } from './cards/snapshot';
import { INTERRUPTED_CARD_TEXT, outputAttachment } from './cards/texts';
import type {
  CardTask,
  CardTaskStatus,
  DesignInput,
  DesignOutput,
  DesignPreview,
  DesignReport,
  LegalTaskCard,
  LegalTaskSnapshot,
  NamedDigest,
  RpaMode,
  TaskCard,
  TaskCardKind,
} from '../types/cards';
import { isDeckFile, writtenFiles } from './library';
import { claimExpert, releaseExpert } from './send';
import { recordTaskOutcome } from './turn/records';
import { turnErrorFor } from './turn';
import { legalTaskTitle } from './turns/legalFinanceText';
import { designHistory, runDesign, showDesignDelivery, storedDelivery } from './turns/visual/design';
import { isJobPollStopped, jobCreationOf, repeatEvery } from './turns/visual/polls';
import { keptReverseResult, resumeVideoReverse, REVERSE_CARD_TITLE, reverseResultPresentable, type KeptJobLink } from './turns/visual/reverse';
import { resumeVideoJob as resumeVideoCreation, runVideoJob } from './turns/visual/video';
import type { PendingVideo } from '../types/visual';
import type { MessageRecord, PageAttachment, PageMessage } from '../types/messages';

export const PREVIEW_EXPIRED_PREFIX = '待确认图片已失效，请重新预览：';
export const OLD_VIDEO_STATE_TEXT = '旧画布视频任务已停止恢复，请重新发起直接视频任务。';
export const OLD_CANVAS_PLAN_TEXT = '旧版画布计划已停止恢复；请重新提交当前支持的视觉任务。';

const VISUAL_MARKER = 'nuvra.visual_task_snapshot';
const RPA_MARKER = 'nuvra.rpa_task_snapshot';
const KINDS = new Set<string>(['visual', 'image', 'video', 'reverse', 'office', 'document', 'copywriting', 'rpa']);
const RPA_MODES = new Set<string>(['read', 'navigate', 'write', 'xiaohongshu_read']);
const STATUSES = new Set<string>([
  'previewed',
  'queued',
  'running',
  'billing_pending',
  'waiting_review',
  'paused',
  'completed',
  'failed',
  'cancelled',
  'waiting_user',
]);
const TERMINAL = new Set<string>(['completed', 'failed', 'cancelled']);
const IMAGE_INTENTS = new Set<string>(['image_generate', 'main_image', 'detail_images', 'image_edit']);
const JOB_LINK_TEMPLATES = new Set<TemplateId>(['visual', 'manager', 'copywriter', 'document']);

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const isText = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';
const isTerminal = (card: Pick<TaskCard, 'task'>) => TERMINAL.has(card.task.status);

export function isVisualTaskId(taskId: string | null | undefined): boolean {
  return !!taskId && ['design-', 'visual-video-', 'visual-work-'].some((prefix) => taskId.startsWith(prefix));
}

function digests(value: unknown): NamedDigest[] {
  if (!Array.isArray(value)) return [];
  return value.filter((item) => isObject(item) && isText(item.name) && isText(item.sha256)).map((item) => ({ name: item.name as string, sha256: item.sha256 as string }));
}

function checkpointOf(task: Json): Json | null {
  return isObject(task.checkpoint) ? task.checkpoint : null;
}

function checkpointInput(task: Json): DesignInput | null {
  const preview = checkpointOf(task)?.descriptionPreview;
  return isObject(preview) && isObject(preview.input) ? (preview.input as DesignInput) : null;
}

/** The card a stored task snapshot stands for, or null when the message is not a valid snapshot. */
export function snapshotCardOf(record: Pick<MessageRecord, 'role' | 'kind' | 'content' | 'taskId'>, shownExpertId: string): TaskCard | null {
  if (record.role !== 'system' || record.kind !== 'task_card' || !record.taskId) return null;
  let value: unknown;
  try {
    value = JSON.parse(record.content);
  } catch {
    return null;
  }
  if (!isObject(value) || value.schemaVersion !== 1 || value.taskId !== record.taskId) return null;
  const rpa = value.marker === RPA_MARKER;
  if (!rpa && value.marker !== VISUAL_MARKER) return null;
  const task = value.task;
  if (!isObject(task) || task.taskId !== record.taskId) return null;
  if (!isText(value.anchorMessageId) || !isText(value.title) || typeof value.kind !== 'string' || !KINDS.has(value.kind)) return null;
  if (rpa !== (value.kind === 'rpa')) return null;
  if (rpa && !RPA_MODES.has(value.rpaMode as string)) return null;
  if (typeof task.status !== 'string' || !STATUSES.has(task.status)) return null;
  if (typeof task.progress !== 'number' || !Number.isFinite(task.progress)) return null;
  const revision = (key: 'parentTaskId' | 'targetResourceKey' | 'parentRevisionId' | 'currentRevisionId') =>
    typeof value[key] === 'string' ? { [key]: value[key] } : {};
  return {
    id: record.taskId,
    ownerExpertId: isText(value.ownerExpertId) ? value.ownerExpertId : shownExpertId,
    anchorMessageId: value.anchorMessageId,
    kind: value.kind as TaskCardKind,
    title: value.title,
    ...(rpa ? { rpaMode: value.rpaMode as RpaMode } : {}),
    task: task as CardTask,
    expanded: task.status !== 'completed',
    videoMeta: isObject(value.videoMeta) ? (value.videoMeta as unknown as TaskCard['videoMeta']) : null,
    ...(value.requiresConfirmation === true ? { requiresConfirmation: true } : {}),
    sourceImages: digests(value.sourceImages),
    resultImages: digests(value.resultImages),
    frozenInput: isObject(value.frozenInput) ? (value.frozenInput as DesignInput) : checkpointInput(task),
    outputPaths: [],
    ...revision('parentTaskId'),
    ...revision('targetResourceKey'),
    ...revision('parentRevisionId'),
    ...revision('currentRevisionId'),
    ...(value.interrupted === true ? { interrupted: true } : {}),
    ...(value.interrupted === true && value.stoppedWithProgram === true ? { stoppedWithProgram: true } : {}),
  };
}

/** A card for finished work, shown folded under the user message that asked for it. */
function finishedCard(expert: PageExpert, taskId: string, anchor: PageMessage, kind: TaskCardKind, title: string, step?: string): TaskCard {
  return { id: taskId, ownerExpertId: expert.id, anchorMessageId: anchor.id, kind, title, task: cardTask(taskId, 'completed', 100, step), expanded: false };
}

const isMedia = (attachment: PageAttachment) => attachment.kind === 'image' || attachment.kind === 'video';
const videoPaths = (media: readonly PageAttachment[]) => media.filter((item) => item.kind === 'video').map((item) => item.path);

interface JobLink extends KeptJobLink {
  intent?: string | null;
}

function reverseCard(expert: PageExpert, taskId: string, anchor: PageMessage, link: JobLink): TaskCard {
  const status = link.status ?? '';
  const [state, progress]: [CardTaskStatus, number] =
    status === 'succeeded' || status === 'completed'
      ? reverseResultPresentable(keptReverseResult(link))
        ? ['completed', 100]
        : ['failed', 90]
      : ['failed', 'cancelled', 'error'].includes(status)
        ? ['failed', 20]
        : ['running', 10];
  return {
    id: taskId,
    ownerExpertId: expert.id,
    anchorMessageId: anchor.id,
    kind: 'reverse',
    title: REVERSE_CARD_TITLE,
    task: cardTask(taskId, state, progress),
    expanded: state !== 'completed',
  };
}

// A per-item read: a failure counts as no answer.
async function readOrNull<T>(name: string, args: object): Promise<T | null> {
  try {
    return (await invokeCommand<T | null>(name, args)) ?? null;
  } catch {
    return null;
  }
}

// What the core said of one of its tasks: the task, that it holds no such task, or nothing at all (the
// read failed: no room, a store error), which says nothing about the task.
type CoreTaskRead<T> = { task: T } | 'absent' | 'unread';

const NOT_FOUND = /^task not found: /;

async function readCoreTask<T extends { taskId?: string }>(name: string, taskId: string): Promise<CoreTaskRead<T>> {
  try {
    const task = await invokeCommand<T | null>(name, { taskId });
    return task?.taskId === taskId ? { task } : 'absent';
  } catch (error) {
    return NOT_FOUND.test(errorMessage(error)) ? 'absent' : 'unread';
  }
}

const readDesignTask = (taskId: string) => readCoreTask<CardTask>('get_ecommerce_design_task', taskId);

// Cards whose work writes files (Word, Excel, decks, PDFs) that the reply would have carried.
const FILE_KINDS = new Set<TaskCardKind>(['office', 'document', 'copywriting']);

/** The interrupted document task handed back to the document turn. */
export interface DocumentResume {
  taskId: string;
  taskExpertId: string;
  prompt: string;
  userMessage: PageMessage;
  historyMessages: PageMessage[];
}

/** What the document turn lends to the opening: its running tasks, and the resumption of one. */
export interface DocumentResumeHooks {
  running(taskId: string): boolean;
  resume(expert: PageExpert, record: DocumentResume): Promise<void>;
}

let documentHooks: DocumentResumeHooks | null = null;

export function setDocumentResumeHooks(hooks: DocumentResumeHooks | null): void {
  documentHooks = hooks;
}

/** The one piece of work an opening resumes. */
export type Resumption =
  | { kind: 'recover_design'; taskId: string }
  | { kind: 'run_design'; preview: DesignPreview }
  | { kind: 'video_job'; pending: PendingVideo }
  | { kind: 'document'; resume: DocumentResume }
  // A video or reverse-analysis card whose job exists or may exist: followed by the job's own code.
  | { kind: 'cloud_job'; card: TaskCard };

export interface ConversationRead {
  messages: PageMessage[];
  // Cards built from the messages (and from the pending visual work), in reading order.
  cards: TaskCard[];
  // Cards built from the stored snapshots, in reading order.
  snapshots: TaskCard[];
  legalCards: LegalTaskCard[];
  // The image and video attachments of hidden messages, per visual task.
  media: Map<string, PageAttachment[]>;
  interruptedDocument: TaskCard | null;
  resumption: Resumption | null;
  // Design tasks the core holds queued or running, and of those the running ones, which the core
  // carries on by itself.
  designsInCore: string[];
  designsRunningInCore: string[];
  // The kind of the reply stored for a task, per task: a stored reply says the task is done.
  replies: Map<string, string>;
  // Cards whose stored snapshot is behind what the opening learned (a reply stored, an end in the core).
  settled: TaskCard[];
  // Running legal cards whose reply is stored; their core task still has to be completed.
  answeredLegal: LegalTaskCard[];
}

// A message's attachments that the page can show: images, videos and files that have a path.
function shownAttachments(record: MessageRecord, message: PageMessage): PageAttachment[] {
  return message.attachments.filter((attachment, index) => {
    const kind = record.attachments[index]?.kind;
    return (kind === 'image' || kind === 'video' || kind === 'file') && attachment.path !== '';
  });
}

function hiddenDocumentImages(expert: PageExpert, message: PageMessage): boolean {
  return (
    expert.templateId === 'document' &&
    message.role === 'assistant' &&
    !!message.taskId?.startsWith('document-work-') &&
    message.attachments.length > 0 &&
    message.attachments.every((attachment) => attachment.kind === 'image')
  );
}

async function legalCardFor(expert: PageExpert, message: PageMessage): Promise<LegalTaskCard | null> {
  const template = expert.templateId;
  const prefix = template === 'legal' ? 'legal-answer-' : template === 'finance' ? 'finance-answer-' : null;
  if (!prefix || !message.taskId?.startsWith(prefix)) return null;
  const snapshot = await readOrNull<LegalTaskSnapshot>('get_legal_task', { taskId: message.taskId });
  if (!snapshot) return null;
  const fields = legalCardFields(snapshot);
  return {
    id: message.taskId,
    ownerExpertId: expert.id,
    anchorMessageId: message.id,
    title: legalTaskTitle(template as 'legal' | 'finance', snapshot.action),
    ...fields,
    route: template,
    expanded: fields.status !== 'completed',
  };
}

// The card of a message that stands for finished work, or null.
function assistantCard(expert: PageExpert, message: PageMessage, lastUser: PageMessage): TaskCard | null {
  const taskId = message.taskId!;
  const template = expert.templateId;
  if (message.attachments.some((attachment) => attachment.kind === 'file')) {
    if (!JOB_LINK_TEMPLATES.has(template)) return null;
    return template === 'document'
      ? finishedCard(expert, taskId, lastUser, 'document', '文档处理', 'persist-document')
      : finishedCard(expert, taskId, lastUser, 'office', '文档生成', 'persist-office');
  }
  if (template === 'copywriter') return finishedCard(expert, taskId, lastUser, 'copywriting', '专业文案创作', 'persist-copywriting');
  if (template === 'manager' && taskId.startsWith('manager-work-')) {
    return { ...finishedCard(expert, taskId, lastUser, 'rpa', '抖店经营数据同步', 'persist-store'), rpaMode: 'read' };
  }
  return null;
}

/** Reads the newest messages of a conversation into messages, cards and the work to resume. */
export async function readConversation(records: readonly MessageRecord[], expert: PageExpert): Promise<ConversationRead> {
  const read: ConversationRead = {
    messages: [],
    cards: [],
    snapshots: [],
    legalCards: [],
    media: new Map(),
    interruptedDocument: null,
    resumption: null,
    designsInCore: [],
    designsRunningInCore: [],
    replies: new Map(),
    settled: [],
    answeredLegal: [],
  };
  const interruptedLegal = new Set<string>();
  const visual = expert.templateId === 'visual';
  let lastUser: PageMessage | null = null;
  const putCard = (card: TaskCard) => {
    read.cards = [...read.cards.filter((item) => item.id !== card.id), card];
  };

  for (const record of records) {
    if (record.role === 'system') {
      const card = snapshotCardOf(record, expert.id);
      if (card) await takeSnapshot(read, card);
      else if (isLegalInterruption(record)) interruptedLegal.add(record.taskId!);
      continue;
    }
    if (record.role !== 'user' && record.role !== 'assistant') continue;
    const stored = pageMessageOf(record);
    if (!stored) continue;
    const message: PageMessage = { ...stored, attachments: shownAttachments(record, stored) };

    if (message.display === false || hiddenDocumentImages(expert, message)) {
      read.messages.push({ ...message, display: false });
      if (visual && isVisualTaskId(message.taskId)) {
        const known = read.media.get(message.taskId!) ?? [];
        read.media.set(message.taskId!, [...known, ...message.attachments.filter(isMedia)]);
      }
      continue;
    }

    if (message.role === 'user') {
      lastUser = message;
      read.messages.push(message);
      const legal = await legalCardFor(expert, message);
      if (legal) read.legalCards.push(legal);
      if (JOB_LINK_TEMPLATES.has(expert.templateId) && message.taskId) {
        const link = await readOrNull<JobLink>('get_canvas_job_link', { localTaskId: message.taskId });
        if (link?.intent === 'video_reverse') {
          const card = reverseCard(expert, message.taskId, message, link);
          putCard(card);
          // The analysis the program fetched is the job's end, whatever the card stored before it says.
          if (card.task.status === 'completed') read.settled.push(card);
        }
      }
      continue;
    }

    if (message.role === 'assistant' && message.taskId) read.replies.set(message.taskId, record.kind);
    const media = message.attachments.filter(isMedia);
    if (visual && isVisualTaskId(message.taskId) && lastUser && media.length > 0) {
      const video = media.some((item) => item.kind === 'video');
      putCard({
        ...finishedCard(expert, message.taskId!, lastUser, video ? 'video' : 'image', video ? '视频生成' : '图片生成'),
        restoredAttachments: media,
        resultImages: media.filter((item) => item.sha256).map((item) => ({ name: item.name, sha256: item.sha256! })),
        outputPaths: videoPaths(media),
      });
      continue;
    }
    read.messages.push(message);
    if (record.kind === 'task_card' && message.taskId && lastUser) {
      const card = assistantCard(expert, message, lastUser);
      if (card) putCard(card);
    }
  }
  read.legalCards = await Promise.all(
    read.legalCards.map(async (card) => {
      const settled = settledLegalCard(read, card, interruptedLegal);
      const files = settled.interrupted ? await writtenFiles(card.id) : [];
      return files.length ? { ...settled, restoredAttachments: files } : settled;
    }),
  );
  await keepDocumentWithResult(read);
  if (!read.resumption) read.resumption = await cloudJobToFollow(read);
  return read;
}

function isLegalInterruption(record: Pick<MessageRecord, 'kind' | 'content' | 'taskId'>): boolean {
  if (record.kind !== 'task_card' || !record.taskId) return false;
  try {
    const value: unknown = JSON.parse(record.content);
    return isObject(value) && value.marker === LEGAL_INTERRUPTED_MARKER && value.taskId === record.taskId;
  } catch {
    return false;
  }
}

// A legal card as the opening shows it: a running task whose reply is stored is done, and a failed one
// that stopped with its page says so.
function settledLegalCard(read: ConversationRead, card: LegalTaskCard, interrupted: ReadonlySet<string>): LegalTaskCard {
  if (card.status === 'running' && read.replies.has(card.id)) {
    const answered: LegalTaskCard = { ...card, status: 'completed', progress: 100, phase: 'done', expanded: false };
    read.answeredLegal.push(answered);
    return answered;
  }
  return card.status === 'failed' && interrupted.has(card.id) ? { ...card, interrupted: true, expanded: true } : card;
}

// A document task that stored its reply, or wrote files other than a deck's, is never run again: it
// either comes back completed or stops with its files. A deck's files are left to its resumption, which
// answers with them once the program has written them whole, and makes the deck again otherwise.
async function keepDocumentWithResult(read: ConversationRead): Promise<void> {
  const card = read.interruptedDocument;
  if (!card) return;
  if (answered(read, card.id) || (await writtenFiles(card.id)).some((file) => !isDeckFile(file))) read.interruptedDocument = null;
}

// A task card's reply is a message of the card kind under its task.
const answered = (read: ConversationRead, taskId: string) => read.replies.get(taskId) === 'task_card';

// Takes a snapshot card. A design the core holds takes the core's task: one still queued there is the
// work to resume, and one the core finished after the page that ran it closed comes back completed and
// is stored so (a design cut off before its card recorded the checkpoint is asked for too).
async function takeSnapshot(read: ConversationRead, card: TaskCard): Promise<void> {
  if (card.kind === 'document' && card.task.status === 'running' && !read.interruptedDocument && !documentHooks?.running(card.id)) {
    read.interruptedDocument = card;
  }
  const underWay = isUnderWay(card.task);
  if (card.kind === 'image' && (underWay || checkpointOf(card.task)?.executionBackend === 'direct_image_2')) {
    const found = await readDesignTask(card.id);
    const task = typeof found === 'object' ? found.task : null;
    if (found === 'unread' && underWay) {
      // Nothing is known: the card stays as it was and the follow-up asks again.
      read.designsInCore.push(card.id);
      read.designsRunningInCore.push(card.id);
    } else if (task && (task.status === 'queued' || task.status === 'running')) {
      card = { ...card, task };
      read.designsInCore.push(card.id);
      if (task.status === 'running') read.designsRunningInCore.push(card.id);
      if (task.status === 'queued' && !read.resumption) read.resumption = { kind: 'recover_design', taskId: card.id };
    } else if (task?.status === 'completed' && underWay) {
      // Completed in the core after its page went (the program stored its delivery): the page that takes
      // it over stores the card as completed.
      card = { ...card, task: { ...task, progress: 100 }, expanded: false };
      read.settled.push(card);
    } else if (task && TERMINAL.has(task.status) && underWay) {
      // Failed or cancelled in the core after its page closed: shown and kept as the core ended it.
      card = { ...card, task: { ...card.task, ...task }, expanded: true };
      read.settled.push(card);
    }
  }
  read.snapshots = [...read.snapshots.filter((item) => item.id !== card.id), card];
}

function imageTitle(intent: unknown): string {
  if (intent === 'detail_images') return '商品详情图';
  if (intent === 'image_edit') return '图片编辑';
  return '图片生成';
}

async function hasCloudJob(taskId: string): Promise<boolean> {
  const link = await readOrNull<JobLink>('get_canvas_job_link', { localTaskId: taskId });
  return !!link?.jobId;
}

/** What the stored visual work of a conversation gives the opening. */
export interface VisualWorkRestore {
  pendingPreview: DesignPreview | null;
  pendingVideo: PendingVideo | null;
  errors: string[];
}

function knownCard(read: ConversationRead, taskId: string): TaskCard | undefined {
  return read.cards.find((card) => card.id === taskId) ?? read.snapshots.find((card) => card.id === taskId);
}

// Gives a known card what the restored work needs, or adds the card when there is none.
function placeWorkCard(read: ConversationRead, card: TaskCard, fields: Partial<TaskCard>): void {
  const known = knownCard(read, card.id);
  if (!known) {
    read.cards.push(card);
    return;
  }
  const patch = (item: TaskCard) => (item.id === card.id ? { ...item, ...fields } : item);
  read.cards = read.cards.map(patch);
  read.snapshots = read.snapshots.map(patch);
}

/**
 * Restores the visual expert's stored work: a pending image or video confirmation is shown again with
 * its buttons, and runs on its own only when its task already has a cloud job; older kinds are cleared.
 * Without another resumption, the newest recoverable design job is resumed.
 */
export async function restoreVisualWork(expert: PageExpert, read: ConversationRead): Promise<VisualWorkRestore> {
  const restored: VisualWorkRestore = { pendingPreview: null, pendingVideo: null, errors: [] };
  let state: VisualWorkState | null = null;
  try {
    state = await getVisualWorkState(expert);
  } catch {
    state = null;
  }
  if (state?.kind === 'image_confirmation') await restoreImageConfirmation(expert, read, state, restored);
  else if (state?.kind === 'video_confirmation') await restoreVideoConfirmation(expert, read, state, restored);
  else if (state?.kind === 'canvas_plan_confirmation') {
    await clearVisualWorkState(state.taskId, expert).catch(() => undefined);
    restored.errors.push(OLD_CANVAS_PLAN_TEXT);
  }
  if (!read.resumption) await restoreRecoverableJob(read);
  return restored;
}

async function restoreImageConfirmation(expert: PageExpert, read: ConversationRead, state: VisualWorkState, restored: VisualWorkRestore) {
  const stored = state.payload?.preview;
  if (!isObject(stored) || !isText(stored.previewId) || stored.taskId !== state.taskId) return;
  const known = knownCard(read, state.taskId);
  // A task that already finished has nothing left to confirm; its stale state goes.
  if (known && (known.task.status === 'completed' || known.task.status === 'cancelled')) {
    await clearVisualWorkState(state.taskId, expert).catch(() => undefined);
    return;
  }
  // A design the core holds under way was confirmed (in another page, perhaps): the card shows it as the
  // core runs it, and the stored state is left to the page that runs it.
  if (read.designsInCore.includes(state.taskId)) return;
  let preview: DesignPreview;
  try {
    preview = await invokeCommand<DesignPreview>('restore_ecommerce_design_preview', { preview: stored });
  } catch (error) {
    await clearVisualWorkState(state.taskId, expert).catch(() => undefined);
    restored.errors.push(PREVIEW_EXPIRED_PREFIX + transportErrorText(error));
    return;
  }
  restored.pendingPreview = preview;
  const job = await hasCloudJob(state.taskId);
  const task = job ? cardTask(preview.taskId, 'running', 0) : cardTask(preview.taskId, 'previewed', 0);
  placeWorkCard(
    read,
    {
      id: preview.taskId,
      ownerExpertId: expert.id,
      anchorMessageId: state.anchorMessageId,
      kind: 'image',
      title: imageTitle(preview.input?.intent),
      task,
      expanded: true,
      preview,
      requiresConfirmation: !job,
    },
    { preview, requiresConfirmation: !job, expanded: true, ...(job ? {} : { task }) },
  );
  if (job && !read.resumption) read.resumption = { kind: 'run_design', preview };
}

async function restoreVideoConfirmation(expert: PageExpert, read: ConversationRead, state: VisualWorkState, restored: VisualWorkRestore) {
  const pending = state.payload?.pendingVideo as PendingVideo | undefined;
  if (!isObject(pending) || pending.taskId !== state.taskId || pending.decision?.route !== 'direct_video') {
    await clearVisualWorkState(state.taskId, expert).catch(() => undefined);
    restored.errors.push(OLD_VIDEO_STATE_TEXT);
    return;
  }
  // A job linked to the task, or one whose creation may have reached the cloud (its card is followed).
  const following = read.resumption?.kind === 'cloud_job' && read.resumption.card.id === pending.taskId;
  const job = following || (await hasCloudJob(pending.taskId));
  const request = pending.decision.normalizedRequest ?? {};
  const task = job ? cardTask(pending.taskId, 'running', 5) : cardTask(pending.taskId, 'previewed', 0);
  placeWorkCard(
    read,
    {
      id: pending.taskId,
      ownerExpertId: expert.id,
      anchorMessageId: pending.anchorMessageId || state.anchorMessageId,
      kind: 'video',
      title: '视频生成',
      task,
      expanded: true,
      videoMeta: { aspectRatio: request.aspectRatio || '9:16', resolution: request.resolution || '2K', routerModel: pending.decision.routerModel ?? null },
    },
    {},
  );
  if (job) {
    if (!read.resumption) read.resumption = { kind: 'video_job', pending };
  } else {
    restored.pendingVideo = pending;
  }
}

interface RecoverableJob {
  localTaskId?: string;
  intent?: string;
}

async function restoreRecoverableJob(read: ConversationRead): Promise<void> {
  const jobs = (await readOrNull<RecoverableJob[]>('get_recoverable_canvas_jobs', {})) ?? [];
  // A design the core ended after its page closed has nothing left to recover.
  const imageCard = (taskId: string | undefined) =>
    (taskId ? knownCard(read, taskId) : undefined)?.kind === 'image' && !read.settled.some((card) => card.id === taskId);
  const job = [...jobs].reverse().find((item) => IMAGE_INTENTS.has(item.intent ?? '') && imageCard(item.localTaskId));
  if (!job?.localTaskId) return;
  const taskId = job.localTaskId;
  const known = knownCard(read, taskId)!;
  const progress = Math.max(45, Number.isFinite(known.task.progress) ? known.task.progress : 0);
  placeWorkCard(read, known, { task: { ...known.task, ...cardTask(taskId, 'running', progress, `${taskId}-wait-job`) }, expanded: true });
  read.resumption = { kind: 'recover_design', taskId };
}

/**
 * Completes the snapshot cards from what the core kept and the hidden result messages, then merges them
 * with the cards built from the messages: a snapshot card replaces the message card of its task unless
 * that one holds a preview, or is finished while the snapshot card is not.
 */
export async function mergeSnapshotCards(read: ConversationRead): Promise<TaskCard[]> {
  const cards = [...read.cards];
  for (let card of read.snapshots) {
    if (isUnderWay(card.task) && answered(read, card.id)) {
      // Its reply is stored: the work is done, whatever the snapshot written before the reply says.
      card = { ...card, task: { ...card.task, status: 'completed', progress: 100 }, expanded: false };
      read.settled.push(card);
    }
    if (card.kind === 'image' && card.task.status === 'completed') card = await withDesignHistory(card);
    const media = read.media.get(card.id);
    // The pictures of the delivery message; without one, a completed design keeps those of the designer's
    // own record.
    if (media?.length) card = withMedia(card, media);
    const at = cards.findIndex((item) => item.id === card.id);
    if (at < 0) cards.push(card);
    else if (!cards[at]!.preview && !(isTerminal(cards[at]!) && !isTerminal(card))) cards[at] = card;
  }
  return cards;
}

const resultDigests = (outputs: readonly DesignOutput[]): NamedDigest[] => outputs.map((output) => ({ name: output.filename, sha256: output.sha256 }));

const historyPictures = (taskId: string, outputs: readonly DesignOutput[]) =>
  outputs.map((output) => outputAttachment(output, `task-result:${taskId}:${output.sha256}`));

async function withDesignHistory(card: TaskCard): Promise<TaskCard> {
  const history = await designHistory(card.id);
  if (history) {
    const outputs = history.outputs ?? [];
    return {
      ...card,
      resultImages: resultDigests(outputs),
      restoredAttachments: historyPictures(card.id, outputs),
      frozenInput: { ...(card.frozenInput ?? {}), shotPlan: history.shotPlan, factualEvidence: history.factualEvidence },
    };
  }
  return { ...card, resultImages: [], frozenInput: card.frozenInput ? { ...card.frozenInput, shotPlan: [] } : null };
}

function withMedia(card: TaskCard, media: PageAttachment[]): TaskCard {
  const results = card.kind === 'image' ? (card.resultImages ?? []) : [];
  const restoredAttachments = results.length
    ? results.map((result) => media.find((item) => item.sha256 === result.sha256)).filter((item): item is PageAttachment => !!item)
    : media;
  return { ...card, restoredAttachments, outputPaths: videoPaths(media) };
}

/** The task a resumption carries on. */
export function resumedTaskId(resumption: Resumption): string {
  switch (resumption.kind) {
    case 'recover_design':
      return resumption.taskId;
    case 'run_design':
      return resumption.preview.taskId;
    case 'video_job':
      return resumption.pending.taskId;
    case 'document':
      return resumption.resume.taskId;
    case 'cloud_job':
      return resumption.card.id;
  }
}

/**
 * Whether the work that another page's turn left under way in the conversation has ended in what the
 * program holds: every task the opening found under way is one whose end the program stores (`ended`),
 * and one of them stands under the newest request, so nothing of that turn is left for its page to run.
 */
export function turnWorkEnded(
  underWay: readonly string[],
  ended: readonly Pick<TaskCard, 'id' | 'anchorMessageId'>[],
  newestRequestId: string | null,
): boolean {
  const endedIds = new Set(ended.map((card) => card.id));
  return (
    underWay.length > 0 &&
    underWay.every((id) => endedIds.has(id)) &&
    newestRequestId !== null &&
    ended.some((card) => card.anchorMessageId === newestRequestId)
  );
}

/**
 * The cards of stored snapshots whose work stopped with the page that ran it: under way, yet nothing
 * carries them on (`carried`: the tasks that a resumption, the core or this page runs). Each comes back
 * failed and open, saying that it was interrupted.
 */
export function interruptedCards(cards: readonly TaskCard[], snapshotIds: ReadonlySet<string>, carried: ReadonlySet<string>): TaskCard[] {
  return cards
    .filter((card) => snapshotIds.has(card.id) && isUnderWay(card.task) && !carried.has(card.id))
    .map((card) => ({ ...card, task: failedTask(card.task), expanded: true, interrupted: true }));
}

/**
 * Interrupted cards of work that writes files, with the files their task wrote before its page closed:
 * the reply that would have carried them was never stored.
 */
export async function withWrittenFiles(cards: readonly TaskCard[]): Promise<TaskCard[]> {
  const withFiles = async (card: TaskCard): Promise<TaskCard> => {
    if (!hasWrittenFiles(card)) return card;
    const files = await writtenFiles(card.id);
    return files.length ? { ...card, restoredAttachments: files } : card;
  };
  return Promise.all(cards.map(withFiles));
}

const hasWrittenFiles = (card: TaskCard) => !!card.interrupted && card.task.status === 'failed' && FILE_KINDS.has(card.kind);

const FILE_WATCH_MS = 1500;
const FILE_WATCH_ROUNDS = 8;

// A card that shows the files of its interrupted task: those it shows (null once it is gone or no longer
// interrupted), and how it takes new ones.
interface FileShowingCard {
  shown(): readonly PageAttachment[] | null;
  take(files: PageAttachment[]): void;
}

const taskCardFiles = (taskId: string): FileShowingCard => ({
  shown: () => {
    const card = findTaskCard(taskId);
    return card && hasWrittenFiles(card) ? (card.restoredAttachments ?? []) : null;
  },
  take: (files) => patchTaskCard(taskId, { restoredAttachments: files }),
});

const legalCardFiles = (taskId: string): FileShowingCard => ({
  shown: () => {
    const card = findLegalTaskCard(taskId);
    return card?.interrupted && card.status === 'failed' ? (card.restoredAttachments ?? []) : null;
  },
  take: (files) => patchLegalTaskCard(taskId, { restoredAttachments: files }),
});

/**
 * Watches for the files of a card that was interrupted while its task may still have been writing one
 * (the core finishes a file its page no longer waits for): the card takes each file as it lands.
 */
function watchWrittenFiles(taskId: string, card: FileShowingCard): void {
  let rounds = 0;
  let reading = false;
  const stop = repeatEvery(FILE_WATCH_MS, () => {
    if (++rounds > FILE_WATCH_ROUNDS || card.shown() === null) {
      stop();
      return;
    }
    if (reading) return;
    reading = true;
    void writtenFiles(taskId)
      .then((files) => {
        const known = new Set((card.shown() ?? []).map((file) => file.path));
        if (files.some((file) => !known.has(file.path))) card.take(files);
      })
      .finally(() => (reading = false));
  });
}

/** Watches for the files of a task card interrupted at this opening. */
export const watchInterruptedFiles = (taskId: string) => watchWrittenFiles(taskId, taskCardFiles(taskId));

/** The running legal cards that nothing carries on any more (`carried`: the tasks this page runs). */
export function interruptedLegalCards(cards: readonly LegalTaskCard[], carried: ReadonlySet<string>): LegalTaskCard[] {
  return cards
    .filter((card) => card.status === 'running' && !carried.has(card.id))
    .map((card) => ({ ...card, status: 'failed', expanded: true, interrupted: true }));
}

// The phase a legal task is at: the first of its plan that has not completed.
const openPhase = (card: Pick<LegalTaskCard, 'steps'>) => card.steps.find((step) => step.status !== 'completed');

/**
 * Ends the core task of an interrupted legal card as failed at the phase it stopped in, and stores the
 * interruption so that later openings say so too; the card shows the files the task already wrote.
 */
export async function keepLegalInterrupted(card: LegalTaskCard): Promise<void> {
  const phase = openPhase(card);
  await writeLegalInterruption(card).catch(() => undefined);
  // The core's answer moves the card and records the outcome; without one the outcome is recorded here.
  const ended = phase ? await advanceLegalPhase(card.id, phase.phase, 'fail', INTERRUPTED_CARD_TEXT).then(() => true, () => false) : false;
  if (!ended) recordTaskOutcome(card.id, 'failed', 'task_failed');
  patchLegalTaskCard(card.id, { status: 'failed', expanded: true, interrupted: true });
  const files = await writtenFiles(card.id);
  if (files.length) patchLegalTaskCard(card.id, { restoredAttachments: files });
  watchWrittenFiles(card.id, legalCardFiles(card.id));
}

/**
 * Completes the core task of a legal card whose reply was stored before its page closed: the phases left
 * open are closed (the one under way completed, later ones skipped), then the task. A refusal leaves the
 * card as the reply shows it.
 */
export async function completeAnsweredLegal(card: LegalTaskCard): Promise<void> {
  try {
    // The page that ran it may have completed it after this page read the conversation.
    if ((await readOrNull<LegalTaskSnapshot>('get_legal_task', { taskId: card.id }))?.status === 'completed') return;
    for (const step of card.steps.filter((item) => item.status !== 'completed')) {
      const outcome = step.status === 'running' ? 'complete' : 'skip';
      await invokeCommand('advance_legal_task', { taskId: card.id, phase: step.phase, outcome, detail: outcome === 'skip' ? '回复已保存' : null });
    }
    await completeLegalTask(card.id);
  } catch {
    // The stored reply stays the truth for the card.
  }
}

/** The resume record of an interrupted document task, or null when its user message was not read. */
export function documentResumeOf(card: TaskCard, messages: readonly PageMessage[]): DocumentResume | null {
  const userMessage = messages.find((message) => message.id === card.anchorMessageId && message.role === 'user');
  if (!userMessage) return null;
  return { taskId: card.id, taskExpertId: card.ownerExpertId, prompt: userMessage.content, userMessage, historyMessages: [...messages] };
}

export function documentResumable(): boolean {
  return documentHooks !== null;
}

/** Whether a running document card's turn is still at work in this page. */
export function documentInFlight(cards: readonly TaskCard[]): boolean {
  return cards.some((card) => card.kind === 'document' && card.task.status === 'running' && !!documentHooks?.running(card.id));
}

// --- running a resumption

const RECOVERY_REFRESH_MS = 1500;

// Resumes a design the core holds from its checkpoint; the core pays nothing twice. While it runs, the
// card follows the designer's progress.
async function recoverDesign(expert: PageExpert, taskId: string): Promise<void> {
  patchRun(expert.id, { runState: 'running', error: '' });
  let running = true;
  const refresh = setInterval(() => {
    void readOrNull<CardTask>('get_ecommerce_design_task', { taskId }).then((task) => {
      if (running && task && !TERMINAL.has(task.status)) updateCardTask(task);
    });
  }, RECOVERY_REFRESH_MS);
  const stop = () => {
    running = false;
    clearInterval(refresh);
  };
  try {
    const report = await invokeCommand<DesignReport>('recover_ecommerce_design_task', { localTaskId: taskId });
    stop();
    await showResumedDesign(expert, taskId, { report, resultImages: resultDigests(report.outputs) });
  } catch (error) {
    stop();
    patchRun(expert.id, { error: turnErrorFor(expert.id, error) });
    const task = await readOrNull<CardTask>('get_ecommerce_design_task', { taskId });
    if (task) updateCardTask(task);
  } finally {
    stop();
    patchRun(expert.id, { runState: 'idle' });
  }
}

// A design that ended without the page that started it: the card completes with its pictures, and the
// delivery the program stored when it completed the design is shown with the conversation's messages.
async function showResumedDesign(expert: PageExpert, taskId: string, fields: Partial<TaskCard>): Promise<void> {
  updateCardTask(cardTask(taskId, 'completed', 100));
  patchTaskCard(taskId, fields);
  collapseTaskCardSoon(taskId);
  await showDesignDelivery(expert, taskId, false);
}

// The design follow-ups under way in this page, per task: a task asked for again (by an opening and by a
// bot turn that found the design begun) is followed once.
const designFollowUps = new Map<string, Promise<unknown>>();

/**
 * Follows a design that the core runs on after the page that started it closed: the card takes the
 * designer's progress until the task ends, and a completed one its pictures from the designer's record.
 * The follow-up ends with the task, with the card, or with the page; it resolves then, to the failure
 * that kept a completed design from being delivered, if any (which its expert's error line shows).
 */
export function followDesign(expert: PageExpert, taskId: string): Promise<unknown> {
  const known = designFollowUps.get(taskId);
  if (known) return known;
  const followed = new Promise<unknown>((resolve) => {
    let reading = false;
    const stop = repeatEvery(RECOVERY_REFRESH_MS, () => {
      if (reading) return;
      if (!findTaskCard(taskId)) {
        stop();
        resolve(null);
        return;
      }
      reading = true;
      void followStep(expert, taskId)
        .then((end) => {
          if (!end) return;
          stop();
          resolve(end.failure);
        })
        .finally(() => (reading = false));
    }, () => resolve(null));
  }).finally(() => designFollowUps.delete(taskId));
  designFollowUps.set(taskId, followed);
  return followed;
}

// One look at a followed design: null while it goes on; else its end, with the failure that kept it from
// being delivered, if any.
async function followStep(expert: PageExpert, taskId: string): Promise<{ failure: unknown } | null> {
  const found = await readDesignTask(taskId);
  const card = findTaskCard(taskId);
  // A failed read is tried again at the next round.
  if (found === 'unread' || !card) return null;
  if (found === 'absent') {
    // The core never took the design: it stopped with the page that ran it.
    patchTaskCard(taskId, { task: failedTask(card.task), expanded: true, interrupted: true });
    recordTaskOutcome(taskId, 'failed', 'task_failed');
    return { failure: null };
  }
  const task = found.task;
  if (task.status === 'queued') {
    // Left queued: the core carries it on only when it is recovered.
    updateCardTask(task);
    await runResumption(expert, { kind: 'recover_design', taskId });
    return { failure: null };
  }
  if (task.status !== 'completed') {
    updateCardTask(task);
    return TERMINAL.has(task.status) ? { failure: null } : null;
  }
  const outputs = (await designHistory(taskId))?.outputs ?? [];
  try {
    await showResumedDesign(expert, taskId, { resultImages: resultDigests(outputs), restoredAttachments: historyPictures(taskId, outputs) });
  } catch (error) {
    patchRun(expert.id, { error: turnErrorFor(expert.id, error) });
    return { failure: error };
  }
  return { failure: null };
}

const conversationRecords = async (expert: PageExpert) => readNewestMessages(await conversationIdFor(expert));

/**
 * The paid run that a turn began and that goes on without the page that began it (`turnTaskId`: the turn's
 * task, under which its message is stored): of the cards the turn made, anchored at that message, a design
 * whose task the program holds (running by itself, or ended; one that never passed its preview has none),
 * or a video whose cloud job exists or may exist. The card comes as stored, a design's task as the program
 * has it now. Null when the turn began none. A failed read fails: nothing is taken for not begun on a guess.
 */
export async function runBegunByTurn(expert: PageExpert, turnTaskId: string): Promise<TaskCard | null> {
  const records = await conversationRecords(expert);
  const anchors = new Set(records.filter((record) => record.role === 'user' && record.taskId === turnTaskId).map((record) => record.id));
  for (const record of records) {
    const card = snapshotCardOf(record, expert.id);
    if (!card || !anchors.has(card.anchorMessageId)) continue;
    if (card.kind === 'video' && (jobCreationOf(card.task) !== null || (await hasCloudJob(card.id)))) return card;
    if (card.kind !== 'image') continue;
    try {
      const task = await invokeCommand<CardTask | null>('get_ecommerce_design_task', { taskId: card.id });
      if (task?.taskId === card.id) return { ...card, task };
    } catch (error) {
      if (!NOT_FOUND.test(errorMessage(error))) throw error;
    }
  }
  return null;
}

/**
 * Stores as completed the card of a design begun by a turn that the program completed and delivered by
 * itself (`begun`, with the program's completed task), while its stored snapshot still shows it under
 * way; the caller holds the task. A card this page already shows ended, or stored ended, is left as it is.
 */
export async function storeDesignCompletedAlone(expert: PageExpert, begun: TaskCard): Promise<void> {
  const shown = findTaskCard(begun.id);
  if (shown && !isUnderWay(shown.task)) return;
  const records = await conversationRecords(expert);
  const stored = records.map((record) => snapshotCardOf(record, expert.id)).find((card) => card?.id === begun.id);
  if (!stored || !isUnderWay(stored.task)) return;
  showStoredTaskCard(stored);
  const ended = await withDesignHistory({ ...stored, task: { ...begun.task, progress: 100 }, expanded: false });
  patchTaskCard(begun.id, {
    task: ended.task,
    resultImages: ended.resultImages,
    restoredAttachments: ended.restoredAttachments,
    frozenInput: ended.frozenInput,
    expanded: false,
  });
  updateCardTask(ended.task);
}

/**
 * Follows, from this page, a run that `runBegunByTurn` found to its end, as an opening follows it; its card
 * shows how it ended. Answers the failure that kept it from being delivered, if any; null when it could not
 * be followed now, as other work of this page holds the expert's turn (an opening's follow-up of that job
 * among it).
 */
export async function followBegunRun(expert: PageExpert, card: TaskCard): Promise<{ failure: unknown } | null> {
  if (card.kind === 'image') return { failure: await followDesign(expert, card.id) };
  if (!claimExpert(expert.id)) return null;
  try {
    await followCloudJob(expert, findTaskCard(card.id) ?? card);
  } finally {
    releaseExpert(expert.id);
  }
  return { failure: null };
}

/** What a run of `card` delivered, as stored: its delivery message's text and the ids of its files; null before it. */
export async function storedRunDelivery(expert: PageExpert, card: TaskCard): Promise<{ text: string; attachmentIds: string[] } | null> {
  const delivery = storedDelivery(await conversationRecords(expert), card.id, card.kind === 'video' ? 'video' : 'image');
  return delivery ? { text: delivery.content, attachmentIds: delivery.attachments.map((attachment) => attachment.id) } : null;
}

// A follow-up stopped by a newer job or by the conversation's reset is no failure.
function jobFollowUpEnded(expert: PageExpert, error: unknown): void {
  if (isJobPollStopped(error)) patchRun(expert.id, { runState: 'idle' });
  else patchRun(expert.id, { error: turnErrorFor(expert.id, error) || errorMessage(error), runState: 'idle' });
}

async function resumeVideoJob(expert: PageExpert, pending: PendingVideo): Promise<void> {
  try {
    await runVideoJob(expert, pending, true);
  } catch (error) {
    jobFollowUpEnded(expert, error);
  }
}

// The job of a video or reverse-analysis card cut off by its page: its own code carries it on.
async function followCloudJob(expert: PageExpert, card: TaskCard): Promise<void> {
  const creation = jobCreationOf(card.task);
  try {
    if (card.kind === 'video') await resumeVideoCreation(expert, card.id, creation);
    else await resumeVideoReverse(expert, card.id, creation);
  } catch (error) {
    jobFollowUpEnded(expert, error);
  }
}

/**
 * The video or reverse-analysis card under way that an opening follows: one whose creation was recorded
 * before it was sent, or whose job the core links to its task, and whose result is not stored yet. Its
 * page may have gone while the creation was on its way: the job may exist, so it is followed, never
 * offered for a resend. A card whose stored snapshot has ended is not.
 */
async function cloudJobToFollow(read: ConversationRead): Promise<Resumption | null> {
  const ended = new Set(read.snapshots.filter((card) => !isUnderWay(card.task)).map((card) => card.id));
  for (const card of [...read.snapshots, ...read.cards]) {
    if ((card.kind !== 'video' && card.kind !== 'reverse') || !isUnderWay(card.task) || ended.has(card.id)) continue;
    if (read.replies.has(card.id) || read.media.get(card.id)?.length) continue;
    if (jobCreationOf(card.task) !== null || (await hasCloudJob(card.id))) return { kind: 'cloud_job', card };
  }
  return null;
}

/**
 * Runs the resumption an opening chose, under the expert's turn lock; when a turn or a run of this page
 * holds the lock, that work is the one running and nothing is resumed.
 */
export async function runResumption(expert: PageExpert, resumption: Resumption): Promise<void> {
  if (!claimExpert(expert.id)) return;
  try {
    switch (resumption.kind) {
      case 'recover_design':
        await recoverDesign(expert, resumption.taskId);
        break;
      case 'run_design':
        // The run reports its own failure on the expert's error line.
        await runDesign(expert, resumption.preview, { fromTurn: true, confirmed: true }).catch(() => undefined);
        break;
      case 'video_job':
        await resumeVideoJob(expert, resumption.pending);
        break;
      case 'document':
        await documentHooks?.resume(expert, resumption.resume);
        break;
      case 'cloud_job':
        await followCloudJob(expert, resumption.card);
        break;
    }
  } catch (error) {
    patchRun(expert.id, { error: turnErrorFor(expert.id, error) });
  } finally {
    // The opening showed the expert busy for the resumed document task.
    if (resumption.kind === 'document') patchRun(expert.id, { busy: false });
    releaseExpert(expert.id);
  }
}
