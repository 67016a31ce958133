import { describe, expect, test } from 'vitest';
import {
  chooseFonts,
  elementRecord,
  hexColor,
  layoutErrorMessage,
  pageOverflowIssue,
  shapeGeometry,
  textImageIssues,
  textOverflowIssue,
  textOverlapIssues,
  type Box,
  type MeasuredElement,
} from './layout';
import { runPresentationPipeline, type PipelineState } from './pipeline';
import type { LayoutIssue, PresentationDocument } from './types';

const box = (left: number, top: number, width: number, height: number): Box => ({
  left,
  top,
  width,
  height,
  right: left + width,
  bottom: top + height,
});

test.each([
  ['rgb(31, 35, 41)', '1F2329'],
  ['rgba(255, 0, 10, 0.5)', 'FF000A'],
  ['color(srgb 1 0 0)', '000000'],
  ['', '000000'],
])('hex colour of %s', (value, hex) => expect(hexColor(value)).toBe(hex));

describe('page and text checks', () => {
  test.each([
    ['text reaching 1600.4 passes', 'text', box(1500, 10, 100.4, 40), null],
    ['text reaching 1600.6 overflows right', 'text', box(1500, 10, 100.6, 40), 0.6],
    ['an image bleeding 40 px left passes', 'image', box(-40, 0, 400, 300), null],
    ['an image wholly left of the slide fails', 'image', box(-400, 0, 400, 300), 0],
    ['a shape without width fails', 'shape', box(10, 10, 0, 30), 0],
  ] as const)('%s', (_, kind, rect, right) => {
    const found = pageOverflowIssue('slide-1', 0, kind, rect);
    if (right === null) return expect(found).toBeNull();
    expect(found?.reason).toBe('page_overflow');
    expect(found!.overflow.right).toBeCloseTo(right, 5);
  });

  test('a box one pixel short of its content needs the scroll width + 2; half a pixel passes', () => {
    const found = textOverflowIssue('slide-1', 2, box(0, 0, 300, 60), { width: 300, height: 60 }, { width: 301, height: 60 });
    expect(found).toMatchObject({
      reason: 'text_overflow',
      contentOverflow: { width: 1, height: 0 },
      requiredClientSize: { width: 303, height: 60 },
    });
    expect(textOverflowIssue('slide-1', 2, box(0, 0, 300, 60), { width: 300, height: 60 }, { width: 300.5, height: 60 })).toBeNull();
  });

  test('overlaps: nested texts never collide; a full-slide picture is a background, a smaller one is not', () => {
    const title = { index: 0, box: box(100, 100, 400, 60), lines: [box(100, 100, 400, 60)], contains: (other: number) => other === 1 };
    const inner = { index: 1, box: box(120, 100, 100, 60), lines: [box(120, 100, 100, 60)], contains: () => false };
    const beside = { index: 2, box: box(480, 110, 200, 60), lines: [box(480, 110, 200, 60)], contains: () => false };
    const touching = { index: 3, box: box(498, 170, 100, 40), lines: [box(498, 158, 100, 40)], contains: () => false };
    const overlaps = textOverlapIssues('slide-1', [title, inner, beside, touching]);
    expect(overlaps.map((issue) => [issue.elementIndex, issue.conflictingElementIndex])).toEqual([[0, 2], [2, 3]]);
    const images = [
      { index: 4, box: box(0, 0, 1600, 900) },
      { index: 5, box: box(300, 80, 300, 200) },
    ];
    expect(textImageIssues('slide-1', [title], images).map((issue) => issue.conflictingElementIndex)).toEqual([5]);
  });
});

test.each([
  ['50 % on a square is an ellipse', ['50%', '50%', '50%', '50%'], 120, 120, { geometry: 'ellipse' }],
  ['12 px corners of 200 x 100', ['12px', '12px', '12px', '12px'], 200, 100, { geometry: 'roundRect', cornerAdjustment: 12_000 }],
  [
    '16 px top corners only',
    ['16px', '16px', '0px', '0px'],
    200,
    100,
    { geometry: 'round2SameRect', cornerAdjustment: 16_000, cornerAdjustmentSecondary: 0 },
  ],
  ['one different corner is plain', ['8px', '8px', '8px', '30px'], 200, 100, { geometry: 'rect' }],
  ['an adjustment is capped at 50,000', ['60px', '60px', '60px', '60px'], 200, 100, { geometry: 'roundRect', cornerAdjustment: 50_000 }],
  ['elliptical corners are plain', ['20px 10px', '20px 10px', '20px 10px', '20px 10px'], 200, 100, { geometry: 'rect' }],
  ['no radius', ['0px', '0px', '0px', '0px'], 200, 100, { geometry: 'rect' }],
] as const)('geometry: %s', (_, radii, width, height, expected) => {
  expect(shapeGeometry(radii, width, height)).toEqual(expected);
});

describe('fonts', () => {
  const installed = (family: string) => ['Noto Sans CJK SC', 'DejaVu Sans'].includes(family);
  test.each([
    ['"Missing Song", serif', '季度复盘', { fontFamily: 'Times New Roman', fontEastAsian: 'SimSun' }],
    ['"Missing", sans-serif', '季度复盘', { fontFamily: 'Arial', fontEastAsian: 'Microsoft YaHei' }],
    ['"DejaVu Sans", "Noto Sans CJK SC", sans-serif', '增长 Plan', { fontFamily: 'DejaVu Sans', fontEastAsian: 'Noto Sans CJK SC' }],
    ['"Noto Sans CJK SC", serif', 'Plan only', { fontFamily: 'Noto Sans CJK SC' }],
  ])('%s with %s', (list, text, expected) => expect(chooseFonts(list, text, installed)).toEqual(expected));
});

const textStyle = (overrides: Partial<MeasuredElement['style']> = {}): MeasuredElement['style'] => ({
  fontFamily: '"Noto Sans CJK SC", sans-serif',
  fontSize: '40px',
  lineHeight: '48px',
  letterSpacing: 'normal',
  padding: ['10px', '0px', '10px', '0px'],
  color: 'rgb(255, 255, 255)',
  fontWeight: '700',
  textAlign: 'center',
  backgroundColor: 'rgba(0, 0, 0, 0)',
  borderColor: 'rgb(0, 0, 0)',
  borderWidth: '0px',
  radii: ['0px', '0px', '0px', '0px'],
  opacity: '1',
  objectFit: 'fill',
  ...overrides,
});

test('a single-line 40 px title: 24 points, inset raised to 0.6, bold, centred, no fill', () => {
  const record = elementRecord(
    { kind: 'text', box: box(120, 60, 960, 48), text: ' 季度增长复盘 \n', textHeight: 48, style: textStyle() },
    () => true,
  );
  expect(record).toMatchObject({
    kind: 'text',
    text: '季度增长复盘',
    x: 1,
    y: 0.5,
    width: 8,
    fontSize: 24,
    lineSpacing: 1.2,
    textMargin: [6, 0, 5.4, 0],
    color: 'FFFFFF',
    fontWeight: 'bold',
    align: 'center',
    fontFamily: 'Noto Sans CJK SC',
    fontEastAsian: 'Noto Sans CJK SC',
    geometry: 'rect',
    opacity: 1,
  });
  expect(record).not.toHaveProperty('fillColor');
  expect(record).not.toHaveProperty('characterSpacing');
  // Two lines keep the whole margin.
  const twoLines = elementRecord({ kind: 'text', box: box(0, 0, 100, 96), text: '第一行\n第二行', textHeight: 96, style: textStyle() }, () => true);
  expect(twoLines.textMargin).toEqual([6, 0, 6, 0]);
});

test('an image record: crop mode, alt default, border and fill', () => {
  const record = elementRecord(
    {
      kind: 'image',
      box: box(0, 0, 240, 120),
      assetKey: 'hero',
      alt: ' ',
      style: textStyle({ objectFit: 'contain', borderWidth: '2px', borderColor: 'rgb(1, 2, 3)', backgroundColor: 'rgb(10, 20, 30)' }),
    },
    () => true,
  );
  expect(record).toMatchObject({ assetKey: 'hero', cropMode: 'contain', alt: '演示图片', borderWidth: 1.2, borderColor: '010203', fillColor: '0A141E' });
  expect(record).not.toHaveProperty('fontSize');
});

const issue = (slideId: string, reason: LayoutIssue['reason']): LayoutIssue => ({
  slideId,
  elementIndex: 0,
  elementKind: 'text',
  reason,
  rect: { x: 0, y: 0, width: 0, height: 0 },
  overflow: { left: 0, top: 0, right: 0, bottom: 0 },
});

test.each([
  [
    'the first issue on slide 3 counts only slide 3',
    [issue('slide-3', 'page_overflow'), issue('slide-1', 'text_overflow'), issue('slide-1', 'text_overflow'), issue('slide-3', 'page_overflow')],
    'PPT 自动排版验收未通过：第 3 页仍有 2 个元素超出页面范围。',
  ],
  ['text overflow comes first', [issue('slide-2', 'shape_text'), issue('slide-2', 'text_overflow')], 'PPT 自动排版验收未通过：第 2 页仍有 1 个文本框内容超出边界。'],
  ['an id without digits is page 1', [issue('cover', 'asset_binding')], 'PPT 自动排版验收未通过：第 1 页有 1 个图片素材引用不属于当前允许列表。'],
])('layout message: %s', (_, issues, message) => expect(layoutErrorMessage(issues)).toBe(message));

describe('the pipeline', () => {
  const doc = { schemaVersion: '3.0', title: 't', css: 'x', assets: [], slides: [] } as PresentationDocument;

  test('six failed checks end after five repairs at 50 % with LAYOUT_NOT_CONVERGED', async () => {
    const states: PipelineState[] = [];
    const repairs: number[] = [];
    let checks = 0;
    const final = await runPresentationPipeline('document-work-1', {
      draft: async () => doc,
      validate: async () => {
        checks++;
        throw new Error('PPT 自动排版验收未通过：第 1 页仍有 1 个文本框内容超出边界。');
      },
      repair: async (current, attempt) => (repairs.push(attempt), current),
      generateImages: async () => {
        throw new Error('never reached');
      },
      exportPptx: async () => null,
      persist: async () => undefined,
      onState: (state) => states.push(state),
    });
    expect(checks).toBe(6);
    expect(repairs).toEqual([1, 2, 3, 4, 5]);
    expect(final).toEqual({
      taskId: 'document-work-1',
      stage: 'failed',
      progress: 50,
      repairAttempt: 5,
      error: { code: 'LAYOUT_NOT_CONVERGED', message: 'PPT 自动排版验收未通过：第 1 页仍有 1 个文本框内容超出边界。', retryable: false },
    });
    expect(states.map((state) => [state.stage, state.progress])).toEqual([
      ['route', 8],
      ['draft', 15],
      ['validate', 20],
      ['repair', 30],
      ['repair', 40],
      ['repair', 50],
      ['repair', 50],
      ['repair', 50],
      ['failed', 50],
    ]);
  });

  test('a deck that passes after one repair goes through every later stage with the measured snapshot', async () => {
    const stages: string[] = [];
    const snapshot = { schemaVersion: '3.0' as const, title: 't', slides: [] };
    let exported: unknown;
    let checks = 0;
    const final = await runPresentationPipeline('t', {
      draft: async () => doc,
      validate: async () => {
        if (checks++ === 0) throw new Error('bad');
        return snapshot;
      },
      repair: async (current) => current,
      generateImages: async (current) => current,
      exportPptx: async (_, measured) => (exported = measured),
      persist: async () => undefined,
      onState: (state) => stages.push(state.stage),
    });
    expect(final).toMatchObject({ stage: 'completed', progress: 100, repairAttempt: 1 });
    expect(exported).toBe(snapshot);
    expect(stages).toEqual(['route', 'draft', 'validate', 'repair', 'image', 'export', 'persist', 'completed']);
  });
});
