// Small formats and names: file icons and categories, sizes, days, image sizes, platform ids and
// the task titles of each route.

export type FileCategory = 'image' | 'video' | 'sheet' | 'document' | 'other';

export const WORD_ICON = '/file-icons/word.svg';
export const EXCEL_ICON = '/file-icons/excel.svg';

export function officeFileIcon(name: string): string | null {
  const lower = name.trim().toLowerCase();
  if (lower.endsWith('.docx')) return WORD_ICON;
  if (lower.endsWith('.xlsx')) return EXCEL_ICON;
  return null;
}

export function fileCategory(name: string, kind?: string | null, mimeType?: string | null): FileCategory {
  const dot = name.lastIndexOf('.');
  const extension = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  const mime = (mimeType ?? '').toLowerCase();
  if (kind === 'image' || mime.startsWith('image/') || ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp'].includes(extension)) {
    return 'image';
  }
  if (kind === 'video' || mime.startsWith('video/') || ['mp4', 'mov', 'mkv', 'webm', 'avi'].includes(extension)) {
    return 'video';
  }
  if (kind === 'sheet' || ['xls', 'xlsx', 'csv', 'tsv'].includes(extension)) return 'sheet';
  if (kind === 'document' || ['doc', 'docx', 'pdf', 'txt', 'md', 'rtf'].includes(extension)) return 'document';
  return 'other';
}

export function shortBytes(bytes: number): string {
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
  return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
}

/** The local day of a time as "YYYY-MM-DD". */
export function dayText(ms: number): string {
  const date = new Date(ms);
  const pad = (value: number) => String(value).padStart(2, '0');
  return String(date.getFullYear()).padStart(4, '0') + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
}

// The designer takes eleven sizes and nothing above 1920 px a side, so a 2K ask gets the largest size
// it accepts at that aspect.
const IMAGE_SIZES: Record<string, [twoK: string, hd: string, other: string]> = {
  '1:1': ['1024x1024', '1024x1024', '1024x1024'],
  '16:9': ['1920x1080', '1920x1080', '1536x864'],
  '9:16': ['1080x1920', '1080x1920', '864x1536'],
  '3:2': ['1536x1024', '1536x1024', '1536x1024'],
  '2:3': ['1024x1536', '1024x1536', '1024x1536'],
  '4:3': ['1440x1080', '1440x1080', '1440x1080'],
  '3:4': ['1080x1440', '1080x1440', '1080x1440'],
};

export function imageSizeFor(
  fallback: string | null | undefined,
  aspect: string | null | undefined,
  resolution: string | null | undefined,
): string | null {
  const sizes = IMAGE_SIZES[(aspect ?? '').trim()];
  if (!sizes) return fallback ?? null;
  const wanted = (resolution ?? '').toLowerCase();
  if (wanted.includes('2k') || wanted.includes('2048')) return sizes[0];
  if (wanted.includes('1080')) return sizes[1];
  return sizes[2];
}

const PLATFORM_IDS: Record<string, string> = {
  抖音: 'douyin',
  视频号: 'wechat_channels',
  快手: 'kuaishou',
  小红书: 'xiaohongshu',
  B站: 'bilibili',
};

export function platformId(name: string): string | null {
  return Object.hasOwn(PLATFORM_IDS, name) ? PLATFORM_IDS[name]! : null;
}

function lookup(table: Record<string, string>, key: string | null | undefined): string | undefined {
  return key !== null && key !== undefined && Object.hasOwn(table, key) ? table[key] : undefined;
}

const COPYWRITER_ROUTES: Record<string, string> = {
  hot_topics: '热点查询',
  xiaohongshu_graphic_note: '小红书图文内容包',
  short_video_script: '短视频脚本创作',
  live_script: '直播话术创作',
  script_review: '文案审核与改写',
};

export function copywriterRouteLabel(route: string | null | undefined): string | null {
  return lookup(COPYWRITER_ROUTES, route) ?? null;
}

const DOCUMENT_ROUTES: Record<string, string> = {
  analyze_image: '图片分析',
  merge_pdf: 'PDF 合并',
  merge_split_pdf: 'PDF 合并后拆分',
  split_pdf: 'PDF 拆分',
  rotate_pdf: 'PDF 旋转',
};

const DOCUMENT_ACTIONS: Record<string, string> = {
  create: ' 创建',
  edit: ' 修改',
  read: ' 读取',
  summarize: ' 摘要',
  extract: ' 内容摘取',
};

const FORMAT_WORDS: Record<string, string> = { docx: 'Word', xlsx: 'Excel', pptx: 'PowerPoint', pdf: 'PDF' };

export function documentActionLabel(route: string | null | undefined, format?: string | null): string {
  const fixed = lookup(DOCUMENT_ROUTES, route);
  if (fixed) return fixed;
  const action = lookup(DOCUMENT_ACTIONS, route);
  if (action) return (lookup(FORMAT_WORDS, format) ?? '文档') + action;
  return '文档处理';
}

const LEGAL_ACTIONS: Record<string, string> = {
  summarize: '文档阅读与摘要',
  retrieve: '查找并发送文档',
  read: '读取并发送正文',
  extract: '摘取文档内容',
  modify: '修改法律文档',
  create: '法律文档起草',
  redraft: '法律文档起草',
  export: '导出法律文档',
  delete: '删除法律文档',
  clarify: '确认文档任务',
};

export function legalActionLabel(action: string | null | undefined): string {
  return lookup(LEGAL_ACTIONS, action) ?? '法律咨询分析';
}

const FINANCE_ACTIONS: Record<string, string> = {
  summarize: '财务文档阅读与摘要',
  retrieve: '查找并发送财务文档',
  read: '读取财务文档正文',
  extract: '摘取财务数据',
  modify: '修改财务文档',
  delete: '删除财务文档',
  create: '制作财务文档或表格',
  redraft: '制作财务文档或表格',
  export: '导出财务文档',
  clarify: '确认财务文档任务',
};

export function financeActionLabel(action: string | null | undefined, route?: string | null): string {
  if (route === 'finance_consult') return '财务咨询';
  if (route === 'finance_analysis') return '财务数据分析';
  return lookup(FINANCE_ACTIONS, action) ?? '财务分析';
}

const IMAGE_OPERATIONS: Record<string, string> = {
  image_generate: '图片生成',
  main_image: '商品主图',
  detail_images: '商品详情图',
  image_edit: '图片编辑',
};

export function imageOperationLabel(operation: string | null | undefined): string | null {
  return lookup(IMAGE_OPERATIONS, operation) ?? null;
}
