// The page's in-memory forms of chat messages and their files.

export type AttachmentKind = 'image' | 'video' | 'file';

export interface PageAttachment {
  id: string;
  kind: AttachmentKind;
  name: string;
  path: string;
  sizeBytes: number;
  mimeType: string;
  width?: number | null;
  height?: number | null;
  sha256?: string | null;
  desktopPath?: string | null;
}

export interface PageMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  taskId?: string;
  attachments: PageAttachment[];
  display?: boolean;
  createdAtMs?: number;
}

// A message quoted into the next desktop turn.
export interface QuotedMessage {
  messageId: string;
  roleLabel: string;
  content: string;
  attachments: PageAttachment[];
}

// What a turn started from outside the composer carries (a bot turn).
export interface TurnInput {
  source?: 'channel';
  employee?: import('../experts/types').PageExpert;
  prompt?: string;
  attachments?: PageAttachment[];
  // A bot turn's task id ("channel-" and the delivery id).
  taskId?: string;
}

// The stored rows as the core's message commands read and write them.
export interface AttachmentRecord {
  id: string;
  messageId: string | null;
  kind: string;
  name: string;
  mimeType: string;
  sizeBytes: number;
  sourceUrl: string | null;
  assetId: string | null;
  objectKey: string | null;
  sourcePath: string | null;
  localPath: string | null;
  previewPath: string | null;
  thumbnailPath: string | null;
  sha256: string | null;
  cacheState: string;
  downloadStatus: string;
  loadPolicy: string;
  width: number | null;
  height: number | null;
  durationMs: number | null;
  pinned: boolean;
  createdAtMs: number;
  lastAccessedAtMs: number | null;
  checksumVerifiedAtMs: number | null;
}

export interface MessageRecord {
  id: string;
  conversationId: string;
  role: string;
  kind: string;
  content: string;
  status: string;
  taskId: string | null;
  createdAtMs: number;
  attachments: AttachmentRecord[];
}

export interface CursorPage<T> {
  items: T[];
  nextCursor: string | null;
  hasMore: boolean;
}
