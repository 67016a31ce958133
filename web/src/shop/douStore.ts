import { invokeCommand, isDesktopShell } from '../bridge';
import { SKILL_IDS } from '../types/skills';
import type { PageExpert } from '../experts/types';
import { page } from '../state/pageState';
import { newTaskHubId, readTaskHubSettings, writeTaskHubSettings, type StoreEntry } from '../state/settings';
import { createStore } from '../state/store';
import { refreshStores, taskHub } from '../views/taskHub';
import { DOU_STORE_PLATFORM, storeProfileId } from './stores';
import {
  HOURLY_CHECK_MS,
  pauseStoreSync,
  resumeStoreSync,
  runHourlyCheck,
  syncStore,
  updateStore,
  type SyncContext,
  type SyncOutcome,
} from './sync';

// The page's side of the Dou Store shops: the store-manager expert's Dou Store switch, the profiles
// being synced, the hourly schedule and the workbench's connect, sync, pause, resume and delete.

export const SIGN_IN_FIRST_TEXT = '请先登录Nuvra账号，再连接抖店。';
export const SWITCH_OFF_TEXT = 'Nuvra抖店经营已关闭，请先在店长技能菜单中启用。';
export const NO_USER_KEY_TEXT = '当前Nuvra账号缺少稳定用户标识，无法创建隔离店铺登录环境。';
export const UNNAMED_STORE_TEXT = '正在读取抖店名称';

export const SYNC_DONE_TEXT = '同步完成，经营数据已更新。';
export const SYNC_BUSY_TEXT = '该店铺正在同步，请稍候。';
export const SYNC_FAILED_PREFIX = '同步失败：';

/** What the last "立即同步" of a store came to. */
export interface SyncNotice {
  storeId: string;
  text: string;
  failed: boolean;
}

export interface ShopState {
  /** The Dou Store switch of the first store-manager expert; on until the core says otherwise. */
  douStoreOn: boolean;
  connecting: boolean;
  connectError: string;
  syncNotice: SyncNotice | null;
}

export const shop = createStore<ShopState>({ douStoreOn: true, connecting: false, connectError: '', syncNotice: null });

/** Profile ids with a sync in progress, for the page's lifetime. */
export const syncingProfiles = new Set<string>();

/** The first store-manager expert's id (deleted ones left aside), "manager" when there is none. */
export function managerExpertId(experts: PageExpert[]): string {
  return experts.find((expert) => expert.templateId === 'manager' && expert.lifecycle !== 'deleted')?.id ?? 'manager';
}

let switchGeneration = 0;

/** Reads the expert's Dou Store grant; an absent grant counts as on and a failed read changes nothing. */
export async function loadDouStoreSwitch(expertId: string): Promise<void> {
  const generation = ++switchGeneration;
  if (!isDesktopShell()) return;
  try {
    const grants = await invokeCommand<Record<string, boolean> | null>('get_granted_tools', { expertId });
    if (generation === switchGeneration) shop.set({ douStoreOn: grants?.[SKILL_IDS.douStore] !== false });
  } catch {
    // The switch keeps its value.
  }
}

function syncContext(): SyncContext {
  return {
    switchOn: shop.get().douStoreOn,
    user: page.get().account?.user ?? {},
    syncing: syncingProfiles,
    onChange: refreshStores,
  };
}

/** Starts the hourly schedule: one check at once, then one every minute, until the returned stop. */
export function startHourlySync(check: () => Promise<unknown> = () => runHourlyCheck(syncContext())): () => void {
  void check();
  const timer = setInterval(() => void check(), HOURLY_CHECK_MS);
  return () => clearInterval(timer);
}

/** A manual sync of one store. */
export function syncStoreNow(store: StoreEntry) {
  return syncStore(store, false, syncContext());
}

/** The notice of a manual sync's outcome; a store waiting for the user or paused says why. */
export function syncNoticeText(outcome: SyncOutcome, store: StoreEntry | null): { text: string; failed: boolean } {
  switch (outcome.status) {
    case 'synced':
      return { text: SYNC_DONE_TEXT, failed: false };
    case 'failed':
      return { text: SYNC_FAILED_PREFIX + outcome.error, failed: true };
    case 'skipped':
      return { text: SYNC_BUSY_TEXT, failed: false };
    default:
      return { text: store?.lastError || SYNC_FAILED_PREFIX + '请稍后重试。', failed: true };
  }
}

/** "立即同步": the manual sync, with a notice of what it came to under the shop list. */
export async function syncStoreByHand(store: StoreEntry): Promise<void> {
  shop.set({ syncNotice: null });
  const outcome = await syncStoreNow(store);
  const latest = readTaskHubSettings().stores.find((item) => item.id === store.id) ?? null;
  shop.set({ syncNotice: { storeId: store.id, ...syncNoticeText(outcome, latest) } });
}

export function pauseStore(storeId: string): void {
  pauseStoreSync(storeId);
  refreshStores();
}

export function resumeStore(storeId: string): void {
  resumeStoreSync(storeId);
  refreshStores();
}

export function deleteStore(storeId: string): void {
  const settings = readTaskHubSettings();
  writeTaskHubSettings({ ...settings, stores: settings.stores.filter((store) => store.id !== storeId) });
  refreshStores();
}

export function editStoreNote(name: string): void {
  const settings = taskHub.get().settings;
  taskHub.set({ settings: { ...settings, storeDraft: { ...settings.storeDraft, name } } });
}

/** "连接抖店": adds the store of this user's store-manager profile (or re-enables it) and syncs it. */
export async function connectDouStore(): Promise<void> {
  if (shop.get().connecting) return;
  const state = page.get();
  const user = state.account?.user;
  const userKey = user?.id || user?.email || '';
  const refusal = !state.account
    ? SIGN_IN_FIRST_TEXT
    : !shop.get().douStoreOn
      ? SWITCH_OFF_TEXT
      : !userKey
        ? NO_USER_KEY_TEXT
        : '';
  if (refusal) {
    shop.set({ connectError: refusal });
    return;
  }
  shop.set({ connecting: true, connectError: '' });
  try {
    const expertId = managerExpertId(state.experts);
    const profileId = storeProfileId(userKey, expertId, 'dou_store');
    const settings = readTaskHubSettings();
    const note = taskHub.get().settings.storeDraft.name.trim();
    let store: StoreEntry | null = settings.stores.find((item) => item.profileId === profileId) ?? null;
    if (store) {
      store = updateStore(store.id, (old) => ({ ...old, syncEnabled: true, syncState: 'running', lastError: '' }));
    } else {
      store = {
        id: newTaskHubId('store'),
        platform: DOU_STORE_PLATFORM,
        name: note || UNNAMED_STORE_TEXT,
        profileId,
        expertId,
        authorizationStatus: 'waiting_user',
        syncEnabled: true,
        syncState: 'running',
      };
      writeTaskHubSettings({ ...settings, stores: [...settings.stores, store] });
      editStoreNote('');
    }
    refreshStores();
    if (!store) return;
    const outcome = await syncStoreNow(store);
    if (outcome.status === 'failed') shop.set({ connectError: outcome.error });
  } finally {
    shop.set({ connecting: false });
  }
}
