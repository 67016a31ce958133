import { describe, expect, it } from 'vitest';
import {
  CALL_INTERRUPTED_TEXT,
  CALL_NEVER_STARTED_TEXT,
  CALL_RAN_AND_FAILED_TEXT,
  CALL_RAN_TEXT,
  CALL_UNDONE_TEXT,
  CALL_UNKNOWN_TEXT,
  commandErrorText,
  CONFIRMATION_REQUIRED_TEXT,
  CORE_KEY_REFUSED_TEXT,
  CORE_NOT_ANSWERING_TEXT,
  CORE_RESTARTED_TEXT,
  cutByRestart,
  errorMessage,
  isTransportFailure,
  MEMORY_UNAVAILABLE_TEXT,
  modelErrorText,
  NOT_AUTHORIZED_TEXT,
  refusedAsOfEarlierRun,
  TOOLS_DISABLED_TEXT,
  transportErrorText,
  turnErrorText,
} from './errorText';

const allOn = { docxEnabled: true, xlsxEnabled: true, searchEnabled: true };

describe('commandErrorText', () => {
  it.each([
    ['邮箱或密码错误', '邮箱或密码错误，请重新输入。'],
    ['cloud: TEAM_MEMBER_LIMIT_REACHED', '已达到团队子账号数量上限。'],
    ['团队会员已过期或未开通', '当前团队会员已过期或未开通，请联系团队管理员核对会员状态后再试。'],
    ['not logged in to Nuvra Cloud', '登录状态已失效，请重新登录。'],
    ['Nuvra Cloud login has expired', '登录状态已过期，请重新登录。'],
    ['token has expired (HTTP 409)', '任务状态或消费作用域冲突，本次已停止，未自动重试。请核对原任务记录。'],
    ['Nuvra Cloud is unreachable: timeout', '暂时无法连接Nuvra云端，请检查网络后重试。'],
    ['Windows credential storage failed: locked', '系统密钥环凭据存储异常，请重启软件后重试。'],
    ['HTTP 429 Too Many Requests', '请求过于频繁，请稍后重试。'],
    [
      'cloud returned HTTP 502, then HTTP 503',
      '网站接口返回 HTTP 502，本次请求未成功。需核对网站和上游日志，请勿连续重复提交。',
    ],
    ['HTTP 5000 oddity', 'HTTP 5000 oddity'],
    ['Command set_experience_settings not found', '本地服务版本过旧，请重启软件后重试。'],
    ['invalid cloud request: email', '请检查邮箱格式和密码；注册密码至少需要 8 位。'],
    ['something else entirely', 'something else entirely'],
    // Calls that no program answered: it stopped, or it was started anew and no longer takes the page's key.
    ['the core did not answer: Failed to fetch', 'Orvane电商助手程序没有响应，可能已停止运行。请重新启动程序后刷新本页面。'],
    ['the core gave no answer (status 401)', '本页面的访问密钥已失效：程序已换用新的访问密钥，或此地址上运行的是另一个程序。请打开程序启动时给出的页面地址（以 NUVRA_HEADLESS_URL= 开头的那一行），并更新书签。'],
    ['the core gave no answer (status 502)', 'Orvane电商助手程序没有响应，可能已停止运行。请重新启动程序后刷新本页面。'],
    ['the application is shutting down', 'Orvane电商助手程序没有响应，可能已停止运行。请重新启动程序后刷新本页面。'],
    [
      "this page does not hold the running program's token (it was opened before the program's last start?): open the address the program printed when it started",
      '本页面的访问密钥已失效：程序已换用新的访问密钥，或此地址上运行的是另一个程序。请打开程序启动时给出的页面地址（以 NUVRA_HEADLESS_URL= 开头的那一行），并更新书签。',
    ],
    ['too many calls are waiting for their answers; try again once some have ended', 'Orvane电商助手程序当前正忙，本次操作没有执行，请稍后重试。'],
    [
      'model failed [model_call_failed]',
      '上游模型请求已失败，本次任务未完成。请联系平台核查；软件不会自动重新提交。',
    ],
  ])('%s', (input, shown) => {
    expect(commandErrorText(input)).toBe(shown);
  });

  it('reads the message of a thrown error and the text of any other value', () => {
    expect(commandErrorText(new Error('HTTP 401 Unauthorized'))).toBe('登录凭据未通过验证，请重新登录。');
    expect(errorMessage(42)).toBe('42');
  });
});

describe('transportErrorText', () => {
  it('says the failures of the way to the program in Chinese and leaves every other text as it is', () => {
    expect(transportErrorText(new Error('the core did not answer: Failed to fetch'))).toBe(CORE_NOT_ANSWERING_TEXT);
    expect(transportErrorText('the application is shutting down')).toBe(CORE_NOT_ANSWERING_TEXT);
    expect(transportErrorText('the core gave no answer (status 401)')).toBe(CORE_KEY_REFUSED_TEXT);
    // The page's other mappings are not this one's: a cloud refusal, a store text stay as they are.
    expect(transportErrorText('HTTP 401 Unauthorized')).toBe('HTTP 401 Unauthorized');
    expect(transportErrorText('task not found: x')).toBe('task not found: x');
  });

  // The program's answers to a call sent again that it did not run again, as its ledger words them.
  it.each([
    ['this call already ran and succeeded; its answer is no longer kept, and it is not run again', CALL_RAN_TEXT],
    ['this call already ran and failed; its answer is no longer kept, and it is not run again', CALL_RAN_AND_FAILED_TEXT],
    [
      'this call already ran, but its answer reached no page in time and what it made was undone; it is not run again',
      CALL_UNDONE_TEXT,
    ],
    ['this call was running when the program stopped, and did not end; it is not run again', CALL_INTERRUPTED_TEXT],
    ['what became of this call is no longer known; it is not run again', CALL_UNKNOWN_TEXT],
    ['this call did not start before the program was started again; it was not run', CALL_NEVER_STARTED_TEXT],
    // A call of a page of an earlier run that the program cannot place leads to the reload, never to a
    // failure of the call.
    [
      'this call is of a page loaded before the program was started again, and the program cannot tell whether it ran; it is not run: reload the page',
      CORE_RESTARTED_TEXT,
    ],
  ])('says what became of a call that was not run again: %s', (core, shown) => {
    expect(transportErrorText(core)).toBe(shown);
    expect(turnErrorText(core, allOn)).toBe(shown);
    // It says nothing of the work the call names (a session check keeps its account).
    expect(isTransportFailure(core)).toBe(true);
  });

  it.each([
    ["this page's claim was made before the program was started again: design-1", true, true],
    ['this call is of a page loaded before the program was started again, and the program cannot tell whether it ran; it is not run: reload the page', true, true],
    ['this call did not start before the program was started again; it was not run', false, true],
    ['this call was running when the program stopped, and did not end; it is not run again', false, true],
    ['another page has taken this task over: design-1', false, false],
  ])('tells a refusal for a page of an earlier run from the rest: %s', (core, earlierRun, cut) => {
    expect(refusedAsOfEarlierRun(new Error(core))).toBe(earlierRun);
    expect(cutByRestart(core)).toBe(cut);
  });
});

describe('modelErrorText', () => {
  it.each([
    ['  UPSTREAM_HTTP_524  ', '上游模型响应超时（524），本次任务未完成。请联系模型接口提供方排查；软件不会自动重新提交。'],
    ['response has no text content', '模型服务没有返回有效正文，本次任务未执行完成。请稍后明确重试；软件不会自动重新提交。'],
    [
      'canvas design job failed {"billing_status":"released"}',
      '图片生成服务暂时异常，本次没有生成图片，预扣积分已释放。请稍后重试。',
    ],
    [
      'canvas design job failed {"billing_status":"held"}',
      '图片生成服务暂时异常，本次没有生成图片。请稍后重试；如积分状态异常，请联系平台处理。',
    ],
    ['ReadTimeout in product-description', '画布工作流已正常提交，但商品详情图的分析或规划节点读取超时，本轮没有完成全部图片。请稍后重试。'],
    ['ReadTimeout only', 'ReadTimeout only'],
    [
      'Browser Executor Failed: 已确认抖店登录，电商罗盘超时',
      'Browser Executor Failed: 已确认抖店登录，电商罗盘超时',
    ],
    ['browser executor failed:  未找到按钮 ', '浏览器自动化执行失败，本次没有完成操作：未找到按钮'],
    ['browser executor failed: 电商罗盘未响应', '抖店登录状态已确认，但经营数据页面打开失败：电商罗盘未响应'],
    ['browser executor failed:', '浏览器自动化执行失败，本次没有完成操作：请确认目标页面已打开后重试'],
    ['browser executor protocol failed: eof', '浏览器自动化服务通信失败，本次没有执行任何操作，请重启软件后重试。'],
    ['file exceeds the text-read limit', '文件过大，超出当前可读取范围，请压缩或拆分后再试。'],
    [
      'canvas file operation failed: os error 123',
      '图片已经生成，但本地保存路径格式不兼容，本次 PPT 尚未生成。软件已修复路径处理，请重新执行；不会重复使用已失败的下载记录。',
    ],
    ['design file operation failed: busy', '文件操作失败，请检查文件是否被占用后重试。'],
    ['  nothing known  ', 'nothing known'],
  ])('%s', (input, shown) => {
    expect(modelErrorText(input)).toBe(shown);
  });

  it.each([
    [
      'router returned invalid output: expected struct ExperienceDraft',
      'AI 把经验草稿返回成了普通文字，但执行协议要求结构化对象。本次经营数据已经采集成功，后续分析没有执行；请重试。',
    ],
    [
      'router returned invalid output: finance_consult cannot contain analysisAction',
      'AI 返回的财务任务结构不符合执行协议：财务咨询路由错误携带了 analysisAction。本次没有执行任何操作，请重试。',
    ],
    [
      'router returned invalid output: missing field `route` at line 1 column 2',
      'AI 返回的任务结构不符合执行协议，本次没有执行任何操作。请重试；如果重复出现，请把错误截图发给我们。',
    ],
    [
      'router returned invalid output:   reply was empty ',
      'AI 返回的任务结构不符合执行协议：reply was empty。本次没有执行任何操作，请重试。',
    ],
    [
      'router returned invalid output',
      'AI 返回的任务结构不符合执行协议：模型输出与执行器字段不一致。本次没有执行任何操作，请重试。',
    ],
  ])('router output: %s', (input, shown) => {
    expect(modelErrorText(input)).toBe(shown);
  });

  // Only a refused browser operation reads as a publishing mismatch; any other refused input names its fields.
  it.each([
    [
      'tool input is invalid: 字段 /operation 不符合协议（schema /properties/operation/enum）：value is not one of the allowed values',
      '浏览器发布能力与当前操作协议不一致，本次未执行发布。软件已保留已生成的图片，请更新后重新发布。',
    ],
    [
      'tool input is invalid: 字段 /prompt 不符合协议（schema /properties/prompt/maxLength）：string is longer than 4000 characters',
      '本次请求的内容未通过工具的输入校验（字段 /prompt），没有执行任何操作。请调整后重试。',
    ],
    [
      'tool input is invalid: 字段 /topK 不符合协议（schema /properties/topK/maximum）：12; 字段 /topK 不符合协议（schema x）：y; 字段  不符合协议（schema /required）：missing',
      '本次请求的内容未通过工具的输入校验（字段 /topK、/），没有执行任何操作。请调整后重试。',
    ],
    ['tool input is invalid: ', '本次请求的内容未通过工具的输入校验，没有执行任何操作。请调整后重试。'],
  ])('refused tool input: %s', (input, shown) => {
    expect(modelErrorText(input)).toBe(shown);
  });
});

describe('turnErrorText', () => {
  it('lets the model stage rewrite what the command stage produced', () => {
    const failure = new Error('canvas API: HTTP 503 Service Unavailable');
    expect(commandErrorText(failure)).toBe(
      '网站接口返回 HTTP 503，本次请求未成功。需核对网站和上游日志，请勿连续重复提交。',
    );
    expect(turnErrorText(failure, allOn)).toBe(
      '画布工作流已正常提交，但上游暂时没有可用的图片生成账号，本轮未能完成全部图片。请稍后重试；这不是本地助手或画布模板选择错误。',
    );
  });

  it('names the switched-off tools when the session has expired', () => {
    expect(
      turnErrorText('Nuvra Cloud login has expired', { docxEnabled: false, xlsxEnabled: true, searchEnabled: false }),
    ).toBe(
      'Word 文档工具、Nuvra网络搜索技能当前已关闭；同时登录状态已过期，请重新登录，AI 尚未完成本次语义意图识别，也未进入工具执行阶段。重新登录后，如任务需要对应能力，请先启用。',
    );
  });

  it('passes an unknown failure through all three stages, trimmed', () => {
    expect(turnErrorText('  odd failure \n', allOn)).toBe('odd failure');
  });
});

describe('core texts outside the tables', () => {
  // Each as the core words it; outside a turn only the first stage runs.
  it.each([
    ['execution mode does not allow tools', TOOLS_DISABLED_TEXT],
    ['execution mode requires confirmation', CONFIRMATION_REQUIRED_TEXT],
    ['tool nuvra.knowledge.search is not authorized for expert legal', NOT_AUTHORIZED_TEXT],
    ['invalid stored execution mode: sometimes', '当前员工的执行模式记录无效，请在执行模式中重新选择后重试。'],
    ['memory plugin failed: sidecar exited', MEMORY_UNAVAILABLE_TEXT],
    [
      'browser executor failed: 此环境的受控浏览器无法读取页面',
      '浏览器自动化执行失败，本次没有完成操作：此环境的受控浏览器无法读取页面',
    ],
    ['browser executor I/O failed: broken pipe', '浏览器自动化服务无法启动或已中断，本次没有执行任何操作，请重启软件后重试。'],
    [
      'Nuvra Cloud API returned HTTP 404: {"error":"not_found"}',
      '网站接口返回 HTTP 404，本次请求未被接受，没有执行任何操作。请核对后重试；如果重复出现，请把错误截图发给我们。',
    ],
  ])('%s', (input, shown) => {
    expect(commandErrorText(input)).toBe(shown);
    expect(turnErrorText(input, allOn)).toBe(shown);
  });

  it.each([
    ['invalid design request: unsupported image size', '图片任务参数不符合要求，本次没有生成图片，也没有产生图片费用。请调整需求后重试。'],
    ['design preview was not found', '待确认的图片方案已失效，本次没有生成图片。请重新发送需求生成新的预览。'],
    ['source image changed after preview: /a.png', '预览后商品素材发生了变化，本次没有生成图片。请重新预览后再确认。'],
    ['canvas capability is unavailable: image_generate', '图片生成能力暂不可用，本次没有生成图片。请稍后重试。'],
  ])('a turn shows %s in Chinese', (input, shown) => {
    expect(turnErrorText(input, allOn)).toBe(shown);
  });

  it('leaves the canvas rows to the turn stage', () => {
    expect(turnErrorText('canvas API returned HTTP 404: gone', allOn)).toBe(
      '画布服务本次返回异常，软件已保留原任务编号，不会重复创建或重复计费。请稍后从原任务继续。',
    );
  });
});
