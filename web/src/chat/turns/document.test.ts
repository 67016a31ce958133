import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../bridge/fakeBridge';
import { forgetConversations } from '../../experts/experts';
import { DEFAULT_EXPERTS } from '../../experts/templates';
import { initialPageState, page, runOf, setAccount } from '../../state/pageState';
import { settingsRead } from '../../state/settingsFixture';
import { cardTask, findTaskCard, putTaskCard } from '../cards/registers';
import { stepStates } from '../cards/steps';
import type { ScopedAttachment } from '../../types/messages';
import type { DocumentResume } from '../restore';
import { resolveSources, resumeDocumentTurn, routeDocument, runDocumentTurn, type DocumentDecision } from './document';
import { pictureFailureText, writtenDeck } from './documentPresentation';
import { CORE_NOT_ANSWERING_TEXT } from '../../bridge/errorText';

const DOCUMENT = DEFAULT_EXPERTS.find((expert) => expert.id === 'document')!;

const candidate = (id: string, name: string, scope: ScopedAttachment['scope']): ScopedAttachment => ({
  id,
  kind: 'file',
  name,
  path: '/ws/' + id + '/' + name,
  sizeBytes: 1,
  mimeType: 'application/pdf',
  scope,
  conversationId: 'c',
  messageId: null,
  taskId: null,
  messageRole: null,
});

describe('route retries', () => {
  afterEach(() => vi.useRealTimers());

  test('two failures then a decision: waits 750 ms and 1,500 ms', async () => {
    vi.useFakeTimers();
    const call = vi
      .fn<() => Promise<DocumentDecision | null>>()
      .mockRejectedValueOnce('router down 1')
      .mockRejectedValueOnce('router down 2')
      .mockResolvedValue({ ready: true, route: 'read' });
    const routed = routeDocument(call);
    await vi.advanceTimersByTimeAsync(749);
    expect(call).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(call).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1_500);
    await expect(routed).resolves.toEqual({ ready: true, route: 'read' });
    expect(call).toHaveBeenCalledTimes(3);
  });

  test('three failures surface the first; no decision at all is its own error', async () => {
    vi.useFakeTimers();
    const call = vi.fn<() => Promise<DocumentDecision | null>>().mockRejectedValueOnce('first').mockRejectedValue('later');
    const routed = expect(routeDocument(call)).rejects.toBe('first');
    await vi.advanceTimersByTimeAsync(2_250);
    await routed;
    expect(call).toHaveBeenCalledTimes(3);
    await expect(routeDocument(async () => null)).rejects.toThrow('文档语义路由未返回结果。');
  });
});

describe('sources chosen by name', () => {
  const candidates = [
    candidate('h1', '报价.pdf', 'history'),
    candidate('c1', '报价.pdf', 'current'),
    candidate('q1', '合同.pdf', 'quoted'),
    candidate('h2', '合同.pdf', 'history'),
    candidate('c2', '附录.pdf', 'current'),
    candidate('c3', '附录.pdf', 'current'),
  ];
  test('the lowest scope wins and the order follows the names', () => {
    expect(resolveSources(['合同.pdf', '报价.pdf'], candidates).map((source) => source.id)).toEqual(['q1', 'c1']);
  });
  test.each([
    [['附录.pdf'], '当前请求中存在多个同名来源文件“附录.pdf”，请重命名后再试。'],
    [['不存在.pdf'], '未找到模型选择的来源文件：不存在.pdf'],
  ])('%j fails', (names, text) => expect(() => resolveSources(names, candidates)).toThrow(text));
});

test('the picture failure names the failed pictures in the order they failed, then the first failure', () => {
  expect(pictureFailureText([{ number: 2, error: new Error('余额不足') }, { number: 4, error: 'timeout' }])).toBe(
    'PPT 配图失败（第 2、4 张），未自动重新计费生成。余额不足',
  );
});

// ---------------------------------------------------------------- whole turns against a fake core

let bridge: FakeBridge;

function install(decision: DocumentDecision, history: object[] = []): void {
  bridge = installFakeBridge({
    has_cloud_session: () => true,
    get_conversations: () => ({ items: [{ id: 'conversation-document' }], nextCursor: null, hasMore: false }),
    get_messages: () => ({ items: history, nextCursor: null, hasMore: false }),
    save_message: () => null,
    save_internal_task_snapshot: () => null,
    record_experience_task_outcome: () => true,
    remember_employee_exchange: () => null,
    route_document_agent: () => decision,
    run_cloud_chat: () => ({ output_text: 'Word 的页眉在“插入”菜单里设置。' }),
    get_document_preview: () => ({ text: '第一章 总则', truncated: true }),
    process_document_pdf: (args) => {
      const request = args.request as { title: string };
      return [{ name: request.title + '.pdf', path: '/ws/pdf/' + request.title + '.pdf', desktopPath: null, sizeBytes: 2048 }];
    },
  });
}

beforeEach(() => {
  forgetConversations();
  page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, ...settingsRead(DEFAULT_EXPERTS), activeExpertId: 'document', openedExpertId: 'document' });
  setAccount({ user: { id: 'user-1', email: 'doc@example.com' } });
});
afterEach(() => bridge?.remove());

const saved = () => bridge.argsOf('save_message').map((args) => args.message as { role: string; kind: string; content: string; attachments: { name: string; mimeType: string }[] });
const cardOf = (taskId: string) => findTaskCard(taskId);

const storedFile = (id: string, name: string, messageId: string) => ({
  id,
  messageId,
  kind: 'file',
  name,
  mimeType: 'application/pdf',
  sizeBytes: 10,
  localPath: '/ws/' + name,
  sourcePath: '/ws/' + name,
});

test('a bot turn merges the history PDFs it names, in order, and completes its card', async () => {
  install(
    { ready: true, route: 'merge_pdf', format: 'pdf', sourceAttachmentNames: ['b.pdf', 'a.pdf'], documentTitle: '合并结果' },
    [
      { id: 'm1', conversationId: 'conversation-document', role: 'user', kind: 'file', content: '两份', status: 'sent', taskId: null, createdAtMs: 1, attachments: [storedFile('f-a', 'a.pdf', 'm1'), storedFile('f-b', 'b.pdf', 'm1')] },
    ],
  );
  await runDocumentTurn(DOCUMENT, { source: 'channel', prompt: '合并这两个 PDF', taskId: 'channel-7' });
  const route = bridge.argsOf('route_document_agent')[0]!;
  expect(route).toMatchObject({ userId: 'user-1', taskId: 'channel-7', stepId: 'channel-7-route', memoryEnabled: false });
  expect((route.request as { attachments: unknown[] }).attachments).toEqual([
    { name: 'a.pdf', kind: 'file', mimeType: 'application/pdf', scope: 'history' },
    { name: 'b.pdf', kind: 'file', mimeType: 'application/pdf', scope: 'history' },
  ]);
  expect(bridge.argsOf('process_document_pdf')).toEqual([
    {
      expertId: 'document',
      request: { taskId: 'channel-7', action: 'merge', sourcePaths: ['/ws/b.pdf', '/ws/a.pdf'], pageRanges: [], rotationDegrees: null, title: '合并结果', saveToDesktop: false },
    },
  ]);
  const reply = saved().at(-1)!;
  expect(reply).toMatchObject({ role: 'assistant', kind: 'task_card', content: '文件已制作完成：合并结果.pdf。已加入文件库，附件如下。' });
  expect(reply.attachments.map((attachment) => [attachment.name, attachment.mimeType])).toEqual([['合并结果.pdf', 'application/pdf']]);
  expect(cardOf('channel-7')?.task).toMatchObject({ status: 'completed', progress: 100, currentStepId: 'persist-document' });
  expect(cardOf('channel-7')?.title).toBe('PDF 合并');
  expect(bridge.argsOf('record_experience_task_outcome')).toEqual([{ taskId: 'channel-7', outcome: 'success', failureReason: null }]);
});

test('a read answers from a truncated preview with the note', async () => {
  install({ ready: true, route: 'read', format: 'docx', sourceAttachmentNames: ['制度.docx'] }, [
    { id: 'm1', conversationId: 'conversation-document', role: 'user', kind: 'file', content: '', status: 'sent', taskId: null, createdAtMs: 1, attachments: [storedFile('f-1', '制度.docx', 'm1')] },
  ]);
  await runDocumentTurn(DOCUMENT, { source: 'channel', prompt: '读一下', taskId: 'channel-8' });
  expect(saved().at(-1)!.content).toBe('# 文档读取结果\n\n第一章 总则\n\n> 当前为受控预览，内容已截断，不能视为读取全文。');
});

test('a closed PDF skill stops a desktop turn, fails its card and opens the skills menu', async () => {
  install({ ready: true, route: 'rotate_pdf', format: 'pdf', sourceAttachmentNames: ['a.pdf'], rotationDegrees: 90 });
  page.set({ switches: { document: { pdf: false, office: true, presentation: true } }, composerText: '旋转' });
  await runDocumentTurn(DOCUMENT);
  expect(runOf(page.get(), 'document')).toMatchObject({ busy: false, error: 'Nuvra PDF 处理技能已关闭，请在技能菜单中启用后重试。' });
  expect(page.get().composerMenu).toBe('skills');
  expect(page.get().composerText).toBe('');
  const card = page.get().cards.tasks.document![0]!;
  expect(card.task.status).toBe('failed');
  expect(saved().at(-1)!.content).toBe('文档任务执行失败：Nuvra PDF 处理技能已关闭，请在技能菜单中启用后重试。');
  expect(bridge.argsOf('process_document_pdf')).toEqual([]);
});

test('a clarification answers with the default and completes the card', async () => {
  install({ ready: false, route: 'clarify', reply: ' ' });
  await runDocumentTurn(DOCUMENT, { source: 'channel', prompt: '处理一下', taskId: 'channel-9' });
  expect(saved().at(-1)!.content).toBe('请补充需要处理的文件、动作和输出格式。');
  expect(cardOf('channel-9')?.task.status).toBe('completed');
});

test.each([
  ['a chat answer', { ready: true, route: 'chat' }, ['done', 'skipped', 'skipped', 'skipped', 'skipped']],
  ['a clarification', { ready: false, route: 'clarify', reply: '哪份文件？' }, ['done', 'skipped', 'skipped', 'skipped', 'skipped']],
  ['a read', { ready: true, route: 'read', format: 'docx', sourceAttachmentNames: ['制度.docx'] }, ['done', 'done', 'skipped', 'skipped', 'done']],
  ['a PDF merge', { ready: true, route: 'merge_pdf', format: 'pdf', sourceAttachmentNames: ['制度.docx'] }, ['done', 'done', 'skipped', 'done', 'done']],
] as const)('%s completes its card ticking only the steps that ran', async (_name, decision, states) => {
  install(decision as DocumentDecision, [
    { id: 'm1', conversationId: 'conversation-document', role: 'user', kind: 'file', content: '', status: 'sent', taskId: null, createdAtMs: 1, attachments: [storedFile('f-1', '制度.docx', 'm1')] },
  ]);
  await runDocumentTurn(DOCUMENT, { source: 'channel', prompt: '页眉怎么设置', taskId: 'channel-10' });
  const card = cardOf('channel-10')!;
  expect(card.task.status).toBe('completed');
  expect(stepStates(card)).toEqual(states);
  // The reply is the card's answer: an opening that finds the card still running beside it completes it.
  expect(saved().filter((message) => message.role === 'assistant').at(-1)!.kind).toBe('task_card');
});

test.each([
  ['the core did not answer: Failed to fetch', '文档任务执行失败：' + CORE_NOT_ANSWERING_TEXT],
  ['the core gave no answer (status 502)', '文档任务执行失败：' + CORE_NOT_ANSWERING_TEXT],
  ['模型服务暂不可用', '文档任务执行失败：模型服务暂不可用'],
  ['invalid document request: bad range', '文档任务执行失败：任务参数不完整或不符合要求，本次没有执行任何操作，请重新描述任务。\n\n底层诊断：invalid document request: bad range'],
])('a desktop turn failed with "%s" stores no words of the way to the program', async (failure, message) => {
  install({ ready: true, route: 'chat' });
  bridge.handle('run_cloud_chat', () => {
    throw failure;
  });
  page.set({ composerText: '页眉怎么设置' });
  await runDocumentTurn(DOCUMENT);
  expect(saved().at(-1)!.content).toBe(message);
  expect(runOf(page.get(), 'document').error).toBe(message.slice('文档任务执行失败：'.length).split('\n\n')[0]);
});

describe('what the program wrote of a deck', () => {
  const file = (name: string, sizeBytes = 100, folder = 'document-presentations') => ({ name, path: `/ws/${folder}/document-work-1/${name}`, sizeBytes });
  const pptx = file('示例.pptx');
  const source = file('示例.html');
  test.each([
    ['the PPTX and its source, whole', [source, pptx], { pptx, source }],
    ['a whole deck beside a build that stopped', [file('示例-1.part.pptx'), pptx, source], { pptx, source }],
    ['the source and a PPTX under way', [source, file('示例.pptx', 0), file('示例.part.pptx', 512)], 'writing'],
    ['the source alone', [source], 'started'],
    ['an empty source and nothing else', [file('示例.html', 0)], null],
    ['a whole PPTX without its source', [pptx], null],
    ['files of another folder', [file('示例.pptx', 100, 'legal-exports'), file('示例.html', 100, 'legal-exports')], null],
    ['nothing', [], null],
  ] as const)('%s', (_name, files, deck) => {
    expect(writtenDeck(files)).toEqual(deck);
  });
});

test('a resumed deck the program wrote whole is answered with its files, and one it never wrote is made again', async () => {
  install({ ready: false, route: 'clarify', reply: '要做几页？' });
  const userMessage = { id: 'u1', role: 'user' as const, content: '做一个新品发布 PPT', attachments: [], taskId: 'document-work-5', createdAtMs: 1 };
  const folder = '/ws/document-presentations/document-work-5/';
  const library = [
    { id: 'l1', kind: 'document', name: '新品发布.pptx', mimeType: 'application/vnd.openxmlformats-officedocument.presentationml.presentation', path: folder + '新品发布.pptx', sizeBytes: 4096 },
    { id: 'l2', kind: 'document', name: '新品发布.html', mimeType: 'text/html', path: folder + '新品发布.html', sizeBytes: 2048 },
  ];
  bridge.handle('get_local_file_library', () => library);
  await putTaskCard({ id: 'document-work-5', ownerExpertId: 'document', anchorMessageId: 'u1', kind: 'document', title: 'PPT 创建', task: cardTask('document-work-5', 'running', 20, 'process-document'), expanded: true });
  const resume = { taskId: 'document-work-5', taskExpertId: 'document', prompt: userMessage.content, userMessage, historyMessages: [userMessage] };
  await resumeDocumentTurn(resume as DocumentResume);
  const reply = saved().at(-1)!;
  expect(reply).toMatchObject({ kind: 'task_card', content: '文件已制作完成：新品发布.pptx、新品发布.html。已加入文件库，附件如下。\n\n已同时保存可反复修改的 HTML/CSS 源文件。' });
  expect(reply.attachments.map((attachment) => [attachment.name, attachment.mimeType])).toEqual([
    ['新品发布.pptx', 'application/vnd.openxmlformats-officedocument.presentationml.presentation'],
    ['新品发布.html', 'text/html'],
  ]);
  expect(cardOf('document-work-5')?.task).toMatchObject({ status: 'completed', progress: 100 });
  expect(bridge.argsOf('route_document_agent')).toEqual([]);

  library.length = 0;
  await putTaskCard({ id: 'document-work-6', ownerExpertId: 'document', anchorMessageId: 'u1', kind: 'document', title: '文档任务', task: cardTask('document-work-6', 'running', 20, 'process-document'), expanded: true });
  await resumeDocumentTurn({ ...resume, taskId: 'document-work-6' } as DocumentResume);
  expect(bridge.argsOf('route_document_agent')).toHaveLength(1);
  expect(saved().at(-1)!.content).toBe('要做几页？');
});
