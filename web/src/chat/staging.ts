// The composer's attachments: files from the picker, the clipboard and drops are copied into the core's
// composer drafts and staged for the next message, at most 10 of them.

import {
  invokeCommand,
  invokeCommandWithBody,
  isDesktopShell,
  onWebviewFileDrop,
  type DropPosition,
  type FileDropEvent,
  type Unsubscribe,
} from '../bridge';
import { transportErrorText } from '../bridge/errorText';
import { currentExpert } from '../experts/experts';
import { page, patchRun } from '../state/pageState';
import { setCurrentPreview } from './turns/visual/design';
import { base64 } from './model/imageContent';
import type { AttachmentKind, PageAttachment } from '../types/messages';

export const ATTACHMENT_LIMIT = 10;
export const ATTACHMENT_LIMIT_TEXT = '每条消息最多添加 10 个附件';
export const DESKTOP_ONLY_TEXT = '请在Nuvra桌面软件中发送本地附件';

// The core's rules, checked before a file is read, so that nothing the core would refuse is read or
// sent: its kinds by extension, its size limits, and files only.
export const MAX_ATTACHMENT_BYTES = 104_857_600;
export const MAX_IMAGE_BYTES = 20_971_520;
export const TOO_LARGE_TEXT = '单个附件必须小于 100MB';
export const IMAGE_TOO_LARGE_TEXT = '图片必须小于 20MB';
export const UNSUPPORTED_TYPE_TEXT = '不支持该附件类型；禁止发送可执行文件和脚本';
export const FOLDER_TEXT = '仅支持拖入文件，不支持文件夹';
export const EMPTY_FILE_TEXT = '文件为空';
export const FAILED_PREFIX = '添加附件失败：';
export const DROP_FAILED_PREFIX = '拖入附件失败：';
// The names the core treats as images, and every name it stages.
const IMAGE_NAME = /\.(png|jpe?g|webp)$/i;
const STAGED_NAME = /\.(png|jpe?g|webp|mp4|mov|webm|md|pdf|pptx?|docx|xlsx?|csv|txt)$/i;
export const PICTURE_FORMATS_TEXT = '仅支持 PNG、JPG 和 WebP 图片';
// Picture formats the composer does not send, by extension, named as a seller knows them.
const PICTURE_FORMATS: Record<string, string> = {
  gif: 'GIF',
  bmp: 'BMP',
  dib: 'BMP',
  tif: 'TIFF',
  tiff: 'TIFF',
  heic: 'HEIC',
  heif: 'HEIF',
  avif: 'AVIF',
  psd: 'PSD',
  ico: 'ICO',
  icns: 'ICNS',
  svg: 'SVG',
  jp2: 'JPEG 2000',
  jxl: 'JPEG XL',
  tga: 'TGA',
  jfif: 'JFIF',
};

/**
 * The refusal of a picture in a format the composer does not send, naming that format: by the name's
 * extension, or, for a file the browser calls an image, its extension as it is. Null for anything else.
 */
export function pictureFormatRefusal(name: string, mimeType = ''): string | null {
  const extension = /\.([^./\\]+)$/.exec(name)?.[1]?.toLowerCase();
  if (!extension) return null;
  const format = Object.hasOwn(PICTURE_FORMATS, extension)
    ? PICTURE_FORMATS[extension]!
    : mimeType.toLowerCase().startsWith('image/')
      ? extension.toUpperCase()
      : null;
  return format ? `不支持 ${format} 图片；${PICTURE_FORMATS_TEXT}` : null;
}

// A refusal of the core, or of the rules above, with a kind it does not take said as the picture format
// it is when the name is a picture's.
function refusalOf(name: string, reason: string, mimeType = ''): string {
  return reason === UNSUPPORTED_TYPE_TEXT ? (pictureFormatRefusal(name, mimeType) ?? reason) : reason;
}

// A file copied into the composer drafts, as the core answers it.
export interface StagedComposerAttachment {
  path: string;
  name: string;
  kind: string;
  mimeType: string;
  sizeBytes: number;
}

function asAttachment(staged: StagedComposerAttachment): PageAttachment {
  const kind: AttachmentKind = staged.kind === 'image' || staged.kind === 'video' ? staged.kind : 'file';
  return { id: staged.path, kind, name: staged.name, path: staged.path, sizeBytes: staged.sizeBytes, mimeType: staged.mimeType };
}

function showError(expertId: string, error: string): void {
  patchRun(expertId, { error });
}

// Appends the entries whose path is not staged yet, keeping the first 10. A pending design preview no
// longer fits the new files, so it is dropped.
export function stageAttachments(list: StagedComposerAttachment[], expertId: string = currentExpert().id): void {
  page.set((state) => {
    const paths = new Set(state.attachments.map((item) => item.path));
    const added: PageAttachment[] = [];
    for (const staged of list) {
      if (paths.has(staged.path)) continue;
      paths.add(staged.path);
      added.push(asAttachment(staged));
    }
    return { attachments: [...state.attachments, ...added].slice(0, ATTACHMENT_LIMIT) };
  });
  setCurrentPreview(expertId, null);
  patchRun(expertId, { error: '' });
}

export function unstageAttachment(path: string, expertId: string = currentExpert().id): void {
  page.set((state) => ({ attachments: state.attachments.filter((item) => item.path !== path) }));
  setCurrentPreview(expertId, null);
}

function freePlaces(): number {
  return Math.max(0, ATTACHMENT_LIMIT - page.get().attachments.length);
}

// A text as a JSON string whose characters outside ASCII are written as escapes, so that the text holds
// one byte per character whatever the name.
export function asciiJson(text: string): string {
  return JSON.stringify(text).replace(/[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

// Bytes read and written as Base64 at a time: a multiple of 3, so that the pieces join into one Base64 text.
const STAGING_SLICE_BYTES = 3 * 1024 * 1024;

/**
 * The arguments of save_chat_attachment for a file, as a Blob of their JSON text. A file of up to 100 MiB
 * is never held as one string: its Base64 is made a slice at a time, and each piece goes into the Blob,
 * ASCII only like the rest of the text.
 */
export async function stagingBody(file: Blob, name: string, mimeType: string, sliceBytes = STAGING_SLICE_BYTES): Promise<Blob> {
  const parts: BlobPart[] = [`{"request":{"name":${asciiJson(name)},"mimeType":${asciiJson(mimeType)},"bytes":"`];
  for (let at = 0; at < file.size; at += sliceBytes) {
    const slice = new Uint8Array(await file.slice(at, at + sliceBytes).arrayBuffer());
    parts.push(new Blob([base64(slice)]));
  }
  parts.push('"}}');
  return new Blob(parts, { type: 'application/json' });
}

// The name a file is saved under: its own, else a screenshot or attachment name numbered by position.
export function attachmentName(file: { name: string; type: string }, position: number, now: number): string {
  if (file.name) return file.name;
  return file.type.startsWith('image/') ? `截图-${now}-${position}.png` : `附件-${position}`;
}

// The core's refusal of a file of this name and size, or null.
export function sizeRefusal(name: string, sizeBytes: number): string | null {
  if (sizeBytes <= 0 || sizeBytes > MAX_ATTACHMENT_BYTES) return TOO_LARGE_TEXT;
  if (IMAGE_NAME.test(name) && sizeBytes > MAX_IMAGE_BYTES) return IMAGE_TOO_LARGE_TEXT;
  return null;
}

// Why a file is not staged, judged from what the browser says of it without reading it; null when it
// may be read and sent. An empty file is said as such, not as one over the limit.
export function fileRefusal(name: string, sizeBytes: number, folder = false, mimeType = ''): string | null {
  if (folder) return FOLDER_TEXT;
  if (sizeBytes === 0) return EMPTY_FILE_TEXT;
  if (!STAGED_NAME.test(name)) return refusalOf(name, UNSUPPORTED_TYPE_TEXT, mimeType);
  return sizeRefusal(name, sizeBytes);
}

// The files of a drop, and which of them are folders (a browser hands a folder over as a file that
// cannot be read).
export function droppedFiles(transfer: DataTransfer): { files: File[]; folders: Set<File> } {
  const files: File[] = [];
  const folders = new Set<File>();
  for (const item of Array.from(transfer.items ?? [])) {
    if (item.kind !== 'file') continue;
    const file = item.getAsFile();
    if (!file) continue;
    files.push(file);
    if (item.webkitGetAsEntry?.()?.isDirectory) folders.add(file);
  }
  return files.length > 0 ? { files, folders } : { files: Array.from(transfer.files), folders };
}

// One text for what was not staged: each reason once with the names it refused, then how many files
// found no place.
export function refusalText(refused: Array<{ name: string; reason: string }>, leftOut: number, prefix = FAILED_PREFIX): string {
  const names = new Map<string, string[]>();
  for (const { name, reason } of refused) names.set(reason, [...(names.get(reason) ?? []), name]);
  const parts = [...names].map(([reason, list]) => `${prefix}${reason}（${list.join('、')}）`);
  if (leftOut > 0) parts.push(`${ATTACHMENT_LIMIT_TEXT}，另有 ${leftOut} 个文件未添加`);
  return parts.join('；');
}

// The picker: refused with 10 staged, else the hidden file field opens.
export function pickFiles(openField: () => void, expertId: string = currentExpert().id): void {
  if (freePlaces() === 0) showError(expertId, ATTACHMENT_LIMIT_TEXT);
  else openField();
}

// Saves the files that may be staged and fit, one after another, and stages them together at the end.
// Each file is judged before any is read: folders, empty files, kinds the core does not take and files
// over its limits are refused by name, and those beyond the free places are counted; the rest are
// saved all the same, and a save that fails is named with the core's reason.
export async function stageFiles(
  files: File[],
  expertId: string = currentExpert().id,
  isFolder: (file: File) => boolean = () => false,
): Promise<void> {
  if (files.length === 0) return;
  if (!isDesktopShell()) return showError(expertId, DESKTOP_ONLY_TEXT);
  const free = freePlaces();
  if (free === 0) return showError(expertId, ATTACHMENT_LIMIT_TEXT);
  const now = Date.now();
  const refused: Array<{ name: string; reason: string }> = [];
  const fitting: Array<{ file: File; name: string }> = [];
  files.forEach((file, index) => {
    const name = attachmentName(file, index + 1, now);
    const reason = fileRefusal(name, file.size, isFolder(file), file.type);
    if (reason) refused.push({ name, reason });
    else fitting.push({ file, name });
  });
  const taken = fitting.slice(0, free);
  const leftOut = fitting.length - taken.length;
  page.set({ staging: taken.length > 0 });
  try {
    const saved: StagedComposerAttachment[] = [];
    for (const { file, name } of taken) {
      try {
        // As Base64, which the core reads at the cost of the text; a list of numbers would cost it a
        // parsed value per byte.
        const body = await stagingBody(file, name, file.type || 'application/octet-stream');
        saved.push(await invokeCommandWithBody<StagedComposerAttachment>('save_chat_attachment', body));
      } catch (error) {
        refused.push({ name, reason: refusalOf(name, transportErrorText(error), file.type) });
      }
    }
    if (saved.length > 0) stageAttachments(saved, expertId);
  } finally {
    page.set({ staging: false });
  }
  if (refused.length > 0 || leftOut > 0) showError(expertId, refusalText(refused, leftOut));
}

// Pasted text without the attachment lines a copied message carries, at most one blank line in a row.
export function cleanPastedText(text: string): string {
  return text
    .split('\n')
    .filter((line) => {
      const bare = line.trim();
      return !((bare.startsWith('【附件：') || bare.startsWith('【本次附件：')) && bare.endsWith('】'));
    })
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

export interface PasteEventLike {
  clipboardData: { files: ArrayLike<File>; getData(type: string): string } | null;
  preventDefault(): void;
}

// A paste with files: its cleaned text joins the composer text and the files are staged. A paste
// without files is left to the text field.
export function pasteIntoComposer(event: PasteEventLike, expertId: string = currentExpert().id): Promise<void> | null {
  const files = Array.from(event.clipboardData?.files ?? []);
  if (files.length === 0) return null;
  const text = cleanPastedText(event.clipboardData?.getData('text/plain') ?? '');
  event.preventDefault();
  if (text) {
    const current = page.get().composerText;
    page.set({ composerText: current.trim() !== '' ? current.trimEnd() + '\n' + text : text });
  }
  return stageFiles(files, expertId);
}

export interface BoxRect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The shell reports device pixels; the box is measured in CSS pixels. Edges count as inside.
export function dropInside(position: DropPosition, pixelRatio: number, box: BoxRect): boolean {
  const ratio = pixelRatio > 0 ? pixelRatio : 1;
  const x = position.x / ratio;
  const y = position.y / ratio;
  return x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
}

// One file-drop event of the shell. `box` measures the composer box, null when there is none.
export async function handleFileDrop(event: FileDropEvent, box: () => BoxRect | null, pixelRatio: number): Promise<void> {
  if (event.kind === 'leave') {
    page.set({ dragActive: false });
    return;
  }
  const rect = page.get().view === 'chat' ? box() : null;
  if (!rect) return;
  const inside = dropInside(event.position, pixelRatio, rect);
  if (event.kind !== 'drop') {
    page.set({ dragActive: inside });
    return;
  }
  page.set({ dragActive: false });
  if (!inside || event.paths.length === 0) return;
  const expertId = currentExpert().id;
  if (freePlaces() === 0) return showError(expertId, ATTACHMENT_LIMIT_TEXT);
  // One path at a time, so that a folder or a file the core refuses costs only itself, and nothing is
  // copied beyond the free places.
  const staged: StagedComposerAttachment[] = [];
  const refused: Array<{ name: string; reason: string }> = [];
  let leftOut = 0;
  page.set({ staging: true });
  try {
    for (const path of event.paths) {
      if (staged.length >= freePlaces()) {
        leftOut += 1;
        continue;
      }
      try {
        staged.push(...(await invokeCommand<StagedComposerAttachment[]>('stage_chat_attachments', { paths: [path] })));
      } catch (error) {
        const name = path.slice(path.lastIndexOf('/') + 1) || path;
        refused.push({ name, reason: refusalOf(name, transportErrorText(error)) });
      }
    }
    if (staged.length > 0) stageAttachments(staged, expertId);
  } finally {
    page.set({ staging: false });
  }
  if (refused.length > 0 || leftOut > 0) showError(expertId, refusalText(refused, leftOut, DROP_FAILED_PREFIX));
}

// Listens to the shell's file drops over the composer box; resolves to the function that stops.
export async function watchFileDrops(box: () => BoxRect | null): Promise<Unsubscribe | null> {
  try {
    return await onWebviewFileDrop((event) => void handleFileDrop(event, box, window.devicePixelRatio || 1));
  } catch (error) {
    showError(currentExpert().id, '拖拽监听启动失败：' + transportErrorText(error));
    return null;
  }
}
