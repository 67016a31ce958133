// The skills the page knows by name, description and version, and the store-operations modules. The
// skills menu and the turns read them here; the ids themselves are in types/skills.

import { SKILL_IDS, type SkillId } from '../../types/skills';

export interface Skill {
  id: SkillId;
  name: string;
  // Only the skills the page describes or versions carry these.
  description?: string;
  version?: string;
}

export const SKILLS: readonly Skill[] = [
  { id: SKILL_IDS.productImage, name: 'Nuvra商品主图', description: '单张或整套商品主图；标准套图默认5张，明确指定数量时按用户要求' },
  { id: SKILL_IDS.descriptionImages, name: 'Nuvra商品详情图', description: '单张或多张详情图直出、产品锁定与成品验收' },
  { id: SKILL_IDS.poster, name: 'Nuvra海报设计', description: '普通图片与插画自由创作、促销活动及品牌海报；不要求商品素材，支持按语义批量输出' },
  { id: SKILL_IDS.video, name: 'Nuvra H3 视频设计', description: '单镜头图生视频与镜头提示词设计' },
  { id: SKILL_IDS.hotTopics, name: 'Nuvra热点查询', description: '抖音创作热门话题、代表性视频、AI 语义筛选' },
  { id: SKILL_IDS.shortVideo, name: 'Nuvra短视频文案', version: '1.1.0' },
  { id: SKILL_IDS.liveScript, name: 'Nuvra直播话术', version: '1.1.0' },
  { id: SKILL_IDS.xiaohongshu, name: 'Nuvra小红书图文内容包', version: '4.0.0' },
  { id: SKILL_IDS.xiaohongshuAnalytics, name: 'Nuvra小红书数据分析', description: '数据中心、账号概览、笔记分析与笔记管理采集' },
  { id: SKILL_IDS.douStore, name: 'Nuvra抖店经营', description: '专属适配抖店' },
  { id: SKILL_IDS.storeOperations, name: 'Nuvra店铺运营', description: '经营诊断、增长、价格、活动、竞品与复盘', version: '1.0.0' },
  { id: SKILL_IDS.douyinSelection, name: 'Nuvra抖音选品', description: '真实商品采集、硬筛选与经营判断', version: '1.0.0' },
  { id: SKILL_IDS.office, name: 'Nuvra Office 文档处理', version: '1.0.0' },
  { id: SKILL_IDS.presentation, name: 'Nuvra PPT 制作', version: '3.1.0' },
  { id: SKILL_IDS.pdf, name: 'Nuvra PDF 处理', version: '1.0.0' },
];

const byId = new Map<string, Skill>(SKILLS.map((entry) => [entry.id, entry]));

export function skill(id: SkillId): Skill {
  return byId.get(id)!;
}

// Any id, as a decision or a stored row may name one the page does not know.
export function findSkill(id: string): Skill | undefined {
  return byId.get(id);
}

// The visual skills in the order the visual router is told them.
export const VISUAL_SKILL_IDS: readonly SkillId[] = [
  SKILL_IDS.productImage,
  SKILL_IDS.descriptionImages,
  SKILL_IDS.poster,
  SKILL_IDS.video,
];

export const STORE_OPERATIONS_MODULES = [
  { id: 'business_diagnosis', name: '经营诊断' },
  { id: 'growth_planning', name: '增长规划' },
  { id: 'pricing_strategy', name: '价格策略' },
  { id: 'campaign_planning', name: '活动规划' },
  { id: 'competitor_analysis', name: '竞品分析' },
  { id: 'operations_review', name: '经营复盘' },
  { id: 'product_selection', name: '抖音选品' },
] as const;

export type StoreOperationsModuleId = (typeof STORE_OPERATIONS_MODULES)[number]['id'];

// The module's name, or undefined for an id outside the list.
export function storeOperationsModuleName(id: string): string | undefined {
  return STORE_OPERATIONS_MODULES.find((module) => module.id === id)?.name;
}
