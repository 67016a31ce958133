// Slide measurement: every slide is laid out in a hidden frame of the slide's exact size, the layout the
// engine produced is checked, and each export element is recorded for the native PPTX.

import {
  elementRecord,
  hexColor,
  pageOverflowIssue,
  PresentationLayoutValidationError,
  shapeTextIssue,
  textImageIssues,
  textOverflowIssue,
  textOverlapIssues,
  type Box,
  type MeasuredElement,
  type TextLines,
} from './layout';
import {
  SLIDE_HEIGHT,
  SLIDE_WIDTH,
  type DeckSnapshot,
  type ElementKind,
  type LayoutIssue,
  type MeasuredPresentation,
  type PresentationDocument,
  type SlideSnapshot,
} from './types';

export const LOAD_TIMEOUT_MS = 10_000;
export const RENDER_TIMEOUT_TEXT = 'PPT HTML 页面渲染超时（10000ms）。';
export const LOAD_FAILED_TEXT = 'PPT HTML 页面加载失败。';
export const IMAGE_LOAD_FAILED_TEXT = 'PPT 图片加载失败。';
export const MISSING_IMAGE_TEXT = 'PPT HTML 引用的图片素材不可用：';

// Image URLs by asset key.
export type ImageUrls = ReadonlyMap<string, string> | Readonly<Record<string, string>>;

function urlOf(urls: ImageUrls, key: string): string | undefined {
  return urls instanceof Map ? urls.get(key) : (urls as Record<string, string>)[key];
}

function allUrls(urls: ImageUrls): string[] {
  return urls instanceof Map ? [...urls.values()] : Object.values(urls as Record<string, string>);
}

/**
 * The frame's content policy: pictures and fonts only from data URLs and the origins of the given
 * local-file addresses, inline styles, and nothing else, so no address written into a deck is fetched.
 */
export function framePolicy(urls: readonly string[]): string {
  const origins = new Set<string>();
  for (const url of urls) {
    if (url.startsWith('data:')) continue;
    try {
      const parsed = new URL(url, location.href);
      // A custom scheme (the shell's "asset:") has no origin of its own: the scheme stands for it.
      origins.add(parsed.origin && parsed.origin !== 'null' ? parsed.origin : parsed.protocol);
    } catch {
      // An address that does not parse is refused by the policy.
    }
  }
  const local = [...origins].join(' ');
  return `default-src 'none'; img-src data: ${local}; font-src data: ${local}; style-src 'unsafe-inline'`.replace(/ +;/g, ';');
}

const escapeAttribute = (text: string) => text.replace(/&/g, '&amp;').replace(/"/g, '&quot;');

export function frameSource(css: string, html: string, policy: string): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    '<meta http-equiv="Content-Security-Policy" content="' +
    escapeAttribute(policy) +
    '"><style>html,body{margin:0;width:1600px;height:900px;overflow:hidden}' +
    '.slide{position:relative;width:1600px;height:900px;overflow:hidden;box-sizing:border-box}' +
    '*,*::before,*::after{box-sizing:border-box}' +
    css +
    '</style></head><body>' +
    html +
    '</body></html>'
  );
}

const FONT_SAMPLE = 'mmmmmmmmmmlliWW 0123 中文字体样本 かな 한글';

/**
 * Whether a font family is installed, tested in the frame: the font set must report it and text set in
 * it must measure differently from the generic fallbacks, since the font set alone answers yes for
 * families that are not there.
 */
export function fontAvailability(doc: Document): (family: string) => boolean {
  const known = new Map<string, boolean>();
  const context = doc.createElement('canvas').getContext('2d');
  const width = (font: string) => {
    if (!context) return 0;
    context.font = font;
    return context.measureText(FONT_SAMPLE).width;
  };
  return (family) => {
    const cached = known.get(family);
    if (cached !== undefined) return cached;
    const quoted = '"' + family.replace(/["\\]/g, '') + '"';
    let reported = true;
    try {
      reported = doc.fonts.check('16px ' + quoted);
    } catch {
      reported = false;
    }
    const differs = (generic: string) => width(`16px ${quoted}, ${generic}`) !== width('16px ' + generic);
    const available = reported && (differs('monospace') || differs('serif'));
    known.set(family, available);
    return available;
  };
}

function loadFrame(frame: HTMLIFrameElement): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(RENDER_TIMEOUT_TEXT)), LOAD_TIMEOUT_MS);
    frame.addEventListener('load', () => {
      // The empty document a frame starts with is not the slide.
      if (frame.contentDocument?.URL !== 'about:srcdoc') return;
      clearTimeout(timer);
      resolve();
    });
    frame.addEventListener('error', () => {
      clearTimeout(timer);
      reject(new Error(LOAD_FAILED_TEXT));
    });
  });
}

function imageFinished(image: HTMLImageElement): Promise<void> {
  const failed = () => new Error(IMAGE_LOAD_FAILED_TEXT);
  if (image.complete) return image.getAttribute('src') && image.naturalWidth === 0 ? Promise.reject(failed()) : Promise.resolve();
  return new Promise((resolve, reject) => {
    image.addEventListener('load', () => resolve(), { once: true });
    image.addEventListener('error', () => reject(failed()), { once: true });
  });
}

function boxOf(rect: DOMRect, origin: DOMRect): Box {
  const left = rect.left - origin.left;
  const top = rect.top - origin.top;
  return { left, top, right: left + rect.width, bottom: top + rect.height, width: rect.width, height: rect.height };
}

function measuredStyle(style: CSSStyleDeclaration): MeasuredElement['style'] {
  return {
    fontFamily: style.fontFamily,
    fontSize: style.fontSize,
    lineHeight: style.lineHeight,
    letterSpacing: style.letterSpacing,
    padding: [style.paddingLeft, style.paddingTop, style.paddingRight, style.paddingBottom],
    color: style.color,
    fontWeight: style.fontWeight,
    textAlign: style.textAlign,
    backgroundColor: style.backgroundColor,
    borderColor: style.borderTopColor,
    borderWidth: style.borderTopWidth,
    radii: [style.borderTopLeftRadius, style.borderTopRightRadius, style.borderBottomRightRadius, style.borderBottomLeftRadius],
    opacity: style.opacity,
    objectFit: style.objectFit,
  };
}

// The layout checks and records of one loaded slide.
function measureSlide(doc: Document, slideId: string, issues: LayoutIssue[]): SlideSnapshot {
  const view = doc.defaultView!;
  const root = doc.querySelector('section.slide') ?? doc.body;
  const origin = root.getBoundingClientRect();
  const elements = Array.from(root.querySelectorAll<HTMLElement>('[data-ppt-element]'));
  const available = fontAvailability(doc);
  const texts: TextLines[] = [];
  const images: { index: number; box: Box }[] = [];
  const records = elements.map((element, index) => {
    const kind = (element.getAttribute('data-ppt-element') ?? 'shape') as ElementKind;
    const box = boxOf(element.getBoundingClientRect(), origin);
    const page = pageOverflowIssue(slideId, index, kind, box);
    if (page) issues.push(page);
    const measured: MeasuredElement = { kind, box, style: measuredStyle(view.getComputedStyle(element)) };
    if (kind === 'text') {
      const overflow = textOverflowIssue(
        slideId,
        index,
        box,
        { width: element.clientWidth, height: element.clientHeight },
        { width: element.scrollWidth, height: element.scrollHeight },
      );
      if (overflow) issues.push(overflow);
      const range = doc.createRange();
      range.selectNodeContents(element);
      const lines = Array.from(range.getClientRects())
        .filter((rect) => rect.width > 0 && rect.height > 0)
        .map((rect) => boxOf(rect, origin));
      measured.text = element.innerText.replace(/\r\n?/g, '\n');
      measured.textHeight = range.getBoundingClientRect().height;
      if ((element.textContent ?? '').trim() !== '' && lines.length > 0) {
        texts.push({ index, box, lines, contains: (other) => element !== elements[other] && element.contains(elements[other]!) });
      }
    } else if (kind === 'shape') {
      const text = shapeTextIssue(slideId, index, box, element.textContent ?? '');
      if (text) issues.push(text);
    } else {
      measured.assetKey = element.getAttribute('data-asset-key') ?? '';
      measured.alt = element.getAttribute('alt');
      images.push({ index, box });
    }
    return elementRecord(measured, available);
  });
  issues.push(...textOverlapIssues(slideId, texts), ...textImageIssues(slideId, texts, images));
  return { backgroundColor: hexColor(view.getComputedStyle(root).backgroundColor), elements: records };
}

/** Lays out and measures every slide; fails with every layout issue of every slide, or at the first load failure. */
export async function measurePresentation(document_: PresentationDocument, urls: ImageUrls): Promise<DeckSnapshot> {
  const policy = framePolicy(allUrls(urls));
  const issues: LayoutIssue[] = [];
  const slides: SlideSnapshot[] = [];
  for (const slide of document_.slides) {
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-same-origin');
    frame.setAttribute('aria-hidden', 'true');
    frame.tabIndex = -1;
    frame.style.cssText = `position:fixed;left:-20000px;top:0;width:${SLIDE_WIDTH}px;height:${SLIDE_HEIGHT}px;border:0`;
    try {
      const loaded = loadFrame(frame);
      frame.srcdoc = frameSource(document_.css, slide.html, policy);
      document.body.appendChild(frame);
      await loaded;
      const doc = frame.contentDocument;
      if (!doc) throw new Error(LOAD_FAILED_TEXT);
      for (const image of Array.from(doc.querySelectorAll<HTMLImageElement>('img[data-ppt-element="image"]'))) {
        const key = image.getAttribute('data-asset-key') ?? '';
        const url = urlOf(urls, key);
        if (url === undefined) throw new Error(MISSING_IMAGE_TEXT + key);
        image.src = url;
      }
      await Promise.all(Array.from(doc.images).map(imageFinished));
      await doc.fonts.ready;
      slides.push(measureSlide(doc, slide.id, issues));
    } finally {
      frame.remove();
    }
  }
  if (issues.length > 0) throw new PresentationLayoutValidationError(issues);
  return { schemaVersion: '3.0', title: document_.title, slides };
}

export function pairDocumentSnapshot(document_: PresentationDocument, snapshot: DeckSnapshot): MeasuredPresentation {
  return { document: document_, snapshot };
}
