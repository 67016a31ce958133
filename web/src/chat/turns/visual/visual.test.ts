import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { FAKE_ASSET_PREFIX, installFakeBridge, type FakeBridge } from '../../../bridge/fakeBridge';
import { CALL_RAN_TEXT } from '../../../bridge/errorText';
import { forgetConversations } from '../../../experts/experts';
import { DEFAULT_EXPERTS } from '../../../experts/templates';
import { loadVisualTaskHistory, type VisualWorkState } from '../../../experts/visualWork';
import { initialPageState, page, runOf, setAccount } from '../../../state/pageState';
import { settingsRead } from '../../../state/settingsFixture';
import type { DesignPreview, TaskCard } from '../../../types/cards';
import type { AttachmentRecord, MessageRecord } from '../../../types/messages';
import type { AttachmentContext, FileTarget } from '../../inventory';
import {
  activeVisualContext,
  pendingTaskOf,
  REPEATED_FALLBACK_TEXT,
  REPEATED_SOURCES_TEXT,
  routedSourcePaths,
  visualSkills,
} from './context';
import type { VisualDecision } from '../../../types/visual';
import { cancelDesignPreview, confirmDesignPreview, designAspectRatio, designPrompt, imageCardTitle } from './design';
import { findTaskCard, patchTaskCard } from '../../cards/registers';
import { driveTasks, loseTasks } from '../../drivenTasks';
import { cancelRunningDesign } from '../../cards/actions';
import { stepStates } from '../../cards/steps';
import { capabilityVersionOf, confirmPendingVideo, videoCardState } from './video';
import { OFFICE_SYSTEM_PROMPT, routedPromptText, runVisualTurn, turnSourcePaths, VISION_SYSTEM_PROMPT } from './turn';
import { stopVisualTimers, supersedeJobPolls } from './polls';
import {
  NOTHING_ANALYSED_TEXT,
  pickReverseVideo,
  PICTURE_ONLY_NOTE,
  REVERSE_DONE_TEXT,
  reverseReplyText,
  reverseResultNote,
  SOUND_ONLY_TEXT,
} from './reverse';

const VISUAL = DEFAULT_EXPERTS.find((expert) => expert.id === 'visual')!;

const context = (key: string, sha: string | null, extra: Partial<AttachmentContext> = {}): AttachmentContext => ({
  name: key + '.png',
  kind: 'image',
  mimeType: 'image/png',
  scope: 'history',
  sizeBytes: 1,
  resourceKey: key,
  contentIdentity: sha ? 'sha256:' + sha : null,
  duplicateOfResourceKey: null,
  conversationId: 'conversation-1',
  messageId: 'm-1',
  taskId: null,
  messageRole: 'assistant',
  ...extra,
});

const output = (sha: string) => ({ filename: sha + '.png', path: '/out/' + sha + '.png', width: 800, height: 1200, sizeBytes: 5, sha256: sha });

function imageCard(id: string, status: string, extra: Partial<TaskCard> = {}): TaskCard {
  return {
    id,
    ownerExpertId: 'visual',
    anchorMessageId: 'anchor-' + id,
    kind: 'image',
    title: 'Nuvra商品主图',
    task: { taskId: id, status: status as TaskCard['task']['status'], progress: 100 },
    expanded: false,
    ...extra,
  };
}

describe('the active visual context', () => {
  const contexts = [
    context('file-1', 'src'),
    context('file-2', 'r1', { duplicateOfResourceKey: 'file-3' }),
    context('file-3', 'r1'),
    context('file-4', 'r2'),
    context('file-5', 'src', { duplicateOfResourceKey: 'file-1' }),
  ];
  const edit = imageCard('edit-1', 'completed', {
    sourceImages: [{ name: 'src.png', sha256: 'src' }],
    frozenInput: {
      intent: 'image_edit',
      count: 2,
      skillId: 'nuvra.visual.product_image',
      shotPlan: [{ role: 'promotion' }, { role: 'scene' }],
      sources: [
        { sourceImageKey: 'file-1', path: '/a.png' },
        { sourceImageKey: 'file-9', path: '/b.png' },
      ],
    },
    report: { taskId: 'edit-1', outputs: [output('r1'), output('r2')], reportPath: '/r.json' },
  });

  test('canonical and duplicate keys, roles from the shot plan and the edited source of each result', () => {
    const active = activeVisualContext([edit], contexts, {})!;
    expect(active).toMatchObject({ taskId: 'edit-1', isMostRecentCompletedTask: true, currentRevisionId: 'edit-1', count: 2, resultCount: 2 });
    expect(active.sourceImages).toEqual([
      { name: 'src.png', contentIdentity: 'sha256:src', canonicalResourceKey: 'file-1', duplicateResourceKeys: ['file-5'] },
    ]);
    expect(active.resultImages).toEqual([
      { index: 1, name: 'r1.png', contentIdentity: 'sha256:r1', canonicalResourceKey: 'file-3', duplicateResourceKeys: ['file-2'], role: 'promotion', parentSourceImageKey: 'file-1', width: 800, height: 1200 },
      { index: 2, name: 'r2.png', contentIdentity: 'sha256:r2', canonicalResourceKey: 'file-4', duplicateResourceKeys: [], role: 'scene', parentSourceImageKey: 'file-9', width: 800, height: 1200 },
    ]);
  });

  test('newest first; cards without matched pictures, unfinished cards and a single edit', () => {
    const single = imageCard('edit-2', 'completed', {
      frozenInput: { intent: 'image_edit', count: 1, sources: [{ sourceImageKey: 'file-1', path: '/a.png' }, { sourceImageKey: 'file-7', path: '/c.png' }] },
      report: { taskId: 'edit-2', outputs: [output('r2')], reportPath: '/r.json' },
    });
    const unmatched = imageCard('lost-1', 'completed', { report: { taskId: 'lost-1', outputs: [output('gone')], reportPath: '' } });
    const failed = imageCard('failed-1', 'failed', { report: { taskId: 'failed-1', outputs: [output('r1')], reportPath: '' } });
    // A card without recorded sources takes the images of its anchor message.
    const anchored = imageCard('gen-1', 'completed', { frozenInput: { intent: 'image_generate' } });
    const anchorImages = { 'anchor-gen-1': [{ id: 'x', kind: 'image' as const, name: '原图.png', path: '/p', sizeBytes: 1, mimeType: '', sha256: 'src' }] };
    const active = activeVisualContext([anchored, edit, single, unmatched, failed], contexts, anchorImages)!;
    const tasks = active.completedTasks as Array<Record<string, unknown>>;
    expect(tasks.map((task) => [task.taskId, task.isMostRecentCompletedTask])).toEqual([
      ['edit-2', true],
      ['edit-1', false],
      ['gen-1', false],
    ]);
    expect((tasks[0]!.resultImages as Array<{ parentSourceImageKey: string }>)[0]!.parentSourceImageKey).toBe('file-1');
    expect(tasks[2]!.sourceImages).toEqual([{ name: '原图.png', contentIdentity: 'sha256:src', canonicalResourceKey: 'file-1', duplicateResourceKeys: ['file-5'] }]);
    expect(tasks[2]!.resultImages).toEqual([]);
    expect(activeVisualContext([unmatched, failed], contexts, {})).toBeNull();
  });
});

describe('the pending task', () => {
  const frozen = {
    intent: 'detail_images',
    skillId: 'nuvra.visual.description_images',
    prompt: '做五张详情图',
    count: 5,
    size: '1080x1920',
    setType: 'standard_full',
    productName: '茶具',
    sources: [{ sourceImageKey: 'file-1', path: '/a.png', filename: 'a.png', sha256: 'aa' }],
  };

  test('a failed newest image card with its input becomes a failed task to retry', () => {
    expect(pendingTaskOf(null, [imageCard('old', 'completed'), imageCard('img-1', 'failed', { frozenInput: frozen })])).toEqual({
      taskId: 'img-1',
      kind: 'failed_visual_task',
      route: 'description_images',
      normalizedRequest: {
        operation: 'detail_images',
        visualSkillId: 'nuvra.visual.description_images',
        editScope: null,
        count: 5,
        size: '1080x1920',
        setType: 'standard_full',
        prompt: '做五张详情图',
        productName: '茶具',
        shotPlan: [],
        factualEvidence: [],
      },
      missingRequired: [],
      originalPrompt: '做五张详情图',
      sourceImages: [{ name: 'a.png', contentIdentity: 'sha256:aa' }],
      failed: true,
    });
  });

  test.each([
    ['a newest card that did not fail', [imageCard('img-1', 'failed', { frozenInput: frozen }), imageCard('img-2', 'completed', { frozenInput: frozen })]],
    ['a failed card without an input', [imageCard('img-1', 'failed')]],
    ['no cards', []],
  ])('%s gives none', (_, cards) => {
    expect(pendingTaskOf(null, cards)).toBeNull();
  });

  test('a stored state wins; an image confirmation names its preview', () => {
    const stored: VisualWorkState = {
      kind: 'image_confirmation',
      taskId: 'img-9',
      anchorMessageId: 'm',
      payload: { preview: { input: { ...frozen, intent: 'main_image' } } },
      expiresAtMs: 1,
    };
    expect(pendingTaskOf(stored, [imageCard('img-1', 'failed', { frozenInput: frozen })])).toMatchObject({
      taskId: 'img-9',
      kind: 'image_confirmation',
      route: 'direct_image',
      preview: { intent: 'main_image', prompt: '做五张详情图', count: 5, size: '1080x1920', productName: '茶具', sourceCount: 1 },
    });
  });
});

describe('source paths of image and video decisions', () => {
  const contexts = [
    context('file-1', 'a', { scope: 'current' }),
    context('file-2', 'b'),
    context('file-3', 'c', { scope: 'library' }),
    context('file-4', null, { kind: 'video' }),
    context('file-5', 'e', { conversationId: 'other' }),
    context('file-6', 'f'),
  ];
  const target = (path: string): FileTarget => ({ id: path, resourceId: path, name: path, category: 'image', source: 'local', path, mimeType: null, sizeBytes: 1, createdAt: null });
  const targets = { 'file-1': target('/a.png'), 'file-2': target('/b.png'), 'file-3': target('/c.png'), 'file-4': target('/d.mp4'), 'file-6': target('/a.png') };

  test.each([
    [['file-3'], '美工语义路由返回的图片来源不属于当前对话：“file-3”。'],
    [['file-5'], '美工语义路由返回的图片来源不属于当前对话：“file-5”。'],
    [['file-9'], '美工语义路由返回的图片来源不属于当前对话：“file-9”。'],
    [['file-4'], '美工语义路由返回了不可用的图片来源“file-4”。'],
    [['file-1', 'file-6'], REPEATED_SOURCES_TEXT],
  ])('keys %j are refused', (keys, text) => {
    expect(() => routedSourcePaths(keys, contexts, targets, 'conversation-1', null)).toThrow(text);
  });

  test('routed sources win over the fallback of a continued task; repeated fallback paths are refused', () => {
    expect(routedSourcePaths(['file-2', 'file-1'], contexts, targets, 'conversation-1', ['/old.png'])).toEqual(['/b.png', '/a.png']);
    expect(routedSourcePaths([], contexts, targets, 'conversation-1', ['/old.png'])).toEqual(['/old.png']);
    expect(routedSourcePaths([], contexts, targets, 'conversation-1', null)).toEqual([]);
    expect(() => routedSourcePaths([], contexts, targets, 'conversation-1', ['/old.png', '/old.png'])).toThrow(REPEATED_FALLBACK_TEXT);
  });
});

test('the routed prompt, the source count and the visual skills', () => {
  const image = (id: string, path = '/' + id) => ({ id, kind: 'image' as const, name: id + '.png', path, sizeBytes: 1, mimeType: '' });
  expect(routedPromptText('做海报', [image('a'), { ...image('b'), kind: 'file' }])).toBe('做海报\n【本次附件：a.png、b.png】');
  expect(routedPromptText('做海报', [])).toBe('做海报');
  expect(turnSourcePaths([image('a'), image('b'), image('c'), image('d')], [image('e')])).toEqual(['/a', '/b', '/c']);
  expect(turnSourcePaths([image('a')], [image('q', '/a'), image('r')])).toEqual(['/a', '/r']);
  expect(visualSkills({ productImages: true, descriptionImages: true, poster: false, video: true }).map((entry) => [entry.skillId, entry.name, entry.enabled])).toEqual([
    ['nuvra.visual.product_image', 'Nuvra商品主图', true],
    ['nuvra.visual.description_images', 'Nuvra商品详情图', true],
    ['nuvra.visual.poster', 'Nuvra海报设计', false],
    ['nuvra.visual.video', 'Nuvra H3 视频设计', true],
  ]);
});

// ---------------------------------------------------------------- whole turns against a fake core

let bridge: FakeBridge;
let stored: VisualWorkState | null;

function install(...decisions: Partial<VisualDecision>[]) {
  const answers = [...decisions];
  bridge = installFakeBridge({
    has_cloud_session: () => true,
    get_conversations: () => ({ items: [{ id: 'conversation-1' }], nextCursor: null, hasMore: false }),
    get_messages: () => ({ items: [], nextCursor: null, hasMore: false }),
    save_message: () => null,
    save_internal_task_snapshot: () => null,
    get_desktop_file_candidates: () => [],
    record_experience_task_outcome: () => true,
    get_canvas_capabilities: () => ({ capabilities: [{ intent: 'video_generate', capability_version: 'v1' }] }),
    get_visual_work_state: () => stored,
    save_visual_work_state: (args) => (stored = args.state as VisualWorkState),
    clear_visual_work_state: () => {
      const had = stored !== null;
      stored = null;
      return had;
    },
    route_visual_agent: () => ({ confidence: 0.9, ready: true, normalizedRequest: {}, reply: null, question: null, pendingAction: 'none', ...answers.shift() }),
    run_cloud_chat: () => ({ output_text: '构图饱满，主体清晰。' }),
  });
}

beforeEach(() => {
  forgetConversations();
  stored = null;
  page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, activeExpertId: 'visual', openedExpertId: 'visual', ...settingsRead(DEFAULT_EXPERTS, 'confirm') });
  setAccount({ user: { id: 'user-1', email: 'shop@example.com' } });
});

afterEach(() => {
  bridge?.remove();
  vi.unstubAllGlobals();
});

const replies = () =>
  bridge
    .argsOf('save_message')
    .map((args) => args.message as { role: string; content: string; taskId: string | null })
    .filter((message) => message.role === 'assistant');
const card = () => Object.values(page.get().cards.tasks).flat()[0] as TaskCard | undefined;
const routeCalls = () => bridge.argsOf('route_visual_agent') as Array<{ taskId: string; confirmed: boolean; request: Record<string, unknown> }>;

describe('visual turns', () => {
  test('a chat decision is answered with its reply; the route call is confirmed and carries the skills and capabilities', async () => {
    install({ route: 'chat', reply: '可以，海报建议用暖色。' });
    page.set({ switches: { visual: { productImages: true, descriptionImages: true, poster: true, video: false } } });
    await runVisualTurn(VISUAL, { prompt: '海报用什么颜色好' });
    expect(replies().map((message) => message.content)).toEqual(['可以，海报建议用暖色。']);
    const [call] = routeCalls();
    expect(call!.confirmed).toBe(true);
    expect(call!.taskId).toMatch(/^visual-route-\d+$/);
    expect(call!.request).toMatchObject({
      prompt: '海报用什么颜色好',
      executionMode: 'confirm',
      sourceCount: 0,
      memoryContext: null,
      activeVisualContext: null,
      pendingTask: null,
      attachments: [],
      fileInventoryComplete: false,
    });
    const capabilities = call!.request.capabilities as { capabilities: unknown[]; visualSkills: Array<{ enabled: boolean }> };
    expect(capabilities.capabilities).toHaveLength(1);
    expect(capabilities.visualSkills.map((entry) => entry.enabled)).toEqual([true, true, true, false]);
    expect(card()).toMatchObject({ kind: 'visual', title: '视觉任务准备', task: { status: 'completed', progress: 100, currentStepId: 'select-visual-route' } });
    expect(runOf(page.get(), 'visual')).toMatchObject({ busy: false, runState: 'idle', error: '' });
  });

  test('a desktop message forgets the current design preview; a bot message leaves it', async () => {
    const shown = { taskId: 'design-0', previewId: 'preview-0' } as DesignPreview;
    install({ route: 'chat', reply: '好的。' }, { route: 'chat', reply: '好的。' });
    page.set({ designPreviews: { visual: shown } });
    await runVisualTurn(VISUAL, { prompt: '机器人消息', source: 'channel' });
    expect(page.get().designPreviews.visual).toBe(shown);
    await runVisualTurn(VISUAL, { prompt: '换个方向' });
    expect(page.get().designPreviews.visual).toBeUndefined();
  });

  test('a chat without a reply asks its question, else the default', async () => {
    install({ route: 'chat', question: '是主图还是海报？' }, { route: 'chat' });
    await runVisualTurn(VISUAL, { prompt: '帮我看看' });
    await runVisualTurn(VISUAL, { prompt: '帮我看看' });
    expect(replies().map((message) => message.content)).toEqual(['是主图还是海报？', '请补充一下具体的视觉需求。']);
    // An answer runs no visual skill, so the card leaves that step unticked.
    expect(stepStates(card()!)).toEqual(['done', 'done', 'done', 'skipped']);
  });

  test('a vision chat over a history image sends it as an image part', async () => {
    install({ route: 'chat', needsVision: true, normalizedRequest: { sourceImageKeys: ['file-1'] } });
    bridge.handle('get_messages', () => ({
      items: [
        {
          id: 'm-old',
          conversationId: 'conversation-1',
          role: 'assistant',
          kind: 'image',
          content: '海报',
          status: 'sent',
          taskId: null,
          createdAtMs: 1,
          attachments: [{ id: 'att-1', kind: 'image', name: '海报.png', mimeType: 'image/png', sizeBytes: 3, localPath: '/out/poster.png', sha256: 'p1' }],
        },
      ],
      nextCursor: null,
      hasMore: false,
    }));
    vi.stubGlobal('fetch', async (url: string) => {
      expect(decodeURIComponent(url.slice(FAKE_ASSET_PREFIX.length))).toBe('/out/poster.png');
      return new Response(new Uint8Array([65, 65, 65]), { headers: { 'content-type': 'image/png' } });
    });
    await runVisualTurn(VISUAL, { prompt: '这张海报怎么样' });
    const request = bridge.argsOf('run_cloud_chat')[0]!.request as { messages: Array<{ role: string; content: unknown }> };
    expect(request.messages[0]).toEqual({ role: 'system', content: VISION_SYSTEM_PROMPT });
    expect(request.messages.at(-1)!.content).toEqual([
      { type: 'text', text: '这张海报怎么样' },
      { type: 'image_url', image_url: { url: 'data:image/png;base64,QUFB' } },
    ]);
    expect(routeCalls()[0]!.request.attachments).toMatchObject([{ resourceKey: 'file-1', scope: 'history', contentIdentity: 'sha256:p1' }]);
    expect(replies().map((message) => message.content)).toEqual(['构图饱满，主体清晰。']);
  });

  test('an unready image decision waits, keeps the clarification and asks; the next message continues the task', async () => {
    install(
      { route: 'direct_image', ready: false, question: '海报尺寸是多少？', missingRequired: ['size'], normalizedRequest: { operation: 'image_generate' } },
      { route: 'direct_image', ready: false, pendingAction: 'continue', question: '需要什么文案？' },
    );
    await runVisualTurn(VISUAL, { prompt: '做一张海报' });
    const first = card()!;
    expect(first.task).toMatchObject({ status: 'waiting_user', progress: 75 });
    expect(stored).toMatchObject({
      kind: 'clarification',
      taskId: first.id,
      expiresAtMs: null,
      payload: { route: 'direct_image', missingRequired: ['size'], originalPrompt: '做一张海报', sourcePaths: [], normalizedRequest: { operation: 'image_generate' } },
    });
    await runVisualTurn(VISUAL, { prompt: '竖版' });
    expect(routeCalls()[1]!.request.pendingTask).toMatchObject({ taskId: first.id, kind: 'clarification', route: 'direct_image' });
    // The continued task keeps its id: the new preparation card moved onto it, and the answer is saved under it.
    expect(Object.values(page.get().cards.tasks).flat().map((item) => [item.id, item.task.status])).toEqual([[first.id, 'waiting_user']]);
    expect(stored).toMatchObject({ taskId: first.id, kind: 'clarification' });
    expect(replies().map((message) => [message.content, message.taskId])).toEqual([
      ['海报尺寸是多少？', first.id],
      ['需要什么文案？', first.id],
    ]);
  });

  test.each([
    ['file_delete', '请引用要删除的文件或提供完整文件名。', 'waiting_user'],
    ['short_video_capture', '请提供可访问的抖音或小红书视频链接。', 'waiting_user'],
    ['web_search', '请补充需要联网查找的具体资料。', 'waiting_user'],
    ['office_document', '请补充文件的用途和交付要求。', 'running'],
    ['video_reverse', '请明确要分析的一个视频。', 'running'],
  ] as const)('an unready %s decision answers %s', async (route, text, status) => {
    install({ route, ready: false });
    await runVisualTurn(VISUAL, { prompt: '处理一下' });
    expect(replies().map((message) => message.content)).toEqual([text]);
    expect(card()!.task.status).toBe(status);
    expect(stored).toBeNull();
  });

  test('a cancelled pending task is cleared', async () => {
    stored = { kind: 'clarification', taskId: 'visual-work-1', anchorMessageId: 'm', payload: {}, expiresAtMs: null };
    install({ route: 'chat', pendingAction: 'cancel', reply: '好的，已取消。' });
    await runVisualTurn(VISUAL, { prompt: '算了不做了' });
    expect(bridge.argsOf('clear_visual_work_state')).toEqual([
      { userId: 'user-1', expertId: 'visual', conversationId: 'conversation-1', expectedTaskId: 'visual-work-1' },
    ]);
    expect(stored).toBeNull();
  });
});

describe('web search and deletion', () => {
  test('a web search answers with the summary and its sources and stages the experience', async () => {
    install({ route: 'web_search', searchQuery: ' 2026 海报流行色 ', experienceDraft: { summary: '检索' } });
    bridge.handle('stage_experience_candidate', () => null);
    bridge.handle('search_web_mcp', () => ({ sources: [{ title: '流行色报告', publisher: '设计周刊', summary: '暖橙', url: 'https://design.example/1' }] }));
    bridge.handle('run_cloud_chat', () => ({ output_text: '今年流行暖橙色。' }));
    await runVisualTurn(VISUAL, { prompt: '查一下今年海报流行色' });
    const [search] = bridge.argsOf('search_web_mcp') as Array<{ taskId: string; stepId: string; request: unknown }>;
    expect(search!.stepId).toBe(search!.taskId + '-web-search');
    expect(search!.request).toEqual({ query: '2026 海报流行色', topK: 8, recency: null });
    const [answer] = replies();
    expect(answer!.content.startsWith('搜索摘要\n今年流行暖橙色。')).toBe(true);
    expect(answer!.content).toContain('https://design.example/1');
    expect(bridge.argsOf('stage_experience_candidate')).toHaveLength(1);
    expect(card()!.task.status).toBe('completed');
  });

  test.each([
    ['the search switch is off', { route: 'web_search', searchQuery: 'x' }, { search: false }, 'Nuvra网络搜索已关闭，请在技能菜单中启用后重试。', 'skills'],
    ['no query', { route: 'web_search', searchQuery: ' ' }, { search: true }, '语义路由没有返回有效的联网检索问题。', null],
    ['the delete tool is off', { route: 'file_delete', normalizedRequest: { deleteTargetKeys: ['file-1'] } }, { deleteFiles: false }, '删除文件工具已关闭，请在工具菜单中启用后重试。', 'tools'],
  ] as const)('%s fails the turn', async (_, decision, switches, text, menu) => {
    install(decision as Partial<VisualDecision>);
    page.set({ switches: { visual: switches } });
    await runVisualTurn(VISUAL, { prompt: '处理一下' });
    expect(runOf(page.get(), 'visual').error).toBe(text);
    expect(page.get().composerMenu).toBe(menu);
    expect(card()!.task.status).toBe('failed');
    expect(bridge.argsOf('search_web_mcp')).toEqual([]);
  });

  test('a deletion with no matches over the whole inventory answers so; a first pass may not', async () => {
    install(
      { route: 'file_delete', normalizedRequest: { needsFileInventory: true } },
      { route: 'file_delete', normalizedRequest: { deleteNoMatches: true } },
      { route: 'file_delete', normalizedRequest: { deleteNoMatches: true } },
    );
    bridge.handle('get_local_file_library', () => []);
    bridge.handle('get_cloud_data', () => ({ items: [] }));
    page.set({ switches: { visual: { deleteFiles: true } } });
    await runVisualTurn(VISUAL, { prompt: '删除旧海报' });
    expect(routeCalls().map((call) => [call.taskId.endsWith('-inventory'), call.request.fileInventoryComplete])).toEqual([
      [false, false],
      [true, true],
    ]);
    expect(replies().map((message) => message.content)).toEqual(['已检查本地文件库和云端文件库，未找到符合条件的文件，无需重复删除。']);
    await runVisualTurn(VISUAL, { prompt: '删除旧海报' });
    expect(runOf(page.get(), 'visual').error).toBe('语义路由未读取完整文件库存就返回了零匹配结果。');
  });
});

describe('the visual task history', () => {
  const snapshot = (taskId: string, status: string, extra: Record<string, unknown> = {}) =>
    JSON.stringify({
      schemaVersion: 1,
      marker: 'nuvra.visual_task_snapshot',
      taskId,
      ownerExpertId: 'visual',
      anchorMessageId: 'm-' + taskId,
      kind: 'image',
      title: 'Nuvra海报设计',
      task: { taskId, status, progress: 50 },
      ...extra,
    });
  const row = (id: string, taskId: string, content: string) => ({
    id,
    conversationId: 'conversation-1',
    role: 'system',
    kind: 'task_card',
    content,
    status: 'sent',
    taskId,
    createdAtMs: 1,
    attachments: [],
  });

  test('the newest snapshot of each image task, oldest task first, with the tasks the designer reports', async () => {
    install();
    bridge.handle('get_messages', () => ({
      items: [
        row('s1', 'img-1', snapshot('img-1', 'running')),
        row('s2', 'img-2', snapshot('img-2', 'previewed')),
        row('s3', 'img-1', snapshot('img-1', 'completed')),
        row('s4', 'vid-1', snapshot('vid-1', 'running', { kind: 'video' })),
        row('s5', 'img-3', snapshot('img-3', 'running', { ownerExpertId: 'legal' })),
        row('s6', 'img-4', snapshot('img-4', 'exploded')),
        row('s7', 'other', snapshot('img-5', 'running')),
        row('s8', 'img-6', '{"marker":'),
      ],
      nextCursor: null,
      hasMore: false,
    }));
    bridge.handle('get_ecommerce_design_tasks', () => [{ taskId: 'img-2', status: 'cancelled', progress: 100 }]);
    const cards = await loadVisualTaskHistory(VISUAL);
    expect(cards.map((item) => [item.id, item.task.status, item.expanded])).toEqual([
      ['img-2', 'cancelled', false],
      ['img-1', 'completed', false],
    ]);
    expect(bridge.argsOf('get_ecommerce_design_tasks')).toEqual([{ taskIds: ['img-2', 'img-1'] }]);
    // A designer that cannot answer leaves the recorded tasks.
    bridge.handle('get_ecommerce_design_tasks', () => {
      throw new Error('designer stopped');
    });
    expect((await loadVisualTaskHistory(VISUAL)).map((item) => item.task.status)).toEqual(['previewed', 'completed']);
  });
});

describe('the image design', () => {
  const PREVIEW = {
    previewId: 'preview-1',
    taskId: 'design-1',
    capabilityVersion: 'v3',
    estimatedPoints: 12,
    expiresAtMs: 9_000_000,
    input: { intent: 'image_generate', prompt: 'p', count: 1, size: '1080x1920', sources: [{ sourceImageKey: 'file-1', path: '/a.png', filename: 'a.png', sha256: 'aa' }] },
    acceptanceCriteria: ['结果验收通过'],
  };
  const REPORT = {
    taskId: 'design-1',
    jobId: 'job-7',
    reportPath: '/r.json',
    outputs: [{ filename: 'poster.png', path: '/out/poster.png', width: 1152, height: 2048, sizeBytes: 42, sha256: 'ff', desktopPath: null }],
  };
  const poster = { route: 'direct_image' as const, normalizedRequest: { operation: 'image_generate', visualSkillId: 'nuvra.visual.poster', prompt: '中秋海报', aspectRatio: ' 9:16 ', resolution: '2K' } };

  // What the program stores, in the write that completes the design, into its conversation.
  const DELIVERY: MessageRecord = {
    id: 'design-delivery-design-1',
    conversationId: 'conversation-1',
    role: 'assistant',
    kind: 'tool_result',
    content: '图片已生成并保存，共 1 张。',
    status: 'sent',
    taskId: 'design-1',
    createdAtMs: 1,
    attachments: [
      { id: 'design-delivery-design-1-1', kind: 'image', name: 'poster.png', mimeType: 'image/png', sizeBytes: 42, localPath: '/out/poster.png', sha256: 'ff', width: 1152, height: 2048 } as AttachmentRecord,
    ],
  };
  let coreMessages: MessageRecord[] = [];

  // A completed run: the program stored its delivery.
  const completedRun = () => {
    coreMessages = [DELIVERY];
    return REPORT;
  };

  function installDesign(...decisions: Partial<VisualDecision>[]) {
    install(...decisions);
    coreMessages = [];
    bridge.handle('get_messages', () => ({ items: coreMessages, nextCursor: null, hasMore: false }));
    bridge.handle('preview_ecommerce_design', () => PREVIEW);
    bridge.handle('run_ecommerce_design', completedRun);
    bridge.handle('get_ecommerce_design_tasks', () => []);
  }

  // The page never writes what a run delivered: the program did.
  const deliveriesWritten = () => bridge.argsOf('save_message').filter((args) => (args.message as { kind: string }).kind === 'tool_result');
  const shownDelivery = () => page.get().messages.filter((message) => message.id === DELIVERY.id);

  const imageCardOf = () => findTaskCard('design-1')!;

  test('mode "confirm" stops at the priced preview; its confirmation runs the design once', async () => {
    installDesign(poster);
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    expect(bridge.argsOf('preview_ecommerce_design')).toEqual([
      {
        request: {
          skillId: 'nuvra.visual.poster',
          intent: 'image_generate',
          editScope: null,
          sourcePaths: [],
          sourceImageKeys: [],
          prompt: '中秋海报\n禁止自行补造配料、产地、功效、认证、价格、促销或真实原料声明。\n输出画幅必须为 9:16，主体铺满画面，不要黑边或留白边。\n目标分辨率等级：2K。',
          count: null,
          setType: null,
          saveToDesktop: null,
          shotPlan: null,
          factualEvidence: [],
          size: '1080x1920',
          productName: null,
        },
      },
    ]);
    expect(Object.values(page.get().cards.tasks).flat().map((item) => item.id)).toEqual(['design-1']);
    expect(imageCardOf()).toMatchObject({ kind: 'image', title: 'Nuvra海报设计', task: { status: 'previewed', progress: 0 }, requiresConfirmation: true, currentRevisionId: 'design-1', sourceImages: [{ name: 'a.png', sha256: 'aa' }] });
    expect(stored).toMatchObject({ kind: 'image_confirmation', taskId: 'design-1', expiresAtMs: 9_000_000, payload: { preview: { previewId: 'preview-1' } } });
    expect(bridge.argsOf('run_ecommerce_design')).toEqual([]);
    expect(runOf(page.get(), 'visual')).toMatchObject({ runState: 'idle', busy: false, error: '' });
    expect(page.get().designPreviews.visual?.taskId).toBe('design-1');

    await Promise.all([confirmDesignPreview(imageCardOf()), confirmDesignPreview(imageCardOf())]);
    expect(bridge.argsOf('run_ecommerce_design')).toEqual([{ userId: 'user-1', conversationId: 'conversation-1', previewId: 'preview-1', confirmed: true }]);
    expect(imageCardOf()).toMatchObject({ task: { status: 'completed', progress: 100 }, resultImages: [{ name: 'poster.png', sha256: 'ff' }] });
    expect(deliveriesWritten()).toEqual([]);
    expect(shownDelivery()).toEqual([expect.objectContaining({ content: '图片已生成并保存，共 1 张。', display: false, taskId: 'design-1' })]);
    expect(shownDelivery()[0]!.attachments.map((item) => [item.path, item.sha256])).toEqual([['/out/poster.png', 'ff']]);
    expect(stored).toBeNull();
    expect(page.get().designPreviews.visual).toBeUndefined();
    expect(runOf(page.get(), 'visual').runState).toBe('idle');
  });

  test('mode "auto" runs the design at once; a bot turn in mode "confirm" is told to confirm on the computer', async () => {
    installDesign(poster, poster);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    page.set({ executionModes: { visual: 'auto' } });
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    expect(bridge.argsOf('run_ecommerce_design')).toHaveLength(1);
    expect(imageCardOf().task.status).toBe('completed');
    // The job link follows the paid run; a core that cannot link it does not fail the finished run.
    expect(bridge.argsOf('attach_experience_cloud_job')).toEqual([{ taskId: 'design-1', jobId: 'job-7' }]);
    page.set({ executionModes: { visual: 'confirm' } });
    await runVisualTurn(VISUAL, { prompt: '再做一张', source: 'channel' });
    expect(bridge.argsOf('run_ecommerce_design')).toHaveLength(1);
    expect(replies().at(-1)!.content).toBe('图片方案已准备好，需要在电脑端确认后执行；当前尚未生成图片。');
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
  });

  test('a bot turn runs under its own expert\'s mode, read from the core, while another expert is shown in mode "auto"', async () => {
    installDesign(poster);
    bridge.handle('get_execution_mode', (args) => (args.expertId === 'visual' ? 'confirm' : 'auto'));
    bridge.handle('get_granted_tools', () => ({}));
    const legal = settingsRead(DEFAULT_EXPERTS.filter((expert) => expert.id === 'legal'), 'auto');
    page.set({ activeExpertId: 'legal', openedExpertId: 'legal', ...legal });
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报', source: 'channel' });
    expect(bridge.argsOf('get_execution_mode')).toEqual([{ expertId: 'visual' }]);
    expect(routeCalls()[0]!.request.executionMode).toBe('confirm');
    expect(bridge.argsOf('preview_ecommerce_design')).toHaveLength(1);
    expect(bridge.argsOf('run_ecommerce_design')).toEqual([]);
    expect(imageCardOf()).toMatchObject({ task: { status: 'previewed', progress: 0 }, requiresConfirmation: true });
    expect(replies().at(-1)!.content).toBe('图片方案已准备好，需要在电脑端确认后执行；当前尚未生成图片。');
    expect(page.get().composerMenu).toBeNull();
  });

  describe('a paid run whose delivery this page cannot read at first', () => {
    const lastSnapshot = () =>
      JSON.parse(
        (bridge.argsOf('save_internal_task_snapshot').map((args) => args.message as { taskId: string; content: string }).filter((message) => message.taskId === 'design-1').at(-1))!.content,
      ) as { task: { status: string }; resultImages: unknown[] };
    // The conversation's reads after the run fail `failures` times.
    function failingReads(failures: number, text: string) {
      let left = failures;
      bridge.handle('run_ecommerce_design', () => {
        bridge.handle('get_messages', () => {
          if (left-- > 0) throw new Error(text);
          return { items: coreMessages, nextCursor: null, hasMore: false };
        });
        return completedRun();
      });
    }

    test.each([
      ['read on the third attempt', 2, 1, ''],
      ['never read', 9, 0, '图片已生成并显示在任务卡片中，但结果消息没有送达本页面：database is locked'],
    ])('%s: the pictures stay on the completed card and in its snapshot; nothing is written in its place', async (_, failures, shown, error) => {
      installDesign(poster);
      page.set({ executionModes: { visual: 'auto' }, composerText: '正在输入' });
      failingReads(failures, 'database is locked');
      vi.useFakeTimers();
      try {
        const turn = runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
        await vi.advanceTimersByTimeAsync(5000);
        await turn;
      } finally {
        vi.useRealTimers();
      }
      expect(deliveriesWritten()).toEqual([]);
      expect(shownDelivery()).toHaveLength(shown);
      expect(bridge.argsOf('run_ecommerce_design')).toHaveLength(1);
      expect(imageCardOf()).toMatchObject({ task: { status: 'completed', progress: 100 }, resultImages: [{ name: 'poster.png', sha256: 'ff' }] });
      expect(imageCardOf().report?.outputs).toHaveLength(1);
      expect(lastSnapshot()).toMatchObject({ task: { status: 'completed' }, resultImages: [{ name: 'poster.png', sha256: 'ff' }] });
      expect(runOf(page.get(), 'visual')).toMatchObject({ error, runState: 'idle' });
      expect(stored).toBeNull();
      expect(page.get().composerText).toBe('');
    });

    test('a bot is told the pictures are on the card, and the desktop composer is left alone', async () => {
      installDesign(poster);
      page.set({ executionModes: { visual: 'auto' }, composerText: '正在输入' });
      failingReads(9, 'disk full');
      vi.useFakeTimers();
      let failure: unknown = null;
      try {
        const turn = runVisualTurn(VISUAL, { prompt: '做一张中秋海报', source: 'channel' }).catch((error: unknown) => (failure = error));
        await vi.advanceTimersByTimeAsync(5000);
        await turn;
      } finally {
        vi.useRealTimers();
      }
      expect((failure as Error).message).toBe('图片已生成并显示在任务卡片中，但结果消息没有送达本页面：disk full');
      expect(imageCardOf().task.status).toBe('completed');
      expect(page.get().composerText).toBe('正在输入');
    });
  });

  test('cancelling a preview submits nothing and says so', async () => {
    installDesign(poster);
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    await cancelDesignPreview(imageCardOf());
    expect(bridge.argsOf('run_ecommerce_design')).toEqual([]);
    expect(replies().at(-1)!.content).toBe('已取消本次图片生成，未提交正式任务，也未产生图片生成费用。');
    // The card says cancelled where the preview stood: no step ticked, no progress claimed.
    expect(imageCardOf().task).toMatchObject({ status: 'cancelled', progress: 0 });
    expect(stored).toBeNull();
    expect(runOf(page.get(), 'visual').runState).toBe('idle');
  });

  test('the card follows the designer every 1.5 s while its run is in progress and its preview current; the page going away clears it', async () => {
    installDesign(poster);
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    let finish: (report: unknown) => void = () => undefined;
    bridge.handle('run_ecommerce_design', () => new Promise((resolve) => (finish = resolve)));
    bridge.handle('get_ecommerce_design_tasks', () => [{ taskId: 'design-1', status: 'running', progress: 50 }]);
    vi.useFakeTimers();
    const run = confirmDesignPreview(imageCardOf());
    await vi.advanceTimersByTimeAsync(1500);
    expect(bridge.argsOf('get_ecommerce_design_tasks')).toHaveLength(1);
    expect(imageCardOf().task).toMatchObject({ status: 'running', progress: 50 });
    // Another preview is the current one now: the card is no longer refreshed.
    page.set({ designPreviews: { visual: { ...PREVIEW, taskId: 'design-2' } as DesignPreview } });
    await vi.advanceTimersByTimeAsync(4500);
    expect(bridge.argsOf('get_ecommerce_design_tasks')).toHaveLength(1);
    stopVisualTimers();
    expect(vi.getTimerCount()).toBe(0);
    finish(completedRun());
    await run;
    vi.useRealTimers();
    expect(imageCardOf().task.status).toBe('completed');
  });

  test('a run cancelled while it runs ends cancelled where it stood, whatever the designer answered on its way out', async () => {
    installDesign(poster);
    page.set({ executionModes: { visual: 'auto' } });
    let fail: (error: unknown) => void = () => undefined;
    bridge.handle('run_ecommerce_design', () => new Promise((_, reject) => (fail = reject)));
    bridge.handle('cancel_ecommerce_design_task', () => null);
    const turn = runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    await vi.waitFor(() => expect(bridge.argsOf('run_ecommerce_design')).toHaveLength(1));
    patchTaskCard('design-1', { task: { taskId: 'design-1', status: 'running', progress: 32, currentStepId: 'design-1-wait-job' } });
    await cancelRunningDesign(imageCardOf());
    bridge.handle('get_ecommerce_design_tasks', () => [{ taskId: 'design-1', status: 'cancelled', progress: 32, currentStepId: 'design-1-wait-job' }]);
    fail('invalid task state transition: cancelled -> cancelled');
    await turn;
    expect(imageCardOf().task).toMatchObject({ status: 'cancelled', progress: 32 });
    expect(stepStates(imageCardOf())).toEqual(['done', 'done', 'failed', 'skipped', 'skipped']);
    expect(runOf(page.get(), 'visual').error).toBe('图片任务已取消。');
    // The outcome says cancelled, never failed.
    expect(new Set(bridge.argsOf('record_experience_task_outcome').map((args) => args.failureReason))).toEqual(new Set(['task_cancelled']));
  });

  test('a run cancelled from another page while the card\'s periodic read hangs ends cancelled', async () => {
    installDesign(poster);
    page.set({ executionModes: { visual: 'auto' } });
    let fail: (error: unknown) => void = () => undefined;
    bridge.handle('run_ecommerce_design', () => new Promise((_, reject) => (fail = reject)));
    // The periodic read of the card never comes back (its way to the program is cut).
    bridge.handle('get_ecommerce_design_tasks', () => new Promise(() => undefined));
    vi.useFakeTimers();
    try {
      const turn = runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
      await vi.advanceTimersByTimeAsync(1600);
      expect(bridge.argsOf('run_ecommerce_design')).toHaveLength(1);
      expect(bridge.argsOf('get_ecommerce_design_tasks')).toHaveLength(1);
      // Another page cancelled it: the run comes back refused, and the card is read once more regardless.
      bridge.handle('get_ecommerce_design_tasks', () => [{ taskId: 'design-1', status: 'cancelled', progress: 32 }]);
      fail('invalid task state transition: cancelled -> cancelled');
      await vi.advanceTimersByTimeAsync(0);
      await turn;
    } finally {
      vi.useRealTimers();
    }
    expect(bridge.argsOf('get_ecommerce_design_tasks')).toHaveLength(2);
    expect(imageCardOf().task).toMatchObject({ status: 'cancelled', progress: 32 });
    expect(runOf(page.get(), 'visual').error).toBe('图片任务已取消。');
  });

  // The program ran it to its end and no longer holds its answer (it reached no page in time): what the
  // designer recorded is delivered; without such a record the run fails saying what became of it.
  test('a paid run told that it ran is delivered from the designer\'s record', async () => {
    const RAN = 'this call already ran and succeeded; its answer is no longer kept, and it is not run again';
    installDesign(poster, poster);
    page.set({ executionModes: { visual: 'auto' } });
    bridge.handle('run_ecommerce_design', () => {
      completedRun();
      return Promise.reject(RAN);
    });
    bridge.handle('get_completed_ecommerce_design_history', ({ taskId }) => ({ taskId, outputs: REPORT.outputs, shotPlan: [] }));
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    expect(imageCardOf()).toMatchObject({ task: { status: 'completed', progress: 100 }, resultImages: [{ name: 'poster.png', sha256: 'ff' }] });
    expect(deliveriesWritten()).toEqual([]);
    expect(shownDelivery().map((message) => message.attachments.map((item) => item.path))).toEqual([['/out/poster.png']]);
    expect(runOf(page.get(), 'visual').error).toBe('');

    bridge.handle('get_completed_ecommerce_design_history', () => Promise.reject('design task is not completed'));
    await runVisualTurn(VISUAL, { prompt: '再做一张' });
    expect(runOf(page.get(), 'visual').error).toBe(CALL_RAN_TEXT);
    expect(bridge.argsOf('run_ecommerce_design')).toHaveLength(2);
  });

  // This page slept past its lease while the program ran the design on, and another page took the turn
  // over: that page delivers what the run made, this one neither delivers it again nor calls it failed.
  test('a run whose design another page took over while it went on is delivered by that page, not here', async () => {
    installDesign(poster);
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    const saved = bridge.argsOf('save_message').length;
    bridge.handle('run_ecommerce_design', () => {
      loseTasks(['design-1']);
      return completedRun();
    });
    try {
      await confirmDesignPreview(imageCardOf());
      expect(bridge.argsOf('save_message')).toHaveLength(saved);
      expect(shownDelivery()).toEqual([]);
      expect(imageCardOf().task.status).not.toBe('completed');
      expect(runOf(page.get(), 'visual')).toMatchObject({ runState: 'idle', error: '' });
    } finally {
      driveTasks(['design-1']);
    }
  });

  // The program was killed and started again while it ran the design; this page was loaded before. The
  // program holds the task queued with its checkpoint (the reload recovers it): nothing failed here. A task
  // the program failed at its start (its last attempt) fails as any failed run.
  test.each([
    ['running when the program stopped', 'this call was running when the program stopped; it is not run again', 'queued', false],
    ['under a claim of the earlier run', "this page's claim was made before the program was started again: design-1", 'queued', false],
    ['failed by the program\'s start', 'this call was running when the program stopped; it is not run again', 'failed', true],
  ])('a paid run cut by a restart (%s)', async (_, cut, status, fails) => {
    installDesign(poster);
    page.set({ executionModes: { visual: 'auto' } });
    bridge.handle('run_ecommerce_design', () => Promise.reject(cut));
    bridge.handle('get_ecommerce_design_tasks', () => [{ taskId: 'design-1', status, progress: 32, currentStepId: 'design-1-wait-job' }]);
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    expect(imageCardOf().task.status).toBe(status);
    expect(imageCardOf().recoversAfterRestart === true).toBe(!fails);
    expect(runOf(page.get(), 'visual').error !== '').toBe(fails);
    expect(bridge.argsOf('record_experience_task_outcome').some((args) => args.outcome === 'failed')).toBe(fails);
    expect(deliveriesWritten()).toEqual([]);
  });

  test('a failed run shows its text, and the card takes what the designer reports', async () => {
    installDesign(poster);
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    bridge.handle('run_ecommerce_design', () => {
      throw new Error('design provider unavailable');
    });
    bridge.handle('get_ecommerce_design_tasks', () => [{ taskId: 'design-1', status: 'failed', progress: 40 }]);
    await confirmDesignPreview(imageCardOf());
    expect(runOf(page.get(), 'visual')).toMatchObject({ runState: 'idle', error: 'design provider unavailable' });
    expect(imageCardOf().task).toMatchObject({ status: 'failed', progress: 40 });
    expect(stored).toMatchObject({ kind: 'image_confirmation' });
  });

  test.each([
    ['a closed poster skill', { ...poster }, { poster: false, files: true }, 'Nuvra海报设计技能已关闭，请在技能菜单中启用后重试。', 'skills'],
    ['a closed local-files tool', { ...poster }, { poster: true, files: false }, '请启用本地文件工具', null],
    // The video switch is enforced by the page: no video job is created with it off.
    ['a closed video skill', { route: 'direct_video' as const, normalizedRequest: { prompt: '产品视频' } }, { video: false, files: true }, 'Nuvra H3 视频设计技能已关闭，请在技能菜单中启用后重试。', 'skills'],
  ])('%s fails the card without a preview', async (_, decision, switches, text, menu) => {
    installDesign(decision);
    page.set({ switches: { visual: switches } });
    await runVisualTurn(VISUAL, { prompt: '做一张中秋海报' });
    expect(runOf(page.get(), 'visual').error).toBe(text);
    expect(page.get().composerMenu).toBe(menu);
    expect(card()!.task.status).toBe('failed');
    expect(bridge.argsOf('preview_ecommerce_design')).toEqual([]);
    expect(bridge.argsOf('run_video_job')).toEqual([]);
  });

  test('an edit without product images asks for them; a decision without an image intent fails', async () => {
    installDesign({ route: 'direct_image', normalizedRequest: { operation: 'image_edit' } }, { route: 'direct_image', normalizedRequest: { operation: 'video' } });
    await runVisualTurn(VISUAL, { prompt: '把背景换成白色' });
    expect(replies().map((message) => [message.content, message.taskId])).toEqual([['这个任务需要保持商品一致，请添加商品图片。', null]]);
    expect(card()!.task.status).toBe('waiting_user');
    await runVisualTurn(VISUAL, { prompt: '做点什么' });
    expect(runOf(page.get(), 'visual').error).toBe('视觉语义路由没有返回可执行的图片意图，请重试。');
    expect(bridge.argsOf('preview_ecommerce_design')).toEqual([]);
  });

  test.each([
    ['nuvra.visual.poster', 'image_generate', 'Nuvra海报设计'],
    ['nuvra.visual.product_image', 'main_image', 'Nuvra商品主图'],
    ['nuvra.visual.description_images', 'detail_images', 'Nuvra商品详情图'],
    [null, 'image_edit', '图片编辑'],
  ])('card title of skill %s, intent %s', (skillId, intent, title) => {
    expect(imageCardTitle(skillId, intent)).toBe(title);
  });

  test('the prompt lines and the aspect ratio of detail images', () => {
    expect(designPrompt('p', null, null)).toBe('p\n禁止自行补造配料、产地、功效、认证、价格、促销或真实原料声明。');
    expect(designAspectRatio({ route: 'description_images', normalizedRequest: {} })).toBe('9:16');
    expect(designAspectRatio({ route: 'description_images', normalizedRequest: { size: '1024x1024' } })).toBeNull();
    expect(designAspectRatio({ route: 'direct_image', normalizedRequest: {} })).toBeNull();
  });
});

describe('the video job', () => {
  const video = { route: 'direct_video' as const, routerModel: 'router-x', normalizedRequest: { prompt: '产品旋转展示', duration: 6 } };
  const SWITCHES = { video: true, files: true };

  function installVideo(...decisions: Partial<VisualDecision>[]) {
    install(...decisions);
    page.set({ switches: { visual: SWITCHES } });
    bridge.handle('get_canvas_job_link', () => null);
    bridge.handle('run_video_job', () => ({ job_id: 'job-v1' }));
    bridge.handle('attach_experience_cloud_job', () => true);
    bridge.handle('download_video_result', () => ['/videos/visual-video/成片.mp4']);
  }
  const videoCard = () => Object.values(page.get().cards.tasks).flat().find((item) => item.kind === 'video')!;

  test('mode "confirm" holds the video; its confirmation creates the job once, follows it and delivers the file', async () => {
    installVideo(video);
    const states = [{ status: 'queued', progress: 0 }, { progress: 40 }, { status: 'succeeded', progress: 100 }];
    bridge.handle('get_video_job', () => states.shift());
    await runVisualTurn(VISUAL, { prompt: '做一个产品视频' });
    const card = videoCard();
    expect(card).toMatchObject({ title: '视频生成', task: { status: 'previewed', progress: 0 }, videoMeta: { aspectRatio: '9:16', resolution: '2K', routerModel: 'router-x' } });
    expect(card.id).toMatch(/^visual-video-\d+$/);
    expect(page.get().pendingVideos.visual?.taskId).toBe(card.id);
    expect(stored).toMatchObject({ kind: 'video_confirmation', taskId: card.id, expiresAtMs: null });
    expect(bridge.argsOf('run_video_job')).toEqual([]);

    vi.useFakeTimers();
    const shown: Array<[string, number]> = [];
    const done = confirmPendingVideo(card);
    for (let poll = 0; poll < 3; poll++) {
      await vi.advanceTimersByTimeAsync(5000);
      shown.push([videoCard().task.status, videoCard().task.progress]);
    }
    await done;
    vi.useRealTimers();
    expect(shown).toEqual([['queued', 0], ['running', 40], ['completed', 100]]);
    expect(bridge.argsOf('run_video_job')).toEqual([
      {
        userId: 'user-1',
        expertId: 'visual',
        taskId: card.id,
        stepId: card.id + '-create',
        request: {
          localTaskId: card.id,
          clientTaskId: card.id,
          intent: 'video_generate',
          schemaVersion: '1.0',
          capabilityVersion: 'v1',
          inputs: { prompt: '产品旋转展示', model: 'minimax-h3', aspect_ratio: '9:16', resolution: '2K', duration: 6 },
          options: { route: 'direct_video', router_model: 'router-x' },
          idempotencyKey: card.id + '-direct_video',
        },
        sourcePaths: [],
        confirmed: true,
      },
    ]);
    expect(bridge.argsOf('attach_experience_cloud_job')).toEqual([{ taskId: card.id, jobId: 'job-v1' }]);
    const hidden = bridge.argsOf('save_message').map((args) => args.message as { content: string; attachments: Array<{ name: string; kind: string }> }).at(-1)!;
    expect(hidden.content).toBe('视频已生成并下载，共 1 个文件。');
    expect(hidden.attachments.map((item) => [item.kind, item.name])).toEqual([['video', '成片.mp4']]);
    expect(videoCard()).toMatchObject({ task: { status: 'completed' }, outputPaths: ['/videos/visual-video/成片.mp4'] });
    // No snapshot says completed before the reply is stored: a page that went in between would leave the
    // video without its reply, since a completed card is not followed again.
    const order = bridge.calls.map(({ name, args }) => {
      const content = String((args.message as { content?: string } | undefined)?.content ?? '');
      if (name === 'save_message' && content.startsWith('视频已生成')) return 'reply';
      return name === 'save_internal_task_snapshot' && JSON.parse(content).task?.status === 'completed' ? 'completed' : null;
    });
    const reply = order.indexOf('reply');
    expect(reply).toBeGreaterThanOrEqual(0);
    expect(order.slice(0, reply)).not.toContain('completed');
    expect(stored).toBeNull();
    expect(page.get().pendingVideos.visual).toBeUndefined();
    expect(runOf(page.get(), 'visual').runState).toBe('idle');
  });

  test('the creation is stored on the card before it is sent; a creation whose answer is lost keeps the card under way, saying so', async () => {
    installVideo(video);
    page.set({ executionModes: { visual: 'auto' } });
    const snapshots = () => bridge.argsOf('save_internal_task_snapshot').map((args) => JSON.parse((args.message as { content: string }).content));
    let storedBeforeSending: unknown = null;
    bridge.handle('run_video_job', (args) => {
      storedBeforeSending = snapshots().at(-1)?.task?.jobCreation;
      expect(args.request).toMatchObject({ idempotencyKey: expect.stringMatching(/-direct_video$/) });
      throw 'invalid canvas response: video job creation failed: canvas network error: operation timed out';
    });
    await runVisualTurn(VISUAL, { prompt: '做一个产品视频' });
    expect(storedBeforeSending).toEqual({ command: 'run_video_job', args: bridge.argsOf('run_video_job')[0] });
    expect(videoCard().task).toMatchObject({ status: 'running', jobUnconfirmed: true });
    expect(snapshots().at(-1).task).toMatchObject({ status: 'running', jobUnconfirmed: true });
    expect(runOf(page.get(), 'visual')).toMatchObject({ runState: 'idle' });
    expect(runOf(page.get(), 'visual').error).toContain('不会重复创建或重复计费');
    expect(bridge.argsOf('record_experience_task_outcome').filter((args) => args.outcome === 'failed')).toEqual([]);
  });

  test('the page going away stops the follow-up and clears its timer; nothing fails', async () => {
    installVideo(video);
    bridge.handle('get_video_job', () => ({ status: 'running', progress: 30 }));
    await runVisualTurn(VISUAL, { prompt: '做一个产品视频' });
    vi.useFakeTimers();
    const done = confirmPendingVideo(videoCard());
    await vi.advanceTimersByTimeAsync(5000);
    stopVisualTimers();
    await done;
    expect(vi.getTimerCount()).toBe(0);
    vi.useRealTimers();
    expect(bridge.argsOf('get_video_job')).toHaveLength(1);
    expect(videoCard().task).toMatchObject({ status: 'running', progress: 30 });
    expect(runOf(page.get(), 'visual')).toMatchObject({ error: '', runState: 'idle' });
  });

  test('a confirmation with the video switch turned off meanwhile is refused', async () => {
    installVideo(video);
    await runVisualTurn(VISUAL, { prompt: '做一个产品视频' });
    page.set({ switches: { visual: { ...SWITCHES, video: false } } });
    await confirmPendingVideo(videoCard());
    expect(runOf(page.get(), 'visual').error).toBe('Nuvra H3 视频设计技能已关闭，请在技能菜单中启用后重试。');
    expect(bridge.argsOf('run_video_job')).toEqual([]);
  });

  test('mode "auto": a job that keeps running for 180 polls times out and fails its card; an existing job is not created again', async () => {
    installVideo(video);
    page.set({ executionModes: { visual: 'auto' } });
    bridge.handle('get_canvas_job_link', () => ({ jobId: 'job-old' }));
    bridge.handle('get_video_job', () => ({ status: 'running', progress: 50 }));
    vi.useFakeTimers();
    const turn = runVisualTurn(VISUAL, { prompt: '做一个产品视频' });
    await vi.advanceTimersByTimeAsync(180 * 5000);
    await turn;
    vi.useRealTimers();
    expect(bridge.argsOf('get_video_job')).toHaveLength(180);
    expect(bridge.argsOf('get_video_job')[0]).toEqual({ jobId: 'job-old' });
    expect(bridge.argsOf('run_video_job')).toEqual([]);
    expect(runOf(page.get(), 'visual')).toMatchObject({ error: '视频生成等待超时', runState: 'idle' });
    expect(videoCard().task.status).toBe('failed');
  });

  test('a failed job raises its error message, else the default', async () => {
    installVideo(video, video);
    page.set({ executionModes: { visual: 'auto' } });
    const answers = [{ status: 'failed', error: { message: 'content rejected' } }, { status: 'error' }];
    bridge.handle('get_video_job', () => answers.shift());
    vi.useFakeTimers();
    for (const text of ['content rejected', '视频生成失败']) {
      const turn = runVisualTurn(VISUAL, { prompt: '做一个产品视频' });
      await vi.advanceTimersByTimeAsync(5000);
      await turn;
      expect(runOf(page.get(), 'visual').error).toBe(text);
    }
    vi.useRealTimers();
  });

  test.each([
    [{ capabilities: [{ intent: 'video_generate', capability_version: 'a' }] }, 'a'],
    [{ capabilities: [{ intent: 'video_generate', capabilityVersion: 'b' }] }, 'b'],
    [{ capabilities: [{ intent: 'video_generate', capability_version: 'a', available: false }] }, null],
    [{ capabilities: [{ intent: 'video_generate', capability_version: ' ' }] }, null],
    [{ capabilities: [{ intent: 'video_reverse', capability_version: 'a' }] }, null],
    [{}, null],
  ])('capability %j has version %s', (capabilities, version) => {
    expect(capabilityVersionOf(capabilities, 'video_generate')).toBe(version);
  });

  test.each([
    [{ status: 'succeeded', progress: 100 }, { status: 'completed', progress: 100 }],
    [{}, { status: 'running', progress: 10 }],
    [{ status: 'running', progress: 250 }, { status: 'running', progress: 100 }],
  ])('job %j shows as %j', (job, shown) => {
    expect(videoCardState(job)).toEqual(shown);
  });

  test('without a video capability the job fails before anything is created', async () => {
    installVideo(video);
    page.set({ executionModes: { visual: 'auto' } });
    bridge.handle('get_canvas_capabilities', () => ({ capabilities: [] }));
    await runVisualTurn(VISUAL, { prompt: '做一个产品视频' });
    expect(runOf(page.get(), 'visual').error).toBe('当前云端没有可用的视频生成能力');
    expect(bridge.argsOf('get_canvas_job_link')).toEqual([]);
    expect(videoCard().task.status).toBe('failed');
  });
});

describe('reverse results', () => {
  const picture = { video_status: 'analyzed', analysis: '开场展示商品' };
  const sound = { audio_status: 'transcribed', audio_transcript: '大家好' };

  test.each([
    ['picture and sound', { ...picture, ...sound }, null],
    ['picture only', picture, PICTURE_ONLY_NOTE],
    ['a summary without a status', { video_summary: '商品特写' }, PICTURE_ONLY_NOTE],
    ['a status in another case', { video_status: ' Completed ', ...sound }, null],
    ['a transcription without text', { ...picture, audio_status: 'transcribed', audio_transcript: ' ' }, PICTURE_ONLY_NOTE],
  ])('%s is shown', (_, result, note) => {
    expect(reverseResultNote(result)).toBe(note);
  });

  test.each([
    ['sound only', sound, SOUND_ONLY_TEXT],
    ['the high-risk summary', { video_summary: 'the request was rejected because it was considered high risk', ...sound }, SOUND_ONLY_TEXT],
    ['a failed picture status beside a summary', { video_status: 'failed', video_summary: '商品' }, NOTHING_ANALYSED_TEXT],
    ['neither', {}, NOTHING_ANALYSED_TEXT],
  ])('%s is refused', (_, result, text) => {
    expect(() => reverseResultNote(result)).toThrow(text);
  });

  test('the reply: the note first, the sections in order, one numbered line per shot with text', () => {
    expect(
      reverseReplyText({
        video_status: 'analyzed',
        video_summary: '门店探访',
        character_prompt: '年轻店主',
        grok_prompt: '手持跟拍',
        audio_summary: '',
        shot_breakdown: [{ time_range: '0-3s', prompt: '推门进店' }, { action: '拿起商品' }, { time_range: '3-5s' }, { shot: '特写', action: ' ' }],
      }),
    ).toBe(`【结果说明】\n${PICTURE_ONLY_NOTE}\n\n【内容分析】\n门店探访\n\n【人物提示词】\n年轻店主\n\n【视频生成提示词】\n手持跟拍\n\n【分镜脚本】\n1. 0-3s 推门进店\n2. 拿起商品\n3. 特写`);
    expect(
      reverseReplyText({ video_status: 'succeeded', analysis: '分析', video_summary: '摘要', scene_prompt: '街角', audio_status: 'transcribed', audio_script: '口播', audio_summary: '轻快' }),
    ).toBe('【内容分析】\n分析\n\n【场景提示词】\n街角\n\n【音频与口播】\n轻快\n口播');
    expect(reverseReplyText({ video_status: 'analyzed', ...sound })).toBe(REVERSE_DONE_TEXT);
  });

  test('the video to analyse is the one candidate video of that name', () => {
    const item = (name: string, kind: 'video' | 'image' = 'video') => ({ name, kind });
    const candidates = [item('a.mp4'), item('b.mp4'), item('b.mp4'), item('c.mp4', 'image')];
    expect(pickReverseVideo(candidates, ' a.mp4 ')).toEqual({ video: candidates[0] });
    expect(pickReverseVideo(candidates, 'b.mp4')).toEqual({ reply: '找到多个同名视频“b.mp4”，请引用其中一个后重试。' });
    expect(pickReverseVideo(candidates, 'c.mp4')).toEqual({ reply: '没有找到视频“c.mp4”，请重新添加或引用该视频。' });
    expect(() => pickReverseVideo(candidates, ' ')).toThrow('语义路由没有返回要分析的视频名称。');
  });
});

// The conversation holds one user message with these videos.
function historyVideos(...names: string[]) {
  bridge.handle('get_messages', () => ({
    items: [
      {
        id: 'm-video',
        conversationId: 'conversation-1',
        role: 'user',
        kind: 'text',
        content: '视频',
        status: 'sent',
        taskId: null,
        createdAtMs: 1,
        attachments: names.map((name, index) => ({ id: `v-${index}`, kind: 'video', name, mimeType: 'video/mp4', sizeBytes: 9, localPath: `/videos/${index}/${name}`, sha256: `v${index}` })),
      },
    ],
    nextCursor: null,
    hasMore: false,
  }));
}

describe('the video reverse analysis', () => {
  const reverse = (name = '探店.mp4') =>
    ({ route: 'video_reverse', routerModel: 'router-r', experienceDraft: { summary: '反推' }, normalizedRequest: { sourceVideoName: name } }) as Partial<VisualDecision>;
  const RESULT = { video_status: 'analyzed', analysis: '门店探访', audio_status: 'transcribed', audio_transcript: '欢迎光临', audio_script: '欢迎光临本店' };

  function installReverse(...decisions: Partial<VisualDecision>[]) {
    install(...decisions);
    page.set({ switches: { visual: { videoReverse: true } } });
    historyVideos('探店.mp4');
    bridge.handle('get_canvas_capabilities', () => ({ capabilities: [{ intent: 'video_reverse', capability_version: 'r1' }] }));
    bridge.handle('get_canvas_job_link', () => null);
    bridge.handle('upload_canvas_asset', () => ({ assetId: 'asset-1' }));
    bridge.handle('run_canvas_job', () => ({ job_id: 'job-r1' }));
    bridge.handle('get_canvas_job_results', () => ({ result: RESULT }));
    bridge.handle('stage_experience_candidate', () => null);
    bridge.handle('attach_experience_local_media', () => null);
  }
  const reverseCard = () => Object.values(page.get().cards.tasks).flat()[0]!;

  test('the named history video is uploaded once, its job followed and its analysis answered', async () => {
    installReverse(reverse());
    const states = [{ status: 'queued', progress: 0 }, {}, { status: 'succeeded', progress: 100 }];
    bridge.handle('get_canvas_job', () => states.shift());
    vi.useFakeTimers();
    const turn = runVisualTurn(VISUAL, { prompt: '分析一下探店.mp4' });
    const shown: Array<[string, string, number]> = [];
    for (let poll = 0; poll < 3; poll++) {
      await vi.advanceTimersByTimeAsync(5000);
      shown.push([reverseCard().kind, reverseCard().task.status, reverseCard().task.progress]);
    }
    await turn;
    vi.useRealTimers();
    expect(shown).toEqual([
      ['reverse', 'queued', 0],
      ['reverse', 'running', 20],
      ['reverse', 'completed', 100],
    ]);
    const taskId = reverseCard().id;
    expect(taskId).toMatch(/^visual-work-\d+$/);
    expect(reverseCard()).toMatchObject({ title: '视频反推分析', anchorMessageId: expect.any(String) });
    expect(bridge.argsOf('upload_canvas_asset')).toEqual([{ path: '/videos/0/探店.mp4', assetType: 'video' }]);
    expect(bridge.argsOf('run_canvas_job')).toEqual([
      {
        userId: 'user-1',
        expertId: 'visual',
        taskId,
        stepId: `${taskId}-video-reverse-create`,
        request: {
          localTaskId: taskId,
          clientTaskId: taskId,
          intent: 'video_reverse',
          schemaVersion: '1.0',
          capabilityVersion: 'r1',
          inputs: { asset_ids: ['asset-1'] },
          options: { router_model: 'router-r', source_video_name: '探店.mp4' },
          idempotencyKey: `${taskId}-video-reverse`,
        },
        confirmed: false,
      },
    ]);
    expect(bridge.argsOf('get_canvas_capabilities').map((args) => args.force)).toEqual([true, false]);
    expect(replies().map((message) => [message.content, message.taskId])).toEqual([['【内容分析】\n门店探访\n\n【音频与口播】\n欢迎光临本店', taskId]]);
    expect(bridge.argsOf('stage_experience_candidate')).toHaveLength(1);
    expect(runOf(page.get(), 'visual')).toMatchObject({ error: '', busy: false, runState: 'idle' });
  });

  test('a newer generation of the expert stops the follow-up quietly at its next step', async () => {
    installReverse(reverse());
    bridge.handle('get_canvas_job', () => ({ status: 'running', progress: 40 }));
    vi.useFakeTimers();
    const turn = runVisualTurn(VISUAL, { prompt: '分析探店.mp4' });
    await vi.advanceTimersByTimeAsync(5000);
    supersedeJobPolls('visual');
    await vi.advanceTimersByTimeAsync(5000);
    await turn;
    vi.useRealTimers();
    expect(bridge.argsOf('get_canvas_job')).toHaveLength(1);
    expect(reverseCard().task).toMatchObject({ status: 'running', progress: 40 });
    expect(runOf(page.get(), 'visual')).toMatchObject({ error: '', busy: false, runState: 'idle' });
    expect(replies()).toEqual([]);
  });

  test('a job that keeps running for 180 polls times out; a linked job is followed without a new upload', async () => {
    installReverse(reverse());
    bridge.handle('get_canvas_job_link', () => ({ jobId: 'job-old' }));
    bridge.handle('get_canvas_job', () => ({ status: 'running', progress: 150 }));
    vi.useFakeTimers();
    const turn = runVisualTurn(VISUAL, { prompt: '分析探店.mp4' });
    await vi.advanceTimersByTimeAsync(180 * 5000);
    await turn;
    vi.useRealTimers();
    expect(bridge.argsOf('get_canvas_job')).toHaveLength(180);
    expect(bridge.argsOf('get_canvas_job')[0]).toEqual({ jobId: 'job-old' });
    expect(bridge.argsOf('upload_canvas_asset')).toEqual([]);
    expect(runOf(page.get(), 'visual').error).toBe('视频反推分析等待超时。');
    expect(reverseCard().task).toMatchObject({ status: 'failed', progress: 99 });
  });

  test.each([
    ['the reverse switch is off', { videoReverse: false }, {}, '视频反推分析已关闭，请在技能菜单中启用后重试。'],
    ['no capability', {}, { get_canvas_capabilities: () => ({ capabilities: [{ intent: 'video_reverse', capability_version: 'r1', available: false }] }) }, '当前云端没有可用的视频反推能力。'],
    ['no job id', {}, { run_canvas_job: () => ({}) }, '云端视频反推任务没有返回任务 ID。'],
    ['a failed job', {}, { get_canvas_job: () => ({ status: 'failed', error: { message: '视频过长' } }) }, '视频过长'],
    ['a cancelled job without a message', {}, { get_canvas_job: () => ({ status: 'cancelled' }) }, '视频反推分析失败。'],
    ['no result', {}, { get_canvas_job: () => ({ status: 'completed' }), get_canvas_job_results: () => ({}) }, '云端视频反推结果不完整。'],
    ['a sound-only result', {}, { get_canvas_job: () => ({ status: 'succeeded' }), get_canvas_job_results: () => ({ result: { audio_status: 'transcribed', audio_script: '口播' } }) }, SOUND_ONLY_TEXT],
  ] as const)('%s fails the card with its text', async (_, switches, handlers, text) => {
    installReverse(reverse());
    page.set({ switches: { visual: { videoReverse: true, ...switches } } });
    for (const [name, handler] of Object.entries(handlers)) bridge.handle(name, handler as () => unknown);
    vi.useFakeTimers();
    const turn = runVisualTurn(VISUAL, { prompt: '分析探店.mp4' });
    await vi.advanceTimersByTimeAsync(5000);
    await turn;
    vi.useRealTimers();
    expect(runOf(page.get(), 'visual').error).toBe(text);
    expect(reverseCard().task.status).toBe('failed');
    expect(replies()).toEqual([]);
    if ('videoReverse' in switches) expect(page.get().composerMenu).toBe('skills');
  });

  test('two videos of the requested name are answered and the outcome is partial; a bot turn is not refused', async () => {
    installReverse(reverse(), reverse('没有.mp4'));
    historyVideos('探店.mp4', '探店.mp4');
    await runVisualTurn(VISUAL, { prompt: '分析探店.mp4' });
    await runVisualTurn(VISUAL, { prompt: '分析没有.mp4', source: 'channel' });
    expect(replies().map((message) => message.content)).toEqual([
      '找到多个同名视频“探店.mp4”，请引用其中一个后重试。',
      '没有找到视频“没有.mp4”，请重新添加或引用该视频。',
    ]);
    expect(bridge.argsOf('record_experience_task_outcome').filter((args) => args.outcome === 'partial')).toHaveLength(2);
    expect(bridge.argsOf('record_experience_task_outcome')[0]).toMatchObject({ outcome: 'partial', failureReason: 'source_attachment_not_unique' });
    expect(bridge.argsOf('upload_canvas_asset')).toEqual([]);
    expect(card()!.task.status).toBe('waiting_user');
  });
});

describe('the short-video capture', () => {
  const capture = (request: Record<string, unknown>) => ({ route: 'short_video_capture', experienceDraft: { summary: '抓取' }, normalizedRequest: request }) as Partial<VisualDecision>;

  function installCapture(...decisions: Partial<VisualDecision>[]) {
    install(...decisions);
    page.set({ switches: { visual: { shortVideo: true, memory: true } } });
    bridge.handle('stage_experience_candidate', () => null);
    bridge.handle('remember_employee_exchange', () => true);
    bridge.handle('run_short_video_capture', () => ({
      platform: 'douyin',
      title: '探店',
      path: '/ws/short-video-captures/t/short-video-7.mp4',
      desktopPath: '/home/u/Desktop/short-video-7 (1).mp4',
      mimeType: 'video/mp4',
      sizeBytes: 2048,
    }));
  }

  test('the video is captured for the task and delivered with the reply, which is remembered', async () => {
    installCapture(capture({ videoUrl: ' https://v.douyin.com/abc/ ', saveToDesktop: true }));
    await runVisualTurn(VISUAL, { prompt: '抓取这个抖音视频' });
    const taskId = card()!.id;
    expect(bridge.argsOf('run_short_video_capture')).toEqual([
      { userId: 'user-1', expertId: 'visual', taskId, stepId: `${taskId}-short-video-capture`, sourceUrl: 'https://v.douyin.com/abc/', saveToDesktop: true },
    ]);
    const saved = bridge.argsOf('save_message').map((args) => args.message as { role: string; content: string; taskId: string; attachments: unknown[] }).at(-1)!;
    expect(saved).toMatchObject({ role: 'assistant', content: '已抓取抖音视频并保存到桌面：short-video-7 (1).mp4', taskId });
    expect(saved.attachments).toMatchObject([{ kind: 'video', name: 'short-video-7.mp4', mimeType: 'video/mp4', sizeBytes: 2048 }]);
    expect(bridge.argsOf('remember_employee_exchange')).toMatchObject([{ expertId: 'visual', prompt: '抓取这个抖音视频', reply: '已抓取抖音视频并保存到桌面：short-video-7 (1).mp4' }]);
    expect(bridge.argsOf('stage_experience_candidate')).toHaveLength(1);
    expect(card()!.task).toMatchObject({ status: 'completed', progress: 100 });
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([{ taskId, outcome: 'success', failureReason: null }]);
  });

  test.each([
    ['the capture switch is off', { shortVideo: false }, { videoUrl: 'https://v.douyin.com/abc/' }, '短视频抓取已关闭，请在技能菜单中启用后重试。', 'skills'],
    ['no link', { shortVideo: true }, { videoUrl: ' ' }, '语义路由没有返回有效的抖音或小红书视频链接。', null],
  ] as const)('%s fails the turn before anything is captured', async (_, switches, request, text, menu) => {
    installCapture(capture(request));
    page.set({ switches: { visual: switches } });
    await runVisualTurn(VISUAL, { prompt: '抓取视频' });
    expect(runOf(page.get(), 'visual').error).toBe(text);
    expect(page.get().composerMenu).toBe(menu);
    expect(card()!.task.status).toBe('failed');
    expect(bridge.argsOf('run_short_video_capture')).toEqual([]);
    expect(bridge.argsOf('stage_experience_candidate')).toEqual([]);
  });
});

describe('the Office document route', () => {
  const BODY = '# 文档正文\n# 中秋海报拍摄清单\n1. 月饼礼盒正面特写，暖光，背景为深红色绒布，礼盒居中不遮挡品牌标识。\n2. 礼盒打开后的内部陈列。';
  const office = (request: Record<string, unknown>) => ({ route: 'office_document', normalizedRequest: request }) as Partial<VisualDecision>;

  function installOffice(...decisions: Partial<VisualDecision>[]) {
    install(...decisions);
    page.set({ switches: { visual: { docx: true, xlsx: false } } });
    bridge.handle('run_cloud_chat', () => ({ output_text: BODY }));
    bridge.handle('generate_legal_office_file', (args) => {
      const { format, title } = args.request as { format: string; title: string };
      return { name: `${title}.${format}`, path: `/work/t/${title}.${format}`, desktopPath: `/home/u/Desktop/${title}.${format}`, sizeBytes: 100 };
    });
  }

  test('a ready decision writes the document under the turn task with the designer system prompt', async () => {
    installOffice(office({ documentTitle: '中秋海报拍摄清单', officeFormats: ['docx'], saveToDesktop: true }));
    await runVisualTurn(VISUAL, { prompt: '整理一份中秋海报拍摄清单' });
    const taskId = card()!.id;
    const chat = bridge.argsOf('run_cloud_chat')[0]! as { stepId: string; request: { messages: Array<{ content: string }> } };
    expect(chat.stepId).toBe(`${taskId}-office-body`);
    expect(chat.request.messages[0]!.content.startsWith(OFFICE_SYSTEM_PROMPT + '\n')).toBe(true);
    expect(bridge.argsOf('generate_legal_office_file')).toMatchObject([
      { expertId: 'visual', request: { taskId, title: '中秋海报拍摄清单', format: 'docx', saveToDesktop: true, imagePaths: [] } },
    ]);
    expect(replies().map((message) => [message.content, message.taskId])).toEqual([['文件已制作完成并保存到桌面：中秋海报拍摄清单.docx。附件如下。', taskId]]);
    expect(card()).toMatchObject({ kind: 'office', title: 'Word 文档生成', task: { status: 'completed', progress: 100 } });
  });

  test.each([
    ['no title', { documentTitle: ' ', officeFormats: ['docx'] }, '语义路由没有返回完整的文件标题和格式。', null],
    ['no format', { documentTitle: '清单', officeFormats: [] }, '语义路由没有返回完整的文件标题和格式。', null],
    ['a closed Excel tool', { documentTitle: '清单', officeFormats: ['xlsx'] }, 'Excel 表格工具已关闭，请在工具菜单中启用后重试。', 'tools'],
  ] as const)('%s fails the turn before any model call; a bot turn raises it', async (_, request, text, menu) => {
    installOffice(office(request), office(request));
    await runVisualTurn(VISUAL, { prompt: '做一份清单' });
    expect(runOf(page.get(), 'visual')).toMatchObject({ error: text, busy: false, runState: 'idle' });
    expect(page.get().composerMenu).toBe(menu);
    expect(card()!.task.status).toBe('failed');
    await expect(runVisualTurn(VISUAL, { prompt: '做一份清单', source: 'channel' })).rejects.toThrow(text);
    expect(bridge.argsOf('run_cloud_chat')).toEqual([]);
  });
});
