// Turning command failures into the texts shown to the user. Each table is tried in order and the
// first row whose fragment the text contains decides; an unmatched text passes unchanged.

import { signedOutToolNote, type ToolNoteSwitches } from '../account/texts';
import { CLAIM_OF_EARLIER_RUN_PREFIX } from './index';

/** The text of a failure: a thrown error's message, any other value as text. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

type Rule = [fragments: string[], shown: string | ((text: string) => string)];

const MODEL_CALL_FRAGMENTS = [
  'UPSTREAM_EMPTY_RESPONSE',
  'UPSTREAM_INCOMPLETE_RESPONSE',
  'UPSTREAM_INVALID_RESULT',
  'UPSTREAM_STREAM_FAILED',
  'UPSTREAM_HTTP_524',
  'UPSTREAM_TIMEOUT',
  'UPSTREAM_REQUEST_FAILED',
  '[model_call_failed]',
];

// The access gate's refusals, which every gated command (turns, shop syncs, checks) may answer.
export const TOOLS_DISABLED_TEXT =
  '当前员工处于“仅回答”模式，不会调用任何工具，本次没有执行操作。如需执行，请在执行模式中切换为“自动执行”或“执行前确认”。';
export const CONFIRMATION_REQUIRED_TEXT =
  '这一步只在“自动执行”模式下运行；当前员工处于“执行前确认”模式，本次没有执行。如需继续，请在执行模式中切换为“自动执行”后重试。';
export const NOT_AUTHORIZED_TEXT = '当前员工没有该工具的使用授权，本次没有执行。请在技能或工具菜单中启用后重试。';
export const STORED_MODE_INVALID_TEXT = '当前员工的执行模式记录无效，请在执行模式中重新选择后重试。';
export const MEMORY_UNAVAILABLE_TEXT = '本地记忆服务暂时不可用，请稍后重试。';
export const MEMORY_REQUEST_INVALID_TEXT = '本地记忆请求无效，本次没有读取或写入记忆。';

const GATE_RULES: Rule[] = [
  [['execution mode does not allow tools'], TOOLS_DISABLED_TEXT],
  [['execution mode requires confirmation'], CONFIRMATION_REQUIRED_TEXT],
  [['is not authorized for expert'], NOT_AUTHORIZED_TEXT],
  [['invalid stored execution mode'], STORED_MODE_INVALID_TEXT],
  [['memory plugin'], MEMORY_UNAVAILABLE_TEXT],
  [['invalid memory request'], MEMORY_REQUEST_INVALID_TEXT],
];

// Browser failures reach views outside the turns too (the workbench's shop sync).
const BROWSER_FRAGMENTS = ['browser executor', 'invalid browser request'];

// A call that reached no program: the bridge's own texts when nothing answers at the page's address, or
// the address no longer takes this page's key (the program was started anew).
export const CORE_NOT_ANSWERING_TEXT = 'Orvane电商助手程序没有响应，可能已停止运行。请重新启动程序后刷新本页面。';
// The program at this address does not take the page's key: the key was replaced, or another program
// answers here. (A restart keeps the key of its data root.)
export const CORE_KEY_REFUSED_TEXT =
  '本页面的访问密钥已失效：程序已换用新的访问密钥，或此地址上运行的是另一个程序。请打开程序启动时给出的页面地址（以 NUVRA_HEADLESS_URL= 开头的那一行），并更新书签。';

export const CORE_BUSY_TEXT = 'Orvane电商助手程序当前正忙，本次操作没有执行，请稍后重试。';
// The program answering at this address was started after this page was loaded: the page holds none of its
// subscriptions and claims, and must be loaded again (its address stays valid).
export const CORE_RESTARTED_TEXT = 'Orvane电商助手程序已重新启动，请刷新本页面后继续。';

export const UNANSWERED_FRAGMENTS = ['the core did not answer', 'the core gave no answer'];
export const SHUTTING_DOWN_FRAGMENT = 'the application is shutting down';

// What the program says of a call the page sent again after its answer was lost, and that it did not run
// again: that it ran (and how it ended), was running when the program stopped, or what became of it is no
// longer known; and, to a call asked about after a restart, that it never started.
export const CALL_RAN_TEXT = '这一步已在程序中执行完成，但结果没有送达本页面；为避免重复执行，没有再次运行。请刷新本页面查看结果。';
export const CALL_RAN_AND_FAILED_TEXT = '这一步已在程序中执行但没有成功，结果没有送达本页面；为避免重复执行，没有再次运行。';
export const CALL_UNDONE_TEXT = '这一步已在程序中执行，但结果没有及时送达本页面，程序已撤销它做的改动；请重新操作。';
const PROGRAM_STOPPED_IN_STEP = 'Orvane电商助手程序在执行这一步时停止运行，这一步没有完成';
export const CALL_INTERRUPTED_TEXT = PROGRAM_STOPPED_IN_STEP + '；为避免重复执行，没有再次运行。请刷新本页面后查看结果。';
// What the card of a task says once the program stopped while it ran one of its steps (the page that
// showed it may have been loaded again since): nothing of it runs again by itself, and it may be sent again.
export const CALL_INTERRUPTED_CARD_TEXT = PROGRAM_STOPPED_IN_STEP + '，可重新发送。';
export const CALL_UNKNOWN_TEXT = '程序已无法确认这一步是否执行过；为避免重复执行，没有再次运行。请刷新本页面查看结果。';
export const CALL_NEVER_STARTED_TEXT = 'Orvane电商助手程序已重新启动，这一步在重启前没有开始执行，也没有再次发送。请刷新本页面后重试。';

// How the program's own texts of those fates begin.
const CALL_RAN = 'this call already ran and succeeded';
const CALL_RAN_AND_FAILED = 'this call already ran and failed';
const CALL_UNDONE = 'this call already ran, but its answer reached no page';
const CALL_INTERRUPTED = 'this call was running when the program stopped';
const CALL_UNKNOWN = 'what became of this call is no longer known';
const CALL_NEVER_STARTED = 'this call did not start before the program was started again';
// A call of a page loaded before the program started again, of which the program cannot tell whether it
// ran: it is not run, and the page is to be loaded again.
const CALL_OF_EARLIER_RUN = 'this call is of a page loaded before the program was started again';

// The fates of a call that may have done its work (a job it creates may exist).
export const CALL_MAY_HAVE_RUN_FRAGMENTS = [CALL_RAN, CALL_RAN_AND_FAILED, CALL_INTERRUPTED, CALL_UNKNOWN, CALL_OF_EARLIER_RUN];
const CALL_FATE_RULES: Rule[] = [
  [[CALL_RAN], CALL_RAN_TEXT],
  [[CALL_RAN_AND_FAILED], CALL_RAN_AND_FAILED_TEXT],
  [[CALL_UNDONE], CALL_UNDONE_TEXT],
  [[CALL_INTERRUPTED], CALL_INTERRUPTED_TEXT],
  [[CALL_UNKNOWN], CALL_UNKNOWN_TEXT],
  [[CALL_NEVER_STARTED], CALL_NEVER_STARTED_TEXT],
  [[CALL_OF_EARLIER_RUN], CORE_RESTARTED_TEXT],
];

/** True when the program says the call ran to success, but no longer holds its answer. */
export function ranWithoutAnswer(error: unknown): boolean {
  return errorMessage(error).includes(CALL_RAN);
}

/** True when the program says the call was running when it stopped. */
export function stoppedWithProgram(error: unknown): boolean {
  return errorMessage(error).includes(CALL_INTERRUPTED);
}

/**
 * True when the program refused the call because the page was loaded before the program was started
 * again: the call went under a claim the program's new run never gave, or is one whose fate the new run
 * cannot place. The program's banner asks for the reload; the call's own work is not said to have failed.
 */
export function refusedAsOfEarlierRun(error: unknown): boolean {
  const text = errorMessage(error);
  return text.includes(CLAIM_OF_EARLIER_RUN_PREFIX) || text.includes(CALL_OF_EARLIER_RUN);
}

/**
 * True when the call ended because the program stopped and was started again: it was running when the
 * program stopped, did not start before it, or was refused as of a page loaded before the restart.
 */
export function cutByRestart(error: unknown): boolean {
  const text = errorMessage(error);
  return text.includes(CALL_INTERRUPTED) || text.includes(CALL_NEVER_STARTED) || refusedAsOfEarlierRun(error);
}

const KEY_REFUSED_FRAGMENTS = ['the core gave no answer (status 401)', "does not hold the running program's token"];

// The failures of the way to the program rather than of the work: nothing answered, the program is
// ending, it no longer takes this page's key, it has too many calls waiting, or it was started again
// after this page was loaded.
const TRANSPORT_RULES: Rule[] = [
  [KEY_REFUSED_FRAGMENTS, CORE_KEY_REFUSED_TEXT],
  [[...UNANSWERED_FRAGMENTS, SHUTTING_DOWN_FRAGMENT], CORE_NOT_ANSWERING_TEXT],
  [['too many calls are waiting for their answers'], CORE_BUSY_TEXT],
  [[CLAIM_OF_EARLIER_RUN_PREFIX], CORE_RESTARTED_TEXT],
  ...CALL_FATE_RULES,
];

/**
 * True for a failure of the way to the program rather than of the work: nothing answered, the program is
 * ending, busy, refused the page's key or was started again after the page was loaded, or it said only
 * what became of the call. Such a failure says nothing of the work the call names.
 */
export function isTransportFailure(error: unknown): boolean {
  return applyRules(TRANSPORT_RULES, errorMessage(error)) !== null;
}

/**
 * The text of a failure with the failures of the way to the program said in Chinese, any other as it is:
 * for the places that show a command's own failure text after a Chinese prefix.
 */
export function transportErrorText(error: unknown): string {
  const text = errorMessage(error);
  return applyRules(TRANSPORT_RULES, text) ?? text;
}

const COMMAND_RULES: Rule[] = [
  ...TRANSPORT_RULES,
  [['抖音上游请求失败（HTTP 400）'], '网站报告抖音上游拒绝了本次查询（HTTP 400）。具体原因需核对网站上游错误记录，暂时无法提供推荐视频。'],
  [MODEL_CALL_FRAGMENTS, (text) => modelErrorText(text)],
  ...GATE_RULES,
  [BROWSER_FRAGMENTS, (text) => modelErrorText(text)],
  [['邮箱或密码错误'], '邮箱或密码错误，请重新输入。'],
  [['账号已被禁用'], '账号已被禁用，请联系管理员。'],
  [['TEAM_MEMBERSHIP_REQUIRED', '团队会员已过期或未开通'], '当前团队会员已过期或未开通，请联系团队管理员核对会员状态后再试。'],
  [['TEAM_MEMBER_LIMIT_REACHED'], '已达到团队子账号数量上限。'],
  [['TEAM_MEMBER_ALREADY_EXISTS'], '该邮箱已经存在，请换一个邮箱。'],
  [['TEAM_MEMBER_SUSPENDED'], '该团队成员已被停用。'],
  [['TEAM_MEMBER_REMOVED'], '该团队成员已被移除。'],
  [['TEAM_ACCESS_DENIED'], '当前账户无权访问或管理该团队。'],
  [['TEAM_PASSWORD_INVALID'], '子账号密码至少需要 8 位。'],
  [['HTTP 401'], '登录凭据未通过验证，请重新登录。'],
  [['HTTP 403'], '当前账号没有执行此操作的权限。'],
  [['HTTP 409'], '任务状态或消费作用域冲突，本次已停止，未自动重试。请核对原任务记录。'],
  [['请先在登录界面同意当前用户协议'], '当前登录会话尚未确认新版协议，请退出账户后重新登录并勾选协议。'],
  [['not logged in to Nuvra Cloud'], '登录状态已失效，请重新登录。'],
  [['has expired'], '登录状态已过期，请重新登录。'],
  [['session was replaced by another device'], '账号已在另一台电脑登录，当前设备已退出，请重新登录。'],
  [['insufficient Nuvra credits'], '账户余额不足，请充值后重试。'],
  [['unreachable'], '暂时无法连接Nuvra云端，请检查网络后重试。'],
  // The core's text names the store of another platform; here the credentials live in the
  // desktop's Secret Service keyring.
  [['Windows credential storage failed'], '系统密钥环凭据存储异常，请重启软件后重试。'],
  [['HTTP 429'], '请求过于频繁，请稍后重试。'],
];

const COMMAND_RULES_AFTER_5XX: Rule[] = [
  [['Command set_experience_settings not found'], '本地服务版本过旧，请重启软件后重试。'],
  [['invalid Nuvra Cloud response'], '云端返回异常，系统正在按原请求恢复结果，请勿重复发送。'],
  [['InvalidArgument', 'invalid cloud request'], '请检查邮箱格式和密码；注册密码至少需要 8 位。'],
];

function applyRules(rules: Rule[], text: string): string | null {
  for (const [fragments, shown] of rules) {
    if (fragments.some((fragment) => text.includes(fragment))) {
      return typeof shown === 'string' ? shown : shown(text);
    }
  }
  return null;
}

export function commandErrorText(error: unknown): string {
  const text = errorMessage(error);
  const early = applyRules(COMMAND_RULES, text);
  if (early !== null) return early;
  const serverError = /HTTP (5\d\d)(?!\d)/.exec(text);
  if (serverError) {
    return '网站接口返回 HTTP ' + serverError[1] + '，本次请求未成功。需核对网站和上游日志，请勿连续重复提交。';
  }
  const after = applyRules(COMMAND_RULES_AFTER_5XX, text);
  if (after !== null) return after;
  const refused = /Nuvra Cloud API returned HTTP (4\d\d)(?!\d)/.exec(text);
  if (refused) {
    return '网站接口返回 HTTP ' + refused[1] + '，本次请求未被接受，没有执行任何操作。请核对后重试；如果重复出现，请把错误截图发给我们。';
  }
  return text;
}

/** The text after the first occurrence of `marker` (any case) and the white space after it. */
function detailAfter(text: string, marker: string): string {
  const at = text.toLowerCase().indexOf(marker.toLowerCase());
  if (at < 0) return '';
  return text.slice(at + marker.length).trim();
}

const FINANCE_ROUTE_RULES: [string, string][] = [
  ['finance_analysis requires analysisAction', '财务分析任务缺少 analysisAction（本次应为 calculate）'],
  ['needsContext requires at least one contextScope', '模型请求上下文但没有指定 contextScopes'],
  ['contextScopes require needsContext=true', 'contextScopes 与 needsContext 状态冲突'],
  ['context confirmation must return an executable route or clarify', '上下文确认阶段仍重复请求上下文'],
  ['finance_consult cannot contain analysisAction', '财务咨询路由错误携带了 analysisAction'],
  ['chat requires either a direct reply or an attachment-backed vision request', '普通聊天路由缺少直接回复或图片识别资源'],
];

const STRUCTURE_MARKERS = [
  'invalid type:',
  'invalid value:',
  'unknown variant',
  'missing field',
  'expected struct',
  'expected one of',
  'schema /',
  '/properties/',
  'Array[',
  'enum [',
];

function routerOutputText(text: string): string {
  if (text.includes('expected struct ExperienceDraft')) {
    return 'AI 把经验草稿返回成了普通文字，但执行协议要求结构化对象。本次经营数据已经采集成功，后续分析没有执行；请重试。';
  }
  const detail = detailAfter(text, 'router returned invalid output:');
  const finance = FINANCE_ROUTE_RULES.find(([key]) => detail.includes(key));
  if (finance) return 'AI 返回的财务任务结构不符合执行协议：' + finance[1] + '。本次没有执行任何操作，请重试。';
  if (STRUCTURE_MARKERS.some((marker) => detail.includes(marker))) {
    return 'AI 返回的任务结构不符合执行协议，本次没有执行任何操作。请重试；如果重复出现，请把错误截图发给我们。';
  }
  return 'AI 返回的任务结构不符合执行协议：' + (detail || '模型输出与执行器字段不一致') + '。本次没有执行任何操作，请重试。';
}

function browserFailureText(text: string): string {
  const detail = detailAfter(text, 'browser executor failed:');
  if (detail.includes('已确认抖店登录') || detail.includes('电商罗盘')) {
    return '抖店登录状态已确认，但经营数据页面打开失败：' + detail;
  }
  return '浏览器自动化执行失败，本次没有完成操作：' + (detail || '请确认目标页面已打开后重试');
}

// The fields a refused tool input names ("字段 /x 不符合协议"), each once; the root is "/".
function invalidToolInputText(text: string): string {
  const fields = [...new Set([...text.matchAll(/字段 (\S*) 不符合协议/g)].map((match) => match[1] || '/'))];
  const named = fields.length ? '（字段 ' + fields.join('、') + '）' : '';
  return '本次请求的内容未通过工具的输入校验' + named + '，没有执行任何操作。请调整后重试。';
}

function canvasJobFailureText(text: string): string {
  return text.includes('"billing_status":"released"')
    ? '图片生成服务暂时异常，本次没有生成图片，预扣积分已释放。请稍后重试。'
    : '图片生成服务暂时异常，本次没有生成图片。请稍后重试；如积分状态异常，请联系平台处理。';
}

const has = (text: string, ...fragments: string[]) => fragments.some((fragment) => text.includes(fragment));

const MODEL_RULES: [test: (text: string) => boolean, shown: string | ((text: string) => string)][] = [
  [(t) => has(t, 'UPSTREAM_HTTP_524'), '上游模型响应超时（524），本次任务未完成。请联系模型接口提供方排查；软件不会自动重新提交。'],
  [(t) => has(t, 'UPSTREAM_TIMEOUT'), '上游模型在等待期限内未完成，本次任务已停止，软件不会自动重新提交。'],
  [
    (t) => has(t, 'UPSTREAM_EMPTY_RESPONSE', 'response has no text content'),
    '模型服务没有返回有效正文，本次任务未执行完成。请稍后明确重试；软件不会自动重新提交。',
  ],
  [
    (t) => has(t, 'UPSTREAM_INCOMPLETE_RESPONSE', 'UPSTREAM_INVALID_RESULT', 'UPSTREAM_STREAM_FAILED'),
    '模型服务返回了不完整或失败的结果，本次任务未执行完成。请稍后明确重试；软件不会自动重新提交。',
  ],
  [
    (t) => has(t, 'legal route confidence'),
    '法律专家本次未完成语义路由，不能据此判断你缺少文件或资料。请保持原要求明确重试；只有目标或资料身份确实不清楚时才需要补充。本次未执行文件操作。',
  ],
  [
    (t) => has(t, '[model_call_failed]', 'UPSTREAM_REQUEST_FAILED'),
    '上游模型请求已失败，本次任务未完成。请联系平台核查；软件不会自动重新提交。',
  ],
  // Only a refused browser operation is a publishing mismatch; any other refused input names its fields.
  [
    (t) => has(t, '字段 /operation 不符合协议', 'schema /properties/operation/enum'),
    '浏览器发布能力与当前操作协议不一致，本次未执行发布。软件已保留已生成的图片，请更新后重新发布。',
  ],
  [(t) => has(t, 'tool input is invalid'), invalidToolInputText],
  [
    (t) => has(t, 'Upstream service temporarily unavailable'),
    '图片服务本次暂时不可用，本次没有生成图片，预扣积分已释放。请明确重新生成；软件不会自动重复调用付费模型。',
  ],
  [
    (t) => has(t, '当前任务不接受多图分镜方案'),
    '多图视觉请求格式与当前图片执行能力不兼容，本轮未创建图片任务，也未产生图片费用。请更新软件后重试。',
  ],
  [
    (t) => has(t, 'Concurrency limit exceeded', 'HTTP 429'),
    '画布工作流已正常提交，但上游图片账号当前并发已满，本轮部分节点生成失败。请稍后重试；这不是本地助手或画布模板选择错误。',
  ],
  [
    (t) => has(t, 'No available compatible accounts', 'HTTP 503'),
    '画布工作流已正常提交，但上游暂时没有可用的图片生成账号，本轮未能完成全部图片。请稍后重试；这不是本地助手或画布模板选择错误。',
  ],
  [
    (t) => t.includes('ReadTimeout') && t.includes('product-description'),
    '画布工作流已正常提交，但商品详情图的分析或规划节点读取超时，本轮没有完成全部图片。请稍后重试。',
  ],
  [
    (t) => has(t, 'invalid canvas response', 'canvas API returned HTTP'),
    '画布服务本次返回异常，软件已保留原任务编号，不会重复创建或重复计费。请稍后从原任务继续。',
  ],
  [
    (t) => has(t, 'canvas network error', 'canvas dependency unavailable'),
    '画布服务连接暂时不稳定，软件已保留原任务编号，不会重复创建或重复计费。请稍后从原任务继续。',
  ],
  [(t) => has(t, 'canvas design job failed'), canvasJobFailureText],
  [(t) => has(t, 'router returned invalid output'), routerOutputText],
  [
    (t) => has(t, 'browser executor protocol failed'),
    '浏览器自动化服务通信失败，本次没有执行任何操作，请重启软件后重试。',
  ],
  [
    (t) => has(t, 'browser executor I/O failed', 'cannot start Node browser executor'),
    '浏览器自动化服务无法启动或已中断，本次没有执行任何操作，请重启软件后重试。',
  ],
  [(t) => has(t, 'browser executor failed'), browserFailureText],
  [(t) => has(t, 'invalid browser request'), '浏览器自动化参数不符合要求，本次没有执行任何操作，请重试。'],
  [
    (t) =>
      has(
        t,
        'invalid store manager request',
        'invalid legal request',
        'invalid finance request',
        'invalid visual request',
        'invalid copywriter request',
        'invalid document request',
      ),
    '任务参数不完整或不符合要求，本次没有执行任何操作，请重新描述任务。',
  ],
  [(t) => has(t, 'invalid design request'), '图片任务参数不符合要求，本次没有生成图片，也没有产生图片费用。请调整需求后重试。'],
  [(t) => has(t, 'design preview was not found'), '待确认的图片方案已失效，本次没有生成图片。请重新发送需求生成新的预览。'],
  [(t) => has(t, 'design preview is already running'), '这份图片方案已在执行中，请勿重复确认。'],
  [(t) => has(t, 'source image changed after preview'), '预览后商品素材发生了变化，本次没有生成图片。请重新预览后再确认。'],
  [(t) => has(t, 'canvas capability is unavailable'), '图片生成能力暂不可用，本次没有生成图片。请稍后重试。'],
  [(t) => has(t, 'design task was cancelled'), '图片任务已取消。'],
  [(t) => has(t, 'invalid design image'), '图片文件未通过校验，本次没有完成图片任务。请更换图片或稍后重试。'],
  [(t) => has(t, 'path is outside authorized directories'), '该文件不在软件已授权的目录内，请重新选择文件后再试。'],
  [(t) => has(t, 'path does not exist'), '文件不存在或已被移动，请重新选择文件。'],
  [(t) => has(t, 'destination already exists'), '目标位置已存在同名文件，请更换文件名后再试。'],
  [(t) => t.includes('file exceeds') && t.includes('text-read limit'), '文件过大，超出当前可读取范围，请压缩或拆分后再试。'],
  [
    (t) => has(t, 'canvas file operation failed', 'design file operation failed') && has(t, 'os error 123', '语法不正确'),
    '图片已经生成，但本地保存路径格式不兼容，本次 PPT 尚未生成。软件已修复路径处理，请重新执行；不会重复使用已失败的下载记录。',
  ],
  [(t) => has(t, 'invalid file operation', 'file operation failed'), '文件操作失败，请检查文件是否被占用后重试。'],
  [(t) => has(t, 'recycle bin operation failed'), '文件无法移入回收站，请检查文件是否被占用后重试。'],
];

// The operating system's own failure texts, "<reason> (os error N)", for the ones a user meets when a
// file is opened or shown.
const OS_ERRORS: Record<string, string> = {
  '2': '文件不存在或已被移动，请重新生成或重新添加文件。',
  '13': '没有访问该文件的权限，请检查文件权限后重试。',
  '28': '磁盘空间不足，请清理空间后重试。',
};

/** A failure text of the operating system in Chinese; any other text as it is. */
export function osErrorText(text: string): string {
  const code = /\(os error (\d+)\)/.exec(text)?.[1];
  return code !== undefined && Object.hasOwn(OS_ERRORS, code) ? OS_ERRORS[code]! : text;
}

export function modelErrorText(input: string): string {
  const text = input.trim();
  for (const [test, shown] of MODEL_RULES) {
    if (test(text)) return typeof shown === 'string' ? shown : shown(text);
  }
  return text;
}

export function turnErrorText(error: unknown, switches: ToolNoteSwitches): string {
  return signedOutToolNote(modelErrorText(commandErrorText(error)), switches);
}
