// The copywriter turn's fixed texts and the pure pieces it builds them with: knowledge markers and
// blocks, the hot-topic lines given to the model, the delivery failure replies.

import { errorMessage } from '../../bridge/errorText';
import { firstChars } from '../../reply';
import { firstField, TITLE_FIELDS, type CloudTopic } from './hotTopics';
import type { KnowledgeHit } from './legalFinanceText';

export type Stage = '语义路由' | '热点查询' | '知识与素材' | '文案生成' | '结果保存';

export const CLARIFY_DEFAULT = '请补充完成文案任务所需的信息。';
export const HISTORY_CONTENT_LIMIT = 12_000;
export const CANDIDATE_HISTORY_MESSAGES = 30;
export const TOOL_MATERIAL_LIMIT = 60_000;
export const ATTACHMENT_TEXT_LIMIT = 20_000;
export const BODY_SUMMARY_LIMIT = 3000;
export const KNOWLEDGE_TOP_K = 6;

export const SHORT_VIDEO_CLOSED_TEXT = 'Nuvra短视频文案技能已关闭，请在技能菜单中启用后重试。';
export const LIVE_SCRIPT_CLOSED_TEXT = 'Nuvra直播话术技能已关闭，请在技能菜单中启用后重试。';
export const XIAOHONGSHU_CLOSED_TEXT = 'Nuvra小红书文案技能已关闭，请在技能菜单中启用后重试。';
export const HOT_TOPICS_CLOSED_TEXT = 'Nuvra热点查询技能已关闭，请在技能菜单中启用后重试。';
export const REVERSE_CLOSED_TEXT = '视频反推分析已关闭，请在技能菜单中启用后重试。';
export const WORD_CLOSED_TEXT = '短视频文案需要启用 Word 文档工具后才能保存。';

export const SOURCE_MESSAGE_GONE_TEXT = '语义路由选择的历史消息已不存在，请重新引用目标内容后重试。';
export const PUBLISH_FIELDS_MISSING_TEXT = '小红书发布路线缺少已确认的结构化发布参数。';
export const NOT_VERIFIED_TEXT = '小红书未返回权威发布成功状态。';
export const XIAOHONGSHU_LOGIN_TEXT =
  '小红书登录或安全验证页面已打开，请完成登录后重新发送发布任务。自媒体文案专家和店长专家会共享这一次小红书登录状态。';
export const OFFICE_FIELDS_MISSING_TEXT = '语义路由没有返回完整的文件标题和格式。';
export const NO_DIRECTION_TEXT = '语义路由没有返回有效的热点方向。';
export const HOT_TOPICS_UNDEPLOYED_TEXT =
  '云端抖音热点能力尚未部署（503 CAPABILITY_UNAVAILABLE）。本地调用适配已完成，请部署网站接口后再测试。';
export const NO_HOT_TOPICS_TEXT =
  '抖音热点接口在初始分类和语义放宽后的分类中均未返回真实候选。本次任务已停止，不会伪造话题，也不会进入无法完成的“等待选择”状态。';
export const NO_VISION_IMAGE_TEXT = '语义路由要求识别商品图或素材图，但没有可读取的图片附件。';
export const EMPTY_ANSWER_TEXT = '自媒体文案专家没有返回有效内容。';
export const CITATION_CHECK_FAILED_TEXT = '文案已生成，但知识引用校验失败，请重试本次任务。';
export const NOT_AUTO_MODE_TEXT = '当前不是自动执行模式，尚未生成封面或保存素材包。';
export const KNOWLEDGE_CLOSED_NOTE = '创作样本知识已由用户关闭，本次使用商品资料和模型创作能力继续完成。';
export const NO_DELIVERED_IMAGES_TEXT = '配图生成未完成：图片执行器返回了 0 个可交付结果。';

export const WRITER_SYSTEM_PROMPT =
  '你是Nuvra自媒体文案专家。根据执行层给出的结构化任务、真实素材和可选知识参考完成自媒体图文、配图、视频、短视频分镜、口播、直播话术或文案审改。';
export const OFFICE_SYSTEM_PROMPT =
  '你是Nuvra电商文案专家。制作可直接交付的短视频分镜脚本、口播稿、投流素材脚本、直播话术、审稿报告或结构化文案表。分镜需明确镜号、时间、画面、景别/动作、口播/字幕、音效和转场；直播话术只输出阶段、主播逐字口播、场控话术和互动台词，不输出主播动作、场控动作、镜头动作或贴片动作。不得编造商品功效、价格、库存或资质。知识材料只作为可选方法和背景参考，不是创作否决权；按用户指定打法和强度完成实操版本。短视频脚本、直播话术、法律、平台规则和运营方法分别使用 [S#]/[V#]/[L#]/[P#]/[O#] 标注依据。';
export const CITATION_REPAIR_PROMPT = '为文案补齐可追溯知识引用';
export const CITATION_REPAIR_SYSTEM_PROMPT =
  '你是Nuvra文案的证据引用校对器。保持原稿的创意、结构、力度和事实不变，只在确实由给定知识证据支持的句子末尾加入对应 [S#]/[V#]/[L#]/[P#]/[O#] 标记。不得虚构编号，不得使用证据批次之外的编号，不得把参考资料改写成合规说明。返回完整修订稿，不要解释修改过程。';
export const SCRIPT_VISUAL_RULE = '所有标题、文字与主体完整入画，四周保留8%安全边距，禁止裁掉文字。不得编造产品事实。';
export const CANVAS_RULE =
  '强制画布安全规范：所有标题、正文、图标、产品和装饰必须完整落在画布内，四周至少保留 8% 安全边距；禁止任何文字、符号、主体或边框贴边、被裁切或超出画布。先按目标比例完整排版，再生成图片；如果内容放不下，缩小文字或减少装饰，不得牺牲完整入画。';
export const PACKAGE_PROMPT = '提取小红书内容包，只返回 JSON：{"title":"","body":"","topics":[],"imagePrompts":[],"imageRoles":[]}';
export const PACKAGE_SYSTEM_PROMPT =
  '你是Nuvra小红书内容包提取器。只从给定文案定稿中提取可发布的结构化字段，只返回一个 JSON 对象。title 为 1-20 字的主标题，原标题更长时压缩到 20 字以内；body 与 topics 保留定稿原文。imagePrompts 按定稿顺序给出 3 至 7 条完整的配图提示词，imageRoles 与之等长，第 1 项严格为 "cover"，其余严格为 "content"。封面图主体清晰、标题醒目、突出核心卖点、文字少，不放整篇正文；每张内容图按正文顺序讲清一个要点。每条提示词写明主题、主体、图内文字、版式和统一风格；不得加入无关商品或家居场景。';
export const HOT_TOPICS_SYSTEM_PROMPT =
  '你负责对抖音创作话题做纯语义相关性筛选、去重、趋势判断和风险分析。只能选择给定真实T编号，不得生成或改写话题。默认选择10个，用户指定数量则按用户要求，最多20个；相关候选不足时按真实数量，不凑数。先输出Markdown表格，表头为：T编号 | 原始话题 | 排名 | 热度分 | 相关性 | 可用于创作的切入点 | 风险。最后单独一行输出 TOPIC_SELECTION_JSON: ["T1","T3"]，编号和顺序必须与表格完全一致。不输出视频或URL；事实和热度没有证据不得编造。';

// The card title of each copywriting route; routes without one show no card.
export const CARD_TITLES: Record<string, string> = {
  hot_topics: '热点查询',
  xiaohongshu_graphic_note: '小红书图文内容包',
  short_video_script: '短视频脚本创作',
  live_script: '直播话术创作',
  script_review: '文案审核与改写',
};

const RETRY_WORDS = ['不完整', '失败', '无效结果', 'no text', 'incomplete'];

/** True for a first route failure that is worth one more attempt. */
export function routeRetryWanted(error: unknown): boolean {
  const text = errorMessage(error).toLowerCase();
  return RETRY_WORDS.some((word) => text.includes(word));
}

const SCOPE_LETTERS: Record<string, string> = { legal: 'L', platform_rules: 'P', short_video_scripts: 'S', live_scripts: 'V' };
const SCOPE_NAMES: Record<string, string> = {
  legal: '法律',
  platform_rules: '平台规则',
  short_video_scripts: '短视频脚本',
  live_scripts: '直播话术',
};

/** The marker of a knowledge result: its scope's letter and its 1-based number within the scope. */
export function knowledgeMarker(scope: string, number: number): string {
  return (Object.hasOwn(SCOPE_LETTERS, scope) ? SCOPE_LETTERS[scope] : 'O') + number;
}

/** The note for a scope whose search failed. */
export function knowledgeFailedNote(scope: string): string {
  return (Object.hasOwn(SCOPE_NAMES, scope) ? SCOPE_NAMES[scope] : '运营方法') + '知识本次不可用，不能声称已经检索。';
}

/** The note for a script scope that found nothing on the platform; none for other scopes. */
export function knowledgeEmptyNote(scope: string, platform: string | null | undefined): string | null {
  const kind = scope === 'short_video_scripts' ? '短视频' : scope === 'live_scripts' ? '直播话术' : null;
  if (!kind) return null;
  return '本次没有' + (platform?.trim() || '指定平台') + kind + '样本增强；未回退或混用其他平台样本。';
}

/** One knowledge result as the model is given it. */
export function knowledgeBlock(marker: string, hit: KnowledgeHit): string {
  const citation = hit.citation ?? {};
  const text = (value: string | null | undefined) => value ?? '';
  return (
    '[' + marker + '] ' + text(citation.title) + '｜' + text(citation.publisher) + '｜版本 ' + text(citation.version) +
    '｜' + text(citation.source_url) + '\n' + text(hit.content)
  );
}

/** The topics of a hot-topic search as the selecting model is given them. */
export function hotTopicPromptText(topics: readonly CloudTopic[]): string {
  return topics
    .map((topic, index) =>
      [
        '[T' + (index + 1) + '] 原始话题：' + firstField(topic, TITLE_FIELDS),
        '热度指数：' + (firstField(topic, ['index', 'score']) || '未提供'),
        '播放量：' + (firstField(topic, ['viewCount', 'playCount', 'play_count', 'vv']) || '未提供'),
        '点赞量：' + (firstField(topic, ['likeCount', 'like_count']) || '未提供'),
      ].join('\n'),
    )
    .join('\n\n');
}

/** The document text of a short-video script's Word file. */
export function shortVideoWordText(title: string, answer: string): string {
  return '# 文档正文\n' + title + '\n' + answer;
}

export function shortVideoTitle(documentTitle: string | null | undefined, product: string | null | undefined): string {
  return (documentTitle?.trim() || product?.trim() || '短视频') + '脚本';
}

/** The reply of a short-video delivery that stopped: what failed, and that nothing was redrawn. */
export function scriptDeliveryFailedReply(failure: string): string {
  return '短视频素材交付未完成：' + failure + '\n文案生成记录已保留，未自动重新生图。';
}

/** The failure of a picture set: how many succeeded, and one line per failed picture. */
export function imageFailureText(ok: number, total: number, failures: readonly { index: number; text: string }[]): string {
  return (
    '配图 ' + ok + '/' + total + ' 张成功，整套图片未完成，未发布；文案 TXT 已单独保存。' +
    failures.map((failure) => '\n第 ' + failure.index + ' 张：' + failure.text).join('')
  );
}

/** The reply of a Xiaohongshu delivery that stopped, saying what the user still gets. */
export function xiaohongshuFailedReply(failure: string, textSaved: boolean, someImages: boolean): string {
  return [
    '图文交付未完成：' + failure,
    '',
    textSaved ? '文案 TXT 已保存并附在本条消息中，可下载使用。' : '文案生成记录仍保留在任务记录中，本次未成功导出 TXT。',
    someImages ? '已成功返回的配图附在本条消息中。' : '本次没有可交付配图。',
    '未自动重新生图。',
  ].join('\n');
}

/** The task lines of the writing call. */
export function taskLines(decision: {
  route: string;
  platform?: string | null;
  product?: string | null;
  audience?: string | null;
  durationSeconds?: number | null;
  liveMode?: string | null;
}): string {
  const lines = ['任务路线：' + decision.route];
  if (decision.platform) lines.push('目标平台：' + decision.platform);
  if (decision.product) lines.push('商品：' + decision.product);
  if (decision.audience) lines.push('目标人群：' + decision.audience);
  if (decision.durationSeconds) lines.push('目标时长：' + decision.durationSeconds + ' 秒');
  if (decision.liveMode) lines.push('直播模式：' + decision.liveMode);
  return lines.join('\n');
}

/** A tool answer as writing material: its JSON text, cut. */
export function toolMaterial(intro: string, answer: unknown): string {
  return intro + '\n' + firstChars(JSON.stringify(answer) ?? '', TOOL_MATERIAL_LIMIT);
}
