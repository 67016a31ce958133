import type { ExpertTemplate, PageExpert, StoredExpert, TemplateId } from './types';

// The six expert templates, in roster order.
export const TEMPLATES: ExpertTemplate[] = [
  {
    id: 'visual',
    label: '美工专家',
    defaultName: '电商美工专家',
    role: '主图、详情图与视频制作',
    avatar: '/employee-avatars/visual.png?v=2',
    fallback: '美',
    shortDescription: '主图、详情图与视频制作',
    description: '负责电商视觉咨询、图片与视频制作、结果验收和素材整理。',
  },
  {
    id: 'legal',
    label: '法律专家',
    defaultName: '电商法律专家',
    role: '合同、合规与风险审查',
    avatar: '/employee-avatars/legal.png?v=2',
    fallback: '法',
    shortDescription: '合同、合规与风险审查',
    description: '负责电商合同、平台规则、知识产权和经营合规咨询。',
  },
  {
    id: 'manager',
    label: '店长专家',
    defaultName: '电商店长专家',
    role: '店铺经营、运营增长与风险统筹',
    avatar: '/employee-avatars/store-manager.png?v=1',
    fallback: '店',
    shortDescription: '店铺经营、运营增长与风险统筹',
    description: '负责跨平台经营分析、商品与库存管理、活动内容运营、平台规则、风险排查和任务统筹。',
  },
  {
    id: 'finance',
    label: '财税咨询',
    defaultName: '电商财税咨询',
    role: '财税政策与经营财税咨询',
    avatar: '/employee-avatars/finance.png?v=2',
    fallback: '财',
    shortDescription: '财税政策与经营财税咨询',
    description: '负责日常财税问题、税费政策、发票和经营财税事项咨询；不替代专业会计师、税务师或审计机构。',
  },
  {
    id: 'copywriter',
    label: '自媒体文案专家',
    defaultName: '自媒体文案专家',
    role: '各大自媒体图文、图片、视频、视频脚本与直播话术',
    avatar: '/employee-avatars/copywriter.png?v=1',
    fallback: '文',
    shortDescription: '各大自媒体图文、图片、视频、视频脚本与直播话术',
    description: '负责小红书、公众号、抖音等自媒体的图文、配图、视频、视频脚本、直播话术和发布内容编排。',
  },
  {
    id: 'document',
    label: '文档专家',
    defaultName: '文档处理专家',
    role: '表格、文档、PPT 与 PDF 处理',
    avatar: '/employee-avatars/document.png?v=2',
    fallback: '档',
    shortDescription: '表格、文档、PPT 与 PDF 处理',
    description: '负责 Word、Excel、PowerPoint 和 PDF 的创建、读取、修改、整理与格式交付。',
  },
];

export const DEFAULT_EXPERT_IDS: string[] = TEMPLATES.map((template) => template.id);

export function templateOf(id: TemplateId): ExpertTemplate {
  return TEMPLATES.find((template) => template.id === id) ?? TEMPLATES[0]!;
}

export function isTemplateId(value: string): value is TemplateId {
  return TEMPLATES.some((template) => template.id === value);
}

export function defaultExpert(template: ExpertTemplate): PageExpert {
  return {
    id: template.id,
    templateId: template.id,
    name: template.defaultName,
    role: template.role,
    description: template.description,
    avatar: template.avatar,
    avatarFallback: template.fallback,
    status: 'online',
    lifecycle: 'active',
  };
}

export const DEFAULT_EXPERTS: PageExpert[] = TEMPLATES.map(defaultExpert);

// The template of a stored expert: its id's prefix, else its avatar, else the store manager.
export function templateIdOf(stored: Pick<StoredExpert, 'id' | 'avatarLabel'>): TemplateId {
  const prefix = stored.id.split('-')[0] ?? '';
  if (isTemplateId(prefix)) return prefix;
  const byAvatar = TEMPLATES.find((template) => template.avatar === stored.avatarLabel);
  return byAvatar ? byAvatar.id : 'manager';
}

export function fromStored(stored: StoredExpert): PageExpert {
  const template = templateOf(templateIdOf(stored));
  const copywriter = template.id === 'copywriter';
  const lifecycle = stored.lifecycle === 'archived' || stored.lifecycle === 'deleted' ? stored.lifecycle : 'active';
  const status = stored.status === 'ready' || stored.status === 'online' ? 'online' : stored.status === 'busy' ? 'busy' : 'offline';
  return {
    id: stored.id,
    templateId: template.id,
    name: copywriter ? template.defaultName : stored.name,
    role: copywriter ? template.role : stored.role,
    description: copywriter ? template.description : stored.description,
    avatar: template.avatar,
    avatarFallback: template.fallback,
    status,
    lifecycle,
  };
}

export function toStored(expert: PageExpert): StoredExpert {
  return {
    id: expert.id,
    name: expert.name,
    role: expert.role,
    description: expert.description,
    avatarLabel: expert.avatar,
    status: expert.status === 'online' ? 'ready' : expert.status,
    lifecycle: expert.lifecycle,
  };
}

export function isOperatorId(id: string): boolean {
  return id === 'operator' || id.startsWith('operator-');
}

// The expert list: the six template places first (the stored default, else a stored expert of that
// template that takes its place, else the default), then the remaining stored experts.
export function mergeExperts(stored: StoredExpert[]): PageExpert[] {
  const converted = stored.map(fromStored);
  const taken = new Set<string>();
  const list: PageExpert[] = [];
  for (const template of TEMPLATES) {
    const own = converted.find((expert) => expert.id === template.id);
    if (own) {
      taken.add(own.id);
      list.push(own);
      continue;
    }
    const substitute = converted.find(
      (expert) =>
        !DEFAULT_EXPERT_IDS.includes(expert.id) &&
        !taken.has(expert.id) &&
        expert.lifecycle !== 'deleted' &&
        expert.templateId === template.id,
    );
    if (substitute) {
      taken.add(substitute.id);
      list.push(substitute);
    } else {
      list.push(defaultExpert(template));
    }
  }
  for (const expert of converted) {
    if (DEFAULT_EXPERT_IDS.includes(expert.id) || taken.has(expert.id)) continue;
    taken.add(expert.id);
    list.push(expert);
  }
  return list;
}

// The experts the roster shows: not deleted and not store managers.
export function rosterOf(experts: PageExpert[]): PageExpert[] {
  return experts.filter((expert) => expert.lifecycle !== 'deleted' && expert.templateId !== 'manager');
}

export function conversationTitle(expert: PageExpert): string {
  if (expert.templateId === 'legal') return '法律咨询';
  if (expert.templateId === 'finance') return '财务分析任务';
  if (expert.templateId === 'visual') return '商品视觉任务';
  return expert.name + '对话';
}
