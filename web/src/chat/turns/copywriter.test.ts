import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../bridge/fakeBridge';
import { forgetConversations } from '../../experts/experts';
import { DEFAULT_EXPERTS } from '../../experts/templates';
import { initialPageState, page, runOf, setAccount, type ExecutionMode } from '../../state/pageState';
import { CORE_NOT_ANSWERING_TEXT } from '../../bridge/errorText';
import { findTaskCard } from '../cards/registers';
import { stepStates } from '../cards/steps';
import { runCopywriterTurn, type CopywriterDecision } from './copywriter';
import {
  hotTopicPromptText,
  imageFailureText,
  knowledgeBlock,
  knowledgeEmptyNote,
  knowledgeFailedNote,
  knowledgeMarker,
  routeRetryWanted,
  shortVideoWordText,
  xiaohongshuFailedReply,
} from './copywriterText';

const COPYWRITER = DEFAULT_EXPERTS.find((expert) => expert.id === 'copywriter')!;

describe('texts', () => {
  test.each([
    ['模型返回不完整', true],
    ['路由失败', true],
    ['返回无效结果', true],
    ['model returned No Text', true],
    ['INCOMPLETE json', true],
    ['HTTP 403', false],
    ['copywriter router returned invalid output: missing field `route`', false],
  ])('route error %j is retried: %s', (text, retried) => {
    expect(routeRetryWanted(new Error(text))).toBe(retried);
  });

  test('knowledge markers, blocks and notes by scope', () => {
    expect(['legal', 'platform_rules', 'short_video_scripts', 'live_scripts', 'operations'].map((scope) => knowledgeMarker(scope, 2))).toEqual(
      ['L2', 'P2', 'S2', 'V2', 'O2'],
    );
    expect(knowledgeBlock('S1', { content: '开头三秒', citation: { title: '样本', publisher: '平台', version: '3', source_url: 'https://k.example/1' } })).toBe(
      '[S1] 样本｜平台｜版本 3｜https://k.example/1\n开头三秒',
    );
    expect(knowledgeEmptyNote('short_video_scripts', '抖音')).toBe('本次没有抖音短视频样本增强；未回退或混用其他平台样本。');
    expect(knowledgeEmptyNote('live_scripts', null)).toBe('本次没有指定平台直播话术样本增强；未回退或混用其他平台样本。');
    expect(knowledgeEmptyNote('legal', '抖音')).toBeNull();
    expect(knowledgeFailedNote('platform_rules')).toBe('平台规则知识本次不可用，不能声称已经检索。');
    expect(knowledgeFailedNote('growth')).toBe('运营方法知识本次不可用，不能声称已经检索。');
  });

  test('hot-topic lines fall back through the title fields and say what is missing', () => {
    expect(
      hotTopicPromptText([
        { topic_name: '护手霜', score: 7, play_count: '12万', like_count: 30 },
        { word: '通勤', index: '9.1', vv: 5 },
        {},
      ]),
    ).toBe(
      [
        '[T1] 原始话题：护手霜\n热度指数：7\n播放量：12万\n点赞量：30',
        '[T2] 原始话题：通勤\n热度指数：9.1\n播放量：5\n点赞量：未提供',
        '[T3] 原始话题：\n热度指数：未提供\n播放量：未提供\n点赞量：未提供',
      ].join('\n\n'),
    );
  });

  test('delivery failure replies', () => {
    const failure = imageFailureText(3, 5, [
      { index: 2, text: '图片生成失败' },
      { index: 4, text: '云端返回异常' },
    ]);
    expect(failure).toBe('配图 3/5 张成功，整套图片未完成，未发布；文案 TXT 已单独保存。\n第 2 张：图片生成失败\n第 4 张：云端返回异常');
    expect(xiaohongshuFailedReply(failure, true, true)).toBe(
      '图文交付未完成：' + failure + '\n\n文案 TXT 已保存并附在本条消息中，可下载使用。\n已成功返回的配图附在本条消息中。\n未自动重新生图。',
    );
    expect(xiaohongshuFailedReply('x', false, false)).toBe(
      '图文交付未完成：x\n\n文案生成记录仍保留在任务记录中，本次未成功导出 TXT。\n本次没有可交付配图。\n未自动重新生图。',
    );
    expect(shortVideoWordText('护手霜脚本', '镜头1')).toBe('# 文档正文\n护手霜脚本\n镜头1');
  });
});

// ---------------------------------------------------------------- whole turns against a fake core

let bridge: FakeBridge;
let modelAnswers: string[];

const SCRIPT = '# 创意策略\n镜号1：开场展示护手霜质地，口播“冬天手干的看过来”，字幕强调保湿点。镜号2：上手涂抹，展示吸收速度与不黏腻。';
const PACKAGE = JSON.stringify({
  title: '冬天手干救星',
  body: '通勤路上手总是干，这支护手霜吸收快。',
  topics: ['护手霜', '冬季护肤'],
  imagePrompts: ['封面', '质地', '吸收', '包装', '场景'],
  imageRoles: ['cover', 'content', 'content', 'content', 'content'],
});

function install(decision: Partial<CopywriterDecision>, mode: ExecutionMode = 'auto') {
  page.set({ executionModes: { copywriter: mode } });
  bridge = installFakeBridge({
    has_cloud_session: () => true,
    get_conversations: () => ({ items: [{ id: 'conversation-1' }], nextCursor: null, hasMore: false }),
    get_messages: () => ({ items: [], nextCursor: null, hasMore: false }),
    save_message: () => null,
    save_internal_task_snapshot: () => null,
    get_desktop_file_candidates: () => [],
    record_experience_task_outcome: () => true,
    stage_experience_candidate: () => null,
    route_copywriter_agent: () => ({ ready: true, experienceDraft: { summary: '文案' }, ...decision }),
    search_knowledge: () => ({ results: [{ content: '样本', citation: { title: '样本1' } }] }),
    run_cloud_chat: () => ({ output_text: modelAnswers.shift() ?? '' }),
    generate_legal_office_file: (args) => {
      const request = args.request as { title: string };
      return { path: '/ws/' + request.title + '.docx', name: request.title + '.docx', sizeBytes: 100, desktopPath: '/Desktop/' + request.title + '.docx' };
    },
    save_xiaohongshu_text: () => ({ folderPath: '/ws/copywriter-text/x', textPath: '/ws/copywriter-text/x/文案.txt', imagePaths: [] }),
    generate_copywriter_document_visual: (args) => {
      const index = Number(args.visualIndex);
      if (index === 2 || index === 4) throw new Error('图片生成失败 ' + index);
      return { filename: `图${index}.png`, path: `/ws/img/${index}.png`, width: 1024, height: 1536, sizeBytes: 10, sha256: 'h' + index };
    },
  });
}

beforeEach(() => {
  forgetConversations();
  modelAnswers = [];
  page.set({
    ...initialPageState(),
    experts: DEFAULT_EXPERTS,
    activeExpertId: 'copywriter',
    openedExpertId: 'copywriter',
    switches: { copywriter: { docx: true, shortVideoScript: true, liveScript: true, xiaohongshu: true, hotTopics: true } },
  });
  setAccount({ user: { id: 'user-1', email: 'shop@example.com' } });
});

afterEach(() => bridge?.remove());

type Saved = { role: string; content: string; kind: string; display?: boolean; attachments: { name: string; localPath: string }[] };
const saved = () => bridge.argsOf('save_message').map((args) => args.message as Saved).filter((message) => message.role === 'assistant');
const outcomes = () => bridge.argsOf('record_experience_task_outcome').map((args) => [args.outcome, args.failureReason]);
const cardOf = () => findTaskCard(String(bridge.argsOf('route_copywriter_agent')[0]!.taskId));

describe('routing', () => {
  test('an incomplete route is asked once more under its retry ids; a chat answer shows no card and records nothing', async () => {
    install({ route: 'chat' });
    let calls = 0;
    bridge.handle('route_copywriter_agent', () => {
      if (++calls === 1) throw new Error('model answer incomplete');
      return { route: 'chat', ready: true };
    });
    modelAnswers = ['你好，我可以写文案。'];
    await runCopywriterTurn(COPYWRITER, { prompt: '你好' });
    const routes = bridge.argsOf('route_copywriter_agent');
    const taskId = String(routes[0]!.taskId);
    expect(routes.map((args) => [args.taskId, args.stepId])).toEqual([
      [taskId, taskId + '-route'],
      [taskId + '-route-retry', taskId + '-route-retry-step'],
    ]);
    expect(saved().map((message) => message.content)).toEqual(['你好，我可以写文案。']);
    expect(cardOf()).toBeUndefined();
    expect(outcomes()).toEqual([]);
    expect(bridge.argsOf('stage_experience_candidate')).toEqual([]);
  });

  test('any other route error fails the turn without a retry', async () => {
    install({ route: 'chat' });
    bridge.handle('route_copywriter_agent', () => {
      throw new Error('copywriter router returned invalid output: missing field `route`');
    });
    await runCopywriterTurn(COPYWRITER, { prompt: '你好' });
    expect(bridge.argsOf('route_copywriter_agent')).toHaveLength(1);
    expect(runOf(page.get(), 'copywriter').error).toMatch(/^AI 返回的任务结构不符合执行协议/);
  });

  test('hot topics are only read from Douyin', async () => {
    install({ route: 'hot_topics', platform: '小红书', webSearchQuery: '护手霜' });
    await runCopywriterTurn(COPYWRITER, { prompt: '找小红书热点' });
    expect(runOf(page.get(), 'copywriter').error).toBe(
      'Nuvra热点查询当前只已验收抖音直采；语义路由返回的平台为“小红书”，未静默切换到百度或付费来源。',
    );
    expect(bridge.argsOf('fetch_douyin_hot_topic_search')).toEqual([]);
    expect(saved().map((message) => message.content)).toEqual(['文案任务执行失败（热点查询阶段）：' + runOf(page.get(), 'copywriter').error]);
    expect(cardOf()?.task.status).toBe('failed');
  });
});

describe('videos', () => {
  test('a capture saves the video with the reply; a reverse analysis of an unknown video asks for it', async () => {
    install({ route: 'short_video_capture', videoUrl: 'https://v.douyin.com/abc/' });
    page.set({ switches: { copywriter: { shortVideo: true, videoReverse: true } } });
    bridge.handle('run_short_video_capture', () => ({ path: '/Desktop/clip.mp4', platform: 'douyin', title: '护手霜测评', desktopPath: '/Desktop/clip.mp4', sizeBytes: 5 }));
    await runCopywriterTurn(COPYWRITER, { prompt: '抓取这个视频 https://v.douyin.com/abc/' });
    expect(bridge.argsOf('run_short_video_capture')[0]).toMatchObject({ sourceUrl: 'https://v.douyin.com/abc/', saveToDesktop: false });
    expect(saved().at(-1)!.attachments.map((attachment) => attachment.name)).toEqual(['clip.mp4']);
    expect(outcomes()).toEqual([['success', null]]);

    bridge.handle('route_copywriter_agent', () => ({ route: 'video_reverse', ready: true, sourceVideoName: '不存在.mp4', experienceDraft: {} }));
    await runCopywriterTurn(COPYWRITER, { prompt: '反推这个视频' });
    expect(saved().at(-1)!.content).toBe('没有找到视频“不存在.mp4”，请重新添加或引用该视频。');
    expect(outcomes().at(-1)).toEqual(['partial', 'source_attachment_not_unique']);
    expect(bridge.argsOf('run_canvas_job')).toEqual([]);
  });
});

describe('material', () => {
  test('an API answer goes to the writer; a page that waits for a login ends the turn with the page opened', async () => {
    install({ route: 'api_read', apiUrl: 'https://api.example.com/items' });
    page.set({ switches: { copywriter: { api: true, browser: true } } });
    bridge.handle('run_api_read', () => ({ status: 200, body: { items: ['护手霜'] } }));
    modelAnswers = ['根据接口数据写好的文案'];
    await runCopywriterTurn(COPYWRITER, { prompt: '按接口数据写文案' });
    const content = (bridge.argsOf('run_cloud_chat')[0]!.request as { messages: { content: { text?: string }[] }[] }).messages[2]!.content;
    expect(content[0]!.text).toContain('用户指定 API 的实际读取结果：\n{"status":200,"body":{"items":["护手霜"]}}');
    expect(saved().at(-1)!.content).toBe('根据接口数据写好的文案');
    expect(outcomes()).toEqual([]);

    bridge.handle('route_copywriter_agent', () => ({ route: 'browser_automation', ready: true, targetUrl: 'https://shop.example.com/', browserGoal: '读取活动', experienceDraft: {} }));
    bridge.handle('run_browser_tool', () => ({ status: 'waiting_user', url: 'https://shop.example.com/login' }));
    await runCopywriterTurn(COPYWRITER, { prompt: '读一下这个网页' });
    expect(bridge.argsOf('run_browser_tool')[0]!.request).toEqual({ operation: 'open', profileId: 'copywriter-copywriter', url: 'https://shop.example.com/' });
    expect(saved().at(-1)!.content).toBe(
      '已打开网页：https://shop.example.com/login。页面需要你在浏览器中完成登录或安全验证，完成后再继续当前任务。',
    );
    expect(outcomes().at(-1)).toEqual(['partial', 'browser_waiting_user']);
  });
});

describe('scripts', () => {
  test('a script that cites none of its knowledge is repaired once; a repair without markers fails the writing stage', async () => {
    install({ route: 'short_video_script', platform: '抖音', knowledgeScopes: ['short_video_scripts'], knowledgeQuery: '护手霜' });
    modelAnswers = [SCRIPT, SCRIPT + '（已校对）'];
    await runCopywriterTurn(COPYWRITER, { prompt: '写个护手霜短视频' });
    expect(bridge.argsOf('search_knowledge')[0]!.request).toEqual({ query: '护手霜', category: 'short_video_scripts', platform: 'douyin', topK: 6 });
    const calls = bridge.argsOf('run_cloud_chat');
    expect(calls.map((args) => String(args.stepId).replace(/^copywriter-work-\d+/, ''))).toEqual(['-write', '-citation-repair']);
    expect(runOf(page.get(), 'copywriter').error).toBe('文案已生成，但知识引用校验失败，请重试本次任务。');
    expect(saved().at(-1)!.content).toBe('文案任务执行失败（文案生成阶段）：文案已生成，但知识引用校验失败，请重试本次任务。');
    expect(bridge.argsOf('generate_legal_office_file')).toEqual([]);
  });

  test('a writing call that fails names the writing stage, the step its card marks failed', async () => {
    install({ route: 'short_video_script', platform: '抖音' });
    bridge.handle('run_cloud_chat', () => {
      throw 'the core did not answer: Failed to fetch';
    });
    await runCopywriterTurn(COPYWRITER, { prompt: '写个护手霜短视频' });
    expect(stepStates(cardOf()!)).toEqual(['done', 'done', 'failed', 'waiting']);
    expect(saved().at(-1)!.content).toBe('文案任务执行失败（文案生成阶段）：' + CORE_NOT_ANSWERING_TEXT);
  });

  test('in the mode "auto" the cited script is saved as a Word file and named in the reply', async () => {
    install({ route: 'short_video_script', platform: '抖音', product: '护手霜', knowledgeScopes: ['short_video_scripts'], knowledgeQuery: '护手霜' });
    modelAnswers = [SCRIPT + '[S1]'];
    await runCopywriterTurn(COPYWRITER, { prompt: '写个护手霜短视频' });
    const request = bridge.argsOf('generate_legal_office_file')[0]!.request as { title: string; format: string; saveToDesktop: boolean };
    expect([request.title, request.format, request.saveToDesktop]).toEqual(['护手霜脚本', 'docx', true]);
    expect(saved().at(-1)!.content).toBe(SCRIPT + '[S1]\n\n短视频文案已排版并保存为 Word：护手霜脚本.docx');
    expect(saved().at(-1)!.attachments).toEqual([]);
    expect(cardOf()?.task).toMatchObject({ status: 'completed', progress: 100 });
  });

  const failed = (text: string) => '\n\n短视频素材交付未完成：' + text + '\n文案生成记录已保留，未自动重新生图。';
  test.each<[string, Partial<CopywriterDecision>, ExecutionMode, Record<string, boolean>, string, string]>([
    ['Word switched off', {}, 'auto', { docx: false }, SCRIPT, '短视频文案需要启用 Word 文档工具后才能保存。'],
    ['a script too short for Word', {}, 'auto', {}, '镜号1：开场', '短视频文案排版校验失败：文档正文过短，本次没有创建文件。'],
    ['visuals in the mode "confirm"', { documentVisuals: [{ prompt: '封面', size: '1024x1536' }] }, 'confirm', {}, SCRIPT, '当前不是自动执行模式，尚未生成封面或保存素材包。'],
  ])('%s: the script stays on screen with the delivery failure after it; the card fails, the turn does not', async (_, fields, mode, switches, script, text) => {
    install({ route: 'short_video_script', platform: '抖音', ...fields }, mode);
    page.set((state) => ({ switches: { copywriter: { ...state.switches.copywriter, ...switches } } }));
    modelAnswers = [script];
    await runCopywriterTurn(COPYWRITER, { prompt: '写个短视频' });
    expect(saved().at(-1)!.content).toBe(script + failed(text));
    expect(bridge.argsOf('generate_legal_office_file')).toEqual([]);
    expect(bridge.argsOf('generate_copywriter_document_visual')).toEqual([]);
    expect(cardOf()?.task).toMatchObject({ status: 'failed', progress: 90 });
    expect(runOf(page.get(), 'copywriter').error).toBe('');
  });
});

describe('Xiaohongshu packages', () => {
  test('two of five pictures failing: all five asked for once, the three and the text file delivered, the card failed', async () => {
    install({ route: 'xiaohongshu_graphic_note', platform: '小红书' });
    modelAnswers = ['标题：冬天手干救星\n正文……', PACKAGE];
    await runCopywriterTurn(COPYWRITER, { prompt: '写一篇护手霜小红书' });
    const visuals = bridge.argsOf('generate_copywriter_document_visual');
    expect(visuals.map((args) => args.visualIndex)).toEqual([1, 2, 3, 4, 5]);
    expect(visuals[0]).toMatchObject({ size: '1024x1536', recoveryAttempt: 0 });
    expect(String(visuals[0]!.prompt)).toContain('封面\n\n标题：冬天手干救星\n正文摘要：通勤路上手总是干');
    const reply = saved().at(-1)!;
    expect(reply.content).toBe(
      xiaohongshuFailedReply(
        imageFailureText(3, 5, [
          { index: 2, text: '图片生成失败 2' },
          { index: 4, text: '图片生成失败 4' },
        ]),
        true,
        true,
      ),
    );
    expect(reply.attachments.map((attachment) => attachment.name)).toEqual(['文案.txt', '图1.png', '图3.png', '图5.png']);
    expect(bridge.argsOf('save_xiaohongshu_text')[0]).toMatchObject({
      saveToDesktop: false,
      request: { title: '冬天手干救星', topics: ['护手霜', '冬季护肤'], imagePaths: [], imageNames: [] },
    });
    expect(cardOf()?.task).toMatchObject({ status: 'failed', progress: 90 });
    expect(runOf(page.get(), 'copywriter').error).toBe('');
  });

  test('a 21-character title fails the delivery before anything is saved', async () => {
    install({ route: 'xiaohongshu_graphic_note', platform: '小红书' });
    modelAnswers = ['草稿', JSON.stringify({ ...JSON.parse(PACKAGE), title: '冬'.repeat(21) })];
    await runCopywriterTurn(COPYWRITER, { prompt: '写一篇小红书' });
    expect(saved().at(-1)!.content).toBe(
      xiaohongshuFailedReply('小红书内容包缺少合规标题、正文或话题；标题必须为 1-20 字。', false, false),
    );
    expect(bridge.argsOf('save_xiaohongshu_text')).toEqual([]);
    expect(bridge.argsOf('generate_copywriter_document_visual')).toEqual([]);
  });
});
