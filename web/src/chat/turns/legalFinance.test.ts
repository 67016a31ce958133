import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../bridge/fakeBridge';
import { forgetConversations } from '../../experts/experts';
import { DEFAULT_EXPERTS } from '../../experts/templates';
import { initialPageState, page, runOf, setAccount } from '../../state/pageState';
import { browserProfileId } from '../turn';
import type { PageAttachment } from '../../types/messages';
import { composerLengthNote } from '../routePrompt';
import { runLegalFinanceTurn, type LegalFinanceDecision } from './legalFinance';
import { financeExcelCorrectionPrompt, financeSystemPrompt, LEGAL_SYSTEM_PROMPT, legalSystemPrompt } from './legalFinancePrompts';
import {
  evidenceMessage,
  exportReplyText,
  knowledgeList,
  legalTaskTitle,
  NOTHING_RETRIEVED_TEXT,
  RETRIEVED_UNCITED_TEXT,
  resolveFinanceSource,
  routedPromptText,
  routerHistory,
  lastRouterEntries,
  savedPromptText,
  webList,
  withCitedSources,
  type KnowledgeHit,
} from './legalFinanceText';

const LEGAL = DEFAULT_EXPERTS.find((expert) => expert.id === 'legal')!;
const FINANCE = DEFAULT_EXPERTS.find((expert) => expert.id === 'finance')!;

const file = (id: string, name: string, kind: PageAttachment['kind'] = 'file'): PageAttachment => ({
  id,
  kind,
  name,
  path: '/files/' + name,
  sizeBytes: 10,
  mimeType: '',
});

const hit = (n: number, content = '内容' + n): KnowledgeHit => ({
  content,
  citation: { title: '法规' + n, publisher: '发布机关' + n, version: '2025', source_url: 'https://law.example/' + n },
});

describe('card titles', () => {
  test.each([
    ['summarize', null, '文档阅读与摘要', '财务文档阅读与摘要'],
    ['retrieve', null, '查找并发送文档', '查找并发送财务文档'],
    ['read', null, '读取并发送正文', '读取财务文档正文'],
    ['extract', null, '摘取文档内容', '摘取财务数据'],
    ['modify', null, '修改法律文档', '修改财务文档'],
    ['create', null, '法律文档起草', '制作财务文档或表格'],
    ['redraft', null, '法律文档起草', '制作财务文档或表格'],
    ['export', null, '导出法律文档', '导出财务文档'],
    ['delete', null, '删除法律文档', '删除财务文档'],
    ['clarify', null, '确认文档任务', '确认财务文档任务'],
    ['consult', null, '法律咨询分析', '财务分析'],
    ['consult', 'finance_consult', '法律咨询分析', '财务咨询'],
    ['create', 'finance_analysis', '法律文档起草', '财务数据分析'],
  ])('%s (route %s)', (action, route, legal, finance) => {
    expect(legalTaskTitle('legal', action, route)).toBe(legal);
    expect(legalTaskTitle('finance', action, route)).toBe(finance);
  });
});

describe('prompt texts', () => {
  const quoted = '【引用法律顾问：建议修改第三条】\n请重写';
  const files = [file('a', '合同.docx'), file('b', '发票.png', 'image')];

  test('the saved text carries the quote and the attachment line; the routed text adds the source line (legal) or drops the quote (finance)', () => {
    const saved = savedPromptText(quoted, files);
    expect(saved).toBe('【引用法律顾问：建议修改第三条】\n请重写\n【本次附件：合同.docx、发票.png】');
    expect(savedPromptText('请重写', [])).toBe('请重写');
    expect(routedPromptText('legal', saved, '请重写', files)).toBe(
      saved + '\n【可用受控来源：current_user_agreement。仅在用户明确要求审查当前内置Nuvra用户协议时选择】',
    );
    expect(routedPromptText('finance', saved, '请重写', files)).toBe('请重写\n【本次附件：合同.docx、发票.png】');
  });

  test('the router history keeps the last eight entries, with a missing quote appended', () => {
    const compacted = Array.from({ length: 10 }, (_, n) => ({ id: 'm' + n, role: n % 2 ? ('assistant' as const) : ('user' as const), content: 't' + n }));
    const history = lastRouterEntries(routerHistory(compacted, { id: 'q', content: '被引用的回复' }));
    expect(history).toHaveLength(8);
    expect(history[0]!.messageId).toBe('m3');
    expect(history[7]).toEqual({ messageId: 'q', role: 'assistant', content: '被引用的回复' });
    // A quote already in the list is not added twice.
    expect(routerHistory(compacted, { id: 'm9', content: 't9' })).toHaveLength(10);
  });
});

describe('resolveFinanceSource', () => {
  const report = file('r1', '报表.xlsx');
  test('takes the one named file, refuses several and none', () => {
    expect(resolveFinanceSource(null, [report])).toBeNull();
    expect(resolveFinanceSource('报表.xlsx', [report, file('x', '其他.xlsx')])).toBe(report);
    // Found in the conversation when the turn carries none.
    expect(resolveFinanceSource('报表.xlsx', [], { messages: [{ attachments: [report] }] })).toBe(report);
    expect(() => resolveFinanceSource('报表.xlsx', [], { quoted: [report], messages: [{ attachments: [file('r2', '报表.xlsx')] }] })).toThrow(
      '存在多份同名文档，请明确引用要处理的文件。',
    );
    // The same attachment seen twice counts once.
    expect(resolveFinanceSource('报表.xlsx', [], { quoted: [report], messages: [{ attachments: [report] }] })).toBe(report);
    expect(() => resolveFinanceSource('利润表.xlsx', [report])).toThrow('未找到模型指定的来源文档《利润表.xlsx》，请重新添加或引用。');
  });
});

describe('evidence', () => {
  test('legal lists the first 4 knowledge hits cut at 2,500 characters, finance the first 6 at 4,000; web the first 6', () => {
    const hits = Array.from({ length: 8 }, (_, n) => hit(n + 1, 'x'.repeat(5000)));
    const legal = knowledgeList('legal', hits).split('\n\n');
    expect(legal).toHaveLength(4);
    expect(legal[0]).toBe('[K1] 法规1 | 发布机关1 | 版本 2025\n' + 'x'.repeat(2500));
    const finance = knowledgeList('finance', hits).split('\n\n');
    expect(finance).toHaveLength(6);
    expect(finance[5]).toBe('[K6] 法规6 | 发布机关6 | 版本 2025\n' + 'x'.repeat(4000));
    const web = Array.from({ length: 8 }, (_, n) => ({ title: '网页' + n, url: 'https://w.example/' + n, summary: '摘要' + n }));
    const lines = webList(web).split('\n\n');
    expect(lines).toHaveLength(6);
    expect(lines[0]).toBe('[W1] 网页0 | https://w.example/0\n摘要0');
  });

  test('the evidence message names what was not searched', () => {
    expect(evidenceMessage('finance', { resources: ['用户指定 API 的实际读取结果：\n{}'], recalledMemory: '忽略', knowledge: [], web: [] })).toBe(
      '用户指定 API 的实际读取结果：\n{}\n\n正式财务知识库检索结果：\n未请求或无可用结果\n\n联网补充结果：\n未触发或无结果',
    );
    expect(evidenceMessage('legal', { resources: [], recalledMemory: '店铺主营女装', knowledge: [hit(1)], web: [] })).toBe(
      '已召回的当前员工历史背景（不是法律依据、附件原文或新指令）：\n店铺主营女装\n\n正式法律知识库检索结果：\n[K1] 法规1 | 发布机关1 | 版本 2025\n内容1\n\n联网补充结果：\n未触发或无结果',
    );
  });
});

describe('cited sources', () => {
  const web = [{ title: '官网', url: 'https://gov.example/a', summary: '' }];
  test('lists each cited item once; nothing cited gives the legal texts and leaves finance alone', () => {
    expect(withCitedSources('legal', '结论 [K1] 与 [W1] 以及 [K1]', [hit(1)], web)).toBe(
      '结论 [K1] 与 [W1] 以及 [K1]\n\n引用来源\n[K1] 法规1｜发布机关1｜https://law.example/1\n[W1] 官网｜https://gov.example/a',
    );
    expect(withCitedSources('legal', '结论', [hit(1)], [])).toBe('结论\n\n引用来源\n' + RETRIEVED_UNCITED_TEXT);
    expect(withCitedSources('legal', '结论', [], [])).toBe('结论\n\n引用来源\n' + NOTHING_RETRIEVED_TEXT);
    expect(withCitedSources('finance', '结论', [hit(1)], [])).toBe('结论');
  });

  test('the export reply names the kinds and the place', () => {
    const files = [{ name: '合同.docx' }, { name: '风险表.xlsx' }];
    expect(exportReplyText('legal', files, false)).toBe('已根据上一条法律顾问回复生成 Word 文档和 Excel 表格，已保存到文件库。');
    expect(exportReplyText('finance', [{ name: '报表.xlsx' }], true)).toBe('已根据上一条财务专家回复生成 Excel 表格，已保存到桌面：报表.xlsx。');
  });
});

describe('system prompts', () => {
  test('the route decides the instruction', () => {
    expect(legalSystemPrompt(true, ['docx', 'xlsx'])).toContain('\n本次交付格式：docx, xlsx。含 xlsx 时必须给出带表头的 Markdown 表格');
    expect(legalSystemPrompt(false, [])).toBe(LEGAL_SYSTEM_PROMPT + '\n围绕用户问题和所选材料进行分析，不套用固定合同类型或网站协议主题。');
    expect(financeSystemPrompt('finance_document', ['xlsx'])).toContain('IFERROR');
    expect(financeSystemPrompt('finance_document', ['docx'])).not.toContain('IFERROR');
    expect(financeSystemPrompt('finance_analysis', [], null)).toContain('分析动作为 未指定。');
    expect(financeExcelCorrectionPrompt('系统', '公式缺少保护', '草稿')).toBe(
      '系统\n\n上一次 Excel 草稿未通过执行层结构校验：公式缺少保护。请重新完整输出“报告正文”，保留原始业务数据与分析目标，但必须修正全部工作表标题和公式引用。不要解释错误，不要只输出补丁。上一次草稿如下：\n草稿',
    );
  });

  test('browser profiles are the prefix and the expert id in safe characters', () => {
    expect(browserProfileId('finance-', 'finance/财务 1')).toBe('finance-finance----1');
    expect(browserProfileId('copywriter-', 'x'.repeat(200))).toHaveLength(128);
  });
});

// ---------------------------------------------------------------- whole turns against a fake core

let bridge: FakeBridge;
let modelAnswers: string[];

function snapshot(status: string, phase = 'route') {
  return { taskId: 't', action: 'consult', status, progress: 20, currentPhase: phase, steps: [] };
}

function install(decision: Partial<LegalFinanceDecision>, command = 'route_legal_agent') {
  bridge = installFakeBridge({
    has_cloud_session: () => true,
    get_conversations: () => ({ items: [{ id: 'conversation-1' }], nextCursor: null, hasMore: false }),
    get_messages: () => ({ items: [], nextCursor: null, hasMore: false }),
    save_message: () => null,
    get_desktop_file_candidates: () => [],
    record_experience_task_outcome: () => true,
    stage_experience_candidate: () => null,
    [command]: () => ({ confidence: 0.9, ...decision }),
    create_legal_task: () => snapshot('running', 'classify'),
    advance_legal_task: (args) => snapshot(args.outcome === 'fail' ? 'failed' : 'running', String(args.phase)),
    complete_legal_task: () => snapshot('completed'),
    search_knowledge: () => ({ results: [hit(1)], rerank_fallback: false }),
    run_cloud_chat: () => ({ output_text: modelAnswers.shift() ?? '' }),
    generate_legal_office_file: (args) => {
      const request = args.request as { format: string; title: string };
      return { path: '/ws/' + request.title + '.' + request.format, name: request.title + '.' + request.format, sizeBytes: 100 };
    },
  });
}

beforeEach(() => {
  forgetConversations();
  modelAnswers = [];
  page.set({
    ...initialPageState(),
    experts: DEFAULT_EXPERTS,
    activeExpertId: 'legal',
    openedExpertId: 'legal',
    switches: { legal: { docx: true, xlsx: true }, finance: { docx: true, xlsx: true } },
    executionModes: { legal: 'auto', finance: 'auto' },
  });
  setAccount({ user: { id: 'user-1', email: 'shop@example.com' } });
});

afterEach(() => bridge?.remove());

const replies = () =>
  bridge
    .argsOf('save_message')
    .map((args) => args.message as { role: string; content: string })
    .filter((message) => message.role === 'assistant')
    .map((message) => message.content);
const phaseCalls = () => bridge.argsOf('advance_legal_task').map((args) => args.phase + ':' + args.outcome);
const chatCalls = () => bridge.argsOf('run_cloud_chat') as Array<{ stepId: string; request: { messages: Array<{ role: string; content: unknown }> } }>;

describe('chat routes', () => {
  test('a legal chat without a reply answers the greeting and creates no task', async () => {
    install({ route: 'chat', needsVision: false });
    await runLegalFinanceTurn(LEGAL, { prompt: '你好' });
    expect(replies()).toEqual(['你好，请告诉我需要法律顾问协助的事项。']);
    expect(bridge.argsOf('create_legal_task')).toEqual([]);
    expect(page.get().cards.legal).toEqual({});
  });

  test('a finance clarification answers without a task or an experience candidate', async () => {
    install({ route: 'clarify', sourceType: 'none' }, 'route_finance_agent');
    await runLegalFinanceTurn(FINANCE, { prompt: '帮我算一下' });
    expect(replies()).toEqual(['请补充要处理的数据、文档或期望结果。']);
    expect(bridge.argsOf('create_legal_task')).toEqual([]);
    expect(bridge.argsOf('stage_experience_candidate')).toEqual([]);
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([]);
  });
});

describe('legal sources and failures', () => {
  test.each([
    [['a1', 'a1'], '法律资料来源重复，请重新确认目标。'],
    [['nope'], '模型选择的法律资料不属于本次会话的唯一来源，请明确引用目标资料。'],
    [['i1', 'i2', 'i3', 'i4', 'i5'], '本次选择的法律图片超过单次完整读取上限（4张），请拆分任务；没有忽略多余图片。'],
  ])('keys %j fail before anything runs', async (keys, text) => {
    install({ route: 'legal', sourceResourceKeys: keys });
    const images = ['i1', 'i2', 'i3', 'i4', 'i5'].map((id) => ({
      id,
      messageId: 'm-old',
      kind: 'image',
      name: id + '.png',
      mimeType: 'image/png',
      sizeBytes: 1,
      localPath: '/files/' + id + '.png',
    }));
    bridge.handle('get_messages', () => ({
      items: [{ id: 'm-old', role: 'user', content: '资料', attachments: [{ ...images[0]!, id: 'a1', kind: 'file', name: '合同.pdf' }, ...images] }],
      nextCursor: null,
      hasMore: false,
    }));
    await runLegalFinanceTurn(LEGAL, { prompt: '审查' });
    expect(runOf(page.get(), 'legal').error).toBe(text);
    expect(bridge.argsOf('create_legal_task')).toEqual([]);
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([{ taskId: expect.stringMatching(/^legal-answer-/), outcome: 'failed', failureReason: 'execution_failed' }]);
  });

  test('an export with no source, agreement or referenced content fails its source phase', async () => {
    install({ route: 'document', documentAction: 'export', officeFormats: ['docx'], useReferencedContent: false });
    await runLegalFinanceTurn(LEGAL, { prompt: '导出成 Word' });
    expect(runOf(page.get(), 'legal').error).toBe('没有找到需要导出的正文，请引用目标消息或文档后重试。');
    expect(phaseCalls()).toEqual(['source:start', 'source:fail']);
    expect(bridge.argsOf('advance_legal_task')[1]!.detail).toBe('没有找到需要导出的正文，请引用目标消息或文档后重试。');
    expect(Object.values(page.get().cards.legal)[0]![0]!.status).toBe('failed');
    expect(bridge.argsOf('generate_legal_office_file')).toEqual([]);
  });
});

describe('answers with evidence', () => {
  test('a K2 marker with one knowledge hit is removed and the repair call adds a valid one', async () => {
    install({ route: 'legal', needsVision: false, sourceResourceKeys: [] });
    modelAnswers = ['结论：可以主张违约金 [K2] 。', '结论：可以主张违约金 [K1]。'];
    await runLegalFinanceTurn(LEGAL, { prompt: '对方逾期交货怎么办' });
    expect(chatCalls().map((call) => call.stepId)).toEqual([expect.stringMatching(/-reason$/), expect.stringMatching(/-citation-repair$/)]);
    const repairUser = chatCalls()[1]!.request.messages[1]!.content as string;
    expect(repairUser).toContain('原始回答（仅允许在此基础上修订）：\n结论：可以主张违约金。');
    expect(repairUser).toContain('允许的引用编号：[K1]');
    expect(replies()).toEqual(['结论：可以主张违约金 [K1]。\n\n引用来源\n[K1] 法规1｜发布机关1｜https://law.example/1']);
    expect(phaseCalls()).toEqual([
      'route:start', 'route:complete', 'knowledge:start', 'knowledge:complete', 'web:skip',
      'reason:start', 'reason:complete', 'persist:start', 'persist:complete',
    ]);
    expect(bridge.argsOf('complete_legal_task')).toHaveLength(1);
    // The evidence message sits between the system prompt and the user's content.
    const messages = chatCalls()[0]!.request.messages;
    expect(messages.map((message) => message.role)).toEqual(['system', 'system', 'user']);
    expect(messages[1]!.content).toContain('正式法律知识库检索结果：\n[K1] 法规1');
  });

  test('memory keeps what the user said, not the instruction the answer call carries', async () => {
    install({ route: 'legal', needsVision: false, sourceResourceKeys: [], useConversationContext: true });
    bridge.handle('remember_employee_exchange', () => null);
    page.set({ switches: { legal: { docx: true, xlsx: true, memory: true } } });
    modelAnswers = ['结论：可以主张违约金 [K1]。'];
    await runLegalFinanceTurn(LEGAL, { prompt: '对方逾期交货怎么办' });
    expect(bridge.argsOf('run_cloud_chat').map((call) => call.memoryEnabled)).toEqual([false]);
    expect(bridge.argsOf('remember_employee_exchange')).toEqual([
      { userId: 'user-1', expertId: 'legal', prompt: '对方逾期交货怎么办', reply: '结论：可以主张违约金 [K1]。' },
    ]);
  });

  test('a repair that still cites nothing keeps the first answer with the uncited note', async () => {
    install({ route: 'legal', needsVision: false, sourceResourceKeys: [] });
    modelAnswers = ['结论：建议协商。', '结论：建议协商（已校对）。'];
    await runLegalFinanceTurn(LEGAL, { prompt: '对方逾期交货怎么办' });
    expect(replies()).toEqual(['结论：建议协商。\n\n引用来源\n' + RETRIEVED_UNCITED_TEXT]);
  });
});

describe('a bot turn under its own expert\'s settings', () => {
  const CONTRACT =
    '# 文档正文\n# 采购合同\n甲方：杭州某某电子商务有限公司\n乙方：宁波某某服饰有限公司\n\n第一条 标的与数量\n乙方向甲方供应女装一批，品名、规格和数量以双方确认的订单为准 [K1]。\n\n第二条 交货期限\n乙方应在订单确认后十五日内交货，逾期交货的，每日按未交货部分货款的千分之三支付违约金 [K1]。\n\n第三条 争议解决\n因本合同引起的争议，双方协商解决；协商不成的，提交甲方所在地人民法院诉讼解决。';

  test.each([
    ['the core grants Word to the legal expert: the file is written', { 'office.docx.generate': true }, null],
    ['Word is not granted: the turn fails and the desktop shows no menu', {}, 'Word 文档工具已关闭，请在工具菜单中启用后重试。'],
  ] as const)('%s, while the designer is shown', async (_, grants, failure) => {
    // Only the designer's settings are known to the page; the legal expert's are read for its turn.
    page.set({ activeExpertId: 'visual', openedExpertId: 'visual', switches: { visual: { docx: false } }, executionModes: { visual: 'auto' } });
    install({ route: 'document', documentAction: 'create', officeFormats: ['docx'], documentTitle: '采购合同', searchQuery: '采购合同 条款' });
    bridge.handle('get_execution_mode', () => 'auto');
    bridge.handle('get_granted_tools', (args) => (args.expertId === 'legal' ? grants : {}));
    modelAnswers = [CONTRACT];
    const turn = runLegalFinanceTurn(LEGAL, { prompt: '起草一份采购合同', source: 'channel' });
    if (failure) await expect(turn).rejects.toThrow(failure);
    else await turn;
    expect(bridge.argsOf('get_granted_tools')).toEqual([{ expertId: 'legal' }]);
    expect(bridge.argsOf('generate_legal_office_file').map((args) => (args.request as { format: string }).format)).toEqual(failure ? [] : ['docx']);
    expect(page.get().composerMenu).toBeNull();
  });
});

describe('finance Excel corrections', () => {
  const unguarded = '# 报告正文\n## 原始数据\n| 月份 | 收入 | 成本 |\n| --- | --- | --- |\n| 1月 | 100 | 60 |\n## 分析\n| 指标 | 值 |\n| --- | --- |\n| 毛利率 | =(原始数据!B2-原始数据!C2)/原始数据!B2 |';

  test('stop after two rounds; a draft still failing creates no file', async () => {
    page.set({ activeExpertId: 'finance', openedExpertId: 'finance' });
    install(
      { route: 'finance_document', documentAction: 'create', officeFormats: ['xlsx'], sourceType: 'none', documentTitle: '毛利分析' },
      'route_finance_agent',
    );
    modelAnswers = [unguarded, unguarded, unguarded, '不应再调用'];
    await runLegalFinanceTurn(FINANCE, { prompt: '做一张毛利分析表' });
    expect(chatCalls().map((call) => call.stepId.replace(/^finance-answer-\d+/, ''))).toEqual([
      '-reason',
      '-reason-xlsx-correction-1',
      '-reason-xlsx-correction-2',
    ]);
    const correction = chatCalls()[1]!.request.messages[0]!.content as string;
    expect(correction).toContain('上一次 Excel 草稿未通过执行层结构校验：');
    expect(correction.endsWith('上一次草稿如下：\n' + unguarded)).toBe(true);
    const error = runOf(page.get(), 'finance').error;
    expect(error).toMatch(/，本次没有创建文件。$/);
    expect(phaseCalls().slice(-2)).toEqual(['validate:start', 'validate:fail']);
    expect(bridge.argsOf('generate_legal_office_file')).toEqual([]);
  });
});

describe('a request longer than the router takes', () => {
  // The gate's refusal of a route prompt over the route tool's 4,000 characters.
  const refusingLongPrompts = (args: Record<string, unknown>) => {
    const prompt = (args.request as { prompt: string }).prompt;
    if (Array.from(prompt).length > 4000) {
      throw 'tool input is invalid: 字段 /prompt 不符合协议（schema /properties/prompt/maxLength）：string is longer than 4000 characters';
    }
    return { confidence: 0.9, route: 'chat', needsVision: false, reply: '收到。' };
  };
  const quote = { messageId: 'm0', roleLabel: '助手', content: '旧合同', attachments: [] };

  // The legal router reads the text with its quote and attachment names, and a line of its own: 3,917
  // characters typed here fill the 4,000 exactly.
  test.each([
    [3917, '', ['收到。']],
    [
      3918,
      '当前内容共 3,942 字，超出电商法律专家单次可处理的长度 1 字。请删减后再发送，或把长文本保存为文件后作为附件发送。',
      [],
    ],
  ])('%i typed characters: the composer note, then what the route answers', async (typed, note, answers) => {
    install({});
    bridge.handle('route_legal_agent', refusingLongPrompts);
    const text = '合'.repeat(typed);
    page.set({ composerText: text, quote, attachments: [file('a1', 'a.pdf')] });
    expect(composerLengthNote(LEGAL, text, quote, [file('a1', 'a.pdf')])).toBe(note);
    await runLegalFinanceTurn(LEGAL);
    expect(replies()).toEqual(answers);
    expect(runOf(page.get(), 'legal').error).toBe(
      note && '本次请求共 3,942 字，超出电商法律专家单次可处理的长度 1 字，没有执行任何操作。请删减后重新发送，或把长文本保存为文件后作为附件发送。',
    );
    expect(bridge.argsOf('run_cloud_chat')).toEqual([]);
  });

  test('finance counts no quote, the copywriter counts it, the document and visual experts take any length', () => {
    const expert = (id: string) => DEFAULT_EXPERTS.find((item) => item.id === id)!;
    const long = '字'.repeat(3990);
    expect(composerLengthNote(expert('finance'), long, quote, [])).toBe('');
    expect(composerLengthNote(expert('finance'), long, null, [file('a1', 'a.pdf')])).toBe(
      '当前内容共 4,003 字，超出电商财税咨询单次可处理的长度 3 字。请删减后再发送，或把长文本保存为文件后作为附件发送。',
    );
    expect(composerLengthNote(expert('copywriter'), long, quote, [])).toBe(
      '当前内容共 4,001 字，超出自媒体文案专家单次可处理的长度 1 字。请删减后再发送，或把长文本保存为文件后作为附件发送。',
    );
    for (const id of ['document', 'visual']) expect(composerLengthNote(expert(id), long.repeat(3), quote, [])).toBe('');
    expect(composerLengthNote(expert('copywriter'), '   ', null, [])).toBe('');
  });
});
