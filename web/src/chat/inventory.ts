// The file candidates a turn hands to its router: each gets a resource key ("file-1", "file-2", ...) and
// stands for one file target that a later step (reading, deleting) can act on.

import { invokeCommand } from '../bridge';
import { commandErrorText } from '../bridge/errorText';
import type { AttachmentKind, AttachmentScope, ScopedAttachment } from '../types/messages';

export type FileCategory = 'image' | 'video' | 'sheet' | 'document' | 'other';

// One file candidate as a router reads it.
export interface AttachmentContext {
  name: string;
  kind: AttachmentKind;
  mimeType: string | null;
  scope: AttachmentScope;
  sizeBytes: number;
  resourceKey: string;
  contentIdentity: string | null;
  duplicateOfResourceKey: string | null;
  conversationId: string | null;
  messageId: string | null;
  taskId: string | null;
  messageRole: string | null;
}

// The file a resource key stands for.
export interface FileTarget {
  id: string;
  resourceId: string;
  name: string;
  category: FileCategory;
  source: 'local' | 'cloud';
  path?: string;
  url?: string;
  mimeType: string | null;
  sizeBytes: number;
  createdAt: number | null;
}

export interface FileInventory {
  contexts: AttachmentContext[];
  targetsByKey: Record<string, FileTarget>;
}

export const INVENTORY_LIMIT = 1000;
export const INVENTORY_TOO_LARGE_TEXT = '文件库存超过 1000 项，无法在不遗漏候选的情况下安全执行批量删除。';
export const CLOUD_LIBRARY_FAILED_PREFIX = '云端文件库读取失败：';
export const NO_DELETE_KEYS_TEXT = '语义路由没有返回要删除的文件候选。';

// What the core lists beside the conversation's own attachments.
interface DesktopFileCandidate {
  name: string;
  path: string;
  kind?: string;
  mimeType?: string | null;
  sizeBytes?: number;
}

export interface LocalLibraryItem {
  id: string;
  resourceId: string;
  name: string;
  kind?: string;
  mimeType?: string | null;
  path?: string;
  sizeBytes?: number;
  createdAtMs?: number;
}

export interface CloudAsset {
  id: string;
  object_key?: string | null;
  type?: string | null;
  mime_type?: string | null;
  public_url?: string | null;
  size?: number | null;
  created_at?: string | number | null;
}

const CATEGORY_EXTENSIONS: [FileCategory, string[]][] = [
  ['image', ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp']],
  ['video', ['mp4', 'mov', 'mkv', 'webm', 'avi']],
  ['sheet', ['xls', 'xlsx', 'csv', 'tsv']],
  ['document', ['doc', 'docx', 'pdf', 'txt', 'md', 'rtf']],
];

function extensionOf(name: string): string {
  const base = name.slice(name.lastIndexOf('/') + 1);
  const dot = base.lastIndexOf('.');
  return dot < 0 ? '' : base.slice(dot + 1).toLowerCase();
}

// The page's category of a file: its kind first, then its MIME type (images and videos), then its extension.
export function fileCategory(file: { kind?: string | null; mimeType?: string | null; name: string }): FileCategory {
  const mime = (file.mimeType ?? '').toLowerCase();
  const extension = extensionOf(file.name);
  for (const [category, extensions] of CATEGORY_EXTENSIONS) {
    if (file.kind === category) return category;
    if ((category === 'image' || category === 'video') && mime.startsWith(category + '/')) return category;
    if (extensions.includes(extension)) return category;
  }
  return 'other';
}

function kindOfCategory(category: FileCategory): AttachmentKind {
  return category === 'image' || category === 'video' ? category : 'file';
}

function lastSegment(text: string): string {
  return text.slice(text.lastIndexOf('/') + 1);
}

function timeOf(value: unknown): number | null {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value !== 'string') return null;
  const parsed = Date.parse(value);
  return Number.isNaN(parsed) ? null : parsed;
}

interface Candidate {
  context: Omit<AttachmentContext, 'resourceKey' | 'duplicateOfResourceKey'>;
  target: FileTarget;
}

class InventoryBuilder {
  private readonly contexts: AttachmentContext[] = [];
  private readonly targetsByKey: Record<string, FileTarget> = {};
  private readonly targetIds = new Set<string>();
  private readonly firstImageByIdentity = new Map<string, string>();

  add({ context, target }: Candidate): void {
    if (this.targetIds.has(target.id)) return;
    this.targetIds.add(target.id);
    const resourceKey = `file-${this.contexts.length + 1}`;
    let duplicateOfResourceKey: string | null = null;
    if (context.contentIdentity && target.category === 'image') {
      duplicateOfResourceKey = this.firstImageByIdentity.get(context.contentIdentity) ?? null;
      if (!duplicateOfResourceKey) this.firstImageByIdentity.set(context.contentIdentity, resourceKey);
    }
    this.contexts.push({ ...context, resourceKey, duplicateOfResourceKey });
    this.targetsByKey[resourceKey] = target;
  }

  finish(): FileInventory {
    if (this.contexts.length > INVENTORY_LIMIT) throw new Error(INVENTORY_TOO_LARGE_TEXT);
    return { contexts: this.contexts, targetsByKey: this.targetsByKey };
  }
}

const NO_MESSAGE = { conversationId: null, messageId: null, taskId: null, messageRole: null };

function attachmentCandidate(attachment: ScopedAttachment): Candidate {
  const id = attachment.id.startsWith('attachment:') ? attachment.id : `attachment:${attachment.id}`;
  const mimeType = attachment.mimeType || null;
  return {
    context: {
      name: attachment.name,
      kind: attachment.kind,
      mimeType,
      scope: attachment.scope,
      sizeBytes: attachment.sizeBytes,
      contentIdentity: attachment.sha256 ? `sha256:${attachment.sha256.toLowerCase()}` : null,
      conversationId: attachment.conversationId ?? null,
      messageId: attachment.messageId ?? null,
      taskId: attachment.taskId ?? null,
      messageRole: attachment.messageRole ?? null,
    },
    target: {
      id,
      resourceId: id.slice('attachment:'.length),
      name: attachment.name,
      category: fileCategory(attachment),
      source: 'local',
      path: attachment.path,
      mimeType,
      sizeBytes: attachment.sizeBytes,
      createdAt: null,
    },
  };
}

function desktopCandidate(file: DesktopFileCandidate): Candidate {
  const kind: AttachmentKind = file.kind === 'image' || file.kind === 'video' ? file.kind : 'file';
  const mimeType = file.mimeType || null;
  const sizeBytes = file.sizeBytes ?? 0;
  return {
    context: { name: file.name, kind, mimeType, scope: 'desktop', sizeBytes, contentIdentity: null, ...NO_MESSAGE },
    target: {
      id: `desktop:${file.path}`,
      resourceId: file.path,
      name: file.name,
      category: fileCategory({ kind, mimeType, name: file.name }),
      source: 'local',
      path: file.path,
      mimeType,
      sizeBytes,
      createdAt: null,
    },
  };
}

// A file of the core's local library as the page lists it.
export function libraryTarget(item: LocalLibraryItem): FileTarget {
  return {
    id: item.id,
    resourceId: item.resourceId,
    name: item.name,
    category: fileCategory({ kind: item.kind, mimeType: item.mimeType, name: item.name }),
    source: 'local',
    ...(item.path ? { path: item.path } : {}),
    mimeType: item.mimeType || null,
    sizeBytes: item.sizeBytes ?? 0,
    createdAt: timeOf(item.createdAtMs),
  };
}

// A cloud asset as the page lists it: named by the last segment of its object key.
export function cloudTarget(asset: CloudAsset): FileTarget {
  const name = lastSegment(asset.object_key || asset.id);
  const mimeType = asset.mime_type || null;
  return {
    id: `cloud:${asset.id}`,
    resourceId: asset.id,
    name,
    category: fileCategory({ kind: asset.type, mimeType, name }),
    source: 'cloud',
    ...(asset.public_url ? { url: asset.public_url } : {}),
    mimeType,
    sizeBytes: asset.size ?? 0,
    createdAt: timeOf(asset.created_at),
  };
}

function libraryCandidate(item: LocalLibraryItem): Candidate {
  const target = libraryTarget(item);
  const kind: AttachmentKind = item.kind === 'image' || item.kind === 'video' ? item.kind : 'file';
  const { name, mimeType, sizeBytes } = target;
  return {
    context: { name, kind, mimeType, scope: 'library', sizeBytes, contentIdentity: null, ...NO_MESSAGE },
    target,
  };
}

function cloudCandidate(asset: CloudAsset): Candidate {
  const target = cloudTarget(asset);
  const { name, mimeType, sizeBytes } = target;
  return {
    context: { name, kind: kindOfCategory(target.category), mimeType, scope: 'cloud', sizeBytes, contentIdentity: null, ...NO_MESSAGE },
    target,
  };
}

async function desktopFiles(): Promise<DesktopFileCandidate[]> {
  try {
    const files = await invokeCommand<DesktopFileCandidate[] | null>('get_desktop_file_candidates');
    return Array.isArray(files) ? files : [];
  } catch {
    return [];
  }
}

// The account's cloud assets (at most 200), of one type and day when given.
export async function listCloudAssets(assetType: 'image' | 'video' | null = null, date: string | null = null): Promise<CloudAsset[]> {
  const answer = await invokeCommand<{ items?: CloudAsset[] } | null>('get_cloud_data', {
    kind: 'assets',
    limit: 200,
    assetType,
    date,
    timezoneOffset: new Date().getTimezoneOffset(),
  });
  return answer?.items ?? [];
}

async function cloudAssets(): Promise<CloudAsset[]> {
  try {
    return await listCloudAssets();
  } catch (error) {
    throw new Error(CLOUD_LIBRARY_FAILED_PREFIX + commandErrorText(error));
  }
}

// The candidates in a fixed order: the given attachments, the desktop's files and, for a complete
// inventory, the local library and the cloud assets. A target found twice keeps its first key.
export async function buildFileInventory(attachments: ScopedAttachment[], complete: boolean): Promise<FileInventory> {
  const builder = new InventoryBuilder();
  for (const attachment of attachments) builder.add(attachmentCandidate(attachment));
  for (const file of await desktopFiles()) builder.add(desktopCandidate(file));
  if (complete) {
    const library = await invokeCommand<LocalLibraryItem[] | null>('get_local_file_library', { limit: 1000 });
    for (const item of library ?? []) builder.add(libraryCandidate(item));
    for (const asset of await cloudAssets()) builder.add(cloudCandidate(asset));
  }
  return builder.finish();
}

// The targets a router chose for deletion, in the order of its keys, each once.
export function resolveDeleteTargets(keys: readonly string[] | null | undefined, targetsByKey: Record<string, FileTarget>): FileTarget[] {
  if (!keys || keys.length === 0) throw new Error(NO_DELETE_KEYS_TEXT);
  const targets: FileTarget[] = [];
  const seen = new Set<string>();
  for (const key of keys) {
    const target = Object.hasOwn(targetsByKey, key) ? targetsByKey[key] : undefined;
    if (!target) throw new Error(`语义路由返回了无效文件候选“${key}”。`);
    if (seen.has(target.id)) continue;
    seen.add(target.id);
    targets.push(target);
  }
  return targets;
}
