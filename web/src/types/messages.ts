// The page's forms of chat messages and their files: the messages and attachments it shows, the
// stored rows the core's message commands read and write, and the attachments a turn may act on.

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

// Where an attachment of a turn was found.
export type AttachmentScope = 'current' | 'quoted' | 'history' | 'desktop' | 'library' | 'cloud';

// An attachment of the conversation with the place it was found in.
export interface ScopedAttachment extends PageAttachment {
  scope: AttachmentScope;
  conversationId?: string | null;
  messageId?: string | null;
  taskId?: string | null;
  messageRole?: 'user' | 'assistant' | null;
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
