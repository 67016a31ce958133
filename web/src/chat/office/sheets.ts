// Markdown tables of an Excel body as worksheets, and the faults that would make a broken workbook.

import { charCount, firstChars } from '../../reply';
import { cleanHeading } from './body';

export interface Sheet {
  name: string;
  /** The header row first, then the data rows. */
  rows: string[][];
}

export const NO_TABLE_TEXT = 'Excel 任务没有返回可生成表格的标准行列数据';

const MAX_SHEET_NAME = 31;
const FALLBACK_SHEET_NAME = '表格';

function cells(line: string): string[] {
  return line
    .trim()
    .replace(/^\|/, '')
    .replace(/\|$/, '')
    .split('|')
    .map((cell) => cell.trim().replace(/^`/, '').replace(/`$/, ''));
}

function isSeparatorRow(line: string | undefined): boolean {
  if (line === undefined) return false;
  return line
    .trim()
    .replace(/^\|/, '')
    .replace(/\|$/, '')
    .split('|')
    .every((cell) => /^:?-{3,}:?$/.test(cell.trim()));
}

function tableHeading(lines: readonly string[], tableStart: number): string {
  for (let index = tableStart - 1; index >= 0; index--) {
    const line = lines[index]!.trim();
    if (line !== '' && line !== '---' && (line.startsWith('#') || line.startsWith('**'))) return line;
  }
  return FALLBACK_SHEET_NAME;
}

/** A worksheet name for a heading: Excel's forbidden characters become spaces, at most 31 characters. */
export function sheetName(heading: string): string {
  const name = cleanHeading(heading)
    .replace(/[[\]:*?/\\\u0000-\u001f]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  return firstChars(name === '' ? FALLBACK_SHEET_NAME : name, MAX_SHEET_NAME);
}

function uniqueName(base: string, taken: ReadonlySet<string>): string {
  if (!taken.has(base)) return base;
  for (let number = 2; number <= 999; number++) {
    const suffix = ' (' + number + ')';
    const name = firstChars(base, MAX_SHEET_NAME - charCount(suffix)) + suffix;
    if (!taken.has(name)) return name;
  }
  return FALLBACK_SHEET_NAME;
}

/** Every Markdown table of a body, each named by the nearest heading above it. */
export function markdownSheets(body: string): Sheet[] {
  const lines = body.replace(/\r\n?/g, '\n').split('\n');
  const sheets: Sheet[] = [];
  const taken = new Set<string>();
  let index = 0;
  while (index < lines.length) {
    if (!lines[index]!.includes('|') || !isSeparatorRow(lines[index + 1])) {
      index++;
      continue;
    }
    const rows = [cells(lines[index]!)];
    let next = index + 2;
    while (next < lines.length && lines[next]!.includes('|')) rows.push(cells(lines[next++]!));
    const name = uniqueName(sheetName(tableHeading(lines, index)), taken);
    taken.add(name);
    sheets.push({ name, rows });
    index = next;
  }
  return sheets;
}

function columnNumber(letters: string): number {
  let number = 0;
  for (const letter of letters.toUpperCase()) number = number * 26 + (letter.charCodeAt(0) - 64);
  return number;
}

const CELL = String.raw`\$?([A-Za-z]{1,3})\$?(\d+)`;
const AGGREGATE_OVER_RANGE = new RegExp(String.raw`\b(?:SUM|AVERAGE|MIN|MAX)\s*\(\s*` + CELL + String.raw`\s*:\s*` + CELL + String.raw`\s*\)`, 'gi');
const QUOTED_SHEET_REFERENCE = /'([^']+)'!/g;

function formulaProblem(formula: string, sheet: Sheet, names: readonly string[], row: number, column: number): string | null {
  const compact = formula.toUpperCase().replace(/\s/g, '');
  if (formula.includes('/') && !compact.startsWith('=IFERROR(') && !compact.startsWith('=IF(')) {
    return 'Excel 公式 ' + sheet.name + ' 第 ' + row + ' 行第 ' + column + ' 列包含未保护的除法，必须使用 IFERROR 或 IF 处理零分母';
  }
  for (const reference of formula.matchAll(QUOTED_SHEET_REFERENCE)) {
    if (!names.includes(reference[1]!)) {
      return 'Excel 公式引用了不存在的工作表“' + reference[1] + '”，实际工作表为：' + names.join('、');
    }
  }
  for (const match of formula.matchAll(AGGREGATE_OVER_RANGE)) {
    const [columnA, columnB] = [columnNumber(match[1]!), columnNumber(match[3]!)];
    const [rowA, rowB] = [Number(match[2]), Number(match[4])];
    const insideColumns = column >= Math.min(columnA, columnB) && column <= Math.max(columnA, columnB);
    const insideRows = row >= Math.min(rowA, rowB) && row <= Math.max(rowA, rowB);
    if (insideColumns && insideRows) return 'Excel 公式 ' + sheet.name + '!' + match[0] + ' 包含公式单元格自身，存在循环引用';
  }
  return null;
}

/** The first fault of an Excel body: no table, a row of the wrong width, or a formula that breaks. */
export function excelBodyProblem(body: string): string | null {
  const sheets = markdownSheets(body);
  if (sheets.length === 0) return NO_TABLE_TEXT;
  const names = sheets.map((sheet) => sheet.name);
  for (const sheet of sheets) {
    const width = sheet.rows[0]!.length;
    const misfit = sheet.rows.findIndex((row, index) => index > 0 && row.length !== width);
    if (misfit > 0) {
      return (
        'Excel 工作表“' + sheet.name + '”第 ' + (misfit + 1) + ' 行有 ' + sheet.rows[misfit]!.length + ' 列，但表头有 ' + width + ' 列，数据发生错位'
      );
    }
    for (const [rowIndex, row] of sheet.rows.entries()) {
      for (const [cellIndex, cell] of row.entries()) {
        const formula = cell.trim();
        if (!formula.startsWith('=')) continue;
        const problem = formulaProblem(formula, sheet, names, rowIndex + 1, cellIndex + 1);
        if (problem) return problem;
      }
    }
  }
  return null;
}
