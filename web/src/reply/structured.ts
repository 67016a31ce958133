// Turning the lines of a reply section into display blocks (tables, rules, breaks, classed lines)
// and a line's text into inline pieces (plain text, bold runs, line breaks, web links).

import type { ReplySection } from './replyText';
import { PLAIN_SECTION_TITLE } from './replyText';

export type InlinePiece =
  | { kind: 'text'; text: string }
  | { kind: 'bold'; text: string }
  | { kind: 'break' }
  | { kind: 'link'; text: string; url: string };

export type ReplyBlock =
  | { kind: 'table'; header: string[]; rows: string[][] }
  | { kind: 'rule' }
  | { kind: 'break' }
  | { kind: 'line'; className: string; text: string };

export const SOURCE_SECTION_TITLES: readonly string[] = ['引用来源', '参考来源', '来源证据'];
export const COLLAPSIBLE_SECTION_TITLES: readonly string[] = ['话题', '推荐视频', '短视频达人', '直播达人'];
export const TALENT_SECTION_TITLES: readonly string[] = ['短视频达人', '直播达人'];

/** The text a section's copy button copies: its title (none for the plain section) and its lines. */
export function sectionCopyText(section: ReplySection): string {
  const parts = section.title === PLAIN_SECTION_TITLE ? section.lines : [section.title, ...section.lines];
  return parts.join('\n').trim();
}

function tableCells(line: string): string[] | null {
  const trimmed = line.trim();
  if (trimmed.length < 2 || !trimmed.startsWith('|') || !trimmed.endsWith('|')) return null;
  return trimmed
    .slice(1, -1)
    .split('|')
    .map((cell) => cell.trim());
}

const isDelimiterRow = (cells: string[]) => cells.every((cell) => /^:?-{3,}:?$/.test(cell));

const CHINESE_NUMBER = '[一二三四五六七八九十百千零〇两]';

export function lineClassName(raw: string): string {
  const start = raw.trimStart();
  if (start.startsWith('>')) return 'formatted-line structured-quote';
  const cleaned = start.replace(/^>\s?/, '').replace(/^#{1,6}\s*/, '').replaceAll('**', '').trimStart();
  if (new RegExp('^第(' + CHINESE_NUMBER + '+|\\d+)条').test(cleaned)) return 'formatted-line legal-clause';
  if (new RegExp('^(\\d+[.、]|' + CHINESE_NUMBER + '+[、.]|[（(](' + CHINESE_NUMBER + '+|\\d+)[）)])').test(cleaned)) {
    return 'formatted-line legal-numbered';
  }
  if (/^[-*•]\s/.test(cleaned)) return 'formatted-line legal-bullet';
  if (/^#{1,6}\s/.test(start) || /^\*\*.+\*\*$/.test(start.trimEnd())) return 'formatted-line legal-subheading';
  return 'formatted-line legal-paragraph';
}

export function replyBlocks(lines: readonly string[]): ReplyBlock[] {
  const blocks: ReplyBlock[] = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const header = tableCells(line);
    const delimiter = i + 1 < lines.length ? tableCells(lines[i + 1]!) : null;
    if (header && delimiter && delimiter.length === header.length && isDelimiterRow(delimiter)) {
      const rows: string[][] = [];
      let next = i + 2;
      for (; next < lines.length; next++) {
        const cells = tableCells(lines[next]!);
        if (!cells || cells.length !== header.length) break;
        rows.push(cells);
      }
      blocks.push({ kind: 'table', header, rows });
      i = next - 1;
    } else if (/^\s*-{3,}\s*$/.test(line)) {
      blocks.push({ kind: 'rule' });
    } else if (line.trim() === '') {
      blocks.push({ kind: 'break' });
    } else {
      blocks.push({ kind: 'line', className: lineClassName(line), text: line });
    }
  }
  return blocks;
}

/** Formula clean-up: LaTeX-style operators and text commands in model replies become plain text. */
export function cleanFormula(text: string): string {
  return text
    .replace(/\\\[|\\\]/g, '')
    // A command ends at the first character that is not a letter ("\times2"); a bare word must stand alone.
    .replace(/\\(times|div|cdot|pm)(?![A-Za-z])|\b(times|div|cdot|pm)\b/g, (_match, command?: string, word?: string) => {
      const name = command ?? word;
      return name === 'times' ? '×' : name === 'div' ? '÷' : name === 'cdot' ? '·' : '±';
    })
    .replace(/\\(?:text|mathrm|boxed)\{([^{}]*)\}/g, '$1')
    .replace(/\\([%$#&_{}])?/g, (_match, escaped: string | undefined) => escaped ?? '')
    .trim();
}

function boldPieces(text: string): InlinePiece[] {
  const pieces: InlinePiece[] = [];
  const pattern = /\*\*(.+?)\*\*/g;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    if (match.index > last) pieces.push({ kind: 'text', text: text.slice(last, match.index) });
    pieces.push({ kind: 'bold', text: match[1]! });
    last = match.index + match[0].length;
  }
  if (last < text.length) pieces.push({ kind: 'text', text: text.slice(last) });
  return pieces;
}

export function inlinePieces(raw: string): InlinePiece[] {
  const text = cleanFormula(raw)
    .replace(/^>\s?/, '')
    .replace(/^#{1,6}\s*/, '')
    .replace(/^[-*•]\s+/, '')
    .trimEnd();
  const pieces: InlinePiece[] = [];
  const segments = text.split(/<br\s*\/?>/i);
  segments.forEach((segment, index) => {
    if (index > 0) pieces.push({ kind: 'break' });
    const link = /\[([^\]]*)\]\((https?:\/\/[^)\s]+)\)/g;
    let last = 0;
    for (const match of segment.matchAll(link)) {
      if (match.index > last) pieces.push(...boldPieces(segment.slice(last, match.index)));
      pieces.push({ kind: 'link', text: match[1] || match[2]!, url: match[2]! });
      last = match.index + match[0].length;
    }
    if (last < segment.length) pieces.push(...boldPieces(segment.slice(last)));
  });
  return pieces;
}
