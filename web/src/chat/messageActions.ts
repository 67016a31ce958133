// The actions under a message. Copying puts its text, with notes of its attachments, on the clipboard
// and, where the clipboard takes images, its pictures stacked into one PNG beside that text. Quoting
// hands it to the next turn.
import { pageAssetUrl } from '../bridge';
import { errorMessage } from '../bridge/errorText';
import { appendAttachmentNotes } from '../reply';
import { page, patchRun } from '../state/pageState';
import type { PageAttachment } from '../types/messages';

const COPIED_MS = 1500;
const IMAGE_GAP = 16;
const IMAGE_COPY_FAILED = '图片复制失败';

export interface StackedImages {
  width: number;
  height: number;
  tops: number[];
}

// Images one below the other: as wide as the widest, with a fixed gap between neighbours.
export function stackImages(sizes: readonly { width: number; height: number }[]): StackedImages {
  const tops: number[] = [];
  let height = 0;
  for (const [index, size] of sizes.entries()) {
    if (index > 0) height += IMAGE_GAP;
    tops.push(height);
    height += size.height;
  }
  return { width: Math.max(0, ...sizes.map((size) => size.width)), height, tops };
}

// The copied text: the content, then one note per attachment not already named in it.
export function messageCopyText(content: string, attachments: readonly { name: string }[]): string {
  return attachments.length ? appendAttachmentNotes(content, attachments) : content;
}

function loadImage(path: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(IMAGE_COPY_FAILED));
    image.src = pageAssetUrl(path);
  });
}

async function stackedPng(paths: readonly string[]): Promise<Blob> {
  const images = await Promise.all(paths.map(loadImage));
  const layout = stackImages(images.map((image) => ({ width: image.naturalWidth, height: image.naturalHeight })));
  const canvas = document.createElement('canvas');
  canvas.width = layout.width;
  canvas.height = layout.height;
  const context = canvas.getContext('2d');
  if (!context) throw new Error(IMAGE_COPY_FAILED);
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, layout.width, layout.height);
  images.forEach((image, index) => context.drawImage(image, 0, layout.tops[index]!));
  const blob = await new Promise<Blob | null>((resolve) => {
    try {
      canvas.toBlob(resolve, 'image/png');
    } catch {
      resolve(null);
    }
  });
  if (!blob) throw new Error(IMAGE_COPY_FAILED);
  return blob;
}

function clipboardTakesImages(): boolean {
  if (typeof ClipboardItem === 'undefined' || typeof navigator.clipboard?.write !== 'function') return false;
  const supports = (ClipboardItem as unknown as { supports?: (type: string) => boolean }).supports;
  return typeof supports === 'function' ? supports('image/png') : true;
}

async function writeClipboard(text: string, attachments: readonly PageAttachment[]): Promise<void> {
  const imagePaths = attachments.filter((item) => item.kind === 'image' && item.path).map((item) => item.path);
  if (imagePaths.length > 0 && clipboardTakesImages()) {
    const png = await stackedPng(imagePaths);
    try {
      await navigator.clipboard.write([
        new ClipboardItem({ 'image/png': png, 'text/plain': new Blob([text], { type: 'text/plain' }) }),
      ]);
      return;
    } catch {
      // Not every clipboard takes both at once: the text alone is still worth having.
    }
  }
  await navigator.clipboard.writeText(text);
}

export async function copyMessage(messageId: string, text: string, attachments: readonly PageAttachment[]): Promise<void> {
  const expertId = page.get().activeExpertId;
  try {
    await writeClipboard(messageCopyText(text, attachments), attachments);
    page.set({ copiedMessageId: messageId });
    setTimeout(() => {
      if (page.get().copiedMessageId === messageId) page.set({ copiedMessageId: null });
    }, COPIED_MS);
  } catch (error) {
    patchRun(expertId, { error: '复制失败：' + errorMessage(error) });
  }
}

export function quoteMessage(messageId: string, roleLabel: string, content: string, attachments: PageAttachment[]): void {
  page.set({ quote: { messageId, roleLabel, content, attachments } });
}
