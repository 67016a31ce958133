// @vitest-environment happy-dom
import { describe, expect, test } from 'vitest';
import {
  checkAssetBindings,
  encodePresentationSource,
  parseContentPlan,
  parsePresentationDocument,
  presentationSourceHtml,
  readPresentationSource,
  rebindAsset,
} from './document';
import { PresentationLayoutValidationError } from './layout';
import type { PresentationDocument } from './types';

const slideHtml =
  '<section class="slide"><h1 data-ppt-element="text">季度复盘</h1><img data-ppt-element="image" data-asset-key="hero" alt="主图"></section>';

function deck(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    schemaVersion: '3.0',
    title: '季度复盘',
    css: '.slide{background:#fff}',
    assets: [{ assetKey: 'hero', sourceType: 'generated', prompt: '蓝色数据图', alt: '主图', size: '1536x1024' }],
    slides: [{ id: 'slide-1', html: slideHtml }],
    ...overrides,
  };
}
const json = (value: unknown) => JSON.stringify(value);

describe('parseContentPlan', () => {
  test('takes the object out of surrounding prose', () => {
    expect(parseContentPlan('计划如下：{"slides":[{"number":1}]} 完毕').slides).toHaveLength(1);
  });
  test.each([
    ['no braces', '没有 JSON', 'PPT 内容策划结果不是有效 JSON'],
    ['no slides', '{"slides":[]}', 'PPT 内容策划结果缺少逐页内容'],
  ])('%s fails', (_, reply, message) => expect(() => parseContentPlan(reply)).toThrow(message));
  test('a parse failure is reported as it comes', () => expect(() => parseContentPlan('{slides:}')).toThrow(SyntaxError));
});

describe('parsePresentationDocument', () => {
  test.each([
    ['a json fence', '```json\n' + json(deck()) + '\n```'],
    ['prose before and after', '这是文档：\n' + json(deck()) + '\n请查收'],
    ['a comment and text before the one section', json(deck({ slides: [{ id: 'slide-1', html: '<!-- 封面 -->标题 ' + slideHtml }] }))],
  ])('accepts %s', (_, reply) => expect(parsePresentationDocument(reply).title).toBe('季度复盘'));

  const asset = (fields: Record<string, unknown>) => ({ assetKey: 'hero', sourceType: 'generated', prompt: 'p', alt: '主图', size: '1024x1024', ...fields });
  const local = { assetKey: 'photo', sourceType: 'user_attachment', prompt: '', alt: '照片', size: null };
  test.each([
    ['two objects side by side', json(deck()) + ' ' + json(deck()), 'PPT 技能没有返回有效的 HTML/CSS JSON。'],
    ['a list', '[' + json(deck()) + ']', 'PPT HTML/CSS 文档结构无效。'],
    ['the wrong version', json(deck({ schemaVersion: '2.0' })), 'PPT HTML/CSS 文档缺少必要字段。'],
    ['blank css', json(deck({ css: ' ' })), 'PPT HTML/CSS 文档缺少必要字段。'],
    ['url( in the css', json(deck({ css: '.slide{background: URL (x.png)}' })), 'PPT HTML/CSS 包含脚本、远程资源或其他不允许的内容。'],
    ['a web link', json(deck({ css: 'a{}', slides: [{ id: 'slide-1', html: slideHtml.replace('季度复盘', '见 https://example.com') }] })), 'PPT HTML/CSS 包含'],
    ['a javascript: address', json(deck({ slides: [{ id: 'slide-1', html: slideHtml.replace('<h1', '<a href="JavaScript:void(0)"></a><h1') }] })), 'PPT HTML/CSS 包含'],
    // Every remote address the core refuses on saving is refused here, before any picture is generated.
    ['a protocol-relative picture', json(deck({ slides: [{ id: 'slide-1', html: slideHtml.replace('alt="主图"', 'alt="主图" src="//cdn.example.com/a.png"') }] })), 'PPT HTML/CSS 包含'],
    ['an unquoted protocol-relative link', json(deck({ slides: [{ id: 'slide-1', html: slideHtml.replace('<h1', '<a href=//example.com/x>x</a><h1') }] })), 'PPT HTML/CSS 包含'],
    ['a base address', json(deck({ slides: [{ id: 'slide-1', html: '<BASE href="x/">' + slideHtml }] })), 'PPT HTML/CSS 包含'],
    ['a refresh to another page', json(deck({ slides: [{ id: 'slide-1', html: '<meta http-equiv="refresh" content="0;x">' + slideHtml }] })), 'PPT HTML/CSS 包含'],
    ['a scheme hidden in a character reference', json(deck({ slides: [{ id: 'slide-1', html: slideHtml.replace('alt="主图"', "alt='主图' src='&#104;ttps:x'") }] })), 'PPT HTML/CSS 包含'],
    ['an event attribute', json(deck({ slides: [{ id: 'slide-1', html: slideHtml.replace('<h1', '<h1 onclick ="x"') }] })), 'PPT HTML/CSS 包含'],
    ['a style tag', json(deck({ slides: [{ id: 'slide-1', html: '< style>x</style>' + slideHtml }] })), 'PPT HTML/CSS 包含'],
    ['sticky positioning', json(deck({ css: '.a{position: sticky}' })), 'PPT HTML/CSS 包含'],
    ['an animation', json(deck({ css: '.a{animation-name: spin}' })), 'PPT HTML/CSS 包含'],
    ['a blank key', json(deck({ assets: [asset({ assetKey: ' ' })] })), 'PPT 素材缺少素材标识 assetKey。'],
    ['a repeated key', json(deck({ assets: [asset({}), asset({})] })), 'PPT 素材标识重复：hero'],
    ['no source type', json(deck({ assets: [asset({ sourceType: undefined })] })), 'PPT 素材缺少来源类型 sourceType：hero'],
    ['a bad source type', json(deck({ assets: [asset({ sourceType: 'web' })] })), 'PPT 素材来源类型 sourceType 无效：hero'],
    ['a blank alt', json(deck({ assets: [asset({ alt: '' })] })), 'PPT 素材缺少替代说明 alt：hero'],
    ['a generated asset without prompt', json(deck({ assets: [asset({ prompt: ' ' })] })), 'PPT 生成素材缺少提示词：hero'],
    ['a generated asset of a bad size', json(deck({ assets: [asset({ size: '800x600' })] })), 'PPT 生成素材尺寸无效：hero'],
    ['a local asset with a size', json(deck({ assets: [asset({}), { ...local, size: '1024x1024' }] })), 'PPT 本地素材不应声明生成尺寸：photo'],
    ['a local asset with no size key', json(deck({ assets: [asset({}), { assetKey: 'photo', sourceType: 'reference_asset', prompt: '', alt: '照片' }] })), 'PPT 本地素材不应声明生成尺寸：photo'],
    ['a repeated slide id', json(deck({ slides: [{ id: 'slide-1', html: slideHtml }, { id: 'slide-1', html: slideHtml }] })), 'PPT 页面标识为空或重复。'],
    ['two roots', json(deck({ slides: [{ id: 'slide-1', html: slideHtml + '<div></div>' }] })), '每页 PPT 必须以 section.slide 作为唯一根节点。'],
    ['a section without the class', json(deck({ slides: [{ id: 'slide-1', html: '<section><p data-ppt-element="text">x</p></section>' }] })), '每页 PPT 必须以 section.slide'],
    ['no export element', json(deck({ slides: [{ id: 'slide-4', html: '<section class="slide"><p>x</p></section>' }] })), '第 4 页至少需要一个可编辑导出元素。'],
    ['an unknown export kind', json(deck({ slides: [{ id: 'slide-1', html: '<section class="slide"><p data-ppt-element="chart">x</p></section>' }] })), 'PPT 页面包含不支持的导出元素：slide-1'],
    ['an undeclared image', json(deck({ slides: [{ id: 'slide-1', html: slideHtml.replace('hero', 'other') }] })), 'PPT 图片引用的素材未声明：slide-1'],
  ])('refuses %s', (_, reply, message) => expect(() => parsePresentationDocument(reply)).toThrow(message));
});

test('asset bindings: generated assets pass, local ones must be allowed', () => {
  const doc = parsePresentationDocument(
    json(deck({ assets: [{ assetKey: 'hero', sourceType: 'generated', prompt: 'p', alt: 'a', size: '1024x1024' }, { assetKey: 'att-2', sourceType: 'user_attachment', prompt: '', alt: 'b', size: null }] })),
  );
  expect(() => checkAssetBindings(doc, ['att-2'])).not.toThrow();
  try {
    checkAssetBindings(doc, ['att-1']);
    expect.unreachable();
  } catch (error) {
    expect(error).toBeInstanceOf(PresentationLayoutValidationError);
    expect((error as PresentationLayoutValidationError).issues).toEqual([
      {
        slideId: 'slide-1',
        elementIndex: 1,
        elementKind: 'image',
        reason: 'asset_binding',
        rect: { x: 0, y: 0, width: 0, height: 0 },
        overflow: { left: 0, top: 0, right: 0, bottom: 0 },
        missingAssetKey: 'att-2',
      },
    ]);
    expect((error as Error).message).toBe('PPT 自动排版验收未通过：第 1 页有 1 个图片素材引用不属于当前允许列表。');
  }
});

test('rebinding a generated picture to its stored attachment', () => {
  const doc = parsePresentationDocument(json(deck())) as PresentationDocument;
  const rebound = rebindAsset(doc, 'hero', 'attachment-7');
  expect(rebound.assets).toEqual([{ assetKey: 'attachment-7', sourceType: 'reference_asset', prompt: '', alt: '主图', size: null }]);
  expect(rebound.slides[0]!.html).toContain('data-asset-key="attachment-7"');
  expect(rebound.slides[0]!.html).toContain('季度复盘');
  expect(doc.assets[0]!.assetKey).toBe('hero');
  expect(() => rebindAsset(doc, 'missing', 'x')).toThrow('PPT 素材声明不存在：missing');
  // The rebound deck is still a valid deck.
  expect(parsePresentationDocument(json(rebound)).assets[0]!.assetKey).toBe('attachment-7');
});

describe('the editable source', () => {
  test('round trip with CJK text, a reference size cleared', () => {
    const doc = parsePresentationDocument(json(deck())) as PresentationDocument;
    const stored = { ...doc, assets: [{ ...doc.assets[0]!, sourceType: 'reference_asset' as const, prompt: '' }] };
    const html = presentationSourceHtml(doc, [slideHtml]).replace(encodePresentationSource(doc), encodePresentationSource(stored));
    expect(html.startsWith('<!doctype html>')).toBe(true);
    expect(html).toContain('<meta name="generator" content="Nuvra PPT Skill 3.0">');
    expect(html).toContain('margin:24px auto}*,*:before,*:after{box-sizing:border-box}.slide{background:#fff}</style>');
    const read = readPresentationSource(html);
    expect(read.title).toBe('季度复盘');
    expect(read.assets[0]).toEqual({ assetKey: 'hero', sourceType: 'reference_asset', prompt: '', alt: '主图', size: null });
    expect(read.slides).toEqual(doc.slides);
  });
  test('a large document encodes in chunks', () => {
    const big = { ...(deck() as unknown as PresentationDocument), css: '.a{color:#123}'.repeat(10_000) + '汉字'.repeat(20_000) };
    const text = new TextDecoder().decode(Uint8Array.from(atob(encodePresentationSource(big)), (c) => c.charCodeAt(0)));
    expect(JSON.parse(text).css).toBe(big.css);
  });
  test('an HTML file without the marker is refused', () => {
    expect(() => readPresentationSource('<!doctype html><body>x</body>')).toThrow('所选 HTML 不是Nuvra PPT 技能生成的可编辑源文件。');
  });
});
