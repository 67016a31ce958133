import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, type FakeBridge, type FakeHandler } from '../../bridge/fakeBridge';
import { forgetConversations } from '../../experts/experts';
import { DEFAULT_EXPERTS } from '../../experts/templates';
import { storeProfileId, xiaohongshuProfileId } from '../../shop/stores';
import { MemoryStorage } from '../../state/memoryStorage';
import { initialPageState, page, runOf, setAccount } from '../../state/pageState';
import { settingsRead } from '../../state/settingsFixture';
import { readTaskHubSettings } from '../../state/settings';
import type { PageAttachment } from '../../types/messages';
import { runStoreManagerTurn } from './storeManager';
import {
  CONCEPT_ONLY_FOR_MARKET_TEXT,
  MARKET_READ_ONLY_TEXT,
  MODULE_MISMATCH_TEXT,
  NO_CAPABILITY_ID_TEXT,
  NO_CONCEPT_TEXT,
  NO_WRITE_ADAPTER_TEXT,
  SELECTION_ADAPTER_MISMATCH_TEXT,
  SELECTION_CLOSED_TEXT,
  SELECTION_READ_ONLY_TEXT,
  UNKNOWN_CAPABILITY_TEXT,
  WRITE_ADAPTER_MISMATCH_TEXT,
  WRITE_WITHOUT_CONFIRMATION_TEXT,
  writeConfirmationText,
  writeDetails,
  writeWaitingText,
  type StoreManagerDecision,
} from './storeManagerText';

const MANAGER = DEFAULT_EXPERTS.find((expert) => expert.id === 'manager')!;
const PROFILE = storeProfileId('user-1', 'manager');
const HOME = 'dou_store:/ffa/mshop/homepage/index';
const COUPON = 'dou_store:/ffa/marketing/coupon/home';
const CREATE = 'dou_store:/ffa/g/create';
const SELECTION = 'dou_store:/ffa/distribution-selected/';
const MARKET = 'dou_store_compass:/shop/chance/category-overview';

const COUPON_ACTION = {
  type: 'store_coupon',
  activityName: '双12满减',
  startAt: '2026-12-12 00:00',
  endAt: '2026-12-13 00:00',
  thresholdYuan: 199,
  reductionYuan: 20,
  issueQuantity: 1000,
};

let bridge: FakeBridge;
let storage: MemoryStorage;
let confirmAnswer: boolean;
let confirmed: string[];
let cardStates: string[];
let unsubscribe: () => void;

const browser = (step: string, answer: unknown): [string, unknown] => [step, answer];

// The bridge of one turn: the router's decisions in order, browser answers by step suffix, model answers in order.
function install(decisions: Partial<StoreManagerDecision>[], browserAnswers: [string, unknown][] = [], extra: Record<string, FakeHandler> = {}) {
  const routes = [...decisions];
  const answers = new Map(browserAnswers);
  bridge = installFakeBridge({
    has_cloud_session: () => true,
    get_conversations: () => ({ items: [{ id: 'conversation-manager' }], nextCursor: null, hasMore: false }),
    get_messages: () => ({ items: [], nextCursor: null, hasMore: false }),
    save_message: () => null,
    save_internal_task_snapshot: () => null,
    get_desktop_file_candidates: () => [],
    record_experience_task_outcome: () => true,
    stage_experience_candidate: () => null,
    route_store_manager_agent: () => ({ ready: true, confidence: 0.9, ...routes.shift() }),
    run_browser_tool: (args) => {
      const step = String(args.stepId).replace('manager-work-1-', '');
      if (!answers.has(step)) throw new Error('unexpected browser step ' + step);
      return answers.get(step);
    },
    run_cloud_chat: () => ({ output_text: '## 结论\n客单价偏低 [P1]。' }),
    search_knowledge: (args) => {
      const request = args.request as { category: string };
      if (request.category === 'operations') throw new Error('knowledge service unavailable');
      return { results: [{ content: '规则正文', citation: { title: '平台规则', publisher: '抖店', version: '2026', source_url: 'https://rules.example/1' } }] };
    },
    generate_legal_office_file: (args) => {
      const request = args.request as { title: string; format: string };
      return { path: '/ws/' + request.title + '.' + request.format, name: request.title + '.xlsx', sizeBytes: 9, desktopPath: '/Desktop/' + request.title + '.xlsx' };
    },
    ...extra,
  });
  (globalThis as unknown as { window: { confirm: (text: string) => boolean } }).window.confirm = (text) => {
    confirmed.push(text);
    return confirmAnswer;
  };
}

beforeEach(() => {
  forgetConversations();
  storage = new MemoryStorage();
  (globalThis as { localStorage?: unknown }).localStorage = storage;
  confirmAnswer = false;
  confirmed = [];
  cardStates = [];
  page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, ...settingsRead(DEFAULT_EXPERTS), activeExpertId: 'legal', openedExpertId: 'legal' });
  setAccount({ user: { id: 'user-1', email: 'shop@example.com' } });
  unsubscribe = page.subscribe(() => {
    const card = page.get().cards.tasks.manager?.find((item) => item.id === 'manager-work-1');
    const state = card ? `${card.task.status}:${card.task.progress}:${card.task.currentStepId}` : '';
    if (state && cardStates[cardStates.length - 1] !== state) cardStates.push(state);
  });
});

afterEach(() => {
  unsubscribe();
  bridge?.remove();
  delete (globalThis as { localStorage?: unknown }).localStorage;
});

const run = (prompt = '帮我看看店铺', attachments: PageAttachment[] = []) =>
  runStoreManagerTurn(MANAGER, { source: 'channel', prompt, attachments, taskId: 'manager-work-1' });
const replies = () =>
  bridge
    .argsOf('save_message')
    .map((args) => args.message as { role: string; content: string; kind: string })
    .filter((message) => message.role === 'assistant');
const outcomes = () => bridge.argsOf('record_experience_task_outcome').map((args) => [args.outcome, args.failureReason]);
async function failure(): Promise<string> {
  try {
    await run();
  } catch (error) {
    return (error as Error).message;
  }
  throw new Error('the turn did not fail');
}

describe('routing', () => {
  test('the first route carries the catalog with risk tiers; a chat reply is saved without an experience candidate', async () => {
    install([{ route: 'chat', reply: '你好，我是店长。' }]);
    await run('你好');
    const [route] = bridge.argsOf('route_store_manager_agent') as Array<{ taskId: string; stepId: string; memoryEnabled: boolean; request: Record<string, unknown> }>;
    expect(route).toMatchObject({ taskId: 'manager-work-1', stepId: 'manager-work-1-route', memoryEnabled: false });
    expect(route!.request).toMatchObject({ prompt: '你好', stage: 'route', memoryContext: null, fileInventoryComplete: false, history: [] });
    const catalog = JSON.parse(String(route!.request.localDataContext));
    expect(catalog.rpaCapabilities).toHaveLength(6);
    expect(catalog.rpaCapabilities.every((item: { riskTier?: string }) => item.riskTier)).toBe(true);
    expect(replies().map((message) => message.content)).toEqual(['你好，我是店长。']);
    expect(bridge.argsOf('stage_experience_candidate')).toEqual([]);
    expect(outcomes()).toEqual([['success', null]]);
  });

  test('an unready decision asks its question; deletion stays off for the store manager', async () => {
    install([{ route: 'web_search', ready: false, reply: '要查哪个平台？' }]);
    await run();
    expect(replies().map((message) => message.content)).toEqual(['要查哪个平台？']);
    install([{ route: 'file_delete', deleteTargetKeys: ['file-1'] }]);
    expect(await failure()).toBe('删除文件工具已关闭，请在工具菜单中启用后重试。');
    expect(bridge.argsOf('delete_file_library_items')).toEqual([]);
  });
});

describe('videos', () => {
  const video = (id: string, name: string): PageAttachment => ({ id, kind: 'video', name, path: '/v/' + id, sizeBytes: 5, mimeType: 'video/mp4' });

  test('a captured video is answered with its desktop copy and kept with the reply', async () => {
    install([{ route: 'short_video_capture', videoUrl: 'https://v.douyin.com/abc', saveToDesktop: true }], [], {
      run_short_video_capture: () => ({ path: '/ws/capture/clip.mp4', desktopPath: '/Desktop/clip.mp4', platform: 'douyin', sizeBytes: 7 }),
    });
    await run('下载这个视频');
    expect(bridge.argsOf('run_short_video_capture')[0]).toMatchObject({ stepId: 'manager-work-1-short-video-capture', sourceUrl: 'https://v.douyin.com/abc', saveToDesktop: true });
    const [reply] = replies() as unknown as Array<{ content: string; attachments: Array<{ name: string; localPath: string }> }>;
    expect(reply!.content).toBe('已抓取抖音视频并保存到桌面：clip.mp4');
    expect(reply!.attachments.map((item) => [item.name, item.localPath])).toEqual([['clip.mp4', '/ws/capture/clip.mp4']]);
    expect(outcomes()).toEqual([['success', null]]);
  });

  test('a reverse analysis needs exactly one video of the name', async () => {
    install([{ route: 'video_reverse', sourceVideoName: '爆款.mp4' }]);
    await run('反推这个视频', [video('a', '爆款.mp4'), video('b', '爆款.mp4')]);
    expect(replies().map((message) => message.content)).toEqual(['找到多个同名视频“爆款.mp4”，请引用其中一个后重试。']);
    expect(outcomes()).toEqual([['partial', 'source_attachment_not_unique']]);
    expect(bridge.argsOf('upload_canvas_asset')).toEqual([]);
  });
});

describe('Dou Store checks before any browser call', () => {
  const store = (fields: Partial<StoreManagerDecision>): Partial<StoreManagerDecision> => ({
    route: 'browser_automation',
    automationScope: 'store_account',
    platform: 'dou_store',
    ...fields,
  });
  test.each([
    ['no capability id', store({}), NO_CAPABILITY_ID_TEXT],
    ['a capability outside the catalog', store({ storeCapabilityId: 'dou_store:/ffa/unknown' }), UNKNOWN_CAPABILITY_TEXT],
    ['selection on the product-creation menu', store({ storeCapabilityId: CREATE, selectionSpec: { limit: 10 } }), SELECTION_ADAPTER_MISMATCH_TEXT],
    ['selection with a write', store({ storeCapabilityId: SELECTION, selectionSpec: { limit: 10 }, requiresConfirmation: true }), SELECTION_READ_ONLY_TEXT],
    ['a market reading without a concept', store({ storeCapabilityId: MARKET, categoryConcept: '  ' }), NO_CONCEPT_TEXT],
    ['a market reading with a confirmation', store({ storeCapabilityId: MARKET, categoryConcept: '保温杯', requiresConfirmation: true }), MARKET_READ_ONLY_TEXT],
    ['a concept on another menu', store({ storeCapabilityId: HOME, categoryConcept: '保温杯' }), CONCEPT_ONLY_FOR_MARKET_TEXT],
    ['a coupon menu with a discount action', store({ storeCapabilityId: COUPON, requiresConfirmation: true, storeAction: { ...COUPON_ACTION, type: 'product_discount' } }), WRITE_ADAPTER_MISMATCH_TEXT],
    ['a write without its confirmation', store({ storeCapabilityId: COUPON, storeAction: COUPON_ACTION }), WRITE_WITHOUT_CONFIRMATION_TEXT],
    ['a confirmation without a write', store({ storeCapabilityId: HOME, requiresConfirmation: true }), NO_WRITE_ADAPTER_TEXT],
  ])('%s fails with its text', async (_name, decision, text) => {
    install([decision]);
    expect(await failure()).toBe(text);
    expect(bridge.argsOf('run_browser_tool')).toEqual([]);
    expect(confirmed).toEqual([]);
  });

  test('some texts end with a space; a closed selection switch names the switch', async () => {
    expect(NO_CONCEPT_TEXT.endsWith('。 ')).toBe(true);
    expect(WRITE_ADAPTER_MISMATCH_TEXT.endsWith('。 ')).toBe(true);
    page.set({ switches: { manager: { browser: true, douStore: true, productSelection: false } } });
    install([store({ storeCapabilityId: SELECTION, selectionSpec: { limit: 10 } })]);
    expect(await failure()).toBe(SELECTION_CLOSED_TEXT);
  });
});

describe('confirmed writes', () => {
  const couponDecision = {
    route: 'browser_automation',
    platform: 'dou_store',
    storeCapabilityId: COUPON,
    requiresConfirmation: true,
    storeAction: COUPON_ACTION,
  };

  test('the details and the confirmation question of each write', () => {
    expect(writeConfirmationText(COUPON_ACTION)).toBe(
      '确认在抖店执行“创建全店优惠券”？\n\n活动：双12满减\n满 199 元减 20 元\n时间：2026-12-12 00:00 至 2026-12-13 00:00',
    );
    expect(writeDetails({ type: 'product_publish', title: '保温杯', mainImageAttachmentName: '主图.png' })).toBe('商品标题：保温杯\n主图：主图.png');
    expect(
      writeDetails({ type: 'product_discount', activityName: '直降', productId: '3712', discountPriceYuan: 59.9, startAt: 'a', endAt: 'b' }),
    ).toBe('活动：直降\n商品ID：3712\n直降价：59.9 元\n时间：a 至 b');
  });

  test('a declined confirmation writes nothing; a confirmed one writes once and completes its card', async () => {
    install([couponDecision]);
    await run('创建满199减20的全店券');
    expect(confirmed).toEqual([writeConfirmationText(COUPON_ACTION)]);
    expect(bridge.argsOf('run_browser_tool')).toEqual([]);
    expect(replies().map((message) => message.content)).toEqual(['已取消“创建全店优惠券”，抖店没有发生修改。']);
    expect(outcomes()).toEqual([['partial', 'user_cancelled_store_write']]);

    confirmAnswer = true;
    install([couponDecision], [browser('dou-store-write', { status: 'completed', verified: true, activityName: '双12满减' })]);
    await run('创建满199减20的全店券');
    expect(bridge.argsOf('run_browser_tool')).toEqual([
      {
        userId: 'user-1',
        expertId: 'manager',
        taskId: 'manager-work-1',
        stepId: 'manager-work-1-dou-store-write',
        request: { operation: 'execute_dou_store_write_action', profileId: PROFILE, capabilityId: COUPON, douStoreAction: COUPON_ACTION },
        confirmed: true,
      },
    ]);
    expect(replies().map((message) => [message.content, message.kind])).toEqual([['抖店营销活动“双12满减”已创建并获得平台确认。', 'task_card']]);
    expect(cardStates).toEqual(['running:8:open-store', 'running:94:persist-store', 'completed:100:persist-store']);
  });

  test('a publication sends the named images in order; two images of one name stop it before the browser', async () => {
    confirmAnswer = true;
    const image = (id: string, name: string): PageAttachment => ({ id, kind: 'image', name, path: '/drafts/' + id, sizeBytes: 5, mimeType: 'image/png' });
    const publish = {
      route: 'browser_automation',
      platform: 'dou_store',
      storeCapabilityId: CREATE,
      requiresConfirmation: true,
      storeAction: { type: 'product_publish', title: '保温杯', mainImageAttachmentName: '主图.png', auxiliaryImageAttachmentNames: ['细节.png'] },
    };
    install([publish], [browser('dou-store-write', { status: 'completed', verified: true })]);
    await run('上架', [image('b', '细节.png'), image('a', '主图.png')]);
    expect((bridge.argsOf('run_browser_tool')[0]!.request as { paths: string[] }).paths).toEqual(['/drafts/a', '/drafts/b']);
    expect(replies().map((message) => message.content)).toEqual(['抖店商品“保温杯”已提交并获得平台确认。']);

    install([publish]);
    await expect(run('上架', [image('a', '主图.png'), image('c', '主图.png'), image('b', '细节.png')])).rejects.toThrow(
      '找到多个同名商品图片“主图.png”，请只保留一个或重新命名。',
    );
    expect(bridge.argsOf('run_browser_tool')).toEqual([]);
  });

  test('waiting texts name the reason, the fields still required and the page; an unverified write fails', async () => {
    expect(writeWaitingText({ reason: 'product_category_fields_required', requiredFields: ['品牌', '产地'], url: 'https://fxg.example/g' })).toBe(
      '商品主图和标题已填入，平台已进入类目动态表单，本次尚未提交。\n平台仍要求补充：品牌、产地\n页面：https://fxg.example/g',
    );
    expect(writeWaitingText({ reason: 'login_required' })).toBe('抖店登录或安全验证尚未完成，本次尚未提交。');
    expect(writeWaitingText({ reason: 'other' })).toBe('平台仍有字段或校验需要处理，本次尚未提交。');
    confirmAnswer = true;
    install([couponDecision], [browser('dou-store-write', { status: 'waiting_user', reason: 'login_required' })]);
    await run();
    expect(outcomes()).toEqual([['partial', 'login_required']]);
    expect(cardStates[cardStates.length - 1]).toBe('waiting_user:55:open-store');
    install([couponDecision], [browser('dou-store-write', { status: 'completed', verified: false })]);
    expect(await failure()).toBe('抖店没有返回可验证的写操作结果。 ');
  });
});

describe('Xiaohongshu notes', () => {
  const decision = { route: 'browser_automation', platform: 'xiaohongshu' };
  const notes = (count: number) =>
    Array.from({ length: count }, (_, index) => ({ rank: index + 1, title: index === 0 ? '秋冬|穿搭' : '笔记' + (index + 1), views: 10 }));

  test('three notes become one desktop sheet with full-width bars and unprovided cells', async () => {
    install([decision], [browser('xiaohongshu-notes', { status: 'collected', notes: notes(3), noteCount: 3, collectedAt: '2026-12-14' })]);
    await run('汇总小红书前10篇笔记');
    expect(bridge.argsOf('run_browser_tool')[0]!.request).toEqual({
      operation: 'collect_xiaohongshu_notes',
      profileId: xiaohongshuProfileId('user-1'),
      limit: 10,
    });
    const [office] = bridge.argsOf('generate_legal_office_file') as Array<{ request: { content: string; format: string; saveToDesktop: boolean } }>;
    expect(office!.request).toMatchObject({ format: 'xlsx', saveToDesktop: true });
    expect(office!.request.content).toContain('| 1 | 秋冬｜穿搭 | 页面未提供 |');
    expect(replies().map((message) => message.content)).toEqual(['文件已制作完成并保存到桌面：小红书前10篇笔记数据汇总.xlsx。附件如下。']);
    expect(cardStates).toEqual([
      'running:10:open-xiaohongshu',
      'running:72:export-xiaohongshu',
      'running:88:verify-xiaohongshu-export',
      'completed:100:persist-xiaohongshu-export',
    ]);
  });

  test('eleven notes fail without a file; a login wait asks to send again', async () => {
    install([decision], [browser('xiaohongshu-notes', { status: 'collected', notes: notes(11), noteCount: 11 })]);
    expect(await failure()).toBe('小红书笔记采集数量不一致，本次没有创建汇总表。');
    expect(bridge.argsOf('generate_legal_office_file')).toEqual([]);
    expect(cardStates[cardStates.length - 1]).toBe('failed:10:open-xiaohongshu');

    install([decision], [browser('xiaohongshu-notes', { status: 'waiting_user', url: 'https://www.xiaohongshu.com/login' })]);
    await run();
    expect(replies().map((message) => message.content)).toEqual([
      '小红书登录窗口已经打开。请完成登录后重新发送当前数据查询任务；自媒体文案专家和店长专家将共享这一次登录状态。\n页面：https://www.xiaohongshu.com/login',
    ]);
    expect(outcomes()).toEqual([['partial', 'xiaohongshu_login_required']]);
  });
});

describe('shop readings', () => {
  const reading = (fields: Partial<StoreManagerDecision>) => ({ route: 'browser_automation', platform: 'dou_store', ...fields });

  test('a full snapshot is recorded on the store and answered with its summary', async () => {
    const snapshot = {
      status: 'collected',
      runId: 'run-9',
      shopName: '晨光女装店',
      collectedAt: '2026-12-14T09:00:00Z',
      transactionAmount: { value: '12,800.50' },
      transactionOrders: { value: 86 },
    };
    install([reading({ storeCapabilityId: 'dou_store:full_snapshot' })], [browser('dou-store-readonly', snapshot)]);
    await run('同步今天的经营数据');
    expect(replies().map((message) => message.content)).toEqual(['已完成抖店经营数据采集。店铺：晨光女装店。当天营业额：12,800.50；订单数量：86。']);
    expect(readTaskHubSettings(storage).stores).toEqual([expect.objectContaining({ profileId: PROFILE, name: '晨光女装店', lastRunId: 'run-9' })]);
    expect(cardStates).toEqual(['running:8:open-store', 'running:78:open-target', 'completed:100:verify-checkpoint']);
  });

  test('a menu reading caches the menu it found, and the next catalog offers its items', async () => {
    const menuCatalog = { groups: [{ name: '订单', items: [{ capabilityId: 'dou_store:/ffa/order', name: '订单管理', visible: true, riskTier: 'automatic_read', readAdapter: 'safe_structure' }] }] };
    install([reading({ storeCapabilityId: HOME })], [browser('dou-store-capability', { status: 'collected', shopName: '晨光女装店', data: { menuCatalog, transactionAmount: { value: 5 }, transactionOrders: { value: 1 } } })]);
    await run();
    expect(replies().map((message) => message.content)).toEqual(['已完成抖店经营数据采集。店铺：晨光女装店。当天营业额：5；订单数量：1。']);
    install([{ route: 'chat', reply: '好' }]);
    await run();
    const catalog = JSON.parse(String((bridge.argsOf('route_store_manager_agent')[0]!.request as { localDataContext: string }).localDataContext));
    expect(catalog.rpaCapabilities.map((item: { capabilityId: string }) => item.capabilityId)).toContain('dou_store:/ffa/order');
  });

  test('a login wait stops the reading', async () => {
    install([reading({ storeCapabilityId: HOME })], [browser('dou-store-capability', { status: 'waiting_user', url: 'https://fxg.example/login' })]);
    await run();
    expect(replies().map((message) => message.content)).toEqual(['抖店登录窗口已经打开，请完成登录或安全验证后再次发送当前任务。\n页面：https://fxg.example/login']);
    expect(outcomes()).toEqual([['partial', 'browser_waiting_user']]);
    expect(cardStates[cardStates.length - 1]).toBe('waiting_user:8:open-store');
  });

  describe('the category market', () => {
    const market = reading({ storeCapabilityId: MARKET, categoryConcept: '保温杯' });
    const candidates = [{ categoryId: 'c1', categoryPath: ['家居', '水杯'] }, { categoryId: 'c2', categoryPath: ['户外', '水壶'] }];

    test('no categories answer the platform message and skip the resolution', async () => {
      install([market], [browser('dou-store-industry-categories', { status: 'collected', data: { categoryStatus: 'no_authorized_categories', categoryStatusMessage: '暂无授权类目。', categoryCandidates: [] } })]);
      await run();
      expect(replies().map((message) => message.content)).toEqual(['暂无授权类目。']);
      expect(bridge.argsOf('resolve_store_manager_category')).toEqual([]);
    });

    test('an ambiguous match asks the user; a match reads the market', async () => {
      install([market], [browser('dou-store-industry-categories', { status: 'collected', data: { categoryCandidates: candidates } })], {
        resolve_store_manager_category: () => ({ needsClarification: true, selectedCategoryId: null, clarification: '是水杯还是水壶？' }),
      });
      await run();
      expect(replies().map((message) => message.content)).toEqual(['是水杯还是水壶？']);
      expect(outcomes()).toEqual([['partial', 'category_match_ambiguous']]);

      install(
        [market],
        [
          browser('dou-store-industry-categories', { status: 'collected', data: { categoryCandidates: candidates } }),
          browser('dou-store-industry-market', { status: 'collected', period: '近7天', metrics: [{ label: '成交金额', value: '1.2万' }, { label: '商品数', value: 30 }] }),
        ],
        { resolve_store_manager_category: () => ({ needsClarification: false, selectedCategoryId: 'c1', selectedCategoryPath: ['家居', '水杯'] }) },
      );
      await run();
      expect(bridge.argsOf('resolve_store_manager_category')[0]!.request).toEqual({ requestedConcept: '保温杯', candidates });
      expect(bridge.argsOf('run_browser_tool')[1]!.request).toMatchObject({
        industryMarketSelection: { selectedCategoryId: 'c1', selectedCategoryPath: ['家居', '水杯'] },
      });
      expect(replies().map((message) => message.content)).toEqual(['已按抖店实时类目匹配到“家居 > 水杯”，并读取近7天行业大盘：成交金额：1.2万；商品数：30']);
    });
  });
});

describe('analysis', () => {
  const plan = (fields: Partial<StoreManagerDecision>) => ({ route: 'business_analysis', operationsModule: 'business_diagnosis', ...fields });
  type ChatArgs = { stepId: string; request: { taskId: string; messages: Array<{ role: string; content: string }> } };

  test('knowledge is marked per scope, a failed scope is noted, and the cited sources follow the answer', async () => {
    install([{ route: 'business_analysis', analysisGoal: '诊断' }, plan({ knowledgeScopes: ['platform_rules', 'operations'], knowledgeQuery: '客单价' })]);
    await run('分析一下客单价');
    const second = bridge.argsOf('route_store_manager_agent')[1] as { stepId: string; request: { stage: string; localDataContext: string } };
    expect(second.stepId).toBe('manager-work-1-analysis-resources');
    expect(JSON.parse(second.request.localDataContext)).toMatchObject({ dataStatus: 'platform_adapters_not_connected', snapshotFreshness: 'cached_not_refreshed_for_this_task' });
    const [chat] = bridge.argsOf('run_cloud_chat') as ChatArgs[];
    expect(chat!.request.taskId).toBe('manager-work-1:final');
    expect(chat!.request.messages[0]!.content).toContain('执行层已校验本次运营模块：经营诊断（business_diagnosis）。');
    const data = chat!.request.messages[1]!.content;
    expect(data).toContain('可选知识参考：[P1] 平台规则｜抖店｜版本 2026\n规则正文');
    expect(data).toContain('知识状态：运营方法知识本次不可用，不能声称已经检索。');
    expect(replies().map((message) => message.content)).toEqual(['## 结论\n客单价偏低 [P1]。\n\n引用来源\n[P1] 平台规则｜抖店｜https://rules.example/1']);
    expect(cardStates).toEqual(['running:12:analyze-store', 'running:82:analyze-store', 'running:94:persist-store', 'completed:100:persist-store']);
  });

  test('with the knowledge switch off nothing is searched and the model is told so', async () => {
    page.set({ knowledgeSettings: { manager: false } });
    install([{ route: 'business_analysis' }, plan({ knowledgeScopes: ['platform_rules'], knowledgeQuery: '规则' })]);
    await run();
    expect(bridge.argsOf('search_knowledge')).toEqual([]);
    const [chat] = bridge.argsOf('run_cloud_chat') as ChatArgs[];
    expect(chat!.request.messages[1]!.content).toContain(
      '本次没有可用知识参考，继续依据真实经营数据分析。\n\n知识状态：经营知识增强已由用户关闭，本次只使用本地经营数据和模型专业能力。',
    );
  });

  test('a selection reading must be planned as product selection, and nothing else may be', async () => {
    install(
      [{ route: 'browser_automation', platform: 'dou_store', storeCapabilityId: SELECTION, selectionSpec: { limit: 5 } }, plan({})],
      [browser('dou-store-selection', { status: 'collected', products: [] })],
    );
    expect(await failure()).toBe(MODULE_MISMATCH_TEXT);
    install([{ route: 'business_analysis' }, plan({ operationsModule: 'product_selection' })]);
    expect(await failure()).toBe(MODULE_MISMATCH_TEXT);
    expect(bridge.argsOf('run_cloud_chat')).toEqual([]);
  });

  test('an unready plan waits for the user; a truncated document stops the analysis', async () => {
    install([{ route: 'business_analysis' }, plan({ ready: false, reply: '请提供近30天的订单数据。' })]);
    await run();
    expect(replies().map((message) => message.content)).toEqual(['请提供近30天的订单数据。']);
    expect(cardStates[cardStates.length - 1]).toBe('waiting_user:82:analyze-store');

    const file: PageAttachment = { id: 'f', kind: 'file', name: '周报.docx', path: '/d/周报.docx', sizeBytes: 5, mimeType: '' };
    install([{ route: 'business_analysis' }], [], { get_document_preview: () => ({ text: '一半', truncated: true }) });
    await expect(run('分析周报', [file])).rejects.toThrow('《周报.docx》读取不完整，请拆分资料后重试；本次未按残缺数据继续分析。');
    expect(runOf(page.get(), 'manager').busy).toBe(false);
  });
});
