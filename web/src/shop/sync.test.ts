import { describe, expect, it } from 'vitest';
import { defaultTaskHubSettings, readTaskHubSettings, writeTaskHubSettings, type StoreEntry } from '../state/settings';
import { MemoryStorage } from '../state/memoryStorage';
import { INCOMPLETE_SNAPSHOT_TEXT } from './stores';
import {
  DOU_STORE_CLOSED_TEXT,
  DOU_STORE_LOGIN_TEXT,
  DOU_STORE_VERIFY_TEXT,
  pauseStoreSync,
  resumeStoreSync,
  runHourlyCheck,
  syncStore,
  type SyncContext,
} from './sync';
import { COLLECTED_SNAPSHOT } from './snapshotFixture';

const HOUR = 3_600_000;
const NOW = Date.UTC(2026, 11, 14, 9, 30);
const PROFILE = 'store-50309f254f1c8b4b0eefb6ca7e51c6b6b83d';

const collected = COLLECTED_SNAPSHOT;

function store(extra: Partial<StoreEntry> = {}): StoreEntry {
  return {
    id: 'store-1',
    platform: '抖音小店',
    name: '正在读取抖店名称',
    profileId: PROFILE,
    authorizationStatus: 'connected',
    syncEnabled: true,
    syncState: 'idle',
    expertId: 'manager',
    ...extra,
  };
}

/** A task hub holding `stores`, a bridge answering `reply` and a clock set by the test. */
function fixture(stores: StoreEntry[], reply: (args: any) => unknown = () => collected) {
  const storage = new MemoryStorage();
  writeTaskHubSettings({ ...defaultTaskHubSettings(), stores }, storage);
  const calls: any[] = [];
  const clock = { now: NOW };
  const context: SyncContext = {
    switchOn: true,
    user: { id: 'u-1', email: 'a@b.cn' },
    syncing: new Set(),
    storage,
    now: () => clock.now,
    random: () => 0.5,
    invoke: async (name, args) => {
      calls.push({ name, ...args });
      return reply(args);
    },
  };
  const read = (id = 'store-1') => readTaskHubSettings(storage).stores.find((s) => s.id === id)!;
  return { storage, calls, clock, context, read };
}

describe('syncing a store', () => {
  it('collects read-only through the browser and records the snapshot, due in an hour', async () => {
    const { calls, context, read } = fixture([store()]);
    expect(await syncStore(store(), false, context)).toEqual({ status: 'synced' });
    expect(calls).toEqual([
      {
        name: 'run_browser_tool',
        userId: 'u-1',
        expertId: 'manager',
        taskId: 'dou-store-manual-' + NOW,
        stepId: 'dou-store-manual-' + NOW + '-collect',
        request: { operation: 'collect_dou_store_readonly', profileId: PROFILE },
        confirmed: false,
      },
    ]);
    expect(read()).toMatchObject({
      name: '晨光女装店',
      syncState: 'idle',
      lastError: '',
      nextRunAt: new Date(NOW + HOUR).toISOString(),
      metrics: { orders: 86, sales: '12,800.50', growth: '+12%' },
    });
    expect(context.syncing.size).toBe(0);
  });

  it('with the switch off, pauses the store with the switch text and runs nothing', async () => {
    const { calls, context, read } = fixture([store({ nextRunAt: new Date(NOW).toISOString() })]);
    context.switchOn = false;
    expect(await syncStore(store(), false, context)).toEqual({ status: 'paused' });
    expect(calls).toEqual([]);
    expect(read()).toMatchObject({ syncState: 'paused', lastError: DOU_STORE_CLOSED_TEXT });
    expect(read().nextRunAt).toBeUndefined();
  });

  it.each([
    ['login_required', 'expired', DOU_STORE_LOGIN_TEXT],
    ['captcha', 'waiting_user', DOU_STORE_VERIFY_TEXT],
  ])('waits for the user when the answer asks (%s), with no next run', async (reason, authorization, text) => {
    const { context, read } = fixture([store({ nextRunAt: new Date(NOW).toISOString() })], () => ({
      status: 'waiting_user',
      reason,
    }));
    expect(await syncStore(store(), false, context)).toEqual({ status: 'waiting_user' });
    expect(read()).toMatchObject({ authorizationStatus: authorization, syncState: 'waiting_user', lastError: text });
    expect(read().nextRunAt).toBeUndefined();
    // A store waiting for the user is left alone by the hourly check.
    expect(await runHourlyCheck(context)).toEqual([]);
  });

  it.each([
    ['a failed call', () => Promise.reject(new Error('浏览器未能打开')), '浏览器未能打开'],
    ['an incomplete snapshot', () => ({ ...collected, shopName: ' ' }), INCOMPLETE_SNAPSHOT_TEXT],
  ])('marks %s failed and retries an hour later', async (_, reply, text) => {
    const { context, read } = fixture([store()], reply);
    expect(await syncStore(store(), false, context)).toEqual({ status: 'failed', error: text });
    expect(read()).toMatchObject({ syncState: 'failed', lastError: text, nextRunAt: new Date(NOW + HOUR).toISOString() });
    expect(read().name).toBe('正在读取抖店名称');
    expect(context.syncing.size).toBe(0);
  });

  it('skips a second sync of a profile that is syncing, and shows the first as running', async () => {
    let answer!: (value: unknown) => void;
    const { calls, context, read } = fixture([store()], () => new Promise((resolve) => (answer = resolve)));
    const first = syncStore(store(), false, context);
    expect(read().syncState).toBe('running');
    expect(await syncStore(store(), false, context)).toEqual({ status: 'skipped' });
    expect(calls).toHaveLength(1);
    answer(collected);
    expect(await first).toEqual({ status: 'synced' });
    expect(context.syncing.size).toBe(0);
  });
});

describe('the hourly check', () => {
  it('syncs a store whose next run is past at the first check, with one run id per hour', async () => {
    const { calls, clock, context } = fixture([store({ nextRunAt: new Date(NOW - 60_000).toISOString() })], () => {
      throw new Error('网络中断');
    });
    await runHourlyCheck(context);
    const hour = Math.floor(NOW / HOUR);
    expect(calls.map((call) => call.taskId)).toEqual(['dou-store-hourly-' + PROFILE + '-' + hour]);
    // Nothing is due a minute later; an hour later the retry carries the next hour's id.
    clock.now += 60_000;
    await runHourlyCheck(context);
    expect(calls).toHaveLength(1);
    clock.now = NOW + HOUR;
    await runHourlyCheck(context);
    expect(calls.map((call) => call.taskId)).toEqual([
      'dou-store-hourly-' + PROFILE + '-' + hour,
      'dou-store-hourly-' + PROFILE + '-' + (hour + 1),
    ]);
    expect(calls[1].stepId).toBe('dou-store-hourly-' + PROFILE + '-' + (hour + 1) + '-collect');
  });

  it('examines only due stores: a profile, the Dou Store platform, sync enabled, a readable future time', async () => {
    const later = new Date(NOW + 60_000).toISOString();
    const { calls, context } = fixture([
      store({ id: 'a', profileId: 'p-a', nextRunAt: 'not a time' }),
      store({ id: 'b', profileId: 'p-b' }),
      store({ id: 'c', profileId: 'p-c', nextRunAt: later }),
      store({ id: 'd', profileId: undefined }),
      store({ id: 'e', profileId: 'p-e', platform: '其他平台' }),
      store({ id: 'f', profileId: 'p-f', syncEnabled: false, syncState: 'paused' }),
    ]);
    await runHourlyCheck(context);
    expect(calls.map((call) => call.request.profileId).sort()).toEqual(['p-a', 'p-b']);
    context.switchOn = false;
    context.now = () => NOW + HOUR;
    expect(await runHourlyCheck(context)).toEqual([]);
    expect(calls).toHaveLength(2);
  });

  it('runs again a store left running by an earlier page, not one this page is syncing', async () => {
    const later = new Date(NOW + HOUR / 2).toISOString();
    const { calls, context, read } = fixture([
      store({ syncState: 'running', nextRunAt: later }),
      store({ id: 'b', profileId: 'p-b', syncState: 'running', nextRunAt: later }),
    ]);
    context.syncing.add('p-b');
    await runHourlyCheck(context);
    expect(calls.map((call) => call.request.profileId)).toEqual([PROFILE]);
    expect(read()).toMatchObject({ syncState: 'idle', name: '晨光女装店' });
  });

  it('stops on pause and syncs a resumed store at the next check', async () => {
    const { calls, clock, context, storage, read } = fixture([store({ nextRunAt: new Date(NOW).toISOString() })]);
    expect(pauseStoreSync('store-1', storage)).toMatchObject({ syncEnabled: false, syncState: 'paused' });
    await runHourlyCheck(context);
    expect(calls).toEqual([]);
    clock.now += 5 * 60_000;
    expect(resumeStoreSync('store-1', storage, clock.now)).toMatchObject({
      syncEnabled: true,
      syncState: 'idle',
      nextRunAt: new Date(clock.now).toISOString(),
    });
    clock.now += 60_000;
    await runHourlyCheck(context);
    expect(calls).toHaveLength(1);
    expect(read()).toMatchObject({ syncState: 'idle', name: '晨光女装店' });
  });
});
