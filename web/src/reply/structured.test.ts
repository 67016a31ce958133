import { describe, expect, it } from 'vitest';
import { cleanFormula, inlinePieces, lineClassName, replyBlocks, sectionCopyText } from './structured';

describe('cleanFormula', () => {
  it.each([
    ['\\[ \\text{利润} \\times 2 \\]', '利润 × 2'],
    ['a \\div b \\cdot c \\pm d', 'a ÷ b · c ± d'],
    ['times 3 and overtimes', '× 3 and overtimes'],
    ['\\text{利润}\\times2 \\pmb', '利润×2 pmb'],
    ['\\mathrm{毛利率} = 30\\%', '毛利率 = 30%'],
    ['\\boxed{42} \\alpha \\_x', '42 alpha _x'],
  ])('%s', (input, output) => {
    expect(cleanFormula(input)).toBe(output);
  });
});

describe('lineClassName', () => {
  it.each([
    ['> 引用内容', 'formatted-line structured-quote'],
    ['**第十二条** 违约责任', 'formatted-line legal-clause'],
    ['第3条 付款', 'formatted-line legal-clause'],
    ['1. 首先', 'formatted-line legal-numbered'],
    ['二、其次', 'formatted-line legal-numbered'],
    ['（三）再次', 'formatted-line legal-numbered'],
    ['- 要点', 'formatted-line legal-bullet'],
    ['### 小标题', 'formatted-line legal-subheading'],
    ['**整行加粗**', 'formatted-line legal-subheading'],
    ['普通段落 **部分加粗**', 'formatted-line legal-paragraph'],
  ])('%s', (line, className) => {
    expect(lineClassName(line)).toBe(className);
  });
});

describe('replyBlocks', () => {
  it('reads tables, rules and breaks', () => {
    const blocks = replyBlocks(['| 名称 | 粉丝 |', '| --- | :---: |', '| 甲 | 1 |', '| 乙 | 2 |', '| 丙 |', '', ' --- ', '文字']);
    expect(blocks).toEqual([
      { kind: 'table', header: ['名称', '粉丝'], rows: [['甲', '1'], ['乙', '2']] },
      { kind: 'line', className: 'formatted-line legal-paragraph', text: '| 丙 |' },
      { kind: 'break' },
      { kind: 'rule' },
      { kind: 'line', className: 'formatted-line legal-paragraph', text: '文字' },
    ]);
  });

  it('does not take a bar line without a delimiter row as a table', () => {
    expect(replyBlocks(['| a | b |', '| -- | -- |'])[0]).toMatchObject({ kind: 'line' });
  });
});

describe('inlinePieces', () => {
  it('splits links, breaks and bold runs', () => {
    expect(inlinePieces('- 详见[规则](https://a.example/r)<BR/>**注意** 事项  ')).toEqual([
      { kind: 'text', text: '详见' },
      { kind: 'link', text: '规则', url: 'https://a.example/r' },
      { kind: 'break' },
      { kind: 'bold', text: '注意' },
      { kind: 'text', text: ' 事项' },
    ]);
    expect(inlinePieces('[本地](file:///x)')).toEqual([{ kind: 'text', text: '[本地](file:///x)' }]);
  });
});

describe('sectionCopyText', () => {
  it('leaves the plain section untitled', () => {
    expect(sectionCopyText({ title: '回复说明', lines: ['', '答复', ''] })).toBe('答复');
    expect(sectionCopyText({ title: '结论', lines: ['可以'] })).toBe('结论\n可以');
  });
});
