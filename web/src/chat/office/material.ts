// Checks of the material the legal and finance turns hand to a model: document previews, tool results,
// the sources the model chose, the quoted message and the material's size. Each failure throws the
// text the user sees.

import { charCount } from '../../reply';
import type { DocumentPreview } from '../library';

// The parts of a preview the checks read; a reply may leave either out.
type PreviewText = { text?: DocumentPreview['text'] | null; truncated?: DocumentPreview['truncated'] | null };

const fail = (text: string): never => {
  throw new Error(text);
};

export function requireFullPreview(preview: PreviewText, name: string): string {
  if (preview.truncated) fail('《' + name + '》读取不完整，请拆分资料后重试；本次未按残缺数据继续分析。');
  const text = preview.text ?? '';
  if (text.trim() === '') fail('《' + name + '》没有提取到可读正文，本次未继续分析。');
  return text;
}

export function requireLegalPreview(preview: PreviewText, name: string): string {
  if (preview.truncated) fail('《' + name + '》超出完整读取范围，本次没有按全文审查或生成文件。请拆分文件后重试。');
  const text = preview.text ?? '';
  if (text.trim() === '') fail('《' + name + '》没有可读取正文，请提供可复制文字或清晰图片。');
  return text;
}

export const MAX_TOOL_RESULT_CHARS = 60_000;

/** A tool result as the JSON text given to the model, or the failure that stops the analysis. */
export function toolResultForAnalysis(result: unknown, label: string): string {
  if (typeof result !== 'object' || result === null || Array.isArray(result)) fail(label + '没有返回有效数据。');
  const record = result as Record<string, unknown>;
  if (record.status === 'waiting_user') fail(label + '需要先完成登录或安全验证，本次未继续分析。');
  if (record.status === 'failed' || record.status === 'error' || record.truncated === true) {
    fail(label + '失败或数据被截断，本次未继续分析。');
  }
  const text = JSON.stringify(result);
  if (charCount(text) > MAX_TOOL_RESULT_CHARS) fail(label + '超过单次分析容量，请缩小数据范围后重试。');
  return text;
}

/** The sources the model chose, in its order; each id must name exactly one source, and only once. */
export function pickLegalSources<S extends { id: string }>(ids: readonly string[], sources: readonly S[]): S[] {
  if (new Set(ids).size !== ids.length) fail('法律资料来源重复，请重新确认目标。');
  return ids.map((id) => {
    const matches = sources.filter((source) => source.id === id);
    if (matches.length !== 1) fail('模型选择的法律资料不属于本次会话的唯一来源，请明确引用目标资料。');
    return matches[0]!;
  });
}

export const MAX_LEGAL_MATERIAL_CHARS = 120_000;
export const MAX_LEGAL_IMAGES = 4;

export function checkLegalMaterialSize(text: string, imageCount: number): void {
  if (charCount(text) > MAX_LEGAL_MATERIAL_CHARS) {
    fail('本次法律材料总量超出完整分析范围，请拆分任务；没有截取部分内容冒充完整审查。');
  }
  if (imageCount > MAX_LEGAL_IMAGES) fail('本次选择的法律图片超过单次完整读取上限（4张），请拆分任务；没有忽略多余图片。');
}

/** The text of the message the model named; null when it named none. */
export function quotedMessageText(
  messageId: string | null | undefined,
  messages: readonly { id: string; content: string }[],
): string | null {
  if (!messageId) return null;
  const matches = messages.filter((message) => message.id === messageId && message.content.trim() !== '');
  if (matches.length !== 1) fail('没有找到模型指定的唯一原消息，请明确引用目标正文。');
  return matches[0]!.content;
}

export function storesOfProfile<S extends { profileId?: string | null }>(stores: readonly S[], profileId: string): S[] {
  if (profileId === '') return [];
  return stores.filter((store) => store.profileId === profileId);
}
