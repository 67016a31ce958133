import { describe, expect, it } from 'vitest';
import { readTaskHubSettings, writeTaskHubSettings, defaultTaskHubSettings } from '../state/settings';
import { INCOMPLETE_SNAPSHOT_TEXT, recordStoreSnapshot, storeProfileId, type StoreSnapshot } from './stores';
import { MemoryStorage } from '../state/memoryStorage';

const NOW = Date.UTC(2026, 11, 14, 9, 30);
const PROFILE = 'store-50309f254f1c8b4b0eefb6ca7e51c6b6b83d';

const snapshot = (extra: Partial<StoreSnapshot> = {}): StoreSnapshot => ({
  status: 'collected',
  runId: 'dou-store-manual-1',
  shopName: '晨光女装店',
  collectedAt: '2026-12-14T09:29:00Z',
  transactionAmount: { value: '12,800.50', comparison: '+12%' },
  transactionOrders: { value: 86, comparison: '-3%' },
  productExposure: { value: 5200, comparison: null },
  productClicks: { value: 410, comparison: null },
  refundAmount: { value: '320.00', comparison: null },
  bestProduct: '夏季连衣裙',
  orders: { pending: 3 },
  products: { onSale: 40 },
  afterSales: { open: 1 },
  menuCatalog: [{ capabilityId: 'dou_store:/ffa/mshop/homepage/index' }],
  ...extra,
});

describe('store profile ids', () => {
  it('gives one profile per user and expert', () => {
    expect(storeProfileId('u-1', 'manager')).toBe(PROFILE);
    expect(storeProfileId('u-1', 'manager-2')).toBe('store-080da9a44b63920c092a3f3e2f48c39662f4');
    expect(storeProfileId('local-user', 'manager')).toBe('store-b86a31920a2a2cbc9cc795ef2bd42686b1c7');
  });
});

describe('recording a snapshot', () => {
  it('adds a connected store with its figures, due again in an hour', () => {
    const storage = new MemoryStorage();
    const store = recordStoreSnapshot(PROFILE, snapshot(), 'manager', { storage, now: NOW, random: () => 0.5 });
    expect(store).toMatchObject({
      id: 'store-' + NOW + '-iiiiii',
      platform: '抖音小店',
      name: '晨光女装店',
      profileId: PROFILE,
      authorizationStatus: 'connected',
      syncEnabled: true,
      syncState: 'idle',
      lastRunId: 'dou-store-manual-1',
      lastError: '',
      nextRunAt: '2026-12-14T10:30:00.000Z',
      expertId: 'manager',
      metrics: {
        orders: 86,
        sales: '12,800.50',
        bestProduct: '夏季连衣裙',
        growth: '+12%',
        exposure: 5200,
        clicks: 410,
        refundAmount: '320.00',
        orderSummary: { pending: 3 },
        productSummary: { onSale: 40 },
        afterSalesSummary: { open: 1 },
        collectedAt: '2026-12-14T09:29:00Z',
      },
    });
    expect(readTaskHubSettings(storage).stores).toEqual([store]);
  });

  it('updates the store of the profile in place, keeping its other fields and a paused sync', () => {
    const storage = new MemoryStorage();
    const settings = defaultTaskHubSettings();
    settings.stores = [
      { id: 'store-other', platform: '抖音小店', name: '别的店', profileId: 'store-x' },
      { id: 'store-kept', platform: '抖音小店', name: '旧名', profileId: PROFILE, syncEnabled: false, nextRunAt: 'old', lastError: '失败' },
    ];
    settings.hotspotMonitors = [{ id: 'hotspot-1', platforms: ['抖音'], query: '防晒', interval: '60' }];
    writeTaskHubSettings(settings, storage);
    recordStoreSnapshot(PROFILE, snapshot(), 'manager', { storage, now: NOW });
    const after = readTaskHubSettings(storage);
    expect(after.hotspotMonitors).toHaveLength(1);
    expect(after.stores[0].name).toBe('别的店');
    expect(after.stores[1]).toMatchObject({ id: 'store-kept', name: '晨光女装店', syncState: 'paused', syncEnabled: false, nextRunAt: 'old', lastError: '' });
  });

  it.each([
    ['not collected', { status: 'waiting_user' }],
    ['no shop name', { shopName: ' ' }],
    ['no time', { collectedAt: undefined }],
    ['no sales', { transactionAmount: null }],
    ['no orders', { transactionOrders: undefined }],
  ])('refuses a snapshot with %s and writes nothing', (_name, extra) => {
    const storage = new MemoryStorage();
    expect(() => recordStoreSnapshot(PROFILE, snapshot(extra as Partial<StoreSnapshot>), 'manager', { storage })).toThrow(INCOMPLETE_SNAPSHOT_TEXT);
    expect(storage.items.size).toBe(0);
  });
});
