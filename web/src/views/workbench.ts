import { UNNAMED_STORE_TEXT } from '../shop/douStore';
import type { StoreEntry, UpdateChannel } from '../state/settings';

// The workbench's words: store states, the shop panel's badge, the running-task entries and the
// status line under the heading.

export const NONE = '--';

export const NAME_NOT_READ_TEXT = '抖店名称未读取';

/** The name a store row shows: the placeholder of a store being read only while it is read. */
export function storeName(store: StoreEntry): string {
  return store.name === UNNAMED_STORE_TEXT && store.syncState !== 'running' ? NAME_NOT_READ_TEXT : store.name;
}

/** The status word of a store row. */
export function storeStatusWord(store: StoreEntry): string {
  switch (store.syncState) {
    case 'running':
      return '同步中';
    case 'paused':
      return '已暂停';
    case 'waiting_user':
      return '待登录';
    case 'failed':
      return '失败';
    default:
      return store.authorizationStatus === 'connected' ? '已同步' : '待授权';
  }
}

/** The badge of the shop panel. */
export function shopBadge(stores: StoreEntry[], switchOn: boolean): string {
  if (!switchOn) return 'RPA 已停用';
  return stores.some((store) => store.authorizationStatus === 'connected') ? '抖店已连接' : '等待平台授权';
}

export interface RunningEntry {
  id: string;
  name: string;
  line: string;
  badge: string;
  state: 'running' | 'waiting_user' | 'failed';
}

/** The "运行中的任务" entries: running, waiting and failed syncs. */
export function runningEntries(stores: StoreEntry[]): RunningEntry[] {
  const entries: RunningEntry[] = [];
  for (const store of stores) {
    if (store.syncState === 'running') {
      entries.push({ id: store.id, name: storeName(store), line: '正在同步抖店经营数据', badge: '执行中', state: 'running' });
    } else if (store.syncState === 'waiting_user') {
      entries.push({ id: store.id, name: storeName(store), line: '等待完成抖店登录或安全验证', badge: '待登录', state: 'waiting_user' });
    } else if (store.syncState === 'failed') {
      entries.push({ id: store.id, name: storeName(store), line: store.lastError || '同步失败', badge: '失败', state: 'failed' });
    }
  }
  return entries;
}

/** A metric as shown in a cell: text and numbers as they are, a named product by its name, else "--". */
export function metricText(value: unknown): string {
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  if (typeof value === 'string' && value.trim() !== '') return value;
  if (typeof value === 'object' && value !== null) {
    const named = (value as { name?: unknown; title?: unknown }).name ?? (value as { title?: unknown }).title;
    if (typeof named === 'string' && named.trim() !== '') return named;
  }
  return NONE;
}

/** The four figure cells of a store row: value and caption. */
export function storeCells(store: StoreEntry): Array<[string, string]> {
  const metrics = store.metrics;
  if (!metrics) return [NONE, NONE, NONE, NONE].map((value) => [value, '同步后显示']);
  const best = metricText(metrics.bestProduct);
  return [
    [metricText(metrics.orders), '成交订单数'],
    [metricText(metrics.sales), '成交金额'],
    [best, best !== NONE ? '按真实有效订单汇总' : '暂无有效商品成交数据'],
    [metricText(metrics.growth), '成交额较昨日'],
  ];
}

/** The status word's tooltip: the store's error, else its collection time in the zh-CN locale. */
export function storeStatusTitle(store: StoreEntry): string {
  if (store.lastError) return store.lastError;
  const collectedAt = store.metrics?.collectedAt;
  if (typeof collectedAt !== 'string' || collectedAt === '') return '';
  const time = Date.parse(collectedAt);
  return Number.isNaN(time) ? collectedAt : new Date(time).toLocaleString('zh-CN');
}

/** The local date as YYYY-MM-DD. */
export function localDate(now: Date): string {
  const pad = (value: number) => String(value).padStart(2, '0');
  return now.getFullYear() + '-' + pad(now.getMonth() + 1) + '-' + pad(now.getDate());
}

/** The line under the heading: what the last statistics read found, dated today. */
export function serviceLine(service: 'checking' | 'ok' | 'failed', now: Date): string {
  if (service === 'checking') return '正在检查本地服务';
  return localDate(now) + ' · ' + (service === 'ok' ? '本地服务正常' : '本地服务不可用');
}

export function channelLabel(channel: UpdateChannel): string {
  return channel === 'preview' ? 'Preview' : 'Stable';
}
