import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import {
  connectDouStore,
  loadDouStoreSwitch,
  managerExpertId,
  NO_USER_KEY_TEXT,
  shop,
  SIGN_IN_FIRST_TEXT,
  startHourlySync,
  SWITCH_OFF_TEXT,
  syncingProfiles,
  syncStoreByHand,
} from '../shop/douStore';
import { storeProfileId } from '../shop/stores';
import { MemoryStorage } from '../state/memoryStorage';
import { initialPageState, page } from '../state/pageState';
import { readTaskHubSettings, type StorageLike, type StoreEntry } from '../state/settings';
import { sideViews, viewEntered } from './sideViews';
import { reloadTaskHub, taskHub } from './taskHub';
import { WorkbenchView } from './WorkbenchView';
import { runningEntries, serviceLine, shopBadge, storeCells, storeStatusWord } from './workbench';
import { COLLECTED_SNAPSHOT } from '../shop/snapshotFixture';

const scope = globalThis as { localStorage?: StorageLike };
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const html = () => renderToStaticMarkup(createElement(WorkbenchView));

const collected = COLLECTED_SNAPSHOT;

const entry = (extra: Partial<StoreEntry>): StoreEntry => ({ id: 's', platform: '抖音小店', name: '店', ...extra });

let bridge: FakeBridge;
let storage: MemoryStorage;

beforeEach(() => {
  storage = new MemoryStorage();
  scope.localStorage = storage;
  bridge = installFakeBridge({
    get_local_storage_stats: () => ({
      totalBytes: 1024 ** 3,
      workspaceBytes: 0,
      workspaceFiles: 0,
      cache: { quotaBytes: 10 * 1024 ** 3, totalBytes: 0, availableDiskBytes: 0, pressure: 'normal' },
    }),
    run_browser_tool: () => collected,
  });
  page.set({ ...initialPageState(), account: { user: { id: 'u-1', email: 'a@b.cn' } } });
  shop.set({ douStoreOn: true, connecting: false, connectError: '', syncNotice: null });
  syncingProfiles.clear();
  viewEntered('chat');
  reloadTaskHub();
});

afterEach(() => {
  bridge.remove();
  delete scope.localStorage;
});

describe('workbench words', () => {
  it('names each sync state, and a settled store by its authorisation', () => {
    const words = [
      [{ syncState: 'running' }, '同步中'],
      [{ syncState: 'paused' }, '已暂停'],
      [{ syncState: 'waiting_user' }, '待登录'],
      [{ syncState: 'failed' }, '失败'],
      [{ syncState: 'idle', authorizationStatus: 'connected' }, '已同步'],
      [{ syncState: 'idle', authorizationStatus: 'expired' }, '待授权'],
    ] as const;
    for (const [state, word] of words) expect(storeStatusWord(entry(state))).toBe(word);
  });

  it('badges the shop panel by the switch first, then by any authorised store', () => {
    const connected = [entry({ authorizationStatus: 'connected' })];
    expect(shopBadge(connected, false)).toBe('RPA 已停用');
    expect(shopBadge(connected, true)).toBe('抖店已连接');
    expect(shopBadge([entry({ authorizationStatus: 'waiting_user' })], true)).toBe('等待平台授权');
  });

  it('lists running, waiting and failed syncs with their lines', () => {
    const entries = runningEntries([
      entry({ id: 'a', syncState: 'running' }),
      entry({ id: 'b', syncState: 'waiting_user' }),
      entry({ id: 'c', syncState: 'failed', lastError: '网络中断' }),
      entry({ id: 'd', syncState: 'failed' }),
      entry({ id: 'e', syncState: 'idle' }),
    ]);
    expect(entries.map((item) => [item.line, item.badge])).toEqual([
      ['正在同步抖店经营数据', '执行中'],
      ['等待完成抖店登录或安全验证', '待登录'],
      ['网络中断', '失败'],
      ['同步失败', '失败'],
    ]);
  });

  it('shows figures with their captions, and waits for the first sync without metrics', () => {
    expect(storeCells(entry({}))).toEqual(Array(4).fill(['--', '同步后显示']));
    expect(storeCells(entry({ metrics: { orders: 86, sales: '12,800.50', growth: '+12%' } }))).toEqual([
      ['86', '成交订单数'],
      ['12,800.50', '成交金额'],
      ['--', '暂无有效商品成交数据'],
      ['+12%', '成交额较昨日'],
    ]);
    expect(storeCells(entry({ metrics: { bestProduct: { name: '连衣裙' } } }))[2]).toEqual(['连衣裙', '按真实有效订单汇总']);
  });

  it('says what the statistics read found, dated today', () => {
    const day = new Date(2026, 11, 4, 23, 59);
    expect(serviceLine('checking', day)).toBe('正在检查本地服务');
    expect(serviceLine('ok', day)).toBe('2026-12-04 · 本地服务正常');
    expect(serviceLine('failed', day)).toBe('2026-12-04 · 本地服务不可用');
  });
});

describe('the workbench view', () => {
  it('states only what was measured, with the channel and the quota it knows', async () => {
    storage.setItem('nuvra.updateChannel', 'preview');
    bridge.handle('get_local_storage_stats', () => Promise.reject(new Error('offline')));
    viewEntered('home');
    expect(html()).toContain('正在检查本地服务');
    await settle();
    const markup = html();
    expect(markup).toContain('本地服务不可用');
    for (const text of ['日志查看待接入', 'Preview 更新通道', '正在读取', '法律正式库已接入', '还没有店铺', '暂无运行中的任务']) {
      expect(markup).toContain(text);
    }
    expect(markup).not.toContain('最近无错误');
    expect(markup).not.toContain('2026-07-21');
  });

  it('connects a shop: the row shows the collected figures and "已同步"', async () => {
    viewEntered('home');
    storage.setItem('nuvra.taskHubSettings', JSON.stringify({ ...readTaskHubSettings(storage), storeDraft: { platform: '抖音小店', name: '  ' } }));
    reloadTaskHub();
    const connecting = connectDouStore();
    expect(shop.get().connecting).toBe(true);
    expect(html()).toContain('正在连接');
    expect(taskHub.get().settings.stores[0]).toMatchObject({ name: '正在读取抖店名称', syncState: 'running' });
    await connecting;
    const profileId = storeProfileId('u-1', 'manager');
    expect(bridge.argsOf('run_browser_tool')[0]).toMatchObject({ expertId: 'manager', request: { profileId } });
    const markup = html();
    for (const text of ['晨光女装店', '86', '12,800.50', '夏季连衣裙', '+12%', '已同步', '抖店已连接']) {
      expect(markup).toContain(text);
    }
    expect(sideViews.get().service).toBe('ok');
    // A second connect re-enables the same store rather than adding one.
    await connectDouStore();
    expect(readTaskHubSettings(storage).stores).toHaveLength(1);
  });

  it('refuses to connect without a session, with the switch off, or without a user key', async () => {
    const refusals: Array<[() => void, string]> = [
      [() => page.set({ account: null }), SIGN_IN_FIRST_TEXT],
      [() => shop.set({ douStoreOn: false }), SWITCH_OFF_TEXT],
      [() => page.set({ account: { user: { name: '无标识' } } }), NO_USER_KEY_TEXT],
    ];
    for (const [arrange, text] of refusals) {
      page.set({ account: { user: { id: 'u-1' } } });
      shop.set({ douStoreOn: true });
      arrange();
      await connectDouStore();
      expect(shop.get().connectError).toBe(text);
    }
    expect(bridge.argsOf('run_browser_tool')).toEqual([]);
    expect(readTaskHubSettings(storage).stores).toEqual([]);
  });

  it('shows a failed first sync under the add row, in Chinese, without claiming the name is being read', async () => {
    bridge.handle('run_browser_tool', () => Promise.reject('browser executor failed: 此环境的受控浏览器无法打开抖店后台'));
    await connectDouStore();
    const shown = '浏览器自动化执行失败，本次没有完成操作：此环境的受控浏览器无法打开抖店后台';
    expect(shop.get().connectError).toBe(shown);
    const markup = html();
    expect(markup).toContain(shown);
    expect(markup).not.toContain('browser executor');
    expect(markup).not.toContain('正在读取抖店名称');
    expect(markup).toContain('抖店名称未读取');
  });

  it('"立即同步" says what the sync came to', async () => {
    await connectDouStore();
    const [store] = readTaskHubSettings(storage).stores;
    await syncStoreByHand(store!);
    expect(html()).toContain('晨光女装店：同步完成，经营数据已更新。');
    bridge.handle('run_browser_tool', () => Promise.reject('execution mode requires confirmation'));
    await syncStoreByHand(readTaskHubSettings(storage).stores[0]!);
    expect(shop.get().syncNotice).toMatchObject({ failed: true });
    expect(html()).toContain('晨光女装店：同步失败：这一步只在“自动执行”模式下运行');
  });
});

describe('the Dou Store switch and the hourly schedule', () => {
  it('reads the first store-manager expert grant, absent counting as on', async () => {
    expect(managerExpertId([])).toBe('manager');
    expect(managerExpertId([{ id: 'm-2', templateId: 'manager' } as never])).toBe('m-2');
    const grants: Array<[Record<string, boolean>, boolean]> = [
      [{ 'nuvra.store_manager.dou_store_rpa': false }, false],
      [{}, true],
      [{ 'nuvra.store_manager.dou_store_rpa': true }, true],
    ];
    for (const [answer, on] of grants) {
      bridge.handle('get_granted_tools', () => answer);
      await loadDouStoreSwitch('m-2');
      expect(shop.get().douStoreOn).toBe(on);
    }
    bridge.handle('get_granted_tools', () => Promise.reject(new Error('busy')));
    await loadDouStoreSwitch('m-2');
    expect(shop.get().douStoreOn).toBe(true);
    expect(bridge.argsOf('get_granted_tools').at(-1)).toEqual({ expertId: 'm-2' });
  });

  it('checks at once and then every 60,000 ms until stopped', () => {
    vi.useFakeTimers();
    try {
      const check = vi.fn(() => Promise.resolve());
      const stop = startHourlySync(check);
      expect(check).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(59_999);
      expect(check).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(1);
      expect(check).toHaveBeenCalledTimes(2);
      stop();
      vi.advanceTimersByTime(120_000);
      expect(check).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
