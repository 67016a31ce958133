import { sha256Hex } from '../experts/conversationId';
import {
  newTaskHubId,
  pageStorage,
  readTaskHubSettings,
  writeTaskHubSettings,
  type StorageLike,
  type StoreEntry,
} from '../state/settings';

// The browser profiles that hold a Douyin shop's login, and the shop records the task hub keeps.

export const DOU_STORE_PLATFORM = '抖音小店';
export const INCOMPLETE_SNAPSHOT_TEXT = '抖店采集结果缺少店铺名称、采集时间或核心经营指标。';
const HOUR_MS = 60 * 60 * 1000;

/** The Dou Store profile of one user and expert: one login per pair, kept apart from other experts. */
export function storeProfileId(userKey: string, expertId: string, platform = 'dou_store'): string {
  const digest = sha256Hex(['nuvra-store-profile-v1', userKey, expertId, platform].join('\u0000'));
  return 'store-' + digest.slice(0, 36);
}

/** The Xiaohongshu profile of one user, shared by all of the user's experts (one login). */
export function xiaohongshuProfileId(userKey: string): string {
  const digest = sha256Hex(['nuvra-xiaohongshu-profile-v1', userKey, 'xiaohongshu'].join('\u0000'));
  return 'xiaohongshu-' + digest.slice(0, 36);
}

interface Figure {
  value?: unknown;
  comparison?: unknown;
}

/** What the browser's read-only collection of a shop answers. */
export interface StoreSnapshot {
  status?: unknown;
  runId?: unknown;
  shopName?: unknown;
  collectedAt?: unknown;
  period?: unknown;
  sourceUrl?: unknown;
  dataStatus?: unknown;
  transactionAmount?: Figure | null;
  transactionOrders?: Figure | null;
  productExposure?: Figure | null;
  productClicks?: Figure | null;
  refundAmount?: Figure | null;
  bestProduct?: unknown;
  orders?: unknown;
  products?: unknown;
  afterSales?: unknown;
  menuCatalog?: unknown;
}

const isFigure = (value: unknown): value is Figure => typeof value === 'object' && value !== null;
const filled = (value: unknown) => typeof value === 'string' && value.trim() !== '';

export interface RecordOptions {
  storage?: StorageLike | null;
  now?: number;
  random?: () => number;
}

/**
 * Records a collected snapshot on the store of its profile (a new store when there is none), in one
 * read and one write of the task hub settings. Throws with the text shown to the user when the
 * snapshot lacks the shop, the time or the core figures. Returns the store as written.
 */
export function recordStoreSnapshot(
  profileId: string,
  snapshot: StoreSnapshot,
  expertId: string,
  options: RecordOptions = {},
): StoreEntry {
  if (
    snapshot.status !== 'collected' ||
    !filled(snapshot.shopName) ||
    !filled(snapshot.collectedAt) ||
    !isFigure(snapshot.transactionAmount) ||
    !isFigure(snapshot.transactionOrders)
  ) {
    throw new Error(INCOMPLETE_SNAPSHOT_TEXT);
  }
  const storage = options.storage === undefined ? pageStorage() : options.storage;
  const now = options.now ?? Date.now();
  const settings = readTaskHubSettings(storage, now, options.random);
  const index = settings.stores.findIndex((store) => store.profileId === profileId);
  const old: Partial<StoreEntry> = index >= 0 ? settings.stores[index] : {};
  const syncEnabled = old.syncEnabled ?? true;
  const valueOf = (figure: Figure | null | undefined) => (isFigure(figure) ? figure.value : undefined);
  const store: StoreEntry = {
    ...old,
    id: old.id ?? newTaskHubId('store', now, options.random),
    platform: DOU_STORE_PLATFORM,
    name: snapshot.shopName as string,
    profileId,
    authorizationStatus: 'connected',
    syncEnabled,
    syncState: syncEnabled ? 'idle' : 'paused',
    lastRunId: typeof snapshot.runId === 'string' ? snapshot.runId : undefined,
    lastError: '',
    nextRunAt: syncEnabled ? new Date(now + HOUR_MS).toISOString() : old.nextRunAt,
    expertId,
    metrics: {
      orders: snapshot.transactionOrders.value,
      sales: snapshot.transactionAmount.value,
      bestProduct: snapshot.bestProduct,
      growth: snapshot.transactionAmount.comparison,
      exposure: valueOf(snapshot.productExposure),
      clicks: valueOf(snapshot.productClicks),
      refundAmount: valueOf(snapshot.refundAmount),
      orderSummary: snapshot.orders,
      productSummary: snapshot.products,
      afterSalesSummary: snapshot.afterSales,
      menuCatalog: snapshot.menuCatalog,
      collectedAt: snapshot.collectedAt,
    },
  };
  if (index >= 0) settings.stores[index] = store;
  else settings.stores.push(store);
  writeTaskHubSettings(settings, storage);
  return store;
}
