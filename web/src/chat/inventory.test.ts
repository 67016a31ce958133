import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import {
  buildFileInventory,
  fileCategory,
  resolveDeleteTargets,
  type FileTarget,
} from './inventory';
import type { ScopedAttachment } from '../types/messages';

function attachment(id: string, name: string, extra: Partial<ScopedAttachment> = {}): ScopedAttachment {
  return { id, kind: 'file', name, path: `/work/${name}`, sizeBytes: 10, mimeType: '', scope: 'current', ...extra };
}

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge({
    get_desktop_file_candidates: () => [],
    get_local_file_library: () => [],
    get_cloud_data: () => ({ items: [] }),
  });
});

afterEach(() => bridge.remove());

describe('the file inventory', () => {
  test('candidates in order, each target once, keyed file-1, file-2, ...', async () => {
    bridge.handle('get_desktop_file_candidates', () => [
      { name: '海报.png', path: '/home/u/Desktop/海报.png', kind: 'image', mimeType: 'image/png', sizeBytes: 5 },
      { name: '海报.png', path: '/home/u/Desktop/海报.png', kind: 'image', mimeType: 'image/png', sizeBytes: 5 },
      { name: 'notes', path: '/home/u/Desktop/notes', kind: 'folder', sizeBytes: 1 },
    ]);
    bridge.handle('get_local_file_library', () => [
      { id: 'library:7', resourceId: 'res-7', name: '报价.xlsx', kind: 'file', mimeType: null, path: '/lib/报价.xlsx', sizeBytes: 9, createdAtMs: 1700 },
    ]);
    bridge.handle('get_cloud_data', () => ({
      items: [
        { id: 'a1', object_key: 'users/9/2026/主图.webp', type: 'file', mime_type: null, public_url: 'https://cdn/a1', size: 3, created_at: '2026-01-02T00:00:00Z' },
        { id: 'folder/v2', object_key: null, type: 'video', mime_type: 'video/mp4', public_url: null, size: 4, created_at: null },
      ],
    }));
    const current = attachment('visual-attachment-1', '合同.docx', { messageId: 'm2', taskId: 't2', messageRole: 'user', conversationId: 'c' });
    const quoted = attachment('attachment:visual-attachment-0', '旧合同.pdf', { scope: 'quoted' });
    const inventory = await buildFileInventory([current, quoted, { ...current, scope: 'history' }], true);

    expect(inventory.contexts.map((context) => [context.resourceKey, context.name, context.scope, context.kind])).toEqual([
      ['file-1', '合同.docx', 'current', 'file'],
      ['file-2', '旧合同.pdf', 'quoted', 'file'],
      ['file-3', '海报.png', 'desktop', 'image'],
      ['file-4', 'notes', 'desktop', 'file'],
      ['file-5', '报价.xlsx', 'library', 'file'],
      ['file-6', '主图.webp', 'cloud', 'image'],
      ['file-7', 'v2', 'cloud', 'video'],
    ]);
    expect(inventory.contexts[0]).toMatchObject({ conversationId: 'c', messageId: 'm2', taskId: 't2', messageRole: 'user', mimeType: null });
    expect(inventory.contexts[2]).toMatchObject({ messageId: null, contentIdentity: null });
    const targets = inventory.targetsByKey;
    expect(targets['file-1']).toMatchObject({ id: 'attachment:visual-attachment-1', resourceId: 'visual-attachment-1', source: 'local', category: 'document' });
    expect(targets['file-2']).toMatchObject({ id: 'attachment:visual-attachment-0', resourceId: 'visual-attachment-0' });
    expect(targets['file-3']).toMatchObject({ id: 'desktop:/home/u/Desktop/海报.png', resourceId: '/home/u/Desktop/海报.png', category: 'image' });
    expect(targets['file-5']).toMatchObject({ id: 'library:7', resourceId: 'res-7', category: 'sheet', createdAt: 1700, path: '/lib/报价.xlsx' });
    expect(targets['file-6']).toMatchObject({
      id: 'cloud:a1',
      resourceId: 'a1',
      source: 'cloud',
      url: 'https://cdn/a1',
      sizeBytes: 3,
      createdAt: Date.parse('2026-01-02T00:00:00Z'),
      category: 'image',
    });
    expect(targets['file-6']!.path).toBeUndefined();
    expect(bridge.argsOf('get_local_file_library')).toEqual([{ limit: 1000 }]);
    expect(bridge.argsOf('get_cloud_data')).toEqual([
      { kind: 'assets', limit: 200, assetType: null, date: null, timezoneOffset: new Date().getTimezoneOffset() },
    ]);
  });

  test('an incomplete inventory reads neither the library nor the cloud; an unreadable desktop gives nothing', async () => {
    bridge.handle('get_desktop_file_candidates', () => {
      throw new Error('desktop unreadable');
    });
    const inventory = await buildFileInventory([attachment('a', 'a.txt')], false);
    expect(inventory.contexts).toHaveLength(1);
    expect(bridge.calls.map((call) => call.name)).toEqual(['get_desktop_file_candidates']);
  });

  test('an image whose content was already given points at the first one; videos and documents never do', async () => {
    const sha = 'AB'.repeat(32);
    const inventory = await buildFileInventory(
      [
        attachment('i1', 'a.png', { kind: 'image', sha256: sha }),
        attachment('v1', 'a.mp4', { kind: 'video', sha256: 'cd'.repeat(32) }),
        attachment('i2', 'b.jpg', { kind: 'image', sha256: sha.toLowerCase() }),
        attachment('v2', 'b.mp4', { kind: 'video', sha256: 'cd'.repeat(32) }),
        attachment('f1', 'c.pdf', { sha256: sha }),
        attachment('i3', 'c.png', { kind: 'image', sha256: sha }),
      ],
      false,
    );
    expect(inventory.contexts.map((context) => [context.resourceKey, context.contentIdentity?.slice(0, 9) ?? null, context.duplicateOfResourceKey])).toEqual([
      ['file-1', 'sha256:ab', null],
      ['file-2', 'sha256:cd', null],
      ['file-3', 'sha256:ab', 'file-1'],
      ['file-4', 'sha256:cd', null],
      ['file-5', 'sha256:ab', null],
      ['file-6', 'sha256:ab', 'file-1'],
    ]);
  });

  test('a cloud failure fails the inventory with its mapped text', async () => {
    bridge.handle('get_cloud_data', () => {
      throw new Error('Nuvra Cloud unreachable');
    });
    await expect(buildFileInventory([], true)).rejects.toThrow('云端文件库读取失败：暂时无法连接Nuvra云端，请检查网络后重试。');
  });

  test('more than 1000 candidates fail the inventory; 1000 pass', async () => {
    const many = (count: number) => Array.from({ length: count }, (_, index) => ({ name: `f${index}.txt`, path: `/d/f${index}.txt` }));
    bridge.handle('get_desktop_file_candidates', () => many(1000));
    expect((await buildFileInventory([], true)).contexts).toHaveLength(1000);
    bridge.handle('get_cloud_data', () => ({ items: [{ id: 'extra', object_key: 'x/extra.txt' }] }));
    await expect(buildFileInventory([], true)).rejects.toThrow(
      '文件库存超过 1000 项，无法在不遗漏候选的情况下安全执行批量删除。',
    );
  });
});

test.each([
  [{ kind: 'image', name: 'scan' }, 'image'],
  [{ kind: 'file', mimeType: 'image/heic', name: 'a.heic' }, 'image'],
  [{ kind: 'file', name: 'PHOTO.JPEG' }, 'image'],
  [{ kind: 'video', name: 'clip' }, 'video'],
  [{ mimeType: 'video/quicktime', name: 'clip.bin' }, 'video'],
  [{ name: 'a.MKV' }, 'video'],
  [{ kind: 'sheet', name: 'x' }, 'sheet'],
  [{ name: 'data.tsv' }, 'sheet'],
  [{ mimeType: 'text/csv', name: 'data.csv' }, 'sheet'],
  [{ kind: 'document', name: 'x' }, 'document'],
  [{ name: 'README.md' }, 'document'],
  [{ mimeType: 'application/pdf', name: 'contract' }, 'other'],
  [{ name: 'archive.zip' }, 'other'],
  [{ name: 'dir.png/readme' }, 'other'],
])('the category of %o is %s', (file, category) => {
  expect(fileCategory(file)).toBe(category);
});

describe('resolving deletion targets', () => {
  const target = (id: string): FileTarget => ({
    id,
    resourceId: id,
    name: id,
    category: 'other',
    source: 'local',
    mimeType: null,
    sizeBytes: 0,
    createdAt: null,
  });
  const targets = { 'file-1': target('desktop:/a'), 'file-2': target('cloud:b'), 'file-3': target('desktop:/a') };

  test('targets come in key order, each once', () => {
    expect(resolveDeleteTargets(['file-2', 'file-1', 'file-2', 'file-3'], targets).map((item) => item.id)).toEqual([
      'cloud:b',
      'desktop:/a',
    ]);
  });

  test.each([
    [[], '语义路由没有返回要删除的文件候选。'],
    [null, '语义路由没有返回要删除的文件候选。'],
    [['file-1', 'file-9'], '语义路由返回了无效文件候选“file-9”。'],
    [['toString'], '语义路由返回了无效文件候选“toString”。'],
  ])('keys %j are refused', (keys, text) => {
    expect(() => resolveDeleteTargets(keys, targets)).toThrow(text);
  });
});
