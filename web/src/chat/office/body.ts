// Cutting the deliverable body of a Word or Excel file out of an expert's reply. The finance, legal and
// document experts mark their bodies differently, so each has its own rule.

const lf = (text: string) => text.replace(/\r\n?/g, '\n');

const FINANCE_BODY_START = ['报告正文', '文档正文', '正文'];
const FINANCE_BODY_END = ['引用来源', '说明', '风险提示'];
const LEGAL_BODY_START = ['合同正文', '协议正文', '法律文书正文', '证明正文', '文档正文', '正文'];
const LEGAL_BODY_END = ['结论', '法律依据', '分析', '建议', '风险提示', '引用来源'];
const DOCUMENT_BODY_START = ['文档正文', '报告正文', '方案正文', '表格正文', '正文'];
const DOCUMENT_BODY_END = ['引用来源', '补充说明', '说明', '风险提示', '执行结果'];

const DESKTOP_STATUS_PREFIXES = ['桌面文件状态：', '桌面文件状态:', '文件已保存到桌面：', '文件已保存到桌面:'];

function unwrapBold(text: string): string {
  const bold = /^\*\*(.*)\*\*$/.exec(text);
  return bold ? bold[1]! : text;
}

/**
 * A heading line as its bare title: without its "#" marks, a "**" pair around it and one trailing colon.
 * The bold pair is taken off on either side of the colon, so "**报告正文**：" and "**报告正文：**" both
 * read "报告正文".
 */
export function cleanHeading(line: string): string {
  let text = line.trim().replace(/^#{1,6} */, '');
  text = unwrapBold(text).replace(/[：:]$/, '');
  return unwrapBold(text.trim()).trim();
}

function isDesktopStatusLine(line: string): boolean {
  const bare = line.replaceAll('**', '').trim();
  return DESKTOP_STATUS_PREFIXES.some((prefix) => bare.startsWith(prefix));
}

/** The reply without the lines that report a desktop copy. */
export function withoutDesktopStatusLines(reply: string): string {
  return lf(reply)
    .split('\n')
    .filter((line) => !isDesktopStatusLine(line))
    .join('\n')
    .trim();
}

export function financeOfficeBody(reply: string, title: string): string {
  const text = withoutDesktopStatusLines(reply);
  const lines = text.split('\n');
  const start = lines.findIndex((line) => FINANCE_BODY_START.includes(cleanHeading(line)));
  if (start >= 0) {
    const rest = lines.slice(start + 1);
    const end = rest.findIndex((line) => FINANCE_BODY_END.includes(cleanHeading(line)));
    const body = (end >= 0 ? rest.slice(0, end) : rest).join('\n').trim();
    if (body !== '') return body;
  }
  const sources = lines.findIndex((line) => cleanHeading(line) === '引用来源');
  const kept = (sources >= 0 ? lines.slice(0, sources) : lines).join('\n').trim().split('\n');
  const wanted = title.trim();
  if (wanted !== '' && cleanHeading(kept[0] ?? '').includes(wanted)) kept.shift();
  return kept.join('\n').trim();
}

const legalHeadingValue = (line: string) => line.replace(/^[#\s]+/, '').trim();
const withoutTemplateWord = (text: string) => text.trim().replace(/(模板|文档)$/, '').trim();

export function legalOfficeBody(reply: string, title: string): string {
  const lines = lf(reply).split('\n');
  const start = lines.findIndex((line) => LEGAL_BODY_START.includes(legalHeadingValue(line)));
  const rest = start >= 0 ? lines.slice(start + 1) : lines;
  const end = rest.findIndex((line) => LEGAL_BODY_END.includes(legalHeadingValue(line)));
  let body = (end >= 0 ? rest.slice(0, end) : rest)
    .filter((line) => !/^\s*-{3,}\s*$/.test(line))
    .map((line) => line.replace(/\[[KW]\d+\]/g, '').trimEnd());
  const isBlank = (line: string | undefined) => line !== undefined && line.trim() === '';
  while (isBlank(body[0])) body.shift();
  while (isBlank(body[body.length - 1])) body.pop();

  const first = body[0];
  if (first !== undefined && /^#{1,6} /.test(first)) {
    const heading = withoutTemplateWord(legalHeadingValue(first));
    const wanted = withoutTemplateWord(title);
    if (heading !== '' && wanted !== '' && (heading.includes(wanted) || wanted.includes(heading))) {
      body = body.slice(1);
      while (isBlank(body[0])) body.shift();
    }
  }
  return body.join('\n').trim();
}

const DOCUMENT_START = new RegExp(
  '#{1,6}[ \\t]*(?:' + DOCUMENT_BODY_START.join('|') + ')(?=\\s|$)|【(?:' + DOCUMENT_BODY_START.join('|') + ')】',
);

function bareTitle(text: string): string {
  let bare = unwrapBold(text.trim()).trim();
  const bracketed = /^【(.*)】$/.exec(bare);
  if (bracketed) bare = bracketed[1]!.trim();
  return bare.replace(/[：:]$/, '').trim();
}

// Twice, so a colon outside the bold pair or the brackets ("**说明**：", "【说明】：") goes too.
const documentLineValue = (line: string) => bareTitle(bareTitle(line.trim().replace(/^#+\s*/, '')));

const EXECUTION_STATUS_LINE = /^\s*(?:已完成|已保存|保存到桌面|附件如下)/;

/** The body after a "文档正文"-like heading found anywhere in the reply; "" without one. */
export function documentOfficeBody(reply: string, title: string): string {
  const text = lf(reply);
  const heading = DOCUMENT_START.exec(text);
  if (!heading) return '';
  const lines = text.slice(heading.index + heading[0].length).split('\n');
  const end = lines.findIndex((line) => DOCUMENT_BODY_END.includes(documentLineValue(line)));
  const body = (end >= 0 ? lines.slice(0, end) : lines)
    .filter((line) => !EXECUTION_STATUS_LINE.test(line))
    .join('\n')
    .trim();
  const wanted = title.trim();
  if (wanted === '') return body;
  const bodyLines = body.split('\n');
  const titleLine = bodyLines.findIndex((line) => documentLineValue(line) === wanted);
  return titleLine >= 0 ? bodyLines.slice(titleLine + 1).join('\n').trim() : body;
}

/** A clause number: 第, Chinese numerals or digits, 条. */
export const CLAUSE_NUMBER = /第[一二三四五六七八九十百零〇\d]+条/;

/** The lines of one clause ("第三条", "第12条") of a legal text, up to the next clause; "" when absent. */
export function legalClauseText(text: string, reference: string): string {
  if (reference.trim() === '') return '';
  const wanted = CLAUSE_NUMBER.exec(reference)?.[0] ?? reference.trim();
  const lines = lf(text).split('\n');
  const start = lines.findIndex((line) => line.includes(wanted));
  if (start < 0) return '';
  const next = lines.slice(start + 1).findIndex((line) => new RegExp('^\\s*' + CLAUSE_NUMBER.source).test(line));
  return lines
    .slice(start, next >= 0 ? start + 1 + next : lines.length)
    .join('\n')
    .trim();
}
