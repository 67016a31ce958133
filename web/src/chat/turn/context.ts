// What one chat turn carries from its start to its end, and the per-template particulars that the
// skeleton's steps read.

import { turnErrorText } from '../../bridge/errorText';
import type { PageExpert, TemplateId } from '../../experts/types';
import { expertSwitches } from '../../state/switches';
import type { PageAttachment, PageMessage, QuotedMessage } from '../../types/messages';

export interface Turn {
  expert: PageExpert;
  channel: boolean;
  // The prompt as given (the input's, the trimmed composer text or the template's default).
  prompt: string;
  // The prompt behind the quote, when a quote is carried.
  text: string;
  attachments: PageAttachment[];
  quote: QuotedMessage | null;
  taskId: string;
  // The composer text a desktop turn took, given back when its message could not be saved.
  typed: string | null;
  userMessage: PageMessage | null;
}

// The task id prefix of each template's turns.
export const TASK_PREFIXES: Record<TemplateId, string> = {
  visual: 'visual-work',
  legal: 'legal-answer',
  finance: 'finance-answer',
  manager: 'manager-work',
  copywriter: 'copywriter-work',
  document: 'document-work',
};

export interface DefaultPrompts {
  attachments: string;
  quote: string;
}

// What a turn asks when the user sent only files or only a quote.
export const DEFAULT_PROMPTS: Record<TemplateId, DefaultPrompts> = {
  visual: { attachments: '请查看我发送的附件。', quote: '请继续处理引用内容。' },
  legal: { attachments: '请查看我发送的附件。', quote: '请结合引用内容继续分析。' },
  finance: { attachments: '请查看我发送的附件。', quote: '请结合引用内容继续分析。' },
  manager: { attachments: '请分析我发送的资料。', quote: '请继续处理引用内容。' },
  copywriter: { attachments: '请处理我发送的素材。', quote: '请继续处理引用内容。' },
  document: { attachments: '请处理我发送的文档。', quote: '请继续处理引用的文档。' },
};

// A failure as the chat view shows it; a sign-in failure names the expert's closed Office and search tools.
export function turnErrorFor(expertId: string, error: unknown): string {
  const switches = expertSwitches(expertId);
  return turnErrorText(error, { docxEnabled: switches.docx, xlsxEnabled: switches.xlsx, searchEnabled: switches.search });
}

/** "\n【本次附件：a、b】" naming a turn's attached files after its prompt; nothing without files. */
export function attachmentLine(attachments: readonly { name: string }[]): string {
  return attachments.length ? '\n【本次附件：' + attachments.map((attachment) => attachment.name).join('、') + '】' : '';
}

/**
 * The controlled browser's profile of an expert's turns: the prefix ("finance-", "copywriter-") and the
 * expert id, with characters outside A-Z, a-z, 0-9, ".", "_" and "-" replaced by "-", at most 128.
 */
export function browserProfileId(prefix: string, expertId: string): string {
  return (prefix + expertId).replace(/[^A-Za-z0-9._-]/g, '-').slice(0, 128);
}
