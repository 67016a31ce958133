import { describe, expect, test } from 'vitest';
import { documentOfficeBody, financeOfficeBody, legalClauseText, legalOfficeBody } from './body';
import { documentBodyProblem, financeBodyProblem, legalBodyProblem } from './checks';
import {
  checkLegalMaterialSize,
  pickLegalSources,
  quotedMessageText,
  requireFullPreview,
  requireLegalPreview,
  storesOfProfile,
  toolResultForAnalysis,
} from './material';
import { excelBodyProblem, markdownSheets, sheetName } from './sheets';

const lines = (...parts: string[]) => parts.join('\n');

describe('financeOfficeBody', () => {
  test.each(['## **报告正文**：', '## **报告正文：**', '报告正文'])('the body under "%s" runs up to the next end heading', (heading) => {
    const reply = lines('以下是报告。', heading, '', '一、收入', '收入 100 万', '### 风险提示', '注意税务风险');
    expect(financeOfficeBody(reply, '月度报告')).toBe('一、收入\n收入 100 万');
  });

  test('without a body heading: desktop status lines, a first line repeating the title and the sources go', () => {
    const reply = lines('# 2026年12月财务月报', '**桌面文件状态：** 已保存', '营收增长 8%。', '', '## 引用来源', '[K1] 税法');
    expect(financeOfficeBody(reply, '财务月报')).toBe('营收增长 8%。');
    expect(financeOfficeBody('营收增长 8%。\r\n成本下降。', '')).toBe('营收增长 8%。\n成本下降。');
  });
});

describe('legalOfficeBody', () => {
  test('the body between the start and end headings, without rules, markers and the title heading', () => {
    const reply = lines(
      '好的，以下是合同。',
      '## 合同正文',
      '',
      '# 房屋租赁合同模板',
      '',
      '甲方：张三 [K1]   ',
      '---',
      '乙方：李四[W2]',
      '',
      '## 风险提示',
      '注意押金条款',
    );
    expect(legalOfficeBody(reply, '房屋租赁合同')).toBe('甲方：张三\n乙方：李四');
  });

  test('without a start heading the body starts at the first line; an unrelated heading stays', () => {
    expect(legalOfficeBody(lines('# 催款函', '', '贵司欠款。', '## 结论', '尽快付款'), '律师函')).toBe('# 催款函\n\n贵司欠款。');
  });
});

describe('documentOfficeBody', () => {
  test('the body after the heading, found anywhere, up to an end heading, without status lines and the title line', () => {
    const reply = lines('计划如下 # 文档正文 第一段', '# 店铺周报', '已完成：文件已生成', '本周销量 120 单。', '**说明：**', '以上为估算');
    expect(documentOfficeBody(reply, '店铺周报')).toBe('本周销量 120 单。');
    expect(documentOfficeBody(lines('【表格正文】', '| a | b |', '【补充说明】：', 'x'), '')).toBe('| a | b |');
  });

  test('no body heading gives ""; a heading word inside other text is none', () => {
    expect(documentOfficeBody('这是正文内容', '标题')).toBe('');
    expect(documentOfficeBody('# 文档正文说明\n内容', '标题')).toBe('');
  });
});

describe('legalClauseText', () => {
  const contract = lines('第一条 租期', '一年。', '  第二条 租金', '每月 3000 元，', '按月支付。', '第3条 押金', '两个月。');
  test.each([
    ['请摘取第二条的内容', '第二条 租金\n每月 3000 元，\n按月支付。'],
    ['第3条', '第3条 押金\n两个月。'],
    ['租期', '第一条 租期\n一年。'],
    ['第九条', ''],
    ['   ', ''],
  ])('%s', (reference, clause) => {
    expect(legalClauseText(contract, reference)).toBe(clause);
  });
});

const table = (heading: string, ...rows: string[]) => lines(heading, rows[0]!, '| --- | :---: |', ...rows.slice(1), '');

describe('markdownSheets and sheetName', () => {
  test('two tables under one heading get the heading and the heading with " (2)"; a table without one is 表格', () => {
    const body = lines('| 项目 | 金额 |', '|---|---|', '| 房租 | `3000` |', '', '## 成本: 明细', '| a | b |', '| --- | ---: |', '| 1 | 2 |', '', '文字', '| c | d |', '|:---|---|', '| 3 | 4 |');
    expect(markdownSheets(body)).toEqual([
      { name: '表格', rows: [['项目', '金额'], ['房租', '3000']] },
      { name: '成本 明细', rows: [['a', 'b'], ['1', '2']] },
      { name: '成本 明细 (2)', rows: [['c', 'd'], ['3', '4']] },
    ]);
  });

  test('a name is cut to 31 characters, and shorter again so that its number suffix fits', () => {
    const heading = '## ' + '长'.repeat(40);
    const body = Array.from({ length: 12 }, () => table(heading, '| a | b |', '| 1 | 2 |')).join('\n');
    const names = markdownSheets(body).map((sheet) => sheet.name);
    expect(names[0]).toBe('长'.repeat(31));
    expect(names[1]).toBe('长'.repeat(27) + ' (2)');
    expect(names[11]).toBe('长'.repeat(26) + ' (12)');
  });

  test.each([
    ['**销售/退款[汇总]?**：', '销售 退款 汇总'],
    ['# *:*', '表格'],
    ['### 第一季度\t\t数据', '第一季度 数据'],
  ])('sheetName(%s) is %s', (heading, name) => {
    expect(sheetName(heading)).toBe(name);
  });
});

describe('excelBodyProblem', () => {
  const sheet = (...rows: string[]) => table('## 利润', '| 项目 | 收入 | 成本 |', ...rows);
  test.each([
    ['no table', '只有文字', 'Excel 任务没有返回可生成表格的标准行列数据'],
    ['a misplaced row', sheet('| 一月 | 10 | 5 |', '| 二月 | 10 | 5 | 多 |'), 'Excel 工作表“利润”第 3 行有 4 列，但表头有 3 列，数据发生错位'],
    ['an unprotected division', sheet('| 毛利率 | =B2/C2 | 1 |'), 'Excel 公式 利润 第 2 行第 2 列包含未保护的除法，必须使用 IFERROR 或 IF 处理零分母'],
    ['a division inside IFERROR', sheet('| 毛利率 | =IFERROR(B2/C2, 0) | 1 |'), null],
    ['a division inside IF testing the divisor', sheet('| 毛利率 | = if(C2=0, 0, B2/C2) | 1 |'), null],
    ['a sheet that does not exist', sheet("| 引用 | ='汇总'!B2 | 1 |"), 'Excel 公式引用了不存在的工作表“汇总”，实际工作表为：利润'],
    ['a sheet that exists', sheet("| 引用 | ='利润'!C2 | 1 |"), null],
    [
      'a SUM over its own cell (B5 in B2:B10)',
      sheet('| a | 1 | 1 |', '| b | 1 | 1 |', '| c | 1 | 1 |', '| 合计 | =sum($B$2:B10) | 1 |'),
      'Excel 公式 利润!sum($B$2:B10) 包含公式单元格自身，存在循环引用',
    ],
    ['the same SUM in C5', sheet('| a | 1 | 1 |', '| b | 1 | 1 |', '| c | 1 | 1 |', '| 合计 | 1 | =SUM(B2:B10) |'), null],
    ['a MAX over a range beside it', sheet('| a | =MAX(C2:C3) | 1 |'), null],
  ])('%s', (_case, body, problem) => {
    expect(excelBodyProblem(body)).toBe(problem);
  });
});

describe('body checks', () => {
  const long = (length: number, text = '') => text + '文'.repeat(length - text.length);
  test.each([
    ['finance, short', financeBodyProblem(long(39), 'docx'), '财务文档正文过短'],
    ['finance, Word', financeBodyProblem(long(40), 'docx'), null],
    ['finance, Excel without a table', financeBodyProblem(long(40, '| a |'), 'xlsx'), 'Excel 任务没有返回可生成表格的标准行列数据'],
    ['finance, Excel with a broken table', financeBodyProblem(lines(long(40), '| a | b |', '|---|---|', '| =1/0 | 1 |'), 'xlsx'), 'Excel 公式 表格 第 2 行第 1 列包含未保护的除法，必须使用 IFERROR 或 IF 处理零分母'],
    ['document, short', documentBodyProblem('  短  ', 'docx'), '文档正文过短'],
    ['document, Excel with two table lines', documentBodyProblem(lines(long(40), '| a |', '| b |'), 'xlsx'), null],
    ['document, Excel with one', documentBodyProblem(lines(long(40), '| a |'), 'xlsx'), 'Excel 任务没有返回可生成表格的标准行列数据'],
    ['legal, short', legalBodyProblem(long(99), '声明'), '文档正文过短'],
    ['legal, execution phrase', legalBodyProblem(long(150, '好的，我会为您起草'), '声明'), '文档正文包含执行回复话术'],
    ['legal, desktop not reached', legalBodyProblem(long(150, '无法访问您的电脑桌面'), '声明'), '文档正文包含执行回复话术'],
    ['legal, contract without 乙方', legalBodyProblem(long(150, '甲方：张三 第一条 租期'), '租赁合同'), '合同正文缺少主体或条款结构'],
    ['legal, contract without clauses', legalBodyProblem(long(150, '甲方：张三 乙方：李四'), '合作协议'), '合同正文缺少主体或条款结构'],
    ['legal, full contract', legalBodyProblem(long(150, '甲方：张三 乙方：李四 第1条'), '合作协议'), null],
    ['legal, dunning letter', legalBodyProblem(long(150), '合同催款函'), null],
  ])('%s', (_case, problem, expected) => {
    expect(problem).toBe(expected);
  });
});

describe('material checks', () => {
  test('previews must be whole and hold text', () => {
    expect(requireFullPreview({ text: '正文', truncated: false }, 'a.docx')).toBe('正文');
    expect(() => requireFullPreview({ text: '正文', truncated: true }, 'a.docx')).toThrow('《a.docx》读取不完整，请拆分资料后重试；本次未按残缺数据继续分析。');
    expect(() => requireFullPreview({ text: ' ' }, 'a.docx')).toThrow('《a.docx》没有提取到可读正文，本次未继续分析。');
    expect(() => requireLegalPreview({ truncated: true }, 'b.pdf')).toThrow('《b.pdf》超出完整读取范围，本次没有按全文审查或生成文件。请拆分文件后重试。');
    expect(() => requireLegalPreview({ text: null }, 'b.pdf')).toThrow('《b.pdf》没有可读取正文，请提供可复制文字或清晰图片。');
  });

  test.each([
    [['x'], 'API没有返回有效数据。'],
    [null, 'API没有返回有效数据。'],
    [{ status: 'waiting_user' }, 'API需要先完成登录或安全验证，本次未继续分析。'],
    [{ status: 'error' }, 'API失败或数据被截断，本次未继续分析。'],
    [{ status: 'ok', truncated: true }, 'API失败或数据被截断，本次未继续分析。'],
    [{ data: 'x'.repeat(60_000 - 11 + 1) }, 'API超过单次分析容量，请缩小数据范围后重试。'],
  ])('tool result %#', (result, text) => {
    expect(() => toolResultForAnalysis(result, 'API')).toThrow(text);
  });

  test('a tool result of exactly 60,000 JSON characters passes', () => {
    const result = { data: 'x'.repeat(60_000 - 11) };
    expect(toolResultForAnalysis(result, '网页正文')).toHaveLength(60_000);
  });

  test('chosen legal sources: each once, each matching one source, in the chosen order', () => {
    const sources = [{ id: 'a' }, { id: 'b' }, { id: 'b' }, { id: 'c' }];
    expect(pickLegalSources(['c', 'a'], sources)).toEqual([{ id: 'c' }, { id: 'a' }]);
    expect(() => pickLegalSources(['a', 'a'], sources)).toThrow('法律资料来源重复，请重新确认目标。');
    for (const ids of [['b'], ['z']]) {
      expect(() => pickLegalSources(ids, sources)).toThrow('模型选择的法律资料不属于本次会话的唯一来源，请明确引用目标资料。');
    }
  });

  test('legal material: 120,000 characters and four images at most', () => {
    expect(() => checkLegalMaterialSize('字'.repeat(120_000), 4)).not.toThrow();
    expect(() => checkLegalMaterialSize('字'.repeat(120_001), 0)).toThrow('本次法律材料总量超出完整分析范围，请拆分任务；没有截取部分内容冒充完整审查。');
    expect(() => checkLegalMaterialSize('', 5)).toThrow('本次选择的法律图片超过单次完整读取上限（4张），请拆分任务；没有忽略多余图片。');
  });

  test('the quoted message must be the one message with that id and some text', () => {
    const messages = [
      { id: 'm1', content: '原文' },
      { id: 'm2', content: '  ' },
    ];
    expect(quotedMessageText(null, messages)).toBeNull();
    expect(quotedMessageText('m1', messages)).toBe('原文');
    for (const id of ['m2', 'm3']) {
      expect(() => quotedMessageText(id, messages)).toThrow('没有找到模型指定的唯一原消息，请明确引用目标正文。');
    }
  });

  test('the stores of a browser profile; an empty profile id has none', () => {
    const stores = [{ profileId: 'p1', name: 'A' }, { profileId: 'p2', name: 'B' }, { name: 'C' }];
    expect(storesOfProfile(stores, 'p1')).toEqual([stores[0]]);
    expect(storesOfProfile(stores, '')).toEqual([]);
  });
});
