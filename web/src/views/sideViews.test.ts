import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import { initialPageState, page } from '../state/pageState';
import { KnowledgeView } from './KnowledgeView';
import { LocalSpaceView } from './LocalSpaceView';
import { LogsView } from './LogsView';
import { openChatMenu, SettingsView } from './SettingsView';
import {
  confirmCleanup,
  GIB,
  initialSideViews,
  openDataDirectory,
  previewCleanup,
  QUOTA_RANGE_ERROR,
  saveQuota,
  setQuotaField,
  sideViews,
  STATS_UNAVAILABLE,
  viewEntered,
  type LocalStorageStats,
} from './sideViews';

const stats = (quotaBytes = 20 * GIB): LocalStorageStats => ({
  totalBytes: 5 * GIB,
  workspaceBytes: 3 * 1024 * 1024,
  workspaceFiles: 7,
  cache: { quotaBytes, totalBytes: 2 * GIB, availableDiskBytes: 300 * GIB, pressure: 'normal' },
});

// Lets the pending command answers settle.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge({ get_local_storage_stats: () => stats() });
  page.set(initialPageState());
  viewEntered('chat');
});

afterEach(() => bridge.remove());

const html = (component: () => unknown) => renderToStaticMarkup(createElement(component as () => null));

describe('statistics', () => {
  it('reads them on home, local space and settings, never on the other views', async () => {
    for (const view of ['home', 'cache', 'settings', 'logs', 'knowledge', 'tasks'] as const) viewEntered(view);
    await settle();
    expect(bridge.argsOf('get_local_storage_stats')).toHaveLength(3);
  });

  it('sets the quota field from the answer and drops the holder on returning to the chat view', async () => {
    viewEntered('cache');
    await settle();
    expect(sideViews.get().quotaField).toBe(20);
    expect(html(LocalSpaceView)).toContain('5.0 GB / 20 GB');
    viewEntered('chat');
    expect(sideViews.get()).toEqual(initialSideViews());
  });

  it('drops an answer that arrives after the view changed', async () => {
    let answer: (value: LocalStorageStats) => void = () => undefined;
    bridge.handle('get_local_storage_stats', () => new Promise((resolve) => (answer = resolve)));
    viewEntered('cache');
    viewEntered('chat');
    answer(stats());
    await settle();
    expect(sideViews.get().stats).toBeNull();
  });

  it('shows its fixed text on failure', async () => {
    bridge.handle('get_local_storage_stats', () => {
      throw new Error('io');
    });
    viewEntered('cache');
    await settle();
    expect(sideViews.get().storageError).toBe(STATS_UNAVAILABLE);
    expect(html(LocalSpaceView)).toContain('<p class="storage-status error">' + STATS_UNAVAILABLE + '</p>');
  });
});

describe('local space view', () => {
  it('reads as waiting without statistics', () => {
    const markup = html(LocalSpaceView);
    expect(markup).toContain('正在读取本地空间');
    expect(markup).toContain('aria-label="本地空间已使用 0%"');
    expect(markup).toContain('style="width:0%"');
    expect(markup).toContain('等待统计');
    expect(markup).toContain('value="10"');
  });

  it('shows the rows, the fill and the pressure of the statistics', async () => {
    bridge.handle('get_local_storage_stats', () => ({ ...stats(4 * GIB), totalBytes: 1 * GIB, cache: { ...stats(4 * GIB).cache, pressure: 'high' } }));
    viewEntered('cache');
    await settle();
    const markup = html(LocalSpaceView);
    expect(markup).toContain('aria-label="本地空间已使用 25%"');
    expect(markup).toContain('7 个文件 · 自动清理保护');
    expect(markup).toContain('3.0 MB');
    expect(markup).toContain('300 GB');
    expect(markup).toContain('空间不足');
  });

  it.each([1, 101, 1.4])('refuses a quota of %s without a call', async (value) => {
    bridge.handle('set_cache_quota', () => null);
    setQuotaField(value);
    await saveQuota();
    expect(sideViews.get().storageError).toBe(QUOTA_RANGE_ERROR);
    expect(bridge.argsOf('set_cache_quota')).toHaveLength(0);
  });

  it('keeps the quota the seller typed, and its refusal, when the statistics of the view come in later', async () => {
    let answer: (value: LocalStorageStats) => void = () => undefined;
    bridge.handle('get_local_storage_stats', () => new Promise((resolve) => (answer = resolve)));
    viewEntered('cache');
    setQuotaField(1);
    await saveQuota();
    answer(stats());
    await settle();
    expect(sideViews.get().stats).not.toBeNull();
    expect(sideViews.get().quotaField).toBe(1);
    expect(sideViews.get().storageError).toBe(QUOTA_RANGE_ERROR);
    // Entered again, the field shows the stored quota.
    bridge.handle('get_local_storage_stats', () => stats());
    viewEntered('cache');
    await settle();
    expect(sideViews.get().quotaField).toBe(20);
    expect(sideViews.get().storageError).toBe('');
  });

  it('saves 2.4 as 2 GB, reads the statistics again and says so', async () => {
    bridge.handle('set_cache_quota', () => null);
    setQuotaField(2.4);
    await saveQuota();
    expect(bridge.argsOf('set_cache_quota')).toEqual([{ quotaBytes: 2147483648 }]);
    expect(bridge.argsOf('get_local_storage_stats')).toHaveLength(1);
    expect(sideViews.get().storageNotice).toBe('本地空间自动管理上限已设为 2 GB。');
    expect(sideViews.get().working).toBe(false);
  });

  it('shows the error text of a failed quota change, also when only the statistics failed', async () => {
    bridge.handle('set_cache_quota', () => null);
    bridge.handle('get_local_storage_stats', () => {
      throw new Error('statistics gone');
    });
    setQuotaField(5);
    await saveQuota();
    expect(sideViews.get().storageError).toBe('statistics gone');
    expect(sideViews.get().storageNotice).toBe('');
  });

  it('previews a cleanup and disables 确认清理 when nothing is removable', async () => {
    bridge.handle('preview_cache_cleanup', () => ({ reclaimableBytes: 0, removableEntries: 0, protectedEntries: 4 }));
    await previewCleanup();
    const markup = html(LocalSpaceView);
    expect(markup).toContain('role="dialog" aria-label="清理预览"');
    expect(markup).toContain('可释放 0 B');
    expect(markup).toContain('0 项可回收缓存 · 4 项受保护');
    expect(markup).toMatch(/<button type="button" class="primary" disabled="">确认清理<\/button>/);
  });

  it('cleans, closes the preview and names the paths that could not be cleaned', async () => {
    bridge.handle('preview_cache_cleanup', () => ({ reclaimableBytes: 3 * 1024 * 1024, removableEntries: 5, protectedEntries: 1 }));
    bridge.handle('clean_cache', () => ({ removedEntries: 3, freedBytes: 1536, failedPaths: ['/a', '/b'] }));
    await previewCleanup();
    expect(html(LocalSpaceView)).toMatch(/<button type="button" class="primary">确认清理<\/button>/);
    await confirmCleanup();
    expect(bridge.argsOf('clean_cache')).toEqual([{ removeAllUnpinned: true }]);
    expect(sideViews.get().preview).toBeNull();
    expect(sideViews.get().storageNotice).toBe('已清理 3 项，释放 1.5 KB，2 项未能清理。');
    expect(bridge.argsOf('get_local_storage_stats')).toHaveLength(1);
  });

  it('shows the error text of a failed preview', async () => {
    bridge.handle('preview_cache_cleanup', () => {
      throw new Error('cache locked');
    });
    await previewCleanup();
    expect(sideViews.get().storageError).toBe('cache locked');
    expect(sideViews.get().preview).toBeNull();
  });
});

describe('settings view', () => {
  it('draws its rows around the experience row with the data root of this system', async () => {
    let markup = html(SettingsView);
    expect(markup).toContain('客户端、模块、数据和更新');
    expect(markup).toContain('~/Library/Application Support/OrvaneEcommerceAssistant');
    expect(markup).not.toContain('LOCALAPPDATA');
    expect(markup).toContain('<span class="settings-row-value">--</span>');
    expect(markup).toContain('experience-setting-row');
    viewEntered('settings');
    await settle();
    markup = html(SettingsView);
    expect(markup).toContain('<span class="settings-row-value">20 GB</span>');
  });

  it.each(['tools', 'skills'] as const)('manages the %s in the chat view with the other menus closed', (menu) => {
    page.set({ view: 'settings', composerMenu: 'knowledge', modeMenuOpen: true });
    openChatMenu(menu);
    expect(page.get()).toMatchObject({ view: 'chat', composerMenu: menu, modeMenuOpen: false });
  });

  it('opens the data directory and shows a failure in its alert line', async () => {
    bridge.handle('open_local_data_directory', () => null);
    await openDataDirectory();
    expect(bridge.argsOf('open_local_data_directory')).toHaveLength(1);
    expect(sideViews.get().settingsError).toBe('');
    bridge.handle('open_local_data_directory', () => {
      throw new Error('no file manager');
    });
    await openDataDirectory();
    expect(html(SettingsView)).toContain('role="alert">no file manager</p>');
  });
});

describe('logs and knowledge views', () => {
  it('shows an empty log instead of invented events', () => {
    const markup = html(LogsView);
    expect(markup).toContain('暂无运行日志');
    expect(markup).toContain('运行日志查看待接入。');
    expect(markup).toContain('class="log-filter active" disabled="">全部');
    expect(markup).not.toContain('夏季女装');
  });

  it('shows the six libraries with their figures', () => {
    const markup = html(KnowledgeView);
    expect(markup.match(/class="knowledge-band formal-library-band"/g)).toHaveLength(6);
    expect(markup).toContain('<strong>1,187</strong>');
    expect(markup).toContain('<span class="knowledge-badge review">待入库</span>');
    expect(markup).toContain('<strong>--</strong><span>最近验收</span>');
  });
});
