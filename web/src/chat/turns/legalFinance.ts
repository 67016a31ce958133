// The turn of the legal adviser and the finance expert. The message is routed; plain chat is answered at
// once, everything else runs as a legal task whose phases the core plans and the page shows as a card.
// The answer rests on the evidence the turn collected and cites it; document routes end in Office files.

import { agreementSourceText } from '../../account/agreement';
import { invokeCommand } from '../../bridge';
import { errorMessage, stoppedWithProgram, transportErrorText } from '../../bridge/errorText';
import { cloudUserId, conversationIdFor, listHistoryFiles, type HistoryFile } from '../../experts/experts';
import type { PageExpert } from '../../experts/types';
import { citesAny, modelReplyText, officeFilesReadyText } from '../../reply';
import { expertSwitches } from '../../state/switches';
import {
  advanceLegalPhase,
  collapseLegalTaskCardSoon,
  completeLegalTask,
  patchLegalTaskCard,
  putLegalTaskCard,
} from '../cards/registers';
import type { LegalTaskSnapshot } from '../../types/cards';
import { claimUnder } from '../claims';
import { resolveDeleteTargets } from '../inventory';
import type { PageAttachment, PageMessage, ScopedAttachment } from '../../types/messages';
import { DELETE_SWITCH_CLOSED_TEXT, deleteFilesForTurn, NO_DELETE_MATCHES_TEXT, readDocumentPreview, type DocumentPreview } from '../library';
import { buildImageContent, compactHistory, runCloudChat, runVisionChat, type ChatMessage, type HistoryMessage } from '../model';
import {
  checkedOfficeBody,
  checkLegalMaterialSize,
  financeBodyProblem,
  financeOfficeBody,
  generateOfficeFiles,
  legalClauseText,
  legalOfficeBody,
  NO_OFFICE_BODY_TEXT,
  pickLegalSources,
  quotedMessageText,
  requireFullPreview,
  requireLegalPreview,
  requireOfficeSwitches,
  toolResultForAnalysis,
  withoutDesktopStatusLines,
  type OfficeFormat,
} from '../office';
import { routeRequest } from '../routePrompt';
import { saveChatMessage } from '../send';
import {
  browserProfileId,
  endTurn,
  failTurn,
  inventoryReroute,
  rememberExchange,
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
import type { TurnInput } from '../types';
import {
  financeExcelCorrectionPrompt,
  financeSystemPrompt,
  LEGAL_REASON_PROMPT,
  LEGAL_REPAIR_ROLE,
  LEGAL_REPAIR_RULES,
  legalSystemPrompt,
} from './legalFinancePrompts';
import {
  AGREEMENT_INTRO,
  allowedMarkers,
  API_CLOSED_TEXT,
  baseName,
  BROWSER_CLOSED_TEXT,
  citedWebSources,
  DOCUMENT_CLARIFY_DEFAULT,
  draftHead,
  evidenceMessage,
  EXPORT_FAILED_TEXT,
  exportReplyText,
  FINANCE_CLARIFY_DEFAULT,
  FINANCE_HISTORY_MESSAGES,
  FINANCE_KNOWLEDGE_CLOSED_TEXT,
  INVENTORY_ONLY_FOR_DELETE_TEXT,
  KEEP_FORMAT_TEXT,
  lastAssistantMessage,
  lastRouterEntries,
  LEGAL_FILES_INTRO,
  legalTaskTitle,
  MAX_EXCEL_CORRECTIONS,
  MODIFY_INTRO,
  NO_DOCUMENT_ACTION_TEXT,
  NO_EXPORT_TEXT,
  NO_FINANCE_SOURCE_TEXT,
  NO_QUERY_TEXT,
  NO_RECEIPT_IMAGE_TEXT,
  NO_WORD_BODY_TEXT,
  normalizedAnswer,
  NOTHING_TO_MODIFY_TEXT,
  OFFICE_FAILED_TEXT,
  resolveFinanceSource,
  routedPromptText,
  routerHistory,
  savedPromptText,
  SEARCH_CLOSED_TEXT,
  SEVERAL_SOURCES_TEXT,
  SOURCE_MESSAGE_INTRO,
  TEMPLATE_TABLES,
  WEB_NOT_WANTED,
  WEB_TOP_K,
  withCitedSources,
  type KnowledgeHit,
  type LegalFinanceTemplate,
  type RouterHistoryEntry,
  type TemplateTable,
  type WebSource,
} from './legalFinanceText';

// The decision fields this turn reads, of either router.
export interface LegalFinanceDecision {
  route: string;
  reply?: string | null;
  needsVision?: boolean | null;
  experienceDraft?: unknown;
  documentAction?: string | null;
  officeFormats?: OfficeFormat[] | null;
  saveToDesktop?: boolean | null;
  documentTitle?: string | null;
  needsFileInventory?: boolean | null;
  deleteNoMatches?: boolean | null;
  deleteTargetKeys?: string[] | null;
  useReferencedContent?: boolean | null;
  searchQuery?: string | null;
  sourceResourceKeys?: string[] | null;
  sourceMessageId?: string | null;
  useBuiltInAgreement?: boolean | null;
  fragmentQuery?: string | null;
  requiresCurrentSources?: boolean | null;
  useConversationContext?: boolean | null;
  recalledMemoryContext?: string | null;
  sourceAttachmentName?: string | null;
  sourceType?: 'none' | 'attachments' | 'api' | 'browser' | null;
  apiUrl?: string | null;
  targetUrl?: string | null;
  browserGoal?: string | null;
  needsKnowledge?: boolean | null;
  needsWeb?: boolean | null;
  analysisAction?: string | null;
  appliedContextScopes?: string[] | null;
  memoryApplied?: boolean | null;
}

// A file of the conversation that the legal router may choose as a source.
export interface LegalSource extends PageAttachment {
  scope: 'current' | 'quoted' | 'history';
  messageId: string;
}

// The phases of the turn's legal task: the one being worked on is failed when the turn fails, and a card
// whose step the program was running when it stopped says so.
class LegalPhases {
  created = false;
  current: string | null = null;

  constructor(private readonly taskId: string) {}

  // Marks the phase whose checks run before it starts.
  next(phase: string): void {
    this.current = phase;
  }

  async run<T>(phase: string, work: () => T | Promise<T>): Promise<T> {
    this.current = phase;
    await advanceLegalPhase(this.taskId, phase, 'start');
    const result = await work();
    await advanceLegalPhase(this.taskId, phase, 'complete');
    this.current = null;
    return result;
  }

  async skip(phase: string, reason: string): Promise<void> {
    this.current = phase;
    await advanceLegalPhase(this.taskId, phase, 'skip', reason);
    this.current = null;
  }

  async fail(error: unknown): Promise<void> {
    if (!this.created) return;
    if (this.current) {
      await advanceLegalPhase(this.taskId, this.current, 'fail', transportErrorText(error)).catch(() => undefined);
    }
    const stopped = stoppedWithProgram(error) ? { stoppedWithProgram: true } : {};
    patchLegalTaskCard(this.taskId, { status: 'failed', expanded: true, ...stopped });
  }
}

interface LegalTurn {
  turn: Turn;
  template: LegalFinanceTemplate;
  table: TemplateTable;
  conversationId: string;
  // The conversation's messages as the turn found them, with the quoted message.
  messages: PageMessage[];
  compacted: HistoryMessage[];
  lastAssistant: PageMessage | null;
  current: PageAttachment[];
  quoted: PageAttachment[];
  sources: LegalSource[];
  sourceMessage: string | null;
  routed: Routed<LegalFinanceDecision>;
  decision: LegalFinanceDecision;
  phases: LegalPhases;
  documentRoute: boolean;
  action: string;
  formats: OfficeFormat[];
}

const isImage = (attachment: { kind: string }) => attachment.kind === 'image';
const isFile = (attachment: { kind: string }) => attachment.kind === 'file';

export async function runLegalFinanceTurn(expert: PageExpert, input?: TurnInput): Promise<void> {
  const turn = await startTurn(expert, input);
  if (!turn) return;
  const phases = new LegalPhases(turn.taskId);
  try {
    await runTurn(turn, expert.templateId === 'finance' ? 'finance' : 'legal', phases);
  } catch (error) {
    await phases.fail(error);
    await failTurn(turn, error);
  } finally {
    endTurn(turn);
  }
}

function withQuote(turn: Turn, messages: PageMessage[]): PageMessage[] {
  const quote = turn.quote;
  if (!quote || messages.some((message) => message.id === quote.messageId)) return messages;
  return [...messages, { id: quote.messageId, role: 'assistant', content: quote.content, attachments: quote.attachments }];
}

function legalSourceOf(file: HistoryFile, turn: Turn): LegalSource {
  const scope = file.messageId === turn.userMessage?.id ? 'current' : file.messageId === turn.quote?.messageId ? 'quoted' : 'history';
  return {
    id: file.id,
    kind: file.kind as PageAttachment['kind'],
    name: file.name,
    path: file.localPath || file.sourcePath || '',
    sizeBytes: file.sizeBytes,
    mimeType: file.mimeType,
    width: file.width,
    height: file.height,
    sha256: file.sha256,
    scope,
    messageId: file.messageId,
  };
}

const legalContext = (file: { name: string; kind: string; mimeType: string | null; scope: string; sizeBytes: number; messageId?: string | null }, key: string) => ({
  name: file.name,
  kind: file.kind,
  mimeType: file.mimeType,
  scope: file.scope,
  sizeBytes: file.sizeBytes,
  resourceKey: key,
  messageId: file.messageId ?? null,
});

function taskContextText(turn: Turn): string {
  const quote = turn.quote;
  return JSON.stringify({
    quotedTask: quote
      ? {
          messageId: quote.messageId,
          content: quote.content,
          attachments: quote.attachments.map(({ id, name, kind }) => ({ id, name, kind })),
        }
      : null,
    recentTasks: [],
  });
}

async function routeDecision(
  turn: Turn,
  template: LegalFinanceTemplate,
  routedPrompt: string,
  history: RouterHistoryEntry[],
  legalSources: LegalSource[],
  financeCandidates: ScopedAttachment[],
  conversationId: string,
): Promise<Routed<LegalFinanceDecision>> {
  const expertId = turn.expert.id;
  const routeTaskId = template + '-route-' + Date.now();
  claimUnder(routeTaskId, turn.taskId);
  const memoryEnabled = expertSwitches(expertId).memory;
  const call = (complete: boolean, attachments: unknown[]) => {
    const taskId = complete ? routeTaskId + '-inventory' : routeTaskId;
    const common = { prompt: routedPrompt, history, attachments, memoryContext: null, fileInventoryComplete: complete };
    return routeRequest(turn.expert, routedPrompt, () =>
      invokeCommand<LegalFinanceDecision>(template === 'legal' ? 'route_legal_agent' : 'route_finance_agent', {
        userId: cloudUserId(),
        expertId,
        taskId,
        stepId: taskId + '-decide',
        request: template === 'legal' ? { conversationId, ...common } : { ...common, taskContext: taskContextText(turn) },
        memoryEnabled,
      }),
    );
  };
  if (template === 'finance') {
    return routeTurn(financeCandidates, (inventory, complete) => call(complete, inventory.contexts));
  }
  const contexts = legalSources.map((source) => legalContext(source, source.id));
  const first: Routed<LegalFinanceDecision> = {
    decision: await call(false, contexts),
    inventory: { contexts: [], targetsByKey: {} },
    complete: false,
  };
  return inventoryReroute(first, financeCandidates, (inventory, complete) =>
    call(complete, inventory.contexts.map((context) => legalContext(context, context.resourceKey))),
  );
}

async function runTurn(turn: Turn, template: LegalFinanceTemplate, phases: LegalPhases): Promise<void> {
  const table = TEMPLATE_TABLES[template];
  const expertId = turn.expert.id;
  const saved = savedPromptText(turn.text, turn.attachments);
  const routedPrompt = routedPromptText(template, saved, turn.prompt, turn.attachments);

  const messages = withQuote(turn, await turnMessages(turn));
  const lastAssistant = lastAssistantMessage(messages);
  await saveUserMessage(turn, saved, turn.attachments);

  const compactionId = 'legal-work-' + Date.now();
  claimUnder(compactionId, turn.taskId);
  const compacted = await compactHistory(compactionId, expertId, messages);
  const quote = turn.quote ? { id: turn.quote.messageId, content: turn.quote.content } : null;
  const history = routerHistory(compacted, quote);

  const conversationId = await conversationIdFor(turn.expert);
  const legalSources =
    template === 'legal' ? (await listHistoryFiles(conversationId)).map((file) => legalSourceOf(file, turn)) : [];
  const financeCandidates = await turnAttachmentScopes(turn, messages.slice(-FINANCE_HISTORY_MESSAGES));

  const routed = await routeDecision(turn, template, routedPrompt, lastRouterEntries(history), legalSources, financeCandidates, conversationId);
  const decision = routed.decision;
  if (routed.complete && decision.documentAction !== 'delete') throw new Error(INVENTORY_ONLY_FOR_DELETE_TEXT);

  const sources = template === 'legal' ? pickLegalSources(decision.sourceResourceKeys ?? [], legalSources) : [];
  checkLegalMaterialSize('', sources.filter(isImage).length);
  const sourceMessage = template === 'legal' ? quotedMessageText(decision.sourceMessageId, messages) : null;

  const current = turn.userMessage?.attachments ?? [];
  const quoted = turn.quote?.attachments ?? [];
  if (decision.route !== 'chat' && decision.route !== 'clarify') {
    await stageExperienceCandidate(turn.taskId, table.role, decision.experienceDraft, [...current, ...quoted], expertId);
  }

  if (decision.route === 'chat' || decision.route === 'clarify') {
    const reply = await chatReply(turn, template, decision, sources, [...current, ...quoted]);
    await saveChatMessage('assistant', reply, { taskId: turn.taskId, expertId });
    return;
  }

  const documentRoute = decision.route === table.documentRoute;
  const action = documentRoute ? (decision.documentAction ?? '') : 'consult';
  if (documentRoute && !action) throw new Error(NO_DOCUMENT_ACTION_TEXT);
  const formats = documentRoute ? [...(decision.officeFormats ?? [])] : [];
  if (documentRoute) requireOfficeSwitches(expertId, formats, turn.channel);

  const title = legalTaskTitle(template, action, decision.route);
  const snapshot = await invokeCommand<LegalTaskSnapshot>('create_legal_task', {
    taskId: turn.taskId,
    conversationId,
    expertId,
    title,
    action,
    profile: table.profile,
  });
  putLegalTaskCard({
    id: turn.taskId,
    ownerExpertId: expertId,
    anchorMessageId: turn.userMessage?.id ?? '',
    title,
    status: 'running',
    progress: snapshot.progress,
    phase: snapshot.currentPhase,
    route: '',
    expanded: true,
    steps: snapshot.steps,
  });
  phases.created = true;
  if (!documentRoute) await phases.run('route', () => undefined);

  const task: LegalTurn = {
    turn,
    template,
    table,
    conversationId,
    messages,
    compacted,
    lastAssistant,
    current,
    quoted,
    sources,
    sourceMessage,
    routed,
    decision,
    phases,
    documentRoute,
    action,
    formats,
  };
  switch (action) {
    case 'clarify':
      return clarifyAction(task);
    case 'delete':
      return deleteAction(task);
    case 'retrieve':
      return retrieveAction(task);
    case 'read':
      return readAction(task);
    case 'extract':
      return extractAction(task);
    case 'summarize':
      return summarizeAction(task);
    case 'export':
      return exportAction(task);
    default:
      return modelAction(task);
  }
}

async function chatReply(
  turn: Turn,
  template: LegalFinanceTemplate,
  decision: LegalFinanceDecision,
  sources: LegalSource[],
  turnFiles: PageAttachment[],
): Promise<string> {
  const table = TEMPLATE_TABLES[template];
  if (decision.route === 'chat' && decision.needsVision === true) {
    return runVisionChat({
      taskId: turn.taskId,
      prompt: turn.prompt,
      attachments: template === 'legal' ? sources : turnFiles,
      systemPrompt: table.visionSystemPrompt,
      history: [],
      expertId: turn.expert.id,
    });
  }
  if (decision.reply?.trim()) return decision.reply;
  return decision.route === 'clarify' ? FINANCE_CLARIFY_DEFAULT : table.chatDefault;
}

// The end of every action: "persist" around the reply, then the task completes and its card folds.
async function persist(task: LegalTurn, reply: string, attachments: PageAttachment[] = []): Promise<void> {
  const { turn, phases } = task;
  await phases.run('persist', () => saveChatMessage('assistant', reply, { taskId: turn.taskId, expertId: turn.expert.id, attachments }));
  await finishTask(task);
}

async function finishTask(task: LegalTurn): Promise<void> {
  const taskId = task.turn.taskId;
  await completeLegalTask(taskId);
  patchLegalTaskCard(taskId, { route: task.template });
  collapseLegalTaskCardSoon(taskId);
}

// Content the model named for reuse: finance the quote (else the last reply), legal the source message.
function referencedContent(task: LegalTurn): string | null {
  if (task.decision.useReferencedContent !== true) return null;
  if (task.template === 'legal') return task.sourceMessage;
  return task.turn.quote?.content ?? task.lastAssistant?.content ?? null;
}

async function readSourceText(task: LegalTurn, file: PageAttachment): Promise<string> {
  if (task.template === 'finance') return requireFullPreview(await readDocumentPreview(file), file.name);
  const preview = await invokeCommand<DocumentPreview>('get_legal_document_preview', {
    expertId: task.turn.expert.id,
    conversationId: task.conversationId,
    attachmentId: file.id,
  });
  return requireLegalPreview(preview, file.name);
}

function sourceDocument(task: LegalTurn): PageAttachment | null {
  if (task.template === 'finance') {
    return resolveFinanceSource(task.decision.sourceAttachmentName, task.current, { quoted: task.quoted, messages: task.messages });
  }
  const files = task.sources.filter(isFile);
  if (files.length > 1) throw new Error(SEVERAL_SOURCES_TEXT);
  return files[0] ?? null;
}

function requireDocument(task: LegalTurn, missingText: string): PageAttachment {
  const document = sourceDocument(task);
  if (!document) throw new Error(missingText);
  return document;
}

async function clarifyAction(task: LegalTurn): Promise<void> {
  const { turn, decision, phases } = task;
  const reply = decision.reply?.trim() ? decision.reply : DOCUMENT_CLARIFY_DEFAULT;
  await phases.run('clarify', () => saveChatMessage('assistant', reply, { taskId: turn.taskId, expertId: turn.expert.id }));
  await finishTask(task);
}

async function deleteAction(task: LegalTurn): Promise<void> {
  const { turn, decision, phases, routed } = task;
  requireSwitch(turn, 'deleteFiles', DELETE_SWITCH_CLOSED_TEXT, 'tools');
  const noMatches = decision.deleteNoMatches === true;
  const targets = await phases.run('source', () => (noMatches ? [] : resolveDeleteTargets(decision.deleteTargetKeys, routed.inventory.targetsByKey)));
  const reply = await phases.run('delete', () => (noMatches ? NO_DELETE_MATCHES_TEXT : deleteFilesForTurn(turn, targets)));
  await persist(task, reply);
}

async function retrieveAction(task: LegalTurn): Promise<void> {
  const document = await task.phases.run('source', () =>
    requireDocument(task, '没有找到唯一匹配的历史文档，请引用目标文档或写明完整文件名。'),
  );
  await task.phases.run('verify', () => readSourceText(task, document));
  await persist(task, '已找到并发送文档：' + document.name, [document]);
}

async function readAction(task: LegalTurn): Promise<void> {
  const document = await task.phases.run('source', () =>
    requireDocument(task, '没有找到需要读取的文档，请附上文件或引用目标文档后重试。'),
  );
  const text = await task.phases.run('read', async () => {
    const read = await readSourceText(task, document);
    if (read.trim() === '') throw new Error('文档正文为空或无法读取，暂时不能发送正文内容。');
    return read;
  });
  await persist(task, '《' + document.name + '》正文内容：\n\n' + text);
}

async function extractAction(task: LegalTurn): Promise<void> {
  const document = await task.phases.run('source', () =>
    requireDocument(task, '没有找到唯一匹配的文档，请引用目标文档或写明完整文件名。'),
  );
  const text = await task.phases.run('read', () => readSourceText(task, document));
  const query = task.decision.fragmentQuery ?? '';
  const fragment = await task.phases.run('extract', () => {
    const found = legalClauseText(text, query);
    if (found === '') throw new Error('没有找到语义路由指定的内容范围：' + (query.trim() || '未提供') + '。');
    return found;
  });
  await persist(task, '摘取自《' + document.name + '》：\n\n' + fragment);
}

async function summarizeAction(task: LegalTurn): Promise<void> {
  const { turn, table, phases } = task;
  const document = await phases.run('source', () =>
    requireDocument(task, '没有找到需要总结的文档，请附上文件或引用目标文档后重试。'),
  );
  const text = await phases.run('read', async () => {
    const read = await readSourceText(task, document);
    if (read.trim() === '') throw new Error('文档正文为空或无法读取，暂时不能生成摘要。');
    return read;
  });
  const summary = await phases.run('reason', async () => {
    const reply = await callModel(
      turn,
      'summary',
      'summary',
      turn.prompt,
      [
        { role: 'system', content: table.summarySystemPrompt },
        { role: 'user', content: turn.prompt + '\n\n来源文件：' + document.name + '\n\n文档正文：' + text },
      ],
      false,
      0.1,
    );
    if (reply.trim() === '') throw new Error(table.speaker + '没有返回有效的文档摘要。');
    return reply;
  });
  await persist(task, summary + '\n\n来源文档：' + document.name);
}

async function exportAction(task: LegalTurn): Promise<void> {
  const { turn, template, table, decision, phases, formats } = task;
  let document: PageAttachment | null = null;
  const text = await phases.run('source', async () => {
    document = sourceDocument(task);
    if (document) return readSourceText(task, document);
    if (template === 'legal' && decision.useBuiltInAgreement === true) return agreementSourceText();
    const referenced = referencedContent(task);
    if (!referenced?.trim()) throw new Error(NO_EXPORT_TEXT);
    return referenced;
  });
  const source = document as PageAttachment | null;
  const title = decision.documentTitle?.trim() || (source ? baseName(source.name) : table.speaker + '文档');
  await phases.run('extract', () => {
    try {
      checkedOfficeBody(template, text, title, formats[0] ?? 'docx');
    } catch (error) {
      if (errorMessage(error) === NO_OFFICE_BODY_TEXT) throw new Error(NO_WORD_BODY_TEXT);
      throw error;
    }
  });
  const saveToDesktop = decision.saveToDesktop === true;
  const files = await phases.run('generate', async () => {
    const made = await generateOfficeFiles({
      text,
      title,
      taskId: turn.taskId,
      formats,
      saveToDesktop,
      images: [],
      fileToReplace: null,
      expertId: turn.expert.id,
    });
    if (made.length === 0) throw new Error(EXPORT_FAILED_TEXT);
    return made;
  });
  await phases.run('verify', () => undefined);
  await persist(task, exportReplyText(template, files, saveToDesktop), files);
}

// The working text: the user's text, the document being modified, and (legal) the chosen material.
async function workingText(task: LegalTurn, existing: string, modified: PageAttachment | null): Promise<string> {
  const { turn, template, decision, sources, sourceMessage } = task;
  let working = turn.text;
  if (existing) working += '\n\n' + MODIFY_INTRO + '\n' + existing;
  if (template !== 'legal') return working;
  if (decision.useBuiltInAgreement === true) working += '\n\n' + AGREEMENT_INTRO + '\n' + agreementSourceText();
  const texts: string[] = [];
  for (const file of sources.filter((source) => isFile(source) && source.id !== modified?.id)) {
    texts.push('《' + file.name + '》\n' + (await readSourceText(task, file)));
  }
  if (texts.length) working += '\n\n' + LEGAL_FILES_INTRO + '\n' + texts.join('\n\n');
  if (!existing && sourceMessage) working += '\n\n' + SOURCE_MESSAGE_INTRO + '\n' + sourceMessage;
  checkLegalMaterialSize(working, sources.filter(isImage).length);
  return working;
}

// One model call of the turn: its step and idempotency key are the task id with the call's names.
async function callModel(
  turn: Turn,
  stepId: string,
  key: string,
  prompt: string,
  messages: ChatMessage[],
  memoryEnabled = false,
  temperature = 0.2,
): Promise<string> {
  const answer = await runCloudChat({
    expertId: turn.expert.id,
    taskId: turn.taskId,
    stepId: turn.taskId + '-' + stepId,
    request: { prompt, messages, taskId: turn.taskId + ':' + key, extraPayload: { temperature } },
    memoryEnabled,
  });
  return modelReplyText(answer);
}

// Evidence from the finance source the router named: an API, a web page or the attachments.
async function financeResources(task: LegalTurn): Promise<string[]> {
  const { turn, decision } = task;
  const expertId = turn.expert.id;
  const caller = { userId: cloudUserId(), expertId, taskId: turn.taskId };
  if (decision.sourceType === 'api') {
    requireSwitch(turn, 'api', API_CLOSED_TEXT);
    const answer = await invokeCommand('run_api_read', {
      ...caller,
      stepId: turn.taskId + '-api-read',
      request: { url: decision.apiUrl ?? '' },
      confirmed: false,
    });
    return ['用户指定 API 的实际读取结果：\n' + toolResultForAnalysis(answer, 'API')];
  }
  if (decision.sourceType === 'browser') {
    requireSwitch(turn, 'browser', BROWSER_CLOSED_TEXT);
    const profileId = browserProfileId('finance-', expertId);
    const opened = await invokeCommand('run_browser_tool', {
      ...caller,
      stepId: turn.taskId + '-browser-open',
      request: { operation: 'open', profileId, url: decision.targetUrl ?? '' },
      confirmed: false,
    });
    toolResultForAnalysis(opened, '网页打开');
    const read = await invokeCommand('run_browser_tool', {
      ...caller,
      stepId: turn.taskId + '-browser-read',
      request: { operation: 'read_page', profileId },
      confirmed: false,
    });
    const goal = decision.browserGoal?.trim() || '未单独说明';
    return ['用户指定网页的实际读取结果（目标：' + goal + '）：\n' + toolResultForAnalysis(read, '网页正文')];
  }
  if (decision.sourceType === 'attachments') {
    const given = [...task.current, ...task.quoted];
    if (decision.needsVision === true && !given.some(isImage)) throw new Error(NO_RECEIPT_IMAGE_TEXT);
    const named = sourceDocument(task);
    const documents = named ? [named] : given.filter(isFile);
    if (documents.length === 0 && decision.needsVision !== true) throw new Error(NO_FINANCE_SOURCE_TEXT);
    const resources: string[] = [];
    for (const document of documents) {
      resources.push('附件《' + document.name + '》的实际内容：\n' + (await readSourceText(task, document)));
    }
    return resources;
  }
  return [];
}

async function searchKnowledge(task: LegalTurn, query: string): Promise<KnowledgeHit[]> {
  const { turn, template, table, decision } = task;
  const wanted = template === 'legal' || decision.needsKnowledge === true;
  if (!wanted) return [];
  if (!expertSwitches(turn.expert.id).knowledge) {
    if (template === 'finance') throw new Error(FINANCE_KNOWLEDGE_CLOSED_TEXT);
    return [];
  }
  const answer = await invokeCommand<{ results?: KnowledgeHit[] | null } | null>('search_knowledge', {
    userId: cloudUserId(),
    expertId: turn.expert.id,
    taskId: turn.taskId,
    stepId: turn.taskId + '-knowledge',
    request: { query, category: table.category, topK: table.knowledgeTopK },
    confirmed: false,
    memoryEnabled: false,
  });
  return Array.isArray(answer?.results) ? answer.results : [];
}

async function searchWeb(task: LegalTurn, query: string): Promise<WebSource[]> {
  const { turn, template, decision, phases } = task;
  const wanted = template === 'finance' ? decision.needsWeb === true : decision.requiresCurrentSources === true;
  if (!wanted) {
    await phases.skip('web', WEB_NOT_WANTED);
    return [];
  }
  phases.next('web');
  requireSwitch(turn, 'search', SEARCH_CLOSED_TEXT, 'skills');
  if (query === '') throw new Error(NO_QUERY_TEXT);
  return phases.run('web', async () => {
    const answer = await invokeCommand<{ sources?: WebSource[] | null } | null>('search_web_mcp', {
      userId: cloudUserId(),
      expertId: turn.expert.id,
      taskId: turn.taskId,
      stepId: turn.taskId + '-web',
      request: { query, topK: WEB_TOP_K, recency: null },
    });
    return Array.isArray(answer?.sources) ? answer.sources : [];
  });
}

// Finance Excel drafts: up to two correction rounds while the report body fails the sheet checks.
async function correctedExcelDraft(task: LegalTurn, answer: string, systemPrompt: string, title: string, working: string, content: ChatMessage['content']): Promise<string> {
  let draft = answer;
  for (let round = 1; round <= MAX_EXCEL_CORRECTIONS; round++) {
    const problem = financeBodyProblem(financeOfficeBody(draft, title), 'xlsx');
    if (!problem) break;
    const corrected = await callModel(task.turn, 'reason-xlsx-correction-' + round, 'final-xlsx-correction-' + round, working, [
      { role: 'system', content: financeExcelCorrectionPrompt(systemPrompt, problem, draftHead(draft)) },
      { role: 'user', content },
    ]);
    if (corrected.trim() === '') throw new Error('财务专家第 ' + round + ' 次 Excel 结构修正没有返回有效内容');
    draft = corrected;
  }
  return draft;
}

// The legal citation repair: one more call when evidence was listed and the answer cites none of it.
async function repairedCitations(task: LegalTurn, answer: string, systemPrompt: string, working: string, evidence: string, allowed: string[], counts: [number, number]): Promise<string> {
  const user =
    '用户原始目标：\n' + working +
    '\n\n原始回答（仅允许在此基础上修订）：\n' + draftHead(answer) +
    '\n\n本轮允许引用的证据：\n' + evidence +
    '\n\n允许的引用编号：' + allowed.map((key) => '[' + key + ']').join('、');
  const repaired = await callModel(task.turn, 'citation-repair', 'citation-repair', working, [
    { role: 'system', content: systemPrompt + '\n' + LEGAL_REPAIR_ROLE + '\n' + LEGAL_REPAIR_RULES },
    { role: 'user', content: user },
  ]);
  const normal = normalizedAnswer(repaired, ...counts);
  return normal !== '' && citesAny(normal, allowed) ? normal : answer;
}

async function modelAction(task: LegalTurn): Promise<void> {
  const { turn, template, table, decision, phases, documentRoute, formats } = task;
  const expertId = turn.expert.id;
  const modifying = task.action === 'modify';
  let modified: PageAttachment | null = null;
  let existing = '';
  if (modifying) {
    await phases.run('source', async () => {
      modified = sourceDocument(task);
      const referenced = referencedContent(task);
      const bodyTitle = decision.documentTitle?.trim() || table.modifiedDocumentTitle;
      if (modified) existing = await readSourceText(task, modified);
      else if (referenced) existing = template === 'finance' ? financeOfficeBody(referenced, bodyTitle) : legalOfficeBody(referenced, bodyTitle);
      const imageGiven = decision.needsVision === true && [...task.current, ...task.quoted].some(isImage);
      if (existing.trim() === '' && !imageGiven) throw new Error(NOTHING_TO_MODIFY_TEXT);
    });
  }
  const source = modified as PageAttachment | null;
  patchLegalTaskCard(turn.taskId, { route: template });

  phases.next('knowledge');
  const working = await workingText(task, existing, source);
  const query = template === 'finance' ? (decision.searchQuery ?? '').trim() : decision.searchQuery?.trim() || turn.text;

  const { resources, knowledge } = await phases.run('knowledge', async () => {
    const found = template === 'finance' ? await financeResources(task) : [];
    return { resources: found, knowledge: await searchKnowledge(task, query) };
  });
  const web = await searchWeb(task, query);
  const counts: [number, number] = [knowledge.length, web.length];

  const answer = await phases.run(documentRoute ? 'draft' : 'reason', async () => {
    const images =
      template === 'legal' ? task.sources : decision.sourceType === 'attachments' ? [...task.current, ...task.quoted] : task.current;
    const content = await buildImageContent(working, images);
    const useHistory = template === 'finance' ? (decision.appliedContextScopes ?? []).includes('conversation') : decision.useConversationContext === true;
    const history: ChatMessage[] = useHistory ? task.compacted.map(({ role, content: text }) => ({ role, content: text })) : [];
    const evidence = evidenceMessage(template, {
      resources,
      recalledMemory: template === 'legal' ? (decision.recalledMemoryContext ?? null) : null,
      knowledge,
      web,
    });
    const systemPrompt =
      template === 'legal' ? legalSystemPrompt(documentRoute, formats) : financeSystemPrompt(decision.route, formats, decision.analysisAction);
    const memoryApplied = template === 'finance' ? decision.memoryApplied === true : decision.useConversationContext === true;
    // The call's prompt is the page's instruction or working text; memory keeps what the user said.
    let draft = await callModel(
      turn,
      'reason',
      'final',
      template === 'finance' ? working : LEGAL_REASON_PROMPT,
      [{ role: 'system', content: systemPrompt }, ...history, { role: 'system', content: evidence }, { role: 'user', content }],
      false,
    );
    if (draft.trim() === '') throw new Error(table.speaker + '没有返回有效内容');
    if (memoryApplied) void rememberExchange(expertId, savedPromptText(turn.text, turn.attachments), draft, turn.taskId);
    if (template === 'finance' && documentRoute && formats.includes('xlsx')) {
      draft = await correctedExcelDraft(task, draft, systemPrompt, documentTitle(task), working, content);
    }
    const normal = normalizedAnswer(template === 'finance' ? withoutDesktopStatusLines(draft) : draft, ...counts);
    if (normal === '') throw new Error(table.speaker + '没有返回有效内容');
    const allowed = template === 'legal' ? allowedMarkers(...counts) : [];
    if (allowed.length && !citesAny(normal, allowed)) return repairedCitations(task, normal, systemPrompt, working, evidence, allowed, counts);
    return normal;
  });

  if (template === 'legal') await offerKnowledgeCandidates(task, query, answer, web);
  const final = withCitedSources(template, answer, knowledge, web);
  if (!documentRoute) return persist(task, final);

  const title = documentTitle(task);
  await phases.run('validate', () => {
    for (const format of formats) checkedOfficeBody(template, final, title, format);
  });
  const saveToDesktop = decision.saveToDesktop === true;
  const files = await phases.run('generate', async () => {
    if (source && formats.length !== 1) throw new Error(KEEP_FORMAT_TEXT);
    const made = await generateOfficeFiles({
      text: final,
      title: source ? baseName(source.name) : title,
      taskId: turn.taskId,
      formats,
      saveToDesktop,
      images: [],
      fileToReplace: source,
      expertId,
    });
    if (made.length === 0) throw new Error(OFFICE_FAILED_TEXT);
    return made;
  });
  await phases.run('verify', () => undefined);
  const reply = source
    ? '已更新原文件：' + files.map((file) => file.name).join('、') + '。附件如下。'
    : files.length
      ? officeFilesReadyText(files, saveToDesktop)
      : final;
  await persist(task, reply, files);
}

function documentTitle(task: LegalTurn): string {
  return task.decision.documentTitle?.trim() || task.table.speaker + '文档';
}

// Cited web pages are offered to the legal knowledge base for review; a failure changes nothing.
async function offerKnowledgeCandidates(task: LegalTurn, query: string, answer: string, web: readonly WebSource[]): Promise<void> {
  const cited = citedWebSources(answer, web);
  if (cited.length === 0) return;
  const { turn } = task;
  await invokeCommand('store_knowledge_candidates', {
    userId: cloudUserId(),
    expertId: turn.expert.id,
    taskId: turn.taskId,
    stepId: turn.taskId + '-candidates',
    request: {
      query,
      category: 'legal',
      sources: cited.map((source) => ({
        title: source.title ?? '',
        url: source.url ?? '',
        summary: source.summary ?? '',
        publisher: source.publisher ?? null,
      })),
    },
  }).catch(() => undefined);
}
