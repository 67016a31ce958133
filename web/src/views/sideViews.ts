import { formatBytes } from '../account/texts';
import { invokeCommand, requireFileManager } from '../bridge';
import { commandErrorText } from '../bridge/errorText';
import type { View } from '../state/pageState';
import { createStore } from '../state/store';
import { reloadTaskHub } from './taskHub';

// The state the side views share. It lives from leaving the chat view until returning to it: the chat
// view drops it, and the next side view starts from a fresh one and reads the statistics again.

export const GIB = 1024 ** 3;
export const DEFAULT_QUOTA_BYTES = 10 * GIB;

export interface LocalStorageStats {
  totalBytes: number;
  workspaceBytes: number;
  workspaceFiles: number;
  cache: { quotaBytes: number; totalBytes: number; availableDiskBytes: number; pressure: string };
}

export interface CleanupPreview {
  reclaimableBytes: number;
  removableEntries: number;
  protectedEntries: number;
}

interface CleanupResult {
  removedEntries: number;
  freedBytes: number;
  failedPaths: string[];
}

export interface SideViewsState {
  stats: LocalStorageStats | null;
  // The quota field, in whole gigabytes, and whether the seller changed it since the view was entered or
  // the quota last saved: a statistics read that comes in later leaves such a field, and its error, as they are.
  quotaField: number;
  quotaEdited: boolean;
  preview: CleanupPreview | null;
  working: boolean;
  storageError: string;
  storageNotice: string;
  settingsError: string;
  // Whether the last statistics read reached the core: the workbench's status line.
  service: 'checking' | 'ok' | 'failed';
}

export function initialSideViews(): SideViewsState {
  return {
    stats: null,
    quotaField: 10,
    quotaEdited: false,
    preview: null,
    working: false,
    storageError: '',
    storageNotice: '',
    settingsError: '',
    service: 'checking',
  };
}

export const sideViews = createStore<SideViewsState>(initialSideViews());

export const STATS_UNAVAILABLE = '本地空间统计暂不可用，请在桌面客户端重试。';
export const QUOTA_RANGE_ERROR = '本地空间上限必须在 2 GB 到 100 GB 之间。';

// Grows on every change of view: an answer that comes back under another generation is dropped.
let generation = 0;

const STATS_VIEWS: ReadonlySet<View> = new Set<View>(['home', 'cache', 'settings']);

// Called whenever the current view changes (and once for the view shown at start).
export function viewEntered(view: View): void {
  generation += 1;
  if (view === 'chat') {
    sideViews.set(initialSideViews());
    return;
  }
  if (view === 'tasks' || view === 'home') reloadTaskHub();
  if (STATS_VIEWS.has(view)) {
    sideViews.set({ service: 'checking', quotaEdited: false });
    void readStatsForView(generation);
  }
}

function current(token: number): boolean {
  return token === generation;
}

function applyStats(stats: LocalStorageStats): void {
  const { quotaEdited, storageError } = sideViews.get();
  sideViews.set({
    stats,
    service: 'ok',
    ...(quotaEdited ? {} : { quotaField: Math.round(stats.cache.quotaBytes / GIB) }),
    ...(quotaEdited && storageError === QUOTA_RANGE_ERROR ? {} : { storageError: '' }),
  });
}

async function readStatsForView(token: number): Promise<void> {
  try {
    const stats = await invokeCommand<LocalStorageStats>('get_local_storage_stats');
    if (current(token)) applyStats(stats);
  } catch {
    if (current(token)) sideViews.set({ storageError: STATS_UNAVAILABLE, service: 'failed' });
  }
}

// Runs one local-space action under the working mark; its failure (also of the statistics read that
// ends it) shows the error's text. Nothing is applied once the views were left meanwhile.
async function localSpaceAction(action: (token: number) => Promise<void>): Promise<void> {
  if (sideViews.get().working) return;
  const token = generation;
  sideViews.set({ working: true });
  try {
    await action(token);
  } catch (error) {
    if (current(token)) sideViews.set({ storageError: commandErrorText(error) });
  } finally {
    if (current(token)) sideViews.set({ working: false });
  }
}

async function rereadStats(token: number): Promise<void> {
  const stats = await invokeCommand<LocalStorageStats>('get_local_storage_stats');
  if (current(token)) applyStats(stats);
}

export function setQuotaField(value: number): void {
  sideViews.set({ quotaField: value, quotaEdited: true });
}

export function saveQuota(): Promise<void> {
  const gigabytes = Math.round(sideViews.get().quotaField);
  if (!Number.isFinite(gigabytes) || gigabytes < 2 || gigabytes > 100) {
    sideViews.set({ storageError: QUOTA_RANGE_ERROR, storageNotice: '' });
    return Promise.resolve();
  }
  return localSpaceAction(async (token) => {
    sideViews.set({ storageError: '', storageNotice: '' });
    await invokeCommand('set_cache_quota', { quotaBytes: gigabytes * GIB });
    if (current(token)) sideViews.set({ quotaEdited: false });
    await rereadStats(token);
    if (current(token)) sideViews.set({ storageNotice: '本地空间自动管理上限已设为 ' + gigabytes + ' GB。' });
  });
}

export function previewCleanup(): Promise<void> {
  return localSpaceAction(async (token) => {
    sideViews.set({ storageError: '', storageNotice: '' });
    const preview = await invokeCommand<CleanupPreview>('preview_cache_cleanup');
    if (current(token)) sideViews.set({ preview });
  });
}

export function closeCleanupPreview(): void {
  sideViews.set({ preview: null });
}

export function cleanupNotice(result: CleanupResult): string {
  const failed = Array.isArray(result.failedPaths) ? result.failedPaths.length : 0;
  return (
    '已清理 ' +
    result.removedEntries +
    ' 项，释放 ' +
    formatBytes(result.freedBytes) +
    (failed > 0 ? '，' + failed + ' 项未能清理' : '') +
    '。'
  );
}

export function confirmCleanup(): Promise<void> {
  return localSpaceAction(async (token) => {
    sideViews.set({ storageError: '', storageNotice: '' });
    const result = await invokeCommand<CleanupResult>('clean_cache', { removeAllUnpinned: true });
    if (!current(token)) return;
    sideViews.set({ preview: null, storageNotice: cleanupNotice(result) });
    await rereadStats(token);
  });
}

export async function openDataDirectory(): Promise<void> {
  sideViews.set({ settingsError: '' });
  try {
    requireFileManager();
    await invokeCommand('open_local_data_directory');
  } catch (error) {
    sideViews.set({ settingsError: commandErrorText(error) });
  }
}
