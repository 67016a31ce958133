// The two model steps of a deck: the content plan and the HTML/CSS document, each with its response
// schema and its skill prompt.

import { GENERATED_IMAGE_SIZES } from './types';

export const PRESENTATION_SKILL_ID = 'nuvra.document.presentation';
export const PRESENTATION_SKILL_VERSION = '3.1.0';
export const CONTENT_PLAN_SKILL_VERSION = '1.0.0';

const text = { type: 'string', minLength: 1 };
const texts = { type: 'array', items: text };

const slidePlan = {
  type: 'object',
  additionalProperties: false,
  required: ['number', 'role', 'title', 'message', 'points', 'evidence', 'visualIntent', 'speakerNote'],
  properties: {
    number: { type: 'integer', minimum: 1 },
    role: text,
    title: text,
    message: text,
    points: { type: 'array', items: text, minItems: 1, maxItems: 5 },
    evidence: { type: 'array', items: { type: 'string' } },
    visualIntent: text,
    speakerNote: { type: 'string' },
  },
};

export const presentationContentFormat = {
  type: 'json_schema',
  json_schema: {
    name: 'nuvra_presentation_content_v1',
    strict: true,
    schema: {
      type: 'object',
      additionalProperties: false,
      required: ['presentationType', 'audience', 'objective', 'coreMessage', 'storyline', 'slides', 'review'],
      properties: {
        presentationType: text,
        audience: text,
        objective: text,
        coreMessage: text,
        storyline: { ...texts, minItems: 1 },
        slides: { type: 'array', items: slidePlan, minItems: 1 },
        review: {
          type: 'object',
          additionalProperties: false,
          required: ['unsupportedClaims', 'repeatedIdeas', 'callToAction'],
          properties: {
            unsupportedClaims: { type: 'array', items: { type: 'string' } },
            repeatedIdeas: { type: 'array', items: { type: 'string' } },
            callToAction: text,
          },
        },
      },
    },
  },
} as const;

export const presentationHtmlFormat = {
  type: 'json_schema',
  json_schema: {
    name: 'nuvra_presentation_html_v3',
    strict: true,
    schema: {
      type: 'object',
      additionalProperties: false,
      required: ['schemaVersion', 'title', 'css', 'assets', 'slides'],
      properties: {
        schemaVersion: { type: 'string', const: '3.0' },
        title: text,
        css: text,
        assets: {
          type: 'array',
          items: {
            type: 'object',
            additionalProperties: false,
            required: ['assetKey', 'sourceType', 'prompt', 'alt', 'size'],
            properties: {
              assetKey: text,
              sourceType: { type: 'string', enum: ['user_attachment', 'reference_asset', 'generated'] },
              prompt: { type: 'string' },
              alt: text,
              size: { type: ['string', 'null'], enum: [...GENERATED_IMAGE_SIZES, null] },
            },
          },
        },
        slides: {
          type: 'array',
          minItems: 1,
          items: {
            type: 'object',
            additionalProperties: false,
            required: ['id', 'html'],
            properties: { id: text, html: text },
          },
        },
      },
    },
  },
} as const;

export const presentationContentPrompt = `你正在执行“Nuvra PPT 内容策划与商业文案”技能 v${CONTENT_PLAN_SKILL_VERSION}。只输出符合 JSON Schema 的 JSON，不输出 Markdown 或解释。
- 只产出供 PPT 制作技能使用的逐页内容规格：不写 HTML 或 CSS，不写坐标，不选择执行器，不调用图片模型；不得编造客户、数据、案例、市场规模或营收。
- 先确定演示类型、受众、目标和一句话核心信息，再写完整故事线，然后逐页规划；每页只承担一个核心任务。
- 页面标题写成结论式标题，不用空洞的章节名；中文自然、具体；融资与合作类内容要写清客户价值、业务闭环和下一步行动。
- 每页给出一个 message、1 至 5 条 points、可核验的 evidence、visualIntent 和 speakerNote。
- 缺失的事实写作“待补充/待验证”，并列入 review.unsupportedClaims。
- visualIntent 不描述成品图片，不做整页图片；不合并页面，不用重复内容凑页数。`;

export const presentationHtmlPrompt = `你正在执行“Nuvra PPT 制作”技能 v${PRESENTATION_SKILL_VERSION}。只输出 JSON，不输出 Markdown 或解释。
- 上游 contentPlan 决定受众、故事线、结论式标题和正文；本技能只负责把它呈现为 HTML/CSS、视觉层级和图片意图。
- 输出协议：schemaVersion 固定为 "3.0"；每页为 {"id":"slide-1","html":"..."}；每页唯一根节点是 class 为 "slide" 的 section；页面固定 1600x900，16:9。
- 每个需要原生导出的节点都带 data-ppt-element，取值 "text"、"shape" 或 "image"；文本节点的可见文字就是它的文本内容；图片带 data-asset-key；形状不得含任何可见文字（数字、图标字符或正文都不行）。
- user_attachment 和 reference_asset 素材必须精确选用 availableVisualAssets 中的 assetKey，prompt 为空，size 为 null；generated 素材使用新的稳定 assetKey、完整的 prompt 和 alt，并按版式选择尺寸（横版 "1536x1024"、方形 "1024x1024"、竖版 "1024x1536"）；图片写成带 data-ppt-element="image" 和 data-asset-key 的 img 元素，不写 src。
- 文字和结构保持为可编辑的 HTML/CSS；位图只能来自声明的 generated 素材；禁止把整页做成一张图片。
- 只允许静态页内布局：不得使用 script、iframe、object、embed、form、link 或 style 标签，不得使用 on 事件属性、@import、url()、expression、远程地址、动画、fixed 或 sticky 定位；可以使用 px、flex、grid、绝对定位、颜色、边框、圆角、透明度和普通阴影；伪元素不得带可见内容。
- 文本节点必须完整位于 1600x900 页面内，文字必须完整位于自身文本框内，不得依赖 overflow；文本节点之间保持明确间距，不得重叠；形状和图片可以出血，但必须与页面相交；页面保留声明的坐标，由页面边缘裁切。
- 设计规范：四层体系（品牌：2 至 3 个主色加 1 个强调色；风格；版式；整套），全套使用同一组设计变量；每页一个视觉焦点和一个结论；相邻页面版式要有变化；配色克制、对比清晰，不用紫色渐变和装饰性堆砌；按内容选择图片裁切方式（contain、cover 或 stretch）。
- 修改任务会收到 previousDocument，返回修订后的完整 JSON，未要求修改的部分保持不变。
- 五个字段必须全部返回；页数和图片数量按用户要求和内容决定，没有产品上限。`;
