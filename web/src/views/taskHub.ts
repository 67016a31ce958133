import {
  newTaskHubId,
  readTaskHubSettings,
  writeTaskHubSettings,
  type TaskHubSettings,
} from '../state/settings';
import { createStore } from '../state/store';

// The task hub's copy of the stored task-hub object. Monitor changes write the whole object back;
// draft edits change only this copy and are written with the next change.

export const taskHub = createStore<{ settings: TaskHubSettings }>({ settings: readTaskHubSettings(null) });

export const HOTSPOT_PLATFORMS = ['抖音', '小红书', '快手'];
export const ACCOUNT_PLATFORMS = ['抖音', '小红书', '快手', '视频号'];
export const HOTSPOT_INTERVALS = ['15', '30', '60', '180', '360'];
export const ACCOUNT_INTERVALS = ['30', '60', '180', '360'];

/** "60" reads "每 1 小时"; n minutes read in hours from 60 on, else in minutes. */
export function intervalWords(interval: string): string {
  if (interval === '60') return '每 1 小时';
  const minutes = Number(interval);
  if (minutes >= 60) return '每 ' + minutes / 60 + ' 小时';
  return '每 ' + (Number.isFinite(minutes) ? minutes : interval) + ' 分钟';
}

export function reloadTaskHub(): void {
  taskHub.set({ settings: readTaskHubSettings() });
}

/** Takes the stores from local storage, where syncs and the store-manager turn write them; drafts stay. */
export function refreshStores(): void {
  taskHub.set((state) => ({ settings: { ...state.settings, stores: readTaskHubSettings().stores } }));
}

// A monitor change writes the whole object, with the stores as they are stored now, so a shop record
// written meanwhile by a sync or the store-manager turn is not overwritten by this copy's older one.
function change(update: (settings: TaskHubSettings) => TaskHubSettings): void {
  const settings = update({ ...taskHub.get().settings, stores: readTaskHubSettings().stores });
  taskHub.set({ settings });
  writeTaskHubSettings(settings);
}

export function editHotspotDraft(patch: Partial<TaskHubSettings['hotspotDraft']>): void {
  const settings = taskHub.get().settings;
  taskHub.set({ settings: { ...settings, hotspotDraft: { ...settings.hotspotDraft, ...patch } } });
}

export function editAccountDraft(patch: Partial<TaskHubSettings['accountDraft']>): void {
  const settings = taskHub.get().settings;
  taskHub.set({ settings: { ...settings, accountDraft: { ...settings.accountDraft, ...patch } } });
}

export function toggleHotspotPlatform(platform: string): void {
  const chosen = taskHub.get().settings.hotspotDraft.platforms;
  editHotspotDraft({
    platforms: chosen.includes(platform) ? chosen.filter((p) => p !== platform) : [...chosen, platform],
  });
}

export function canAddHotspot(draft: TaskHubSettings['hotspotDraft']): boolean {
  return draft.query.trim() !== '' && draft.platforms.length > 0;
}

export function addHotspotMonitor(): void {
  const draft = taskHub.get().settings.hotspotDraft;
  if (!canAddHotspot(draft)) return;
  change((settings) => ({
    ...settings,
    hotspotMonitors: [
      ...settings.hotspotMonitors,
      { id: newTaskHubId('hotspot'), platforms: draft.platforms, query: draft.query.trim(), interval: draft.interval },
    ],
    hotspotDraft: { ...draft, query: '' },
  }));
}

export function addAccountMonitor(): void {
  const draft = taskHub.get().settings.accountDraft;
  if (draft.account.trim() === '') return;
  change((settings) => ({
    ...settings,
    accountMonitors: [
      ...settings.accountMonitors,
      { id: newTaskHubId('account'), platform: draft.platform, account: draft.account.trim(), interval: draft.interval },
    ],
    accountDraft: { ...draft, account: '' },
  }));
}

export function deleteHotspotMonitor(id: string): void {
  change((settings) => ({ ...settings, hotspotMonitors: settings.hotspotMonitors.filter((m) => m.id !== id) }));
}

export function deleteAccountMonitor(id: string): void {
  change((settings) => ({ ...settings, accountMonitors: settings.accountMonitors.filter((m) => m.id !== id) }));
}
