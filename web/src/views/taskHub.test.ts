import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { readTaskHubSettings, type StorageLike } from '../state/settings';
import { viewEntered } from './sideViews';
import {
  addAccountMonitor,
  addHotspotMonitor,
  deleteHotspotMonitor,
  editAccountDraft,
  editHotspotDraft,
  intervalWords,
  taskHub,
  toggleHotspotPlatform,
} from './taskHub';
import { TaskHubView } from './TaskHubView';
import { MemoryStorage } from '../state/memoryStorage';

const scope = globalThis as { localStorage?: StorageLike };
let storage: MemoryStorage;

beforeEach(() => {
  storage = new MemoryStorage();
  scope.localStorage = storage;
  viewEntered('tasks');
});

afterEach(() => void delete scope.localStorage);

const html = () => renderToStaticMarkup(createElement(TaskHubView));

describe('interval words', () => {
  it.each([
    ['60', '每 1 小时'],
    ['360', '每 6 小时'],
    ['180', '每 3 小时'],
    ['15', '每 15 分钟'],
    ['90', '每 1.5 小时'],
  ])('%s reads %s', (interval, words) => expect(intervalWords(interval)).toBe(words));
});

describe('task hub', () => {
  it('shows both empty lists and keeps 添加监控 off without a platform', () => {
    editHotspotDraft({ query: '防晒' });
    const markup = html();
    expect(markup).toContain('还没有热点监控');
    expect(markup).toContain('还没有关键账号');
    expect(markup).toMatch(/class="primary" disabled="">添加监控/);
    addHotspotMonitor();
    expect(taskHub.get().settings.hotspotMonitors).toEqual([]);
    expect(storage.items.size).toBe(0);
  });

  it('adds, stores and deletes a hot-topic monitor, keeping the platforms and interval of the draft', () => {
    toggleHotspotPlatform('抖音');
    toggleHotspotPlatform('快手');
    editHotspotDraft({ query: '  防晒 轻薄 ', interval: '360' });
    expect(html()).toMatch(/class="primary">添加监控/);
    addHotspotMonitor();
    const [monitor] = readTaskHubSettings(storage).hotspotMonitors;
    expect(monitor).toMatchObject({ platforms: ['抖音', '快手'], query: '防晒 轻薄', interval: '360' });
    expect(monitor.id).toMatch(/^hotspot-\d+-[0-9a-z]{6}$/);
    expect(taskHub.get().settings.hotspotDraft).toEqual({ platforms: ['抖音', '快手'], query: '', interval: '360' });
    const markup = html();
    expect(markup).toContain('抖音 · 快手');
    expect(markup).toContain('每 6 小时');
    expect(markup).toContain('aria-label="删除热点监控 防晒 轻薄"');
    expect(markup).toContain('待接入');
    deleteHotspotMonitor(monitor.id);
    expect(readTaskHubSettings(storage).hotspotMonitors).toEqual([]);
  });

  it('adds an account monitor only with an account, and re-reads the stored object on entering', () => {
    addAccountMonitor();
    expect(taskHub.get().settings.accountMonitors).toEqual([]);
    editAccountDraft({ platform: '视频号', account: ' 晨光官方 ', interval: '30' });
    addAccountMonitor();
    viewEntered('chat');
    viewEntered('tasks');
    expect(taskHub.get().settings.accountMonitors).toMatchObject([{ platform: '视频号', account: '晨光官方', interval: '30' }]);
    expect(html()).toContain('每 30 分钟');
  });
});
