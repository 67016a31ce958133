// The store manager's fixed texts, its decision, and the checks and texts of its shop work that need no
// command: the consistency checks before any browser call, the write details and confirmation, the
// waiting texts, and the knowledge references of an analysis.

import type { StoreCapability } from '../../shop/catalog';
import { SELECTION_CAPABILITY_ID } from '../../shop/catalog';
import type { OfficeFormat } from '../office';

export type StoreWriteType = 'product_publish' | 'store_coupon' | 'product_discount';

export interface StoreAction {
  type: StoreWriteType | string;
  title?: string | null;
  mainImageAttachmentName?: string | null;
  auxiliaryImageAttachmentNames?: string[] | null;
  activityName?: string | null;
  startAt?: string | null;
  endAt?: string | null;
  thresholdYuan?: number | string | null;
  reductionYuan?: number | string | null;
  issueQuantity?: number | null;
  productId?: string | null;
  discountPriceYuan?: number | string | null;
}

// The decision fields this turn reads.
export interface StoreManagerDecision {
  ready?: boolean | null;
  reply?: string | null;
  route: string;
  experienceDraft?: unknown;
  needsFileInventory?: boolean | null;
  deleteNoMatches?: boolean | null;
  deleteTargetKeys?: string[] | null;
  documentTitle?: string | null;
  officeFormats?: OfficeFormat[] | null;
  saveToDesktop?: boolean | null;
  videoUrl?: string | null;
  sourceVideoName?: string | null;
  routerModel?: string | null;
  needsVision?: boolean | null;
  webSearchQuery?: string | null;
  automationScope?: string | null;
  targetUrl?: string | null;
  requiresConfirmation?: boolean | null;
  platform?: string | null;
  storeCapabilityId?: string | null;
  selectionSpec?: unknown;
  categoryConcept?: string | null;
  storeAction?: StoreAction | null;
  analysisGoal?: string | null;
  operationsModule?: string | null;
  knowledgeScopes?: string[] | null;
  knowledgeQuery?: string | null;
}

export const CLARIFY_DEFAULT = '请补充完成任务所需的信息。';
export const INVENTORY_ONLY_FOR_DELETE_TEXT = '完整文件库存只可用于已请求的删除任务。';
export const FAILURE_PREFIX = '店长任务执行失败：';

export const NO_OFFICE_TITLE_TEXT = '语义路由没有返回完整的文件标题和格式。';
export const OFFICE_SYSTEM_PROMPT =
  '你是Nuvra电商店长专家。制作可直接交付的店铺运营文档或表格，内容应完整、结构清楚、指标口径明确；没有真实数据时使用待填写字段，不得编造店铺数据。';
export const VISION_SYSTEM_PROMPT =
  '你是Nuvra电商店长专家。当前是普通商品图、店铺截图或数据截图理解任务，请直接根据真实图片转写、描述和给出经营视角意见；没有真实数据时不得虚构指标。';
export const SEARCH_CLOSED_TEXT = 'Nuvra网络搜索已关闭，请在技能菜单中启用后重试。';
export const NO_SEARCH_QUERY_TEXT = '语义路由没有返回有效的联网检索问题。';
export const BROWSER_CLOSED_TEXT = '浏览器自动化工具已关闭，请在右侧工具栏启用后重试。';
export const NO_PUBLIC_URL_TEXT = '语义路由没有返回公开网页地址。';
export const XIAOHONGSHU_CLOSED_TEXT = 'Nuvra小红书数据分析已关闭，请在店长专家技能菜单中启用后重试。';
export const XIAOHONGSHU_LOGIN_TEXT =
  '小红书登录窗口已经打开。请完成登录后重新发送当前数据查询任务；自媒体文案专家和店长专家将共享这一次登录状态。';
export const NOTES_EXPORT_INCOMPLETE_TEXT = '小红书汇总表生成不完整，本次任务没有完成。';
export const DOU_STORE_CLOSED_TEXT = 'Nuvra抖店经营已关闭，请在技能菜单中启用后重试。';
export const NO_CAPABILITY_ID_TEXT = '语义路由没有返回抖店菜单能力 ID。';
export const UNKNOWN_CAPABILITY_TEXT = '语义路由返回的抖店菜单不在当前账号能力目录中。';
export const SELECTION_CLOSED_TEXT = 'Nuvra抖音选品已关闭，请在店长技能菜单中启用后重试。';
export const SELECTION_ADAPTER_MISMATCH_TEXT = '语义路由返回的选品参数与抖店选品适配器不匹配。';
export const SELECTION_READ_ONLY_TEXT = '抖音选品是只读能力，不能携带写操作或执行确认。';
// These texts of the shop checks end with a space.
export const NO_CONCEPT_TEXT = '语义路由没有返回要匹配的商品概念。 ';
export const MARKET_READ_ONLY_TEXT = '电商罗盘行业大盘是只读能力，不能携带选品参数、写操作或执行确认。 ';
export const CONCEPT_ONLY_FOR_MARKET_TEXT = '商品概念只能交给电商罗盘行业类目适配器处理。 ';
export const NO_WRITE_ADAPTER_TEXT = '当前抖店菜单没有已发布的写操作适配器。 ';
export const WRITE_WITHOUT_CONFIRMATION_TEXT = '抖店写操作缺少执行前确认要求。 ';
export const WRITE_ADAPTER_MISMATCH_TEXT = '语义路由返回的抖店写操作与菜单适配器不匹配。 ';
export const WRITE_UNVERIFIED_TEXT = '抖店没有返回可验证的写操作结果。 ';
export const STORE_LOGIN_TEXT = '抖店登录窗口已经打开，请完成登录或安全验证后再次发送当前任务。';
export const MARKET_LOGIN_TEXT = '抖店登录或安全验证尚未完成，请在浏览器中处理后再次发送当前任务。';
export const NO_CATEGORIES_TEXT =
  '当前店铺在电商罗盘中暂无可查看的行业类目。平台通常在近30天产生交易，或商品成功发布后的第三天开放对应类目数据。';
export const CATEGORY_AMBIGUOUS_TEXT = '抖店返回了多个可能的行业类目，请补充商品的具体用途或形态。';
export const OPERATIONS_CLOSED_TEXT = 'Nuvra店铺运营已关闭，请在店长技能菜单中启用后重试。';
export const ANALYSIS_CLARIFY_DEFAULT = '请补充完成经营分析所需的数据。';
export const NO_MODULE_TEXT = '经营分析资源规划没有返回有效的运营模块。';
export const MODULE_MISMATCH_TEXT = '经营分析资源规划与真实选品数据类型不匹配。';
export const KNOWLEDGE_OFF_NOTE = '经营知识增强已由用户关闭，本次只使用本地经营数据和模型专业能力。';
export const NO_KNOWLEDGE_TEXT = '本次没有可用知识参考，继续依据真实经营数据分析。';
export const NO_ANALYSIS_TEXT = '电商店长专家没有返回有效分析';

const WRITE_LABELS: Record<StoreWriteType, string> = {
  product_publish: '发布商品',
  store_coupon: '创建全店优惠券',
  product_discount: '创建单品直降',
};

const isSet = (value: unknown) => value !== undefined && value !== null;
const blank = (value: unknown) => typeof value !== 'string' || value.trim() === '';

export interface CheckSwitches {
  productSelection: boolean;
}

/**
 * The checks of a Dou Store decision against its capability, in their order, before any browser call.
 * The write's own checks follow in `checkWrite`. Throws the text shown to the user; `onClosed` is told
 * when a closed switch is the reason.
 */
export function checkStoreDecision(
  decision: StoreManagerDecision,
  capability: StoreCapability | null,
  switches: CheckSwitches,
  onClosed: () => void = () => undefined,
): void {
  const id = decision.storeCapabilityId ?? '';
  const read = capability?.readAdapter ?? null;
  const confirm = decision.requiresConfirmation === true;
  if (isSet(decision.selectionSpec)) {
    if (!switches.productSelection) {
      onClosed();
      throw new Error(SELECTION_CLOSED_TEXT);
    }
    if (id !== SELECTION_CAPABILITY_ID || read !== 'product_selection') throw new Error(SELECTION_ADAPTER_MISMATCH_TEXT);
    if (isSet(decision.storeAction) || confirm) throw new Error(SELECTION_READ_ONLY_TEXT);
  }
  if (read === 'industry_market') {
    if (blank(decision.categoryConcept)) throw new Error(NO_CONCEPT_TEXT);
    if (isSet(decision.selectionSpec) || isSet(decision.storeAction) || confirm) throw new Error(MARKET_READ_ONLY_TEXT);
  } else if (isSet(decision.categoryConcept)) {
    throw new Error(CONCEPT_ONLY_FOR_MARKET_TEXT);
  }
  if (isSet(decision.storeAction)) {
    checkWrite(decision, capability);
    return;
  }
  if (confirm) throw new Error(NO_WRITE_ADAPTER_TEXT);
}

/** The write's checks: the confirmation requirement and the capability's write adapter. */
export function checkWrite(decision: StoreManagerDecision, capability: StoreCapability | null): void {
  if (decision.requiresConfirmation !== true) throw new Error(WRITE_WITHOUT_CONFIRMATION_TEXT);
  if (!capability?.writeAdapter || capability.writeAdapter !== decision.storeAction?.type) throw new Error(WRITE_ADAPTER_MISMATCH_TEXT);
}

export function writeLabel(type: string): string {
  return WRITE_LABELS[type as StoreWriteType] ?? type;
}

const shown = (value: unknown) => (isSet(value) ? String(value) : '');

/** The lines that describe a write to the user, one fact a line. */
export function writeDetails(action: StoreAction): string {
  const period = '时间：' + shown(action.startAt) + ' 至 ' + shown(action.endAt);
  if (action.type === 'product_publish') {
    return ['商品标题：' + shown(action.title), '主图：' + shown(action.mainImageAttachmentName)].join('\n');
  }
  if (action.type === 'store_coupon') {
    return [
      '活动：' + shown(action.activityName),
      '满 ' + shown(action.thresholdYuan) + ' 元减 ' + shown(action.reductionYuan) + ' 元',
      period,
    ].join('\n');
  }
  return [
    '活动：' + shown(action.activityName),
    '商品ID：' + shown(action.productId),
    '直降价：' + shown(action.discountPriceYuan) + ' 元',
    period,
  ].join('\n');
}

/** The question of the platform's confirmation dialog. */
export function writeConfirmationText(action: StoreAction): string {
  return '确认在抖店执行“' + writeLabel(action.type) + '”？\n\n' + writeDetails(action);
}

export function writeDeclinedText(action: StoreAction): string {
  return '已取消“' + writeLabel(action.type) + '”，抖店没有发生修改。';
}

const WRITE_WAIT_REASONS: Record<string, string> = {
  login_required: '抖店登录或安全验证尚未完成',
  product_category_fields_required: '商品主图和标题已填入，平台已进入类目动态表单',
  product_discount_sku_fields_required: '活动与商品已选定，但该商品存在需要人工确认的SKU价格字段',
};

export interface WaitingAnswer {
  reason?: unknown;
  requiredFields?: unknown;
  url?: unknown;
}

/** The line that names the page the user must finish in, when the answer gives one. */
export function pageLine(answer: { url?: unknown }): string {
  return typeof answer.url === 'string' && answer.url ? '\n页面：' + answer.url : '';
}

/** What a write that stopped for the user answers. */
export function writeWaitingText(answer: WaitingAnswer): string {
  const reason = WRITE_WAIT_REASONS[String(answer.reason)] ?? '平台仍有字段或校验需要处理';
  const fields = Array.isArray(answer.requiredFields) ? answer.requiredFields.filter((field) => typeof field === 'string' && field) : [];
  return reason + '，本次尚未提交。' + (fields.length ? '\n平台仍要求补充：' + fields.join('、') : '') + pageLine(answer);
}

/** What a write the platform confirmed answers. */
export function writeDoneText(action: StoreAction, answer: Record<string, unknown>): string {
  if (action.type === 'product_publish') return '抖店商品“' + shown(action.title) + '”已提交并获得平台确认。';
  const name = typeof answer.activityName === 'string' && answer.activityName ? answer.activityName : '未命名活动';
  return '抖店营销活动“' + name + '”已创建并获得平台确认。';
}

export interface KnowledgeHit {
  content?: string | null;
  citation?: { title?: string | null; publisher?: string | null; version?: string | null; source_url?: string | null } | null;
}

export interface MarkedHit extends KnowledgeHit {
  marker: string;
}

/** The results of one scope, marked "P1", "P2", … for platform rules and "O1", "O2", … otherwise. */
export function markHits(scope: string, hits: readonly KnowledgeHit[]): MarkedHit[] {
  const letter = scope === 'platform_rules' ? 'P' : 'O';
  return hits.map((hit, index) => ({ ...hit, marker: letter + (index + 1) }));
}

/** The note a failed scope leaves for the model. */
export function failedScopeNote(scope: string): string {
  return (scope === 'platform_rules' ? '平台规则' : '运营方法') + '知识本次不可用，不能声称已经检索。';
}

const title = (hit: KnowledgeHit) => hit.citation?.title ?? '';
const publisher = (hit: KnowledgeHit) => hit.citation?.publisher ?? '';

/** The references given to the model, separated by blank lines. */
export function knowledgeText(hits: readonly MarkedHit[]): string {
  return hits
    .map((hit) => '[' + hit.marker + '] ' + title(hit) + '｜' + publisher(hit) + '｜版本 ' + (hit.citation?.version ?? '') + '\n' + (hit.content ?? ''))
    .join('\n\n');
}

/** The reply with its sources listed after it, when references were used. */
export function withSources(reply: string, hits: readonly MarkedHit[]): string {
  if (hits.length === 0) return reply;
  const lines = hits.map((hit) => '[' + hit.marker + '] ' + title(hit) + '｜' + publisher(hit) + '｜' + (hit.citation?.source_url ?? ''));
  return reply + '\n\n引用来源\n' + lines.join('\n');
}
