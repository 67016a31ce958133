// How long a request an expert's router takes. The route tools of the legal, finance, copywriter and
// store-manager experts take a prompt of at most 4,000 characters (the document and visual experts' take
// any): the composer says so before such a request is sent, and a route call refused for its prompt's
// length fails saying how long the request is and by how much it is too long.

import { errorMessage } from '../bridge/errorText';
import type { PageExpert, TemplateId } from '../experts/types';
import { charCount } from '../reply';
import type { PageAttachment, QuotedMessage } from '../types/messages';
import { quotedText } from './turn';
import { LEGAL_SOURCE_LINE, routedPromptText, savedPromptText } from './turns/legalFinanceText';

const ROUTE_PROMPT_LIMITS: Partial<Record<TemplateId, number>> = { legal: 4000, finance: 4000, copywriter: 4000, manager: 4000 };

// What the legal turn adds to every prompt it routes; the user did not write it.
const LEGAL_ADDITION = charCount('\n' + LEGAL_SOURCE_LINE);

// The gate's refusal of a route prompt over its schema's length.
const PROMPT_TOO_LONG = 'schema /properties/prompt/maxLength';

interface RequestLength {
  // The request's characters as the user gave it (text, quote and attachment names).
  chars: number;
  // How many characters the routed prompt has beyond what the router takes; 0 when it fits.
  excess: number;
}

/** The length of the request behind a routed prompt of an expert of `template`. */
function requestLength(template: TemplateId, routedPrompt: string): RequestLength {
  const routed = charCount(routedPrompt);
  const limit = ROUTE_PROMPT_LIMITS[template];
  return {
    chars: routed - (template === 'legal' ? LEGAL_ADDITION : 0),
    excess: limit === undefined ? 0 : Math.max(0, routed - limit),
  };
}

/** The prompt a desktop turn of `template` routes for the composer's trimmed text, quote and attachments. */
function composerRoutedPrompt(
  template: TemplateId,
  text: string,
  quote: QuotedMessage | null,
  attachments: readonly PageAttachment[],
): string {
  const quoted = quotedText(text, quote);
  if (template !== 'legal' && template !== 'finance') return quoted;
  return routedPromptText(template, savedPromptText(quoted, attachments), text, attachments);
}

const figure = (count: number) => count.toLocaleString('zh-CN');

const advice = (again: string) => '请删减后' + again + '，或把长文本保存为文件后作为附件发送。';

/** What the composer says of a request longer than its expert takes; "" for one that fits. */
export function composerLengthNote(
  expert: Pick<PageExpert, 'name' | 'templateId'>,
  text: string,
  quote: QuotedMessage | null,
  attachments: readonly PageAttachment[],
): string {
  const trimmed = text.trim();
  if (trimmed === '' || ROUTE_PROMPT_LIMITS[expert.templateId] === undefined) return '';
  const length = requestLength(expert.templateId, composerRoutedPrompt(expert.templateId, trimmed, quote, attachments));
  if (length.excess === 0) return '';
  return '当前内容共 ' + figure(length.chars) + ' 字，超出' + expert.name + '单次可处理的长度 ' + figure(length.excess) + ' 字。' + advice('再发送');
}

/** The failure of a request its expert's router refused for its length. */
function requestTooLongText(expertName: string, length: RequestLength): string {
  return (
    '本次请求共 ' +
    figure(length.chars) +
    ' 字，超出' +
    expertName +
    '单次可处理的长度 ' +
    figure(length.excess) +
    ' 字，没有执行任何操作。' +
    advice('重新发送')
  );
}

/**
 * A route call of `routedPrompt`: when the router refuses the prompt for its length, the call fails with
 * the request's length and its excess instead of the schema's words.
 */
export async function routeRequest<D>(expert: PageExpert, routedPrompt: string, call: () => Promise<D>): Promise<D> {
  try {
    return await call();
  } catch (error) {
    if (!errorMessage(error).includes(PROMPT_TOO_LONG)) throw error;
    const length = requestLength(expert.templateId, routedPrompt);
    if (length.excess === 0) throw error;
    throw new Error(requestTooLongText(expert.name, length));
  }
}
