// The fixed step list of each card kind with its progress thresholds, and the state each step of a card
// is shown in.

import type { CardStep, LegalTaskCard, StepState, TaskCard } from '../../types/cards';

export interface StepPlan {
  steps: CardStep[];
  thresholds: number[];
}

const step = (id: string, title: string, description: string): CardStep => ({ id, title, description });

const VISUAL: StepPlan = {
  thresholds: [20, 55, 75, 100],
  steps: [
    step('route-visual', '理解视觉需求', '由语义模型识别任务目标、交付形式和所需技能'),
    step('read-visual-resources', '读取可用资源', '读取员工技能授权、商品素材和可用视觉资源'),
    step('select-visual-route', '确定执行方案', '校验结构化路线、技能选择、参数和执行边界'),
    step('run-visual-skill', '执行视觉技能并验收', '执行已授权的直接图片技能，等待并校验正式结果'),
  ],
};

const IMAGE: StepPlan = {
  thresholds: [25, 40, 75, 90, 99],
  steps: [
    step('inspect-upload', '检查并上传商品素材', '校验图片目录、格式、大小和预览指纹'),
    step('create-job', '创建云端生成任务', '按技能合同使用冻结的能力版本、业务意图和稳定幂等键提交任务'),
    step('wait-job', '等待生成', '等待已创建的云端任务并同步真实进度，不重复提交付费生成'),
    step('download-results', '下载正式结果', '下载并校验正式图片文件'),
    step('validate-report', '验收并生成报告', '检查数量、图片解码、尺寸与校验值'),
  ],
};

const VIDEO: StepPlan = {
  thresholds: [10, 25, 90, 100],
  steps: [
    step('prepare-video', '准备素材与参数', '检查参考图、时长、比例和清晰度'),
    step('create-video', '创建云端视频任务', '提交视频生成请求并保存任务编号'),
    step('wait-video', '等待视频生成', '同步云端进度，支持失败状态回传'),
    step('download-video', '下载并保存视频', '保存正式视频到本地任务目录'),
  ],
};

const REVERSE: StepPlan = {
  thresholds: [20, 90, 100],
  steps: [
    step('upload-reverse', '上传分析视频', '校验本地文件并绑定到当前云端任务'),
    step('analyze-reverse', '分析画面与音频', '同步云端画面理解和音频转写进度'),
    step('validate-reverse', '校验反推结果', '检查画面、音频和分镜结果是否完整'),
  ],
};

const OFFICE: StepPlan = {
  thresholds: [20, 55, 85, 100],
  steps: [
    step('prepare-office', '准备文档正文', '校验模型返回的正文协议与交付格式'),
    step('generate-office', '生成 Office 文件', '将正文写入 DOCX 或 XLSX 工作区文件'),
    step('verify-office', '校验并保存文件', '确认文件完整并按用户要求保存到本地'),
    step('persist-office', '完成并保存附件', '将真实文件路径和附件记录写入对话'),
  ],
};

const DOCUMENT: StepPlan = {
  thresholds: [15, 45, 75, 92, 100],
  steps: [
    step('prepare-document', '确认文档任务', '校验模型选择的动作、来源、格式和参数'),
    step('process-document', '处理文档内容', '读取来源或生成目标文件内容'),
    step('generate-presentation-visuals', '生成演示配图', '按 PPT 视觉计划生成、下载并校验图片素材'),
    step('verify-document', '校验文件结果', '确认输出可重新打开且内容完整'),
    step('persist-document', '保存任务结果', '写入聊天附件、文件库和本地记忆'),
  ],
};

const COPYWRITING: StepPlan = {
  thresholds: [15, 45, 85, 100],
  steps: [
    step('prepare-copywriting', '整理创作要求', '确认模型选择的文案路线、平台、商品与目标人群'),
    step('knowledge-copywriting', '核对知识与素材', '读取模型指定的正式知识、附件或外部数据'),
    step('write-copywriting', '生成专业文案', '按直播模式或短视频结构生成可直接使用的内容'),
    step('persist-copywriting', '校验并保存回复', '检查内容完整性并写入当前员工会话'),
  ],
};

const OPEN_STORE = step('open-store', '检查抖店登录', '打开隔离店铺账号并检查登录或安全验证状态');

const STORE_READ: StepPlan = {
  thresholds: [8, 25, 42, 58, 72, 92, 100],
  steps: [
    OPEN_STORE,
    step('collect-overview', '读取经营概览', '读取实时成交、订单、曝光、点击与退款指标'),
    step('collect-orders', '汇总订单数据', '只汇总订单状态与商品表现，不读取客户隐私信息'),
    step('collect-products', '汇总商品数据', '读取商品上架、下架、售罄与审核状态'),
    step('collect-after-sales', '汇总售后数据', '读取待处理分类、售后总量与异常状态'),
    step('analyze-store', '店长筛选分析', '基于真实快照生成诊断与执行建议'),
    step('persist-store', '保存经营快照', '更新工作台并保存本次任务结果'),
  ],
};

const XIAOHONGSHU: StepPlan = {
  thresholds: [10, 55, 82, 100],
  steps: [
    step('open-xiaohongshu', '检查小红书登录', '打开该用户共享的小红书创作者账号并检查登录或安全验证状态'),
    step('collect-xiaohongshu', '读取前10篇笔记', '从固定笔记管理页面读取已发布笔记及页面提供的互动指标'),
    step('export-xiaohongshu', '整理笔记汇总表', '逐行保留真实字段，缺失指标明确标记为页面未提供'),
    step('persist-store', '保存桌面结果', '生成可筛选 Excel 并保存任务结果，不读取或保存 Cookie'),
  ],
};

const STORE_NAVIGATE: StepPlan = {
  thresholds: [8, 72, 100],
  steps: [
    OPEN_STORE,
    step('open-target', '打开目标页面', '进入 AI 路由选择的固定抖店菜单页面'),
    step('verify-checkpoint', '到达指定检查点', '完成只读页面检查并按用户要求停止，不执行平台写入'),
  ],
};

const STORE_WRITE: StepPlan = {
  thresholds: [8, 20, 35, 68, 94, 100],
  steps: [
    OPEN_STORE,
    step('validate-store-write', '校验业务参数', '校验菜单、商品图片、活动期限、价格与优惠参数'),
    step('confirm-store-write', '确认平台写入', '向用户展示实际写入内容并取得本次明确确认'),
    step('fill-store-form', '填写平台表单', '只按固定抖店适配器填写已确认的结构化参数'),
    step('verify-store-write', '验证平台回执', '只在平台返回权威成功状态后记录任务完成'),
    step('persist-store', '保存任务结果', '保存平台结果与任务审计，不保存Cookie或验证码'),
  ],
};

function rpaPlan(mode: TaskCard['rpaMode']): StepPlan {
  if (mode === 'xiaohongshu_read') return XIAOHONGSHU;
  if (mode === 'navigate') return STORE_NAVIGATE;
  if (mode === 'write') return STORE_WRITE;
  return STORE_READ;
}

// The steps of a card. An image card with a design preview shows the preview's steps against the image
// thresholds; a step beyond the last threshold counts as reached at 100.
export function stepPlanOf(card: Pick<TaskCard, 'kind' | 'rpaMode' | 'preview'>): StepPlan {
  switch (card.kind) {
    case 'visual':
      return VISUAL;
    case 'image': {
      const steps = card.preview?.steps;
      if (!steps?.length) return IMAGE;
      return { steps, thresholds: steps.map((_, index) => IMAGE.thresholds[index] ?? 100) };
    }
    case 'reverse':
      return REVERSE;
    case 'office':
      return OFFICE;
    case 'document':
      return DOCUMENT;
    case 'copywriting':
      return COPYWRITING;
    case 'rpa':
      return rpaPlan(card.rpaMode);
    default:
      return VIDEO;
  }
}

// True when the card's current step id names the step, bare or after the task id and "-".
export function isCurrentStep(card: Pick<TaskCard, 'id' | 'task'>, stepId: string): boolean {
  const current = card.task.currentStepId;
  if (!current) return false;
  const taskId = card.task.taskId || card.id;
  return current === stepId || current === taskId + '-' + stepId;
}

// Steps some turns pass through that have no place in their card's list.
const EXTRA_STEP_TITLES: Record<string, string> = {
  'repair-presentation-layout': '修复演示排版',
  'generate-office-visuals': '生成文档配图',
  'select-hot-topic': '选择热点',
  'summarize-hot-topics': '整理热点结果',
  'verify-xiaohongshu-export': '校验笔记汇总表',
  'xiaohongshu-login-required': '等待小红书登录',
};

/** The title of the card's current step, or null when it has none or none that is known. */
export function currentStepTitle(card: Pick<TaskCard, 'id' | 'kind' | 'rpaMode' | 'preview' | 'task'>): string | null {
  const current = card.task.currentStepId;
  if (!current) return null;
  const listed = stepPlanOf(card).steps.find((item) => isCurrentStep(card, item.id));
  if (listed) return listed.title;
  const prefix = (card.task.taskId || card.id) + '-';
  const bare = current.startsWith(prefix) ? current.slice(prefix.length) : current;
  return Object.hasOwn(EXTRA_STEP_TITLES, bare) ? EXTRA_STEP_TITLES[bare]! : null;
}

const stopped = (status: string) => status === 'failed' || status === 'cancelled';

// A step the task does not run is shown as skipped, whatever the task's progress; so is every step a
// cancelled task had not reached.
export function stepStates(card: Pick<TaskCard, 'id' | 'kind' | 'rpaMode' | 'preview' | 'task'>): StepState[] {
  const skipped = card.task.skippedStepIds ?? [];
  const cancelled = card.task.status === 'cancelled';
  const { steps } = stepPlanOf(card);
  return progressStates(card).map((state, index) =>
    skipped.includes(steps[index]!.id) || (cancelled && state === 'waiting') ? 'skipped' : state,
  );
}

function progressStates(card: Pick<TaskCard, 'id' | 'kind' | 'rpaMode' | 'preview' | 'task'>): StepState[] {
  const { steps, thresholds } = stepPlanOf(card);
  const { status } = card.task;
  const progress = Number.isFinite(card.task.progress) ? card.task.progress : 0;
  if (status === 'completed') return steps.map(() => 'done');
  const current = steps.findIndex((item) => isCurrentStep(card, item.id));
  if (current >= 0) {
    return steps.map((_, index) => {
      if (index < current) return 'done';
      if (index > current) return 'waiting';
      return stopped(status) ? 'failed' : 'running';
    });
  }
  const last = steps.length - 1;
  if (stopped(status) && progress >= (thresholds[last] ?? 100)) {
    return steps.map((_, index) => (index === last ? 'failed' : 'done'));
  }
  return steps.map((_, index) => {
    if (progress >= (thresholds[index] ?? 100)) return 'done';
    const reached = index === 0 || progress >= (thresholds[index - 1] ?? 100);
    if (!reached) return 'waiting';
    if (status === 'failed') return 'failed';
    if (status === 'running' || status === 'queued' || status === 'waiting_user') return 'running';
    return 'waiting';
  });
}

export function legalStepDescription(status: string): string {
  if (status === 'completed') return '已完成并写入任务记录';
  if (status === 'failed') return '执行在此步骤停止';
  return '等待任务执行器推进';
}

export function legalStepStates(card: Pick<LegalTaskCard, 'status' | 'phase' | 'progress' | 'steps'>): StepState[] {
  const count = card.steps.length;
  const currentIndex = card.steps.findIndex((item) => item.phase === card.phase);
  return card.steps.map((item, index): StepState => {
    const current = index === currentIndex;
    const reachedAt = Math.round(((index + 1) / count) * 100);
    if (item.status === 'failed' || (card.status === 'failed' && current)) return 'failed';
    if (
      item.status === 'completed' ||
      card.status === 'completed' ||
      (card.status === 'failed' && currentIndex >= 0 && index < currentIndex) ||
      (card.status !== 'failed' && card.progress >= reachedAt)
    ) {
      return 'done';
    }
    if (item.status === 'running' || (card.status === 'running' && (current || index === 0))) return 'running';
    return 'waiting';
  });
}
