// Reading model replies: the reply text of a model call, the reply cut into titled sections,
// knowledge and web citations, source lists, and the attachment notes carried in message text.

import { charCount } from './chars';

export interface ReplySection {
  title: string;
  lines: string[];
}

export interface SourceCard {
  /** The markers citing the source ("K1", "W2", ...), or "来源" when a line carries none. */
  references: string[];
  title: string;
  publisher: string;
  /** Empty when the source has no web address. */
  url: string;
}

export const PLAIN_SECTION_TITLE = '回复说明';

export const KNOWN_SECTION_TITLES: readonly string[] = [
  '搜索摘要',
  '结论',
  '法律依据',
  '财税依据',
  '数据概览',
  '分析',
  '建议',
  '合同正文',
  '报告正文',
  '文档正文',
  '风险提示',
  '参考来源',
  '引用来源',
  '结果说明',
  '话题',
  '推荐视频',
  '短视频达人',
  '直播达人',
  '内容分析',
  '人物提示词',
  '场景提示词',
  '视频生成提示词',
  '音频与口播',
  '分镜脚本',
];

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function nonBlank(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

export function modelReplyText(result: unknown): string {
  if (!isRecord(result)) return '';
  for (const key of ['output_text', 'text', 'content']) {
    const value = result[key];
    if (nonBlank(value)) return value.trim();
  }
  const response = result.response;
  const choices = isRecord(response) ? response.choices : undefined;
  const first: unknown = Array.isArray(choices) ? choices[0] : undefined;
  const message = isRecord(first) ? first.message : undefined;
  const content = isRecord(message) ? message.content : undefined;
  if (typeof content === 'string') return content.trim();
  if (Array.isArray(content)) {
    return content
      .map((item: unknown) => (isRecord(item) && typeof item.text === 'string' ? item.text : ''))
      .filter((text) => text !== '')
      .join('\n');
  }
  return '';
}

/** A line without its leading heading marks and a "**" pair wrapping all of it. */
function stripHeadingMarks(line: string): string {
  let text = line.trim().replace(/^#{1,6}\s*/, '');
  const bold = /^\*\*(.*)\*\*$/.exec(text);
  if (bold) text = bold[1]!;
  return text.trim();
}

function headingTitle(line: string): string {
  let text = stripHeadingMarks(line).replace(/[：:]$/, '').trim();
  const bold = /^\*\*(.*)\*\*$/.exec(text);
  if (bold) text = bold[1]!.trim();
  const bracketed = /^【(.*)】$/.exec(text);
  if (bracketed) text = bracketed[1]!;
  return text.replace(/[：:]$/, '').trim();
}

function isContractTitle(text: string): boolean {
  if (charCount(text) > 50) return false;
  return /(合同|协议).*(模板|范本|正文)/.test(text) || /^(房屋|劳动|租赁|买卖|服务|合作|保密).*(合同|协议)/.test(text);
}

export function replySections(text: string): ReplySection[] {
  const sections: ReplySection[] = [];
  let current: ReplySection = { title: PLAIN_SECTION_TITLE, lines: [] };
  const hasContent = (section: ReplySection) => section.lines.some((line) => line.trim() !== '');
  const open = (title: string, firstLine?: string) => {
    if (hasContent(current)) sections.push(current);
    current = { title, lines: firstLine === undefined ? [] : [firstLine] };
  };

  for (const line of text.split(/\r?\n/)) {
    const title = headingTitle(line);
    if (KNOWN_SECTION_TITLES.includes(title)) {
      open(title);
    } else if (title !== '' && isContractTitle(title)) {
      open('合同正文', stripHeadingMarks(line));
    } else if (/^# /.test(line.trimStart()) && charCount(title.replaceAll('**', '')) <= 80 && title !== '') {
      open(title.replaceAll('**', ''));
    } else {
      current.lines.push(line);
    }
  }
  if (hasContent(current) || sections.length === 0) sections.push(current);
  return sections;
}

export function hasStructuredSections(text: string): boolean {
  return replySections(text).some((section) => section.title !== PLAIN_SECTION_TITLE);
}

const MARKER = /\[([A-Z])(\d+)\]/g;
const CITATION_LETTERS = 'KLPOSVW';

export function citationKeys(text: string): Set<string> {
  const keys = new Set<string>();
  for (const match of text.matchAll(MARKER)) {
    if (CITATION_LETTERS.includes(match[1]!)) keys.add(match[1]! + match[2]!);
  }
  return keys;
}

export function citesAny(text: string, keys: Iterable<string>): boolean {
  const cited = citationKeys(text);
  for (const key of keys) if (cited.has(key)) return true;
  return false;
}

export function citedIndexes(text: string, letter: string): Set<number> {
  const indexes = new Set<number>();
  for (const match of text.matchAll(MARKER)) {
    const number = Number(match[2]);
    if (match[1] === letter && number >= 1) indexes.add(number - 1);
  }
  return indexes;
}

/** Removes K and W markers that point past the sources the model was given. */
export function pruneCitations(text: string, knowledgeCount: number, webCount: number): string {
  return text
    .replace(/\[([KW])(\d+)\]/g, (marker, letter: string, digits: string) => {
      const number = Number(digits);
      const limit = letter === 'K' ? knowledgeCount : webCount;
      return number >= 1 && number <= limit ? marker : '';
    })
    .replace(/[ \t]+(?=[，。；：、])/g, '')
    .replace(/ {2,}/g, ' ');
}

const URL_PATTERN = /https?:\/\/[^\s｜|<>"'）)]+/;

function cleanSourceLine(line: string): string {
  return line
    .replace(/^\s*>\s?/, '')
    .replace(/^\s*#+\s*/, '')
    .replaceAll('**', '')
    .trimEnd()
    .trim();
}

export function sourceCards(lines: string[]): SourceCard[] {
  const entries: string[] = [];
  for (const raw of lines) {
    const line = cleanSourceLine(raw);
    if (line === '' || /^-{3,}$/.test(line)) continue;
    const last = entries.length - 1;
    if (/^https?:\/\/\S+$/.test(line) && last >= 0 && !URL_PATTERN.test(entries[last]!)) {
      entries[last] = entries[last] + ' ' + line;
    } else {
      entries.push(line);
    }
  }

  const cards: SourceCard[] = [];
  const byKey = new Map<string, SourceCard>();
  for (const entry of entries) {
    const marker = /^\[([HKWS]\d+)\]\s*/.exec(entry);
    const reference = marker ? marker[1]! : '来源';
    const rest = marker ? entry.slice(marker[0].length) : entry;
    const url = URL_PATTERN.exec(rest)?.[0] ?? '';
    const remainder = (url ? rest.replace(url, '') : rest).trim().replace(/[｜|]\s*$/, '');
    const parts = remainder
      .split(/[｜|]/)
      .map((part) => part.trim())
      .filter((part) => part !== '');
    const title = parts[0] ?? '法律资料';
    const publisher = parts.slice(1).join(' · ');
    const key = url !== '' ? 'url:' + url : 'text:' + title + '\u0000' + publisher;
    const known = byKey.get(key);
    if (known) {
      if (!known.references.includes(reference)) known.references.push(reference);
    } else {
      const card = { references: [reference], title, publisher, url };
      byKey.set(key, card);
      cards.push(card);
    }
  }
  return cards;
}

export interface WebSearchSource {
  title?: string | null;
  publisher?: string | null;
  summary?: string | null;
  url?: string | null;
}

export interface WebSearchResult {
  sources?: WebSearchSource[] | null;
  provider?: string | null;
  answer?: string | null;
}

export function webSearchReply(result: WebSearchResult | null | undefined, summary: string): string {
  let reply = '搜索摘要\n' + summary.trim();
  const sources = Array.isArray(result?.sources) ? result.sources : [];
  if (sources.length > 0) {
    const lines = sources
      .slice(0, 8)
      .map(
        (source, index) =>
          '[S' + (index + 1) + '] ' + (source.title ?? '') + '｜' + (source.publisher || result?.provider || '') + '｜' + (source.url ?? ''),
      );
    reply += '\n\n参考来源\n' + lines.join('\n');
  }
  return reply;
}

export function appendAttachmentNotes(text: string, attachments: readonly { name: string }[]): string {
  const trimmed = text.trim();
  const notes = attachments
    .filter((attachment) => !text.includes('【本次附件：' + attachment.name + '】'))
    .map((attachment) => '【附件：' + attachment.name + '】');
  if (notes.length === 0) return trimmed;
  return trimmed === '' ? notes.join('\n') : trimmed + '\n\n' + notes.join('\n');
}

export function stripAttachmentNotes(text: string): string {
  return text
    .split('\n')
    .filter((line) => !/^【(?:本次)?附件：.*】\s*$/.test(line.replace(/\r$/, '')))
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}
