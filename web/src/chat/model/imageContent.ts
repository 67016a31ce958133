// Images as parts of a model message, read from their local files through the shell's asset address,
// and the vision chat that reads them.

import { localAssetUrl } from '../../bridge';
import { findExpert } from '../../experts/experts';
import { modelReplyText } from '../../reply';
import type { PageAttachment } from '../../types/messages';
import { runCloudChat, type ChatMessage, type ContentPart } from './cloudChat';

export const MAX_MODEL_IMAGES = 4;
export const MAX_MODEL_IMAGE_BYTES = 8 * 1024 * 1024;

export const TOO_MANY_IMAGES_TEXT = '单次识图最多支持4张图片，请分批提交。';
export const IMAGES_TOO_LARGE_TEXT = '图片总大小超过8MB，请压缩或分批提交。';
export const IMAGE_ENCODING_FAILED_TEXT = '图片读取失败';
export const NO_VISION_IMAGES_TEXT = '语义路由要求识别图片，但本次没有可读取的图片附件。';

async function readImage(image: PageAttachment): Promise<Blob> {
  const unreadable = () => new Error('图片《' + image.name + '》读取失败。');
  try {
    const response = await fetch(localAssetUrl(image.path));
    if (!response.ok) throw unreadable();
    return await response.blob();
  } catch {
    throw unreadable();
  }
}

const BASE64_DIGITS = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
const BASE64_PAD = 61; // "="

// Base64 of a few megabytes at once: the digits are written as bytes and decoded in one go, far faster
// than building a binary string for btoa.
export function base64(data: Uint8Array): string {
  const out = new Uint8Array(Math.ceil(data.length / 3) * 4);
  let at = 0;
  let index = 0;
  for (; index + 2 < data.length; index += 3) {
    const bits = (data[index]! << 16) | (data[index + 1]! << 8) | data[index + 2]!;
    out[at++] = BASE64_DIGITS[bits >> 18]!;
    out[at++] = BASE64_DIGITS[(bits >> 12) & 63]!;
    out[at++] = BASE64_DIGITS[(bits >> 6) & 63]!;
    out[at++] = BASE64_DIGITS[bits & 63]!;
  }
  const rest = data.length - index;
  if (rest > 0) {
    const bits = (data[index]! << 16) | (rest === 2 ? data[index + 1]! << 8 : 0);
    out[at++] = BASE64_DIGITS[bits >> 18]!;
    out[at++] = BASE64_DIGITS[(bits >> 12) & 63]!;
    out[at++] = rest === 2 ? BASE64_DIGITS[(bits >> 6) & 63]! : BASE64_PAD;
    out[at++] = BASE64_PAD;
  }
  return new TextDecoder().decode(out);
}

async function dataUrl(bytes: Blob, mimeType: string): Promise<string> {
  try {
    const data = new Uint8Array(await bytes.arrayBuffer());
    return 'data:' + (bytes.type || mimeType || 'application/octet-stream') + ';base64,' + base64(data);
  } catch {
    throw new Error(IMAGE_ENCODING_FAILED_TEXT);
  }
}

/** The text, then each image attachment as a data URL; at most four images and 8 MiB together. */
export async function buildImageContent(text: string, attachments: readonly PageAttachment[]): Promise<ContentPart[]> {
  const parts: ContentPart[] = [{ type: 'text', text }];
  const images = attachments.filter((attachment) => attachment.kind === 'image');
  if (images.length > MAX_MODEL_IMAGES) throw new Error(TOO_MANY_IMAGES_TEXT);
  let total = 0;
  for (const image of images) {
    const bytes = await readImage(image);
    total += bytes.size;
    if (total > MAX_MODEL_IMAGE_BYTES) throw new Error(IMAGES_TOO_LARGE_TEXT);
    parts.push({ type: 'image_url', image_url: { url: await dataUrl(bytes, image.mimeType) } });
  }
  return parts;
}

export interface VisionChat {
  taskId: string;
  prompt: string;
  attachments: readonly PageAttachment[];
  systemPrompt: string;
  history: readonly { role: ChatMessage['role']; content: string }[];
  expertId: string;
}

/** The model's reading of the image attachments (each once) for the prompt. */
export async function runVisionChat(chat: VisionChat): Promise<string> {
  const seen = new Set<string>();
  const images = chat.attachments.filter((attachment) => {
    if (attachment.kind !== 'image' || seen.has(attachment.id)) return false;
    seen.add(attachment.id);
    return true;
  });
  if (images.length === 0) throw new Error(NO_VISION_IMAGES_TEXT);
  const content = await buildImageContent(chat.prompt, images);
  const answer = await runCloudChat({
    expertId: chat.expertId,
    taskId: chat.taskId,
    stepId: chat.taskId + '-vision-chat',
    request: {
      prompt: chat.prompt,
      messages: [
        { role: 'system', content: chat.systemPrompt },
        ...chat.history.map(({ role, content }) => ({ role, content })),
        { role: 'user', content },
      ],
      taskId: chat.taskId + ':vision-chat',
      extraPayload: { temperature: 0.1 },
    },
    memoryEnabled: false,
  });
  const text = modelReplyText(answer);
  if (text === '') throw new Error((findExpert(chat.expertId)?.name ?? '') + '没有返回有效的图片识别结果。');
  return text;
}
