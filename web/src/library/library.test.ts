import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import type { CloudAccountOverview } from '../account/texts';
import { initialPageState, page } from '../state/pageState';
import { askToDelete, confirmDelete, toggleLibrarySelection, toggleSelectAllShown } from './panel';
import { initialLibraryState, library, loadLibrary, shownItems, type LibraryItem } from './state';

// Local noon, so the day does not depend on the machine's time zone.
const at = (day: string) => new Date(`${day}T12:00:00`).getTime();

const item = (id: string, name: string, extra: Partial<LibraryItem> = {}): LibraryItem => ({
  id,
  resourceId: id,
  name,
  category: 'document',
  source: 'local',
  mimeType: null,
  sizeBytes: 1,
  createdAt: at('2026-07-21'),
  ...extra,
});

const ITEMS = [
  item('attachment:1', '夏季主图.PNG', { category: 'image' }),
  item('cloud:2', '口播视频.mp4', { category: 'video', source: 'cloud', createdAt: at('2026-07-20') }),
  item('attachment:3', '报价单.xlsx', { category: 'sheet' }),
];

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  page.set({ ...initialPageState(), account: { user: { email: 'a@b.c' } } as unknown as CloudAccountOverview });
  library.set(initialLibraryState());
});

afterEach(() => bridge.remove());

describe('shown items', () => {
  test.each([
    [{}, ['attachment:1', 'cloud:2', 'attachment:3']],
    [{ source: 'cloud' as const }, ['cloud:2']],
    [{ category: 'sheet' as const }, ['attachment:3']],
    [{ date: '2026-07-21' }, ['attachment:1', 'attachment:3']],
    [{ search: '  主图.png ' }, ['attachment:1']],
    [{ source: 'local' as const, category: 'video' as const }, []],
  ])('filters %j show %j', (filters, ids) => {
    library.set({ items: ITEMS, ...filters });
    expect(shownItems(library.get()).map((shown) => shown.id)).toEqual(ids);
  });

  test('select all takes the shown items, and a second press lets go of them only', () => {
    library.set({ items: ITEMS, category: 'all', source: 'local' });
    toggleLibrarySelection('cloud:2');
    toggleSelectAllShown();
    expect(library.get().selected.sort()).toEqual(['attachment:1', 'attachment:3', 'cloud:2']);
    toggleSelectAllShown();
    expect(library.get().selected).toEqual(['cloud:2']);
    // Nothing shown: nothing to select.
    library.set({ search: '没有这个文件' });
    toggleSelectAllShown();
    expect(library.get().selected).toEqual(['cloud:2']);
  });
});

describe('loading', () => {
  const local = [
    { id: 'attachment:a', resourceId: 'a', name: '旧合同.docx', kind: 'file', path: '/w/旧合同.docx', sizeBytes: 5, createdAtMs: 1000 },
    { id: 'workspace:b', resourceId: 'b', name: '新图.png', kind: 'image', mimeType: 'image/png', path: '/w/新图.png', sizeBytes: 6, createdAtMs: 3000 },
  ];
  const cloud = { items: [{ id: 'c', object_key: 'u/1/素材.mp4', type: 'video', mime_type: 'video/mp4', public_url: 'https://cdn/c', size: 7, created_at: 2000 }] };

  test('local and cloud together, newest first; the filters reach the cloud; stale selections drop', async () => {
    bridge.handle('get_local_file_library', () => local);
    bridge.handle('get_cloud_data', () => cloud);
    library.set({ category: 'video', date: '2026-07-21', selected: ['cloud:c', 'cloud:gone'] });
    await loadLibrary();
    const state = library.get();
    expect(state.items.map((listed) => [listed.id, listed.category, listed.createdAt])).toEqual([
      ['workspace:b', 'image', 3000],
      ['cloud:c', 'video', 2000],
      ['attachment:a', 'document', 1000],
    ]);
    expect(state.items[1]).toMatchObject({ name: '素材.mp4', url: 'https://cdn/c', source: 'cloud' });
    expect(bridge.argsOf('get_cloud_data')[0]).toMatchObject({ kind: 'assets', limit: 200, assetType: 'video', date: '2026-07-21' });
    expect(bridge.argsOf('get_local_file_library')).toEqual([{ limit: 1000 }]);
    expect(state).toMatchObject({ selected: ['cloud:c'], loading: false, error: '' });
  });

  test('the source "local" and a signed-out page ask the cloud nothing', async () => {
    bridge.handle('get_local_file_library', () => local);
    library.set({ source: 'local' });
    await loadLibrary();
    library.set({ source: 'all' });
    page.set({ account: null });
    await loadLibrary();
    expect(bridge.argsOf('get_cloud_data')).toEqual([]);
    expect(library.get().items).toHaveLength(2);
  });

  test('a cloud failure keeps the local items; a local failure keeps the list', async () => {
    bridge.handle('get_local_file_library', () => local);
    bridge.handle('get_cloud_data', () => {
      throw new Error('HTTP 403 forbidden');
    });
    await loadLibrary();
    expect(library.get().items).toHaveLength(2);
    expect(library.get().error).toBe('云端文件读取失败：当前账号没有执行此操作的权限。');
    bridge.handle('get_local_file_library', () => {
      throw new Error('database is locked');
    });
    await loadLibrary();
    expect(library.get()).toMatchObject({ error: '本地文件读取失败：database is locked', loading: false });
    expect(library.get().items).toHaveLength(2);
  });

  test('an answer that comes after a newer load started is dropped', async () => {
    let answerFirst: (value: unknown) => void = () => undefined;
    bridge.handle('get_local_file_library', () => new Promise((resolve) => (answerFirst = resolve)));
    library.set({ source: 'local' });
    const first = loadLibrary();
    bridge.handle('get_local_file_library', () => [local[1]]);
    await loadLibrary();
    answerFirst(local);
    await first;
    expect(library.get().items.map((listed) => listed.id)).toEqual(['workspace:b']);
    expect(library.get().loading).toBe(false);
  });
});

describe('deleting from the panel', () => {
  test('nothing is deleted before the user confirms; then the core is asked and the list read again', async () => {
    page.set({ activeExpertId: 'visual', switches: { visual: { deleteFiles: true } } });
    bridge.handle('delete_file_library_items', (args) => ({ deletedIds: args.itemIds, errors: [] }));
    bridge.handle('get_local_file_library', () => []);
    bridge.handle('get_cloud_data', () => ({ items: [] }));
    library.set({ items: ITEMS, selected: ['attachment:1', 'cloud:2'] });
    askToDelete(ITEMS.slice(0, 2));
    expect(library.get().confirming).toHaveLength(2);
    expect(bridge.argsOf('delete_file_library_items')).toEqual([]);
    await confirmDelete();
    expect(bridge.argsOf('delete_file_library_items')).toEqual([{ expertId: 'visual', itemIds: ['attachment:1', 'cloud:2'] }]);
    expect(library.get()).toMatchObject({ confirming: null, selected: [], deleting: false });
    await Promise.resolve();
    expect(bridge.argsOf('get_local_file_library')).toHaveLength(1);
  });

  test('a refused deletion shows its text in the panel and keeps it over the reload', async () => {
    page.set({ activeExpertId: 'visual', switches: { visual: { deleteFiles: true } } });
    bridge.handle('delete_file_library_items', () => ({ deletedIds: [], errors: ['主图被占用'] }));
    let reloaded: () => void = () => undefined;
    const reload = new Promise<void>((resolve) => (reloaded = resolve));
    bridge.handle('get_local_file_library', () => {
      reloaded();
      return [];
    });
    bridge.handle('get_cloud_data', () => ({ items: [] }));
    askToDelete([ITEMS[0]!]);
    await confirmDelete();
    await reload;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(library.get().error).toBe('部分文件删除失败：主图被占用');
  });
});
