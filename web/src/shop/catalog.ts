import { pageStorage, readTaskHubSettings, writeTaskHubSettings, newTaskHubId, type StorageLike, type StoreEntry } from '../state/settings';
import { DOU_STORE_PLATFORM } from './stores';

// The Dou Store back-office menus the store manager may use: the built-in entries, and the menus a
// shop's reading cached on its store record. The router is given this catalog and may only pick from it.

export type RiskTier = 'automatic_read' | 'confirmation_required';

export interface StoreCapability {
  capabilityId: string;
  name: string;
  group: string;
  visible: boolean;
  riskTier: string | null;
  readAdapter: string | null;
  writeAdapter: string | null;
}

/** The whole read-only business snapshot; not a menu entry. */
export const FULL_SNAPSHOT_ID = 'dou_store:full_snapshot';
export const SELECTION_CAPABILITY_ID = 'dou_store:/ffa/distribution-selected/';

const entry = (
  capabilityId: string,
  name: string,
  group: string,
  riskTier: RiskTier,
  readAdapter: string,
  writeAdapter: string | null,
): StoreCapability => ({ capabilityId, name, group, visible: true, riskTier, readAdapter, writeAdapter });

export const BUILT_IN_CAPABILITIES: readonly StoreCapability[] = [
  entry('dou_store:/ffa/mshop/homepage/index', '经营首页', '经营概览', 'automatic_read', 'business_summary', null),
  entry('dou_store:/ffa/g/create', '商品创建', '商品', 'confirmation_required', 'safe_structure', 'product_publish'),
  entry('dou_store:/ffa/marketing/coupon/home', '优惠券', '营销活动', 'confirmation_required', 'safe_structure', 'store_coupon'),
  entry('dou_store:/ffa/marketing/tools/limitsales', '单品直降', '营销活动', 'confirmation_required', 'safe_structure', 'product_discount'),
  entry(SELECTION_CAPABILITY_ID, '源头好货', '商品', 'automatic_read', 'product_selection', null),
  entry('dou_store_compass:/shop/chance/category-overview', '类目概览', '电商罗盘', 'automatic_read', 'industry_market', null),
];

// Adapters that belong to a capability id whatever a cached menu says of it.
const FIXED_WRITE_ADAPTERS: Record<string, string> = {
  'dou_store:/ffa/g/create': 'product_publish',
  'dou_store:/ffa/marketing/coupon/home': 'store_coupon',
  'dou_store:/ffa/marketing/tools/limitsales': 'product_discount',
};
const FIXED_READ_ADAPTERS: Record<string, string> = {
  [SELECTION_CAPABILITY_ID]: 'product_selection',
  'dou_store_compass:/shop/chance/category-overview': 'industry_market',
};

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);
const textOf = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

const builtIn = (capabilityId: string) => BUILT_IN_CAPABILITIES.find((item) => item.capabilityId === capabilityId);

// The stores of the profile's Douyin shop in the task hub.
function profileStores(profileId: string, storage: StorageLike | null): StoreEntry[] {
  return readTaskHubSettings(storage).stores.filter((store) => store.profileId === profileId && store.platform === DOU_STORE_PLATFORM);
}

// The menu items a store's cached menu catalog holds, in order, with their group's name and the fixed adapters.
function cachedItems(store: StoreEntry): StoreCapability[] {
  const catalog = store.metrics?.menuCatalog;
  const groups = isRecord(catalog) && Array.isArray(catalog.groups) ? catalog.groups : [];
  const items: StoreCapability[] = [];
  for (const group of groups) {
    if (!isRecord(group) || !Array.isArray(group.items)) continue;
    for (const item of group.items) {
      const capabilityId = isRecord(item) ? textOf(item.capabilityId) : null;
      if (!capabilityId || !isRecord(item)) continue;
      const known = builtIn(capabilityId);
      items.push({
        capabilityId,
        name: textOf(item.name) ?? known?.name ?? capabilityId,
        group: textOf(group.name) ?? known?.group ?? '',
        visible: item.visible === true || known?.visible === true,
        riskTier: textOf(item.riskTier) ?? known?.riskTier ?? null,
        readAdapter: FIXED_READ_ADAPTERS[capabilityId] ?? textOf(item.readAdapter),
        writeAdapter: FIXED_WRITE_ADAPTERS[capabilityId] ?? textOf(item.writeAdapter),
      });
    }
  }
  return items;
}

/** Every capability of the profile: the built-in entries, then the cached menus' items (an item with a built-in id takes its place). */
export function profileCapabilities(profileId: string, storage: StorageLike | null = pageStorage()): StoreCapability[] {
  const list = BUILT_IN_CAPABILITIES.map((item) => ({ ...item }));
  for (const store of profileStores(profileId, storage)) {
    for (const item of cachedItems(store)) {
      const at = list.findIndex((known) => known.capabilityId === item.capabilityId);
      if (at < 0) list.push(item);
      else if (at < BUILT_IN_CAPABILITIES.length) list[at] = item;
    }
  }
  return list;
}

export interface CapabilityCatalog {
  schemaVersion: 1;
  dataStatus: 'capability_catalog_available' | 'capability_catalog_unavailable';
  rpaCapabilities: Array<Record<string, string | null>>;
}

/**
 * The catalog the router is given: the visible capabilities, each with its risk tier (the router takes
 * no entry without one).
 */
export function capabilityCatalog(profileId: string, storage: StorageLike | null = pageStorage()): CapabilityCatalog {
  const visible = profileCapabilities(profileId, storage).filter((item) => item.visible);
  return {
    schemaVersion: 1,
    dataStatus: visible.length > 0 ? 'capability_catalog_available' : 'capability_catalog_unavailable',
    rpaCapabilities: visible.map((item) => ({
      capabilityId: item.capabilityId,
      name: item.name,
      group: item.group,
      ...(item.riskTier ? { riskTier: item.riskTier } : {}),
      readAdapter: item.readAdapter,
      ...(item.writeAdapter ? { writeAdapter: item.writeAdapter } : {}),
    })),
  };
}

/** The built-in capability with that id, else the first cached menu item of the profile with it; null when neither has it. */
export function findCapability(capabilityId: string, profileId: string, storage: StorageLike | null = pageStorage()): StoreCapability | null {
  const known = builtIn(capabilityId);
  if (known) return { ...known };
  for (const store of profileStores(profileId, storage)) {
    const found = cachedItems(store).find((item) => item.capabilityId === capabilityId);
    if (found) return found;
  }
  return null;
}

export interface MenuRecordOptions {
  storage?: StorageLike | null;
  now?: number;
  random?: () => number;
}

/** Caches a shop's menu catalog on the store of its profile (a new store when there is none). */
export function recordStoreMenu(
  profileId: string,
  menuCatalog: unknown,
  shopName: unknown,
  collectedAt: unknown,
  expertId: string,
  options: MenuRecordOptions = {},
): StoreEntry {
  const storage = options.storage === undefined ? pageStorage() : options.storage;
  const now = options.now ?? Date.now();
  const settings = readTaskHubSettings(storage, now, options.random);
  const index = settings.stores.findIndex((store) => store.profileId === profileId);
  const old: Partial<StoreEntry> = index >= 0 ? settings.stores[index] : {};
  const metrics = old.metrics ?? {};
  const trimmed = typeof shopName === 'string' ? shopName.trim() : '';
  const store: StoreEntry = {
    ...old,
    id: old.id ?? newTaskHubId('store', now, options.random),
    platform: old.platform ?? DOU_STORE_PLATFORM,
    name: trimmed || old.name || DOU_STORE_PLATFORM,
    profileId,
    authorizationStatus: 'connected',
    syncEnabled: old.syncEnabled ?? true,
    syncState: old.syncState === 'running' ? 'running' : 'idle',
    lastRunId: old.lastRunId,
    nextRunAt: old.nextRunAt,
    lastError: '',
    expertId,
    metrics: {
      orders: metrics.orders ?? '--',
      sales: metrics.sales ?? '--',
      bestProduct: metrics.bestProduct ?? null,
      growth: metrics.growth ?? null,
      exposure: metrics.exposure ?? null,
      clicks: metrics.clicks ?? null,
      refundAmount: metrics.refundAmount ?? null,
      orderSummary: metrics.orderSummary ?? null,
      productSummary: metrics.productSummary ?? null,
      afterSalesSummary: metrics.afterSalesSummary ?? null,
      menuCatalog,
      collectedAt: typeof collectedAt === 'string' && collectedAt ? collectedAt : new Date(now).toISOString(),
    },
  };
  if (index >= 0) settings.stores[index] = store;
  else settings.stores.push(store);
  writeTaskHubSettings(settings, storage);
  return store;
}

export interface AttachedDocument {
  name: string;
  text: string;
}

/** The data context of an analysis that read nothing fresh: the profile's stores as last recorded. */
export function cachedStoreContext(documents: AttachedDocument[], profileId: string, storage: StorageLike | null = pageStorage()) {
  const stores = readTaskHubSettings(storage).stores.filter((store) => store.profileId === profileId);
  const verified = stores.some((store) => store.authorizationStatus === 'connected' && isRecord(store.metrics));
  return {
    schemaVersion: 1,
    dataStatus: verified ? 'verified_platform_snapshot' : 'platform_adapters_not_connected',
    snapshotFreshness: 'cached_not_refreshed_for_this_task',
    stores: stores.map((store) => ({
      id: store.id,
      platform: store.platform,
      name: store.name,
      metrics: store.metrics ?? null,
      rpaCapabilities: store.metrics?.menuCatalog ?? null,
      authorizationStatus: store.authorizationStatus || 'not_connected',
    })),
    attachedDocuments: documents,
  };
}
