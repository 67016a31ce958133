// The checks a cut body passes before any file is written; each answers the problem text or null.

import { charCount } from '../../reply';
import { CLAUSE_NUMBER } from './body';
import { excelBodyProblem, NO_TABLE_TEXT } from './sheets';

export type OfficeFormat = 'docx' | 'xlsx';

const tooShort = (body: string, minimum: number) => charCount(body.trim()) < minimum;
const tableLineCount = (body: string) => body.split('\n').filter((line) => line.includes('|')).length;

export function financeBodyProblem(body: string, format: OfficeFormat): string | null {
  if (tooShort(body, 40)) return '财务文档正文过短';
  if (format !== 'xlsx') return null;
  if (tableLineCount(body) < 2) return NO_TABLE_TEXT;
  return excelBodyProblem(body);
}

const EXECUTION_PHRASE = /好的[，,]?我会|可以[，,]?我将|已为您|文件已保存|保存到桌面|无法访问[\s\S]{0,8}?桌面/;

export function legalBodyProblem(body: string, title: string): string | null {
  if (tooShort(body, 100)) return '文档正文过短';
  if (EXECUTION_PHRASE.test(body)) return '文档正文包含执行回复话术';
  const isContract = /合同|协议/.test(title) && !/催款|催交付|通知|函/.test(title);
  if (isContract && (!body.includes('甲方') || !body.includes('乙方') || !CLAUSE_NUMBER.test(body))) {
    return '合同正文缺少主体或条款结构';
  }
  return null;
}

export function documentBodyProblem(body: string, format: OfficeFormat): string | null {
  if (tooShort(body, 40)) return '文档正文过短';
  if (format === 'xlsx' && tableLineCount(body) < 2) return NO_TABLE_TEXT;
  return null;
}
