import { afterEach, beforeEach, expect, test } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import type { AttachmentRecord, MessageRecord } from '../types/messages';
import { listHistoryFiles, listHistoryMedia } from './experts';

function row(id: string, kind: string, paths: Partial<Pick<AttachmentRecord, 'localPath' | 'sourcePath' | 'previewPath'>>): AttachmentRecord {
  return {
    id,
    messageId: null,
    kind,
    name: id,
    mimeType: 'application/octet-stream',
    sizeBytes: 1,
    sourceUrl: null,
    assetId: null,
    objectKey: null,
    sourcePath: null,
    localPath: null,
    previewPath: null,
    thumbnailPath: null,
    sha256: null,
    cacheState: 'cached',
    downloadStatus: 'complete',
    loadPolicy: 'full_on_demand',
    width: null,
    height: null,
    durationMs: null,
    pinned: false,
    createdAtMs: 1,
    lastAccessedAtMs: null,
    checksumVerifiedAtMs: null,
    ...paths,
  };
}

function message(id: string, role: string, attachments: AttachmentRecord[]): MessageRecord {
  return { id, conversationId: 'c-1', role, kind: 'text', content: '', status: 'sent', taskId: `task-${id}`, createdAtMs: 1, attachments };
}

let bridge: FakeBridge;

beforeEach(() => {
  // Two pages: the newest first, as the core answers them.
  bridge = installFakeBridge({
    get_messages: (args) =>
      args.cursor === null
        ? { items: [message('m3', 'assistant', [row('video-1', 'video', { previewPath: '/p/v.mp4' }), row('doc-2', 'file', { previewPath: '/p/d.pdf' })])], nextCursor: 'older', hasMore: true }
        : {
            items: [
              message('m1', 'user', [row('img-1', 'image', { sourcePath: '/s/a.png' }), row('doc-1', 'document', { localPath: '/l/a.docx' }), row('img-0', 'image', {})]),
              message('m2', 'system', [row('img-9', 'image', { localPath: '/l/z.png' })]),
            ],
            nextCursor: null,
            hasMore: false,
          },
  });
});

afterEach(() => bridge.remove());

test("a conversation's media: images and videos with any path, oldest first, with their messages", async () => {
  const media = await listHistoryMedia('c-1');
  expect(media.map((item) => [item.id, item.kind, item.path, item.messageId, item.messageTaskId, item.messageRole, item.scope])).toEqual([
    ['img-1', 'image', '/s/a.png', 'm1', 'task-m1', 'user', 'history'],
    ['video-1', 'video', '/p/v.mp4', 'm3', 'task-m3', 'assistant', 'history'],
  ]);
  expect(bridge.argsOf('get_messages')).toEqual([
    { conversationId: 'c-1', cursor: null, limit: 100 },
    { conversationId: 'c-1', cursor: 'older', limit: 100 },
  ]);
});

test("a conversation's files: documents and images with a local or source path, as stored", async () => {
  const files = await listHistoryFiles('c-1');
  expect(files.map((item) => [item.id, item.kind, item.messageId, item.conversationId, item.scope])).toEqual([
    ['img-1', 'image', 'm1', 'c-1', 'history'],
    ['doc-1', 'document', 'm1', 'c-1', 'history'],
  ]);
  expect(files[1]).toMatchObject({ localPath: '/l/a.docx', cacheState: 'cached' });
});
