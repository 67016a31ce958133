// The arithmetic of slide measurement: colours, corner geometry, fonts, margins and the layout checks,
// all on plain numbers and computed-style strings so that they run without a browser.

import {
  PIXELS_PER_INCH,
  POINTS_PER_PIXEL,
  SLIDE_HEIGHT,
  SLIDE_WIDTH,
  type Edges,
  type ElementKind,
  type ElementRecord,
  type LayoutIssue,
  type PixelRect,
  type ShapeGeometry,
  type Size,
} from './types';

/** "rgb(31, 35, 41)" or "rgba(…)" → "1F2329"; alpha is ignored and any other form gives "000000". */
export function hexColor(value: string | null | undefined): string {
  const match = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/i.exec((value ?? '').trim());
  if (!match) return '000000';
  return match
    .slice(1, 4)
    .map((part) => Math.max(0, Math.min(255, Math.round(Number(part)))).toString(16).toUpperCase().padStart(2, '0'))
    .join('');
}

export const TRANSPARENT = 'rgba(0, 0, 0, 0)';

const RADIUS_TOLERANCE = 0.5;

interface Radius {
  h: number;
  v: number;
}

function radiusPart(word: string | undefined, length: number): number {
  if (word === undefined) return 0;
  const value = Number.parseFloat(word);
  if (!Number.isFinite(value)) return 0;
  return word.trim().endsWith('%') ? (value / 100) * length : value;
}

function radius(text: string, width: number, height: number): Radius {
  const words = text.trim().split(/\s+/).filter(Boolean);
  return { h: radiusPart(words[0], width), v: radiusPart(words[1] ?? words[0], height) };
}

const near = (a: number, b: number) => Math.abs(a - b) <= RADIUS_TOLERANCE;
const sameRadius = (a: Radius, b: Radius) => near(a.h, b.h) && near(a.v, b.v);
const circular = (r: Radius) => near(r.h, r.v);

export interface GeometryRecord {
  geometry: ShapeGeometry;
  cornerAdjustment?: number;
  cornerAdjustmentSecondary?: number;
}

/** The shape of a box from its computed corner radii, in the order top-left, top-right, bottom-right, bottom-left. */
export function shapeGeometry(radii: readonly [string, string, string, string], width: number, height: number): GeometryRecord {
  const [tl, tr, br, bl] = radii.map((text) => radius(text, width, height)) as [Radius, Radius, Radius, Radius];
  const all = [tl, tr, br, bl];
  if (all.every((r) => r.h >= 0.45 * width && r.v >= 0.45 * height)) return { geometry: 'ellipse' };
  const shorter = Math.min(width, height);
  const adjustment = (r: Radius) => (shorter > 0 ? Math.min(50_000, Math.round((r.h / shorter) * 100_000)) : 0);
  if (sameRadius(tl, tr) && sameRadius(br, bl) && circular(tl) && circular(br) && !sameRadius(tl, br)) {
    return { geometry: 'round2SameRect', cornerAdjustment: adjustment(tl), cornerAdjustmentSecondary: adjustment(br) };
  }
  if (all.every((r) => near(r.h, tl.h) && near(r.v, tl.v)) && circular(tl) && tl.h > RADIUS_TOLERANCE) {
    return { geometry: 'roundRect', cornerAdjustment: adjustment(tl) };
  }
  return { geometry: 'rect' };
}

const GENERIC_FAMILIES = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui']);
const EAST_ASIAN_FAMILIES = new Set([
  'microsoft yahei',
  '微软雅黑',
  'dengxian',
  '等线',
  'simsun',
  '宋体',
  'simhei',
  '黑体',
  'kaiti',
  '楷体',
  'fangsong',
  '仿宋',
  'noto sans cjk sc',
  'noto serif cjk sc',
  'source han sans sc',
  'source han serif sc',
  '思源黑体',
  '思源宋体',
]);
const CJK = /[\u2E80-\u2FFF\u3040-\u30FF\u3400-\u4DBF\u4E00-\u9FFF\uAC00-\uD7AF]/;

export function familyNames(list: string): string[] {
  return list
    .split(',')
    .map((name) => name.trim().replace(/^["']|["']$/g, '').trim())
    .filter((name) => name !== '');
}

export interface FontChoice {
  fontFamily: string;
  fontEastAsian?: string;
}

/** The fonts a text is exported with, given its computed font-family list and a test of whether a family is installed. */
export function chooseFonts(familyList: string, text: string, available: (family: string) => boolean): FontChoice {
  const names = familyNames(familyList);
  const serif = names[names.length - 1]?.toLowerCase() === 'serif';
  const candidates = names.filter((name) => !GENERIC_FAMILIES.has(name.toLowerCase()) && available(name));
  const choice: FontChoice = { fontFamily: candidates[0] ?? (serif ? 'Times New Roman' : 'Arial') };
  if (CJK.test(text)) {
    choice.fontEastAsian =
      candidates.find((name) => EAST_ASIAN_FAMILIES.has(name.toLowerCase())) ?? (serif ? 'SimSun' : 'Microsoft YaHei');
  }
  return choice;
}

/**
 * The right-margin allowance of a single line of text, in points: 2 % of the font size kept between
 * 0.6 and 1.2, for text without a line break whose rendered height is at most 1.25 line heights.
 */
export function singleLineInset(fontSizePt: number, text: string, lineHeightPx: number | null, textHeightPx: number): number {
  if (text.includes('\n') || lineHeightPx === null || !(textHeightPx <= 1.25 * lineHeightPx)) return 0;
  return Math.min(1.2, Math.max(0.6, fontSizePt * 0.02));
}

/** A px length of a computed style ("12px"), null for "normal" and other words. */
export function pixels(value: string | null | undefined): number | null {
  const number = Number.parseFloat(value ?? '');
  return Number.isFinite(number) ? number : null;
}

export const toPoints = (px: number) => px * POINTS_PER_PIXEL;

// A box relative to the slide, with its right and bottom edges.
export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export function pixelRect(box: Box): PixelRect {
  return { x: box.left, y: box.top, width: box.width, height: box.height };
}

function issue(slideId: string, elementIndex: number, elementKind: ElementKind, reason: LayoutIssue['reason'], box: Box): LayoutIssue {
  return { slideId, elementIndex, elementKind, reason, rect: pixelRect(box), overflow: { left: 0, top: 0, right: 0, bottom: 0 } };
}

/** "page_overflow" for an element without area, wholly off the slide, or text past an edge by more than half a pixel. */
export function pageOverflowIssue(slideId: string, index: number, kind: ElementKind, box: Box): LayoutIssue | null {
  const empty = !(box.width > 0) || !(box.height > 0);
  const outside = box.right <= 0 || box.bottom <= 0 || box.left >= SLIDE_WIDTH || box.top >= SLIDE_HEIGHT;
  const pastEdge =
    kind === 'text' && (box.right > SLIDE_WIDTH + 0.5 || box.bottom > SLIDE_HEIGHT + 0.5 || box.left < -0.5 || box.top < -0.5);
  if (!empty && !outside && !pastEdge) return null;
  const overflow: Edges = {
    left: Math.max(0, -box.left),
    top: Math.max(0, -box.top),
    right: Math.max(0, box.right - SLIDE_WIDTH),
    bottom: Math.max(0, box.bottom - SLIDE_HEIGHT),
  };
  return { ...issue(slideId, index, kind, 'page_overflow', box), overflow };
}

/** "text_overflow" when the content passes the client box by more than half a pixel on either axis. */
export function textOverflowIssue(slideId: string, index: number, box: Box, client: Size, scroll: Size): LayoutIssue | null {
  const excess = { width: Math.max(0, scroll.width - client.width), height: Math.max(0, scroll.height - client.height) };
  if (excess.width <= 0.5 && excess.height <= 0.5) return null;
  return {
    ...issue(slideId, index, 'text', 'text_overflow', box),
    contentOverflow: excess,
    clientSize: client,
    scrollSize: scroll,
    requiredClientSize: {
      width: excess.width > 0.5 ? Math.ceil(scroll.width + 2) : client.width,
      height: excess.height > 0.5 ? Math.ceil(scroll.height + 2) : client.height,
    },
  };
}

export function shapeTextIssue(slideId: string, index: number, box: Box, text: string): LayoutIssue | null {
  return text.trim() === '' ? null : issue(slideId, index, 'shape', 'shape_text', box);
}

function overlap(a: Box, b: Box): Size {
  return {
    width: Math.min(a.right, b.right) - Math.max(a.left, b.left),
    height: Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top),
  };
}

/** Two lines of text collide when they share more than 2 px each way and more than 16 square pixels. */
export function textRectsCollide(a: Box, b: Box): boolean {
  const { width, height } = overlap(a, b);
  return width > 2 && height > 2 && width * height > 16;
}

export function boxesOverlap(a: Box, b: Box): boolean {
  const { width, height } = overlap(a, b);
  return width > 0 && height > 0;
}

export interface TextLines {
  index: number;
  box: Box;
  lines: Box[];
  contains: (other: number) => boolean;
}

/** One "text_overlap" per pair of texts, neither inside the other, whose rendered lines collide. */
export function textOverlapIssues(slideId: string, texts: readonly TextLines[]): LayoutIssue[] {
  const issues: LayoutIssue[] = [];
  texts.forEach((first, i) => {
    for (const second of texts.slice(i + 1)) {
      if (first.contains(second.index) || second.contains(first.index)) continue;
      if (first.lines.some((a) => second.lines.some((b) => textRectsCollide(a, b)))) {
        issues.push({ ...issue(slideId, first.index, 'text', 'text_overlap', first.box), conflictingElementIndex: second.index });
      }
    }
  });
  return issues;
}

const COVER_TOLERANCE = 0.01 / POINTS_PER_PIXEL;

/** An image that covers the whole slide is a background, not a foreground picture. */
export function coversSlide(box: Box): boolean {
  return (
    box.left <= COVER_TOLERANCE &&
    box.top <= COVER_TOLERANCE &&
    box.right >= SLIDE_WIDTH - COVER_TOLERANCE &&
    box.bottom >= SLIDE_HEIGHT - COVER_TOLERANCE
  );
}

export function textImageIssues(
  slideId: string,
  texts: readonly { index: number; box: Box }[],
  images: readonly { index: number; box: Box }[],
): LayoutIssue[] {
  const foreground = images.filter((image) => !coversSlide(image.box));
  const issues: LayoutIssue[] = [];
  for (const text of texts) {
    for (const image of foreground) {
      if (boxesOverlap(text.box, image.box)) {
        issues.push({ ...issue(slideId, text.index, 'text', 'text_image_overlap', text.box), conflictingElementIndex: image.index });
      }
    }
  }
  return issues;
}

const MESSAGE_DETAILS: ReadonlyArray<[LayoutIssue['reason'], (n: number) => string]> = [
  ['text_overflow', (n) => `仍有 ${n} 个文本框内容超出边界`],
  ['page_overflow', (n) => `仍有 ${n} 个元素超出页面范围`],
  ['text_overlap', (n) => `有 ${n} 个文本框与其他文本框重叠`],
  ['text_image_overlap', (n) => `有 ${n} 个文本框与前景图片重叠`],
  ['asset_binding', (n) => `有 ${n} 个图片素材引用不属于当前允许列表`],
  ['shape_text', (n) => `仍有 ${n} 个形状节点包含无法原生导出的文字`],
];

/** The message of a failed layout check: the first issue's slide, and the first kind of issue that slide has. */
export function layoutErrorMessage(issues: readonly LayoutIssue[]): string {
  const slideId = issues[0]?.slideId ?? '';
  const digits = /\d+/.exec(slideId);
  const slideNumber = Math.max(1, digits ? Number(digits[0]) : 1);
  const onSlide = issues.filter((item) => item.slideId === slideId);
  let detail = '仍有布局或原生导出结构问题';
  for (const [reason, text] of MESSAGE_DETAILS) {
    const count = onSlide.filter((item) => item.reason === reason).length;
    if (count > 0) {
      detail = text(count);
      break;
    }
  }
  return `PPT 自动排版验收未通过：第 ${slideNumber} 页${detail}。`;
}

export class PresentationLayoutValidationError extends Error {
  readonly issues: LayoutIssue[];

  constructor(issues: LayoutIssue[]) {
    super(layoutErrorMessage(issues));
    this.name = 'PresentationLayoutValidationError';
    this.issues = issues;
  }
}

// The computed values of one export element that its record is made of.
export interface MeasuredElement {
  kind: ElementKind;
  box: Box;
  // Text elements: the rendered text (line breaks as LF) and the height of its rendered lines.
  text?: string;
  textHeight?: number;
  assetKey?: string;
  alt?: string | null;
  style: {
    fontFamily: string;
    fontSize: string;
    lineHeight: string;
    letterSpacing: string;
    padding: [string, string, string, string]; // left, top, right, bottom
    color: string;
    fontWeight: string;
    textAlign: string;
    backgroundColor: string;
    borderColor: string;
    borderWidth: string;
    radii: [string, string, string, string];
    opacity: string;
    objectFit: string;
  };
}

const round = (value: number) => Math.round(value * 10_000) / 10_000;

/** An export element's record in inches and points, as the core writes it into the PPTX. */
export function elementRecord(element: MeasuredElement, available: (family: string) => boolean): ElementRecord {
  const { kind, box, style } = element;
  const inches = (px: number) => round(px / PIXELS_PER_INCH);
  const borderWidth = pixels(style.borderWidth) ?? 0;
  const record: ElementRecord = {
    kind,
    x: inches(box.left),
    y: inches(box.top),
    width: inches(box.width),
    height: inches(box.height),
    fontWeight: 'regular',
    align: 'left',
    borderWidth: round(toPoints(borderWidth)),
    ...shapeGeometry(style.radii, box.width, box.height),
    opacity: style.opacity.trim() === '' ? 1 : Number(style.opacity),
  };
  if (style.backgroundColor !== TRANSPARENT) record.fillColor = hexColor(style.backgroundColor);
  if (borderWidth > 0) record.borderColor = hexColor(style.borderColor);
  if (kind === 'text') {
    const text = (element.text ?? '').trim();
    const fontPx = pixels(style.fontSize) ?? 0;
    const fontSize = round(toPoints(fontPx));
    const lineHeight = pixels(style.lineHeight);
    const letterSpacing = pixels(style.letterSpacing);
    const [left, top, right, bottom] = style.padding.map((value) => toPoints(pixels(value) ?? 0)) as [number, number, number, number];
    const inset = singleLineInset(fontSize, text, lineHeight, element.textHeight ?? 0);
    Object.assign(record, chooseFonts(style.fontFamily, text, available));
    record.text = text;
    record.fontSize = fontSize;
    if (lineHeight !== null && fontPx > 0) record.lineSpacing = round(lineHeight / fontPx);
    if (letterSpacing !== null) record.characterSpacing = round(toPoints(letterSpacing));
    record.textMargin = [round(left), round(top), round(Math.max(0, right - inset)), round(bottom)];
    record.color = hexColor(style.color);
    if ((Number.parseInt(style.fontWeight, 10) || 400) >= 600) record.fontWeight = 'bold';
    if (style.textAlign === 'center' || style.textAlign === 'right') record.align = style.textAlign;
  }
  if (kind === 'image') {
    record.assetKey = element.assetKey ?? '';
    record.cropMode = style.objectFit === 'contain' ? 'contain' : style.objectFit === 'fill' ? 'stretch' : 'cover';
    record.alt = element.alt?.trim() ? element.alt : '演示图片';
  }
  return record;
}
