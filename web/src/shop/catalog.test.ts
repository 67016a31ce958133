import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../state/memoryStorage';
import { defaultTaskHubSettings, readTaskHubSettings, writeTaskHubSettings, type StoreEntry } from '../state/settings';
import { browserProfileId } from '../chat/turn';
import { cachedStoreContext, capabilityCatalog, findCapability, recordStoreMenu } from './catalog';
import { storeProfileId, xiaohongshuProfileId } from './stores';

const PROFILE = 'store-p1';
const NOW = Date.UTC(2026, 11, 14, 9, 30);

const menu = (items: object[], name = '营销中心') => ({ groups: [{ name, items }] });

function storageWith(stores: StoreEntry[]): MemoryStorage {
  const storage = new MemoryStorage();
  writeTaskHubSettings({ ...defaultTaskHubSettings(), stores }, storage);
  return storage;
}

describe('profile ids', () => {
  it('keeps Xiaohongshu one login per user, the shop one per expert, and public pages per expert', () => {
    expect(xiaohongshuProfileId('u-1')).toMatch(/^xiaohongshu-[0-9a-f]{36}$/);
    expect(xiaohongshuProfileId('u-1')).not.toBe(xiaohongshuProfileId('u-2'));
    expect(storeProfileId('u-1', 'manager')).not.toBe(storeProfileId('u-1', 'manager-2'));
    expect(browserProfileId('manager-public-', 'manager 2/店')).toBe('manager-public-manager-2--');
    expect(browserProfileId('manager-public-', 'x'.repeat(200))).toHaveLength(128);
  });
});

describe('the capability catalog', () => {
  it('is the six built-in entries, each with its risk tier, without a cached menu', () => {
    const catalog = capabilityCatalog(PROFILE, new MemoryStorage());
    expect(catalog.dataStatus).toBe('capability_catalog_available');
    expect(catalog.rpaCapabilities).toHaveLength(6);
    expect(catalog.rpaCapabilities.every((item) => typeof item.riskTier === 'string')).toBe(true);
    expect(catalog.rpaCapabilities[0]).toEqual({
      capabilityId: 'dou_store:/ffa/mshop/homepage/index',
      name: '经营首页',
      group: '经营概览',
      riskTier: 'automatic_read',
      readAdapter: 'business_summary',
    });
    expect(catalog.rpaCapabilities[2]).toMatchObject({ riskTier: 'confirmation_required', writeAdapter: 'store_coupon' });
  });

  it("adds only the profile's cached Dou Store items; fixed adapters win and a hidden item stays out", () => {
    const cached = menu([
      { capabilityId: 'dou_store:/ffa/order/list', name: '订单管理', visible: true, riskTier: 'automatic_read', readAdapter: 'safe_structure' },
      { capabilityId: 'dou_store:/ffa/hidden', name: '隐藏菜单', visible: false, riskTier: 'automatic_read', readAdapter: 'safe_structure' },
      { capabilityId: 'dou_store:/ffa/marketing/coupon/home', name: '优惠券新版', visible: false, riskTier: 'confirmation_required', writeAdapter: 'product_discount' },
      { capabilityId: 'dou_store:/ffa/distribution-selected/', name: '精选联盟', visible: true, riskTier: 'automatic_read', readAdapter: 'safe_structure' },
    ]);
    const storage = storageWith([
      { id: 's-1', platform: '抖音小店', name: '店', profileId: PROFILE, metrics: { menuCatalog: cached } },
      { id: 's-2', platform: '抖音小店', name: '别人的店', profileId: 'store-other', metrics: { menuCatalog: menu([{ capabilityId: 'dou_store:/x', visible: true, riskTier: 'automatic_read' }]) } },
      { id: 's-3', platform: '淘宝', name: '别的平台', profileId: PROFILE, metrics: { menuCatalog: menu([{ capabilityId: 'dou_store:/y', visible: true, riskTier: 'automatic_read' }]) } },
    ]);
    const catalog = capabilityCatalog(PROFILE, storage);
    const ids = catalog.rpaCapabilities.map((item) => item.capabilityId);
    expect(ids).toHaveLength(7);
    expect(ids).toContain('dou_store:/ffa/order/list');
    expect(ids).not.toContain('dou_store:/ffa/hidden');
    expect(ids).not.toContain('dou_store:/x');
    expect(ids).not.toContain('dou_store:/y');
    // The cached coupon item is hidden, but the built-in entry is visible; its write adapter stays the coupon's.
    const coupon = catalog.rpaCapabilities.find((item) => item.capabilityId === 'dou_store:/ffa/marketing/coupon/home');
    expect(coupon).toMatchObject({ name: '优惠券新版', group: '营销中心', writeAdapter: 'store_coupon', riskTier: 'confirmation_required' });
    expect(catalog.rpaCapabilities.find((item) => item.capabilityId === 'dou_store:/ffa/distribution-selected/')?.readAdapter).toBe(
      'product_selection',
    );
    expect(catalog.rpaCapabilities.every((item) => item.riskTier)).toBe(true);
  });

  it('finds the built-in entry first, else the cached item of the profile, else nothing', () => {
    const storage = storageWith([
      {
        id: 's-1',
        platform: '抖音小店',
        name: '店',
        profileId: PROFILE,
        metrics: {
          menuCatalog: menu([
            { capabilityId: 'dou_store:/ffa/g/create', name: '新建商品', visible: true, riskTier: 'confirmation_required', writeAdapter: 'store_coupon' },
            { capabilityId: 'dou_store:/ffa/hidden', name: '隐藏菜单', visible: false, riskTier: 'automatic_read', readAdapter: 'safe_structure' },
          ]),
        },
      },
    ]);
    expect(findCapability('dou_store:/ffa/g/create', PROFILE, storage)).toMatchObject({ name: '商品创建', writeAdapter: 'product_publish' });
    expect(findCapability('dou_store:/ffa/hidden', PROFILE, storage)).toMatchObject({ name: '隐藏菜单', group: '营销中心', visible: false });
    expect(findCapability('dou_store:/ffa/hidden', 'store-other', storage)).toBeNull();
    expect(findCapability('dou_store:/nowhere', PROFILE, storage)).toBeNull();
  });
});

describe('recording a menu', () => {
  it('creates a connected store with placeholder figures and the menu', () => {
    const storage = new MemoryStorage();
    const store = recordStoreMenu(PROFILE, menu([]), '  ', undefined, 'manager', { storage, now: NOW, random: () => 0 });
    expect(store).toMatchObject({
      id: 'store-' + NOW + '-000000',
      platform: '抖音小店',
      name: '抖音小店',
      profileId: PROFILE,
      authorizationStatus: 'connected',
      syncEnabled: true,
      syncState: 'idle',
      lastError: '',
      expertId: 'manager',
      metrics: { orders: '--', sales: '--', bestProduct: null, menuCatalog: menu([]), collectedAt: new Date(NOW).toISOString() },
    });
  });

  it('keeps the old figures, run, schedule and a running sync; a new shop name replaces the old', () => {
    const storage = storageWith([
      {
        id: 'store-kept',
        platform: '抖音小店',
        name: '旧名',
        profileId: PROFILE,
        syncEnabled: false,
        syncState: 'running',
        lastRunId: 'run-1',
        nextRunAt: 'next',
        lastError: '失败',
        metrics: { orders: 86, sales: '1,200', exposure: 5200, menuCatalog: 'old' },
      },
    ]);
    recordStoreMenu(PROFILE, menu([]), ' 晨光女装店 ', '2026-12-14T09:00:00Z', 'manager', { storage, now: NOW });
    expect(readTaskHubSettings(storage).stores).toEqual([
      expect.objectContaining({
        id: 'store-kept',
        name: '晨光女装店',
        syncEnabled: false,
        syncState: 'running',
        lastRunId: 'run-1',
        nextRunAt: 'next',
        lastError: '',
        metrics: expect.objectContaining({ orders: 86, sales: '1,200', exposure: 5200, menuCatalog: menu([]), collectedAt: '2026-12-14T09:00:00Z' }),
      }),
    ]);
  });
});

describe('the cached data context', () => {
  it("is verified only with a connected store that has figures, and lists the profile's stores", () => {
    const documents = [{ name: '周报.docx', text: '销量下滑' }];
    expect(cachedStoreContext(documents, PROFILE, new MemoryStorage())).toEqual({
      schemaVersion: 1,
      dataStatus: 'platform_adapters_not_connected',
      snapshotFreshness: 'cached_not_refreshed_for_this_task',
      stores: [],
      attachedDocuments: documents,
    });
    const storage = storageWith([
      { id: 's-1', platform: '抖音小店', name: '店', profileId: PROFILE, authorizationStatus: 'connected', metrics: { orders: 3, menuCatalog: menu([]) } },
      { id: 's-2', platform: '抖音小店', name: '未连接', profileId: PROFILE },
      { id: 's-3', platform: '抖音小店', name: '别人的店', profileId: 'store-other', authorizationStatus: 'connected', metrics: {} },
    ]);
    const context = cachedStoreContext([], PROFILE, storage);
    expect(context.dataStatus).toBe('verified_platform_snapshot');
    expect(context.stores).toEqual([
      { id: 's-1', platform: '抖音小店', name: '店', metrics: { orders: 3, menuCatalog: menu([]) }, rpaCapabilities: menu([]), authorizationStatus: 'connected' },
      { id: 's-2', platform: '抖音小店', name: '未连接', metrics: null, rpaCapabilities: null, authorizationStatus: 'not_connected' },
    ]);
  });
});
