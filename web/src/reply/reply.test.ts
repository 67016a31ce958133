import { describe, expect, it } from 'vitest';
import {
  appendAttachmentNotes,
  citationKeys,
  citedIndexes,
  citesAny,
  copywriterRouteLabel,
  dayText,
  documentActionLabel,
  fileCategory,
  financeActionLabel,
  hasStructuredSections,
  imageSizeFor,
  legalActionLabel,
  matchBySha256,
  mergeById,
  modelReplyText,
  officeFileIcon,
  officeFilesReadyText,
  platformId,
  pruneCitations,
  replySections,
  shortBytes,
  sourceCards,
  storeDataSummaryText,
  stripAttachmentNotes,
  videoCapturedText,
  webSearchReply,
} from './index';

describe('modelReplyText', () => {
  it.each([
    [null, ''],
    ['plain', ''],
    [{ output_text: '  ', text: ' 答复 ' }, '答复'],
    [{ content: ['x'] }, ''],
    [{ response: { choices: [{ message: { content: ' 内容 ' } }] } }, '内容'],
    [{ response: { choices: [{ message: { content: [{ text: 'a' }, { image: 1 }, { text: '' }, { text: 'b' }] } }] } }, 'a\nb'],
    [{ response: { choices: [] } }, ''],
  ])('%j', (result, text) => {
    expect(modelReplyText(result)).toBe(text);
  });
});

describe('replySections', () => {
  it('keeps a reply without headings as one plain section', () => {
    expect(replySections('第一行\n第二行')).toEqual([{ title: '回复说明', lines: ['第一行', '第二行'] }]);
    expect(replySections('')).toEqual([{ title: '回复说明', lines: [''] }]);
    expect(hasStructuredSections('只是回答')).toBe(false);
  });

  it('opens known, contract and level-one sections and drops empty ones', () => {
    const reply = [
      '## **结论：**',
      '可以签。',
      '【风险提示】',
      '',
      '注意违约金。',
      '# 房屋租赁合同',
      '第一条 租期一年。',
      '# 附录',
      '## 不是标题',
      '搜索摘要：',
    ].join('\n');
    expect(replySections(reply)).toEqual([
      { title: '结论', lines: ['可以签。'] },
      { title: '风险提示', lines: ['', '注意违约金。'] },
      { title: '合同正文', lines: ['房屋租赁合同', '第一条 租期一年。'] },
      { title: '附录', lines: ['## 不是标题'] },
    ]);
    expect(hasStructuredSections(reply)).toBe(true);
  });

  it('keeps the opening lines before the first heading', () => {
    expect(replySections('你好\n**分析**\n细节').map((section) => section.title)).toEqual(['回复说明', '分析']);
  });
});

describe('citations', () => {
  it('reads keys and indexes', () => {
    const text = '见[K1]与[W3]，另[S2][X9][K0]';
    expect([...citationKeys(text)]).toEqual(['K1', 'W3', 'S2', 'K0']);
    expect(citesAny(text, ['W3', 'K8'])).toBe(true);
    expect(citesAny(text, ['X9'])).toBe(false);
    expect([...citedIndexes(text, 'K')]).toEqual([0]);
  });

  it('prunes out-of-range K and W markers and tidies the spaces they leave', () => {
    expect(pruneCitations('依据 [K1] [K3]。网页 [W0] [W2]  与 [S9]、完', 2, 2)).toBe('依据 [K1]。网页 [W2] 与 [S9]、完');
  });
});

describe('sourceCards', () => {
  it('joins a lone address to the entry before it', () => {
    expect(sourceCards(['> **[W1] 平台规则｜抖音电商｜**', 'https://rules.example.com/a', '---', ''])).toEqual([
      { references: ['W1'], title: '平台规则', publisher: '抖音电商', url: 'https://rules.example.com/a' },
    ]);
  });

  it('merges entries citing the same address or the same title and publisher', () => {
    expect(
      sourceCards([
        '[K1] 电子商务法 | 全国人大 | https://law.example.com/e',
        '[W2] 电子商务法 https://law.example.com/e',
        '[K1] 电子商务法 | 全国人大 | https://law.example.com/e',
        '消费者权益保护法｜国务院',
        '[H1] 消费者权益保护法｜国务院',
        '[W5]',
      ]),
    ).toEqual([
      { references: ['K1', 'W2'], title: '电子商务法', publisher: '全国人大', url: 'https://law.example.com/e' },
      { references: ['来源', 'H1'], title: '消费者权益保护法', publisher: '国务院', url: '' },
      { references: ['W5'], title: '法律资料', publisher: '', url: '' },
    ]);
  });
});

describe('reply composition', () => {
  it('writes a web search reply with at most eight sources', () => {
    const sources = Array.from({ length: 9 }, (_, i) => ({ title: 't' + i, publisher: i === 0 ? '' : 'p', url: 'u' + i }));
    const reply = webSearchReply({ sources, provider: 'mcp' }, '  摘要  ');
    const lines = reply.split('\n');
    expect(lines.slice(0, 5)).toEqual(['搜索摘要', '摘要', '', '参考来源', '[S1] t0｜mcp｜u0']);
    expect(lines).toHaveLength(12);
    expect(webSearchReply({ sources: [] }, '无')).toBe('搜索摘要\n无');
  });

  it('adds and strips attachment notes', () => {
    const text = appendAttachmentNotes(' 请看 \n【本次附件：a.pdf】', [{ name: 'a.pdf' }, { name: 'b.xlsx' }]);
    expect(text).toBe('请看 \n【本次附件：a.pdf】\n\n【附件：b.xlsx】');
    expect(appendAttachmentNotes('', [{ name: 'c.png' }])).toBe('【附件：c.png】');
    expect(stripAttachmentNotes(text)).toBe('请看');
    expect(stripAttachmentNotes('上\n【附件：x】  \n\n\n\n下 【附件：y】')).toBe('上\n\n下 【附件：y】');
  });

  it('merges by id and matches by digest', () => {
    expect(mergeById([{ id: 'a', v: 1 }, { id: 'b', v: 1 }], [{ id: 'a', v: 2 }, { id: 'c', v: 3 }])).toEqual([
      { id: 'a', v: 2 },
      { id: 'b', v: 1 },
      { id: 'c', v: 3 },
    ]);
    const available = [{ sha256: 'x', n: 1 }, { sha256: 'x', n: 2 }, { n: 3 }, { sha256: 'y', n: 4 }];
    expect(matchBySha256([{ sha256: 'y' }, { sha256: 'z' }, {}, { sha256: 'x' }], available)).toEqual([
      { sha256: 'y', n: 4 },
      { sha256: 'x', n: 1 },
    ]);
  });

  it('names files by their desktop copy', () => {
    const files = [
      { name: 'stored.docx', desktopPath: '/home/u/Desktop/合同 (2).docx' },
      { name: 'b.xlsx', desktopPath: 'C:\\Users\\u\\Desktop\\表.xlsx' },
      { name: 'c.pdf' },
    ];
    expect(officeFilesReadyText(files, true)).toBe('文件已制作完成并保存到桌面：合同 (2).docx、表.xlsx、c.pdf。附件如下。');
    expect(officeFilesReadyText([{ name: 'c.pdf' }], false)).toBe('文件已制作完成：c.pdf。已加入文件库，附件如下。');
  });

  it.each([
    [{ dataStatus: 'no_data' }, '已完成抖店经营数据采集。当天营业额和订单数量暂无可统计数据，平台当前显示为 0 或“-”。'],
    [
      { shopName: '小店', transactionAmount: { value: '1,024.00' } },
      '已完成抖店经营数据采集。店铺：小店。当天营业额：1,024.00；订单数量：未读取到。',
    ],
  ])('store data summary %#', (summary, text) => {
    expect(storeDataSummaryText(summary)).toBe(text);
  });

  it('describes a captured video', () => {
    expect(videoCapturedText({ platform: 'douyin', desktopPath: '/d/Desktop/v.mp4' }, '视频')).toBe('已抓取抖音视频并保存到桌面：v.mp4');
    expect(videoCapturedText({ platform: 'xhs' }, '笔记视频')).toBe('已抓取小红书视频：笔记视频');
  });
});

describe('labels and formats', () => {
  it.each([
    ['a.PNG', null, null, 'image'],
    ['clip', 'video', null, 'video'],
    ['x.bin', null, 'image/webp', 'image'],
    ['data.tsv', null, null, 'sheet'],
    ['notes.md', null, null, 'document'],
    ['archive.zip', null, 'application/zip', 'other'],
  ])('fileCategory(%s, %s, %s)', (name, kind, mime, category) => {
    expect(fileCategory(name, kind, mime)).toBe(category);
  });

  it('picks office icons by ending', () => {
    expect([' 报告.DOCX ', 'a.xlsx', 'a.pptx'].map(officeFileIcon)).toEqual(['/file-icons/word.svg', '/file-icons/excel.svg', null]);
  });

  it('formats sizes and days', () => {
    expect([1023, 1024, 1536 * 1024].map(shortBytes)).toEqual(['1023 B', '1.0 KB', '1.5 MB']);
    expect(dayText(new Date(2026, 6, 1, 23, 59).getTime())).toBe('2026-07-01');
  });

  it.each([
    ['16:9', '2048 and 1080', '1920x1080'],
    ['16:9', '2K', '1920x1080'],
    ['1:1', '2K', '1024x1024'],
    ['9:16', '2048', '1080x1920'],
    ['16:9', '', '1536x864'],
    [' 9:16 ', '1080p', '1080x1920'],
    ['1:1', '', '1024x1024'],
    ['5:4', '2k', 'fallback'],
    ['', '2k', 'fallback'],
  ])('imageSizeFor(%s, %s)', (aspect, resolution, size) => {
    expect(imageSizeFor('fallback', aspect, resolution)).toBe(size);
  });

  it('asks only for sizes the designer accepts', () => {
    const accepted = ['1024x1024', '1080x1440', '1440x1080', '1920x1080', '1080x1920', '1536x1024', '1024x1536', '1024x1792', '1792x1024', '1536x864', '864x1536'];
    for (const aspect of ['1:1', '16:9', '9:16', '3:2', '2:3', '4:3', '3:4']) {
      for (const resolution of ['2K', '1080p', '']) expect(accepted).toContain(imageSizeFor(null, aspect, resolution));
    }
  });

  it('names routes and platforms', () => {
    expect(platformId('B站')).toBe('bilibili');
    expect(platformId('toString')).toBeNull();
    expect(copywriterRouteLabel('live_script')).toBe('直播话术创作');
    expect(copywriterRouteLabel('other')).toBeNull();
    expect(documentActionLabel('merge_split_pdf')).toBe('PDF 合并后拆分');
    expect(documentActionLabel('extract', 'pptx')).toBe('PowerPoint 内容摘取');
    expect(documentActionLabel('create', 'odt')).toBe('文档 创建');
    expect(documentActionLabel('translate', 'docx')).toBe('文档处理');
    expect(legalActionLabel('redraft')).toBe('法律文档起草');
    expect(legalActionLabel(undefined)).toBe('法律咨询分析');
    expect(financeActionLabel('create', 'finance_consult')).toBe('财务咨询');
    expect(financeActionLabel('export', 'finance_document')).toBe('导出财务文档');
    expect(financeActionLabel('', null)).toBe('财务分析');
  });
});
