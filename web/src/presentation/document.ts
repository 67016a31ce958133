// Reading what the model wrote (the content plan and the HTML/CSS document), the document's structure
// and safety checks, its asset rules, and the editable source file that carries a deck beside its PPTX.

import { PresentationLayoutValidationError } from './layout';
import {
  GENERATED_IMAGE_SIZES,
  type ContentPlan,
  type LayoutIssue,
  type PresentationAsset,
  type PresentationDocument,
} from './types';

export const CONTENT_PLAN_NOT_JSON_TEXT = 'PPT 内容策划结果不是有效 JSON';
export const CONTENT_PLAN_NO_SLIDES_TEXT = 'PPT 内容策划结果缺少逐页内容';
export const NO_DOCUMENT_JSON_TEXT = 'PPT 技能没有返回有效的 HTML/CSS JSON。';
export const DOCUMENT_SHAPE_TEXT = 'PPT HTML/CSS 文档结构无效。';
export const DOCUMENT_FIELDS_TEXT = 'PPT HTML/CSS 文档缺少必要字段。';
export const FORBIDDEN_CONTENT_TEXT = 'PPT HTML/CSS 包含脚本、远程资源或其他不允许的内容。';
export const SLIDE_ROOT_TEXT = '每页 PPT 必须以 section.slide 作为唯一根节点。';
export const SLIDE_ID_TEXT = 'PPT 页面标识为空或重复。';
export const NOT_A_SOURCE_TEXT = '所选 HTML 不是Nuvra PPT 技能生成的可编辑源文件。';
export const IMAGE_READ_FAILED_TEXT = '读取 PPT 图片素材失败。';
export const IMAGE_ENCODE_FAILED_TEXT = '编码 PPT 图片素材失败。';

export const SOURCE_MARKER = 'NUVRA_PRESENTATION_SOURCE:';
export const SOURCE_GENERATOR = 'Nuvra PPT Skill 3.0';
export const SOURCE_BASE_CSS =
  'html,body{margin:0;background:#1f2329}.slide{position:relative;width:1600px;height:900px;overflow:hidden;box-sizing:border-box;margin:24px auto}*,*:before,*:after{box-sizing:border-box}';

const EXPORT_KINDS = new Set(['text', 'shape', 'image']);
const SOURCE_TYPES = new Set(['user_attachment', 'reference_asset', 'generated']);

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const blank = (value: unknown) => typeof value !== 'string' || value.trim() === '';

function braced(text: string): string | null {
  const first = text.indexOf('{');
  const last = text.lastIndexOf('}');
  return first >= 0 && last > first ? text.slice(first, last + 1) : null;
}

/** The content plan of the model's reply. */
export function parseContentPlan(reply: string): ContentPlan {
  const json = braced(reply.trim());
  if (json === null) throw new Error(CONTENT_PLAN_NOT_JSON_TEXT);
  const plan: unknown = JSON.parse(json);
  if (!isObject(plan) || !Array.isArray(plan.slides) || plan.slides.length === 0) throw new Error(CONTENT_PLAN_NO_SLIDES_TEXT);
  return plan as unknown as ContentPlan;
}

// What a deck may not contain: executable or embedded content, remote loads and moving or pinned layout.
// Every address the core refuses when it saves the deck is refused here, before any picture is paid for,
// so that the repair call can take it out.
const FORBIDDEN: readonly RegExp[] = [
  /<\s*(script|iframe|object|embed|form|link|style)\b/i,
  /\son[a-z]+\s*=/i,
  /@import/i,
  /(url|expression)\s*\(/i,
  /https?:\/\//i,
  /javascript:/i,
  // A protocol-relative address ("//host/…" as an attribute value), which loads from the web too.
  /[='"]\s*\/\//,
  // A base address for the relative ones, and a refresh to another page.
  /<\s*base\b/i,
  /<\s*meta\b[^>]*http-equiv/i,
  // A character reference inside an address, where it could hide a scheme.
  /\b(href|src)\s*=\s*("[^"]*&#|'[^']*&#|[^\s>"']*&#)/i,
  /position\s*:\s*(fixed|sticky)/i,
  /(^|[^a-z-])animation(-name)?\s*:/i,
  /@keyframes/i,
];

export function hasForbiddenContent(text: string): boolean {
  return FORBIDDEN.some((pattern) => pattern.test(text));
}

function jsonCandidates(reply: string): string[] {
  const trimmed = reply.trim();
  const candidates = [trimmed];
  const fence = /^```(?:json)?\s*\n?([\s\S]*?)\n?```$/i.exec(trimmed);
  if (fence) candidates.push(fence[1]!);
  const inner = braced(trimmed);
  if (inner !== null) candidates.push(inner);
  return candidates;
}

function assetProblem(asset: unknown, seen: Set<string>): string | null {
  const item = isObject(asset) ? asset : {};
  const key = typeof item.assetKey === 'string' ? item.assetKey : '';
  if (key.trim() === '') return 'PPT 素材缺少素材标识 assetKey。';
  if (seen.has(key)) return 'PPT 素材标识重复：' + key;
  seen.add(key);
  if (item.sourceType === undefined || item.sourceType === null) return 'PPT 素材缺少来源类型 sourceType：' + key;
  if (typeof item.sourceType !== 'string' || !SOURCE_TYPES.has(item.sourceType)) return 'PPT 素材来源类型 sourceType 无效：' + key;
  if (blank(item.alt)) return 'PPT 素材缺少替代说明 alt：' + key;
  if (item.sourceType === 'generated') {
    if (blank(item.prompt)) return 'PPT 生成素材缺少提示词：' + key;
    if (!(GENERATED_IMAGE_SIZES as readonly unknown[]).includes(item.size)) return 'PPT 生成素材尺寸无效：' + key;
  } else if (item.size !== null) {
    return 'PPT 本地素材不应声明生成尺寸：' + key;
  }
  return null;
}

export function parseHtmlBody(html: string): HTMLElement {
  return new DOMParser().parseFromString(html, 'text/html').body;
}

function slideProblem(slide: unknown, seen: Set<string>, assetKeys: Set<string>): string | null {
  const item = isObject(slide) ? slide : {};
  const id = typeof item.id === 'string' ? item.id : '';
  if (id.trim() === '' || seen.has(id)) return SLIDE_ID_TEXT;
  seen.add(id);
  const body = parseHtmlBody(typeof item.html === 'string' ? item.html : '');
  const root = body.children.length === 1 ? body.children[0]! : null;
  if (!root || root.tagName.toLowerCase() !== 'section' || !root.classList.contains('slide')) return SLIDE_ROOT_TEXT;
  const elements = Array.from(body.querySelectorAll('[data-ppt-element]'));
  if (elements.length === 0) return '第 ' + id.replace(/^slide-/, '') + ' 页至少需要一个可编辑导出元素。';
  for (const element of elements) {
    const kind = element.getAttribute('data-ppt-element') ?? '';
    if (!EXPORT_KINDS.has(kind)) return 'PPT 页面包含不支持的导出元素：' + id;
    if (kind === 'image') {
      const key = element.getAttribute('data-asset-key');
      if (key === null || !assetKeys.has(key)) return 'PPT 图片引用的素材未声明：' + id;
    }
  }
  return null;
}

/** The presentation document of the model's reply, checked for structure, safety, assets and slides. */
export function parsePresentationDocument(reply: string): PresentationDocument {
  let parsed: unknown;
  let found = false;
  for (const candidate of jsonCandidates(reply)) {
    try {
      parsed = JSON.parse(candidate);
      found = true;
      break;
    } catch {
      // The next candidate.
    }
  }
  if (!found) throw new Error(NO_DOCUMENT_JSON_TEXT);
  if (!isObject(parsed)) throw new Error(DOCUMENT_SHAPE_TEXT);
  const doc = parsed;
  if (
    doc.schemaVersion !== '3.0' ||
    blank(doc.title) ||
    blank(doc.css) ||
    !Array.isArray(doc.slides) ||
    doc.slides.length === 0 ||
    !Array.isArray(doc.assets)
  ) {
    throw new Error(DOCUMENT_FIELDS_TEXT);
  }
  const slides = doc.slides as unknown[];
  const htmls = slides.map((slide) => (isObject(slide) && typeof slide.html === 'string' ? slide.html : ''));
  if ([doc.css as string, ...htmls].some(hasForbiddenContent)) throw new Error(FORBIDDEN_CONTENT_TEXT);
  const keys = new Set<string>();
  for (const asset of doc.assets as unknown[]) {
    const problem = assetProblem(asset, keys);
    if (problem) throw new Error(problem);
  }
  const ids = new Set<string>();
  for (const slide of slides) {
    const problem = slideProblem(slide, ids, keys);
    if (problem) throw new Error(problem);
  }
  return parsed as unknown as PresentationDocument;
}

/** Fails with every local asset that is not among the allowed keys. */
export function checkAssetBindings(doc: PresentationDocument, allowedKeys: Iterable<string>): void {
  const allowed = new Set(allowedKeys);
  const issues: LayoutIssue[] = [];
  doc.assets.forEach((asset, index) => {
    if (asset.sourceType === 'generated' || allowed.has(asset.assetKey)) return;
    issues.push({
      slideId: 'slide-1',
      elementIndex: index,
      elementKind: 'image',
      reason: 'asset_binding',
      rect: { x: 0, y: 0, width: 0, height: 0 },
      overflow: { left: 0, top: 0, right: 0, bottom: 0 },
      missingAssetKey: asset.assetKey,
    });
  });
  if (issues.length > 0) throw new PresentationLayoutValidationError(issues);
}

export function generatedAssets(doc: PresentationDocument): PresentationAsset[] {
  return doc.assets.filter((asset) => asset.sourceType === 'generated');
}

/** The export images of a slide's HTML, set to new addresses by `change`; the slide's new HTML. */
export function rewriteSlideImages(html: string, change: (image: Element) => void): string {
  const body = parseHtmlBody(html);
  body.querySelectorAll('img[data-ppt-element="image"]').forEach(change);
  return body.innerHTML;
}

/** A generated asset turned into a reference to a stored image, under the image's key. */
export function rebindAsset(doc: PresentationDocument, oldKey: string, newKey: string): PresentationDocument {
  const index = doc.assets.findIndex((asset) => asset.assetKey === oldKey);
  if (index < 0) throw new Error('PPT 素材声明不存在：' + oldKey);
  const assets = doc.assets.map((asset, at) =>
    at === index ? { ...asset, assetKey: newKey, sourceType: 'reference_asset' as const, prompt: '', size: null } : asset,
  );
  const slides = doc.slides.map((slide) => ({
    ...slide,
    html: rewriteSlideImages(slide.html, (image) => {
      if (image.getAttribute('data-asset-key') === oldKey) image.setAttribute('data-asset-key', newKey);
    }),
  }));
  return { ...doc, assets, slides };
}

const CHUNK = 32_768;

export function encodePresentationSource(doc: PresentationDocument): string {
  const bytes = new TextEncoder().encode(JSON.stringify(doc));
  let binary = '';
  for (let at = 0; at < bytes.length; at += CHUNK) binary += String.fromCharCode(...bytes.subarray(at, at + CHUNK));
  return btoa(binary);
}

/** The document a saved deck carries in its source marker, checked again as the model's reply would be. */
export function readPresentationSource(html: string): PresentationDocument {
  const marker = /<!--NUVRA_PRESENTATION_SOURCE:([A-Za-z0-9+/=]+)-->/.exec(html);
  if (!marker) throw new Error(NOT_A_SOURCE_TEXT);
  const binary = atob(marker[1]!);
  const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
  const doc: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  if (isObject(doc) && Array.isArray(doc.assets)) {
    for (const asset of doc.assets) {
      if (isObject(asset) && asset.sourceType === 'reference_asset' && asset.size !== null) asset.size = null;
    }
  }
  return parsePresentationDocument(JSON.stringify(doc));
}

/** The editable source saved beside a PPTX: the slides as given (pictures inline) and the document in its marker. */
export function presentationSourceHtml(doc: PresentationDocument, slideHtmls: readonly string[]): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8"><meta name="generator" content="' +
    SOURCE_GENERATOR +
    '"><style>' +
    SOURCE_BASE_CSS +
    doc.css +
    '</style></head><body>' +
    slideHtmls.join('\n') +
    '<!--' +
    SOURCE_MARKER +
    encodePresentationSource(doc) +
    '--></body></html>'
  );
}

/** A local image as a data URL, so that a saved deck needs no other file. */
export async function imageDataUrl(url: string): Promise<string> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(IMAGE_READ_FAILED_TEXT);
  const blob = await response.blob();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error(IMAGE_ENCODE_FAILED_TEXT));
    reader.readAsDataURL(blob);
  });
}
