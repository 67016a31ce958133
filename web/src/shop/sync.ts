import { invokeCommand } from '../bridge';
import { commandErrorText } from '../bridge/errorText';
import { pageStorage, readTaskHubSettings, writeTaskHubSettings, type StorageLike, type StoreEntry } from '../state/settings';
import { DOU_STORE_PLATFORM, recordStoreSnapshot, type StoreSnapshot } from './stores';

// Read-only collection of a Douyin shop's figures, on demand and once an hour, one run per profile at a time.

export const DOU_STORE_CLOSED_TEXT = 'Nuvra抖店经营已关闭，请在店长技能菜单中启用后重试。';
export const DOU_STORE_LOGIN_TEXT = '抖店登录已失效，请重新登录后继续。';
export const DOU_STORE_VERIFY_TEXT = '抖店需要完成安全验证。';
export const HOURLY_CHECK_MS = 60_000;
const HOUR_MS = 60 * 60 * 1000;

export interface SyncContext {
  /** Whether the store-manager expert's Dou Store switch is on. */
  switchOn: boolean;
  user: { id?: string | null; email?: string | null };
  /** Profile ids with a sync in progress; owned by the page root. */
  syncing: Set<string>;
  invoke?: (name: string, args: object) => Promise<unknown>;
  storage?: StorageLike | null;
  now?: () => number;
  random?: () => number;
  /** Called after every write of a store, so a view can show the new state. */
  onChange?: () => void;
}

export type SyncOutcome =
  | { status: 'skipped' | 'paused' | 'waiting_user' | 'synced' }
  | { status: 'failed'; error: string };

export function hourlyRunId(profileId: string, now: number): string {
  return 'dou-store-hourly-' + profileId + '-' + Math.floor(now / HOUR_MS);
}

export function manualRunId(now: number): string {
  return 'dou-store-manual-' + now;
}

const storageOf = (context: { storage?: StorageLike | null }) =>
  context.storage === undefined ? pageStorage() : context.storage;

/** Re-reads the task hub, changes the store with `storeId` (when it is still there) and writes it back. */
export function updateStore(
  storeId: string,
  change: (store: StoreEntry) => StoreEntry,
  storage: StorageLike | null = pageStorage(),
): StoreEntry | null {
  const settings = readTaskHubSettings(storage);
  const index = settings.stores.findIndex((store) => store.id === storeId);
  if (index < 0) return null;
  settings.stores[index] = change(settings.stores[index]);
  writeTaskHubSettings(settings, storage);
  return settings.stores[index];
}

/** Collects one store's figures through the controlled browser and records the answer on the store. */
export async function syncStore(store: StoreEntry, hourly: boolean, context: SyncContext): Promise<SyncOutcome> {
  const storage = storageOf(context);
  const now = context.now ?? Date.now;
  const change = (update: (old: StoreEntry) => StoreEntry) => {
    updateStore(store.id, update, storage);
    context.onChange?.();
  };
  const profileId = store.profileId;
  if (!profileId) return { status: 'skipped' };
  if (!context.switchOn) {
    change((old) => ({ ...old, syncState: 'paused', lastError: DOU_STORE_CLOSED_TEXT, nextRunAt: undefined }));
    return { status: 'paused' };
  }
  if (context.syncing.has(profileId)) return { status: 'skipped' };
  context.syncing.add(profileId);
  try {
    const started = now();
    const runId = hourly ? hourlyRunId(profileId, started) : manualRunId(started);
    change((old) => ({ ...old, syncState: 'running', lastError: '' }));
    const expertId = store.expertId || 'manager';
    try {
      const answer = (await (context.invoke ?? invokeCommand)('run_browser_tool', {
        userId: context.user.id || context.user.email || '',
        expertId,
        taskId: runId,
        stepId: runId + '-collect',
        request: { operation: 'collect_dou_store_readonly', profileId },
        confirmed: false,
      })) as (StoreSnapshot & { reason?: unknown }) | null;
      if (answer?.status === 'waiting_user') {
        const login = answer.reason === 'login_required';
        change((old) => ({
          ...old,
          authorizationStatus: login ? 'expired' : 'waiting_user',
          syncState: 'waiting_user',
          lastError: login ? DOU_STORE_LOGIN_TEXT : DOU_STORE_VERIFY_TEXT,
          nextRunAt: undefined,
        }));
        return { status: 'waiting_user' };
      }
      recordStoreSnapshot(profileId, answer ?? {}, expertId, { storage, now: now(), random: context.random });
      context.onChange?.();
      return { status: 'synced' };
    } catch (failure) {
      const error = commandErrorText(failure);
      change((old) => ({ ...old, syncState: 'failed', lastError: error, nextRunAt: new Date(now() + HOUR_MS).toISOString() }));
      return { status: 'failed', error };
    }
  } finally {
    context.syncing.delete(profileId);
  }
}

/** Whether the minute's check starts a scheduled sync of this store. */
export function isStoreDue(store: StoreEntry, now: number): boolean {
  if (!store.profileId || store.platform !== DOU_STORE_PLATFORM) return false;
  if (store.syncEnabled === false || store.syncState === 'waiting_user') return false;
  const next = store.nextRunAt ? Date.parse(store.nextRunAt) : NaN;
  return Number.isNaN(next) || next <= now;
}

/**
 * One pass of the hourly schedule: every due store, read fresh, gets a scheduled sync. A store still
 * marked running without a sync in this page lost its run to a reload or a closed window, and is due too.
 */
export async function runHourlyCheck(context: SyncContext): Promise<SyncOutcome[]> {
  if (!context.switchOn) return [];
  const now = (context.now ?? Date.now)();
  const cutOff = (store: StoreEntry) => store.syncState === 'running' && !context.syncing.has(store.profileId ?? '');
  const due = readTaskHubSettings(storageOf(context)).stores.filter(
    (store) => isStoreDue(store, now) || (cutOff(store) && isStoreDue({ ...store, nextRunAt: undefined }, now)),
  );
  return Promise.all(due.map((store) => syncStore(store, true, context)));
}

/** Stops a store's hourly syncs. */
export function pauseStoreSync(storeId: string, storage: StorageLike | null = pageStorage()): StoreEntry | null {
  return updateStore(storeId, (old) => ({ ...old, syncEnabled: false, syncState: 'paused' }), storage);
}

/** Restarts a store's hourly syncs, due at the next check. */
export function resumeStoreSync(
  storeId: string,
  storage: StorageLike | null = pageStorage(),
  now: number = Date.now(),
): StoreEntry | null {
  return updateStore(
    storeId,
    (old) => ({ ...old, syncEnabled: true, syncState: 'idle', nextRunAt: new Date(now).toISOString() }),
    storage,
  );
}
