// The Xiaohongshu content package as the copywriter's extraction call returns it: reading, checking and
// the note text that is copied or published. Failures throw an Error whose message is the user text.

export const PACKAGE_MISSING_TEXT = '小红书内容包未返回可发布的结构化字段。';
export const PACKAGE_UNPARSED_TEXT = '小红书内容包结构化字段解析失败。';
export const PACKAGE_INCOMPLETE_TEXT = '小红书内容包缺少合规标题、正文或话题；标题必须为 1-20 字。';
export const IMAGE_PLAN_MISSING_TEXT = '小红书内容包缺少图片规划。';
export const IMAGE_PROMPT_COUNT_TEXT = '小红书图片规划必须包含 3 至 7 条完整提示词。';
export const IMAGE_ROLES_TEXT = '小红书图片规划必须按“1张封面图 + 内容图”排列。';

const TITLE_LIMIT = 20;
const MIN_IMAGES = 3;
const MAX_IMAGES = 7;

export interface XiaohongshuNote {
  title: string;
  body: string;
  topics: string[];
}

export interface XiaohongshuPackage extends XiaohongshuNote {
  imagePrompts: string[];
}

export function isXiaohongshuPackageRoute(route: string | null | undefined, platform: string | null | undefined): boolean {
  return route === 'xiaohongshu_graphic_note' && platform === '小红书';
}

const textOr = (value: unknown, fallback: unknown): string =>
  typeof value === 'string' ? value : typeof fallback === 'string' ? fallback : '';

const nonBlankTexts = (value: unknown): string[] =>
  Array.isArray(value)
    ? value.filter((item): item is string => typeof item === 'string' && item.trim() !== '').map((item) => item.trim())
    : [];

export function parseXiaohongshuPackage(reply: string): XiaohongshuPackage {
  const start = reply.indexOf('{');
  const end = reply.lastIndexOf('}');
  if (start < 0 || end < start) throw new Error(PACKAGE_MISSING_TEXT);
  let parsed: Record<string, unknown>;
  try {
    parsed = JSON.parse(reply.slice(start, end + 1)) as Record<string, unknown>;
  } catch {
    throw new Error(PACKAGE_UNPARSED_TEXT);
  }
  const title = textOr(parsed.title, parsed.selected_title).trim();
  const body = textOr(parsed.body, parsed.body_copy).trim();
  const topics = nonBlankTexts(parsed.topics);
  const titleLength = Array.from(title).length;
  if (titleLength === 0 || titleLength > TITLE_LIMIT || body === '' || topics.length === 0) {
    throw new Error(PACKAGE_INCOMPLETE_TEXT);
  }
  return { title, body, topics, imagePrompts: xiaohongshuImagePrompts(parsed) };
}

export function xiaohongshuImagePrompts(pkg: unknown): string[] {
  if (typeof pkg !== 'object' || pkg === null || Array.isArray(pkg)) throw new Error(IMAGE_PLAN_MISSING_TEXT);
  const { imagePrompts, imageRoles } = pkg as Record<string, unknown>;
  if (imagePrompts === undefined || imagePrompts === null) throw new Error(IMAGE_PLAN_MISSING_TEXT);
  const prompts = Array.isArray(imagePrompts) ? imagePrompts : [];
  const complete = prompts.every((item) => typeof item === 'string' && item.trim() !== '');
  if (!complete || prompts.length < MIN_IMAGES || prompts.length > MAX_IMAGES) throw new Error(IMAGE_PROMPT_COUNT_TEXT);
  if (Array.isArray(imageRoles)) {
    const ordered = imageRoles.every((role, index) => role === (index === 0 ? 'cover' : 'content'));
    if (imageRoles.length !== prompts.length || !ordered) throw new Error(IMAGE_ROLES_TEXT);
  }
  return (prompts as string[]).map((prompt) => prompt.trim());
}

// Title, body and the topics as "#topic" words, the non-empty parts separated by a blank line.
export function xiaohongshuNoteText(note: XiaohongshuNote): string {
  const topics = note.topics.map((topic) => `#${topic}`).join(' ');
  return [note.title, note.body, topics].filter((part) => part !== '').join('\n\n');
}
