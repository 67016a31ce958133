// The settings that live only in the webview's local storage: their keys, readers and writers, and
// the one-time migration of the old Office settings. Every function works on a Storage-like object
// (the page's local storage unless one is given); a value that cannot be read counts as absent and
// a storage that refuses a write is ignored.

import type { StoredExpert } from '../experts/types';

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const STORAGE_KEYS = {
  activeEmployeeId: 'nuvra.activeEmployeeId',
  customExperts: 'nuvra.customExperts',
  executionModes: 'nuvra.executionModes',
  knowledgeSettings: 'nuvra.knowledgeSettings',
  memorySettings: 'nuvra.memorySettings',
  officeToolSettings: 'nuvra.officeToolSettings',
  officeToolSettingsV2: 'nuvra.officeToolSettings.v2',
  taskHubSettings: 'nuvra.taskHubSettings',
  updateChannel: 'nuvra.updateChannel',
} as const;

export const DEFAULT_EXPERT_IDS = ['visual', 'legal', 'manager', 'finance', 'copywriter', 'document'] as const;

/** The page's local storage, or null where there is none (tests, locked-down contexts). */
export function pageStorage(): StorageLike | null {
  try {
    return typeof globalThis.localStorage === 'object' && globalThis.localStorage !== null ? globalThis.localStorage : null;
  } catch {
    return null;
  }
}

function getText(storage: StorageLike | null, key: string): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function setText(storage: StorageLike | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // A full or refused storage loses the setting; the page keeps working with its own copy.
  }
}

function remove(storage: StorageLike | null, key: string): void {
  try {
    storage?.removeItem(key);
  } catch {
    // As above.
  }
}

/** The parsed JSON value of a key; undefined when absent or unreadable. */
function getJson(storage: StorageLike | null, key: string): unknown {
  const text = getText(storage, key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function setJson(storage: StorageLike | null, key: string, value: unknown): void {
  setText(storage, key, JSON.stringify(value));
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function booleanMap(value: unknown): Record<string, boolean> {
  const map: Record<string, boolean> = {};
  if (!isRecord(value)) return map;
  for (const [key, entry] of Object.entries(value)) {
    if (typeof entry === 'boolean') map[key] = entry;
  }
  return map;
}

// ---- Active expert ----

export function readActiveExpertId(storage: StorageLike | null = pageStorage()): string {
  return getText(storage, STORAGE_KEYS.activeEmployeeId) || 'visual';
}

export function writeActiveExpertId(expertId: string, storage: StorageLike | null = pageStorage()): void {
  setText(storage, STORAGE_KEYS.activeEmployeeId, expertId);
}

// ---- Experts kept by the page outside the desktop shell ----

function isStoredExpert(value: unknown): value is StoredExpert {
  return isRecord(value) && typeof value.id === 'string' && value.id !== '';
}

/** The stored experts; an unreadable value is removed and reads as none. */
export function readCustomExperts(storage: StorageLike | null = pageStorage()): StoredExpert[] {
  const text = getText(storage, STORAGE_KEYS.customExperts);
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    value = undefined;
  }
  if (!Array.isArray(value)) {
    remove(storage, STORAGE_KEYS.customExperts);
    return [];
  }
  return value.filter(isStoredExpert).map((entry) => ({
    id: entry.id,
    name: typeof entry.name === 'string' ? entry.name : '',
    role: typeof entry.role === 'string' ? entry.role : '',
    description: typeof entry.description === 'string' ? entry.description : '',
    avatarLabel: typeof entry.avatarLabel === 'string' ? entry.avatarLabel : '',
    status: typeof entry.status === 'string' ? entry.status : 'ready',
    ...(typeof entry.lifecycle === 'string' ? { lifecycle: entry.lifecycle } : {}),
  }));
}

export function writeCustomExperts(experts: StoredExpert[], storage: StorageLike | null = pageStorage()): void {
  setJson(storage, STORAGE_KEYS.customExperts, experts);
}

// ---- Execution modes outside the desktop shell ----

export type StoredExecutionMode = 'auto' | 'confirm' | 'answer';

function isExecutionMode(value: unknown): value is StoredExecutionMode {
  return value === 'auto' || value === 'confirm' || value === 'answer';
}

export function readExecutionMode(expertId: string, storage: StorageLike | null = pageStorage()): StoredExecutionMode {
  const modes = getJson(storage, STORAGE_KEYS.executionModes);
  const mode = isRecord(modes) ? modes[expertId] : undefined;
  return isExecutionMode(mode) ? mode : 'auto';
}

export function writeExecutionMode(
  expertId: string,
  mode: StoredExecutionMode,
  storage: StorageLike | null = pageStorage(),
): void {
  const stored = getJson(storage, STORAGE_KEYS.executionModes);
  const modes = isRecord(stored) ? { ...stored } : {};
  modes[expertId] = mode;
  setJson(storage, STORAGE_KEYS.executionModes, modes);
}

// ---- Knowledge and memory switches ----

export function readKnowledgeSettings(storage: StorageLike | null = pageStorage()): Record<string, boolean> {
  return booleanMap(getJson(storage, STORAGE_KEYS.knowledgeSettings));
}

export function writeKnowledgeSettings(settings: Record<string, boolean>, storage: StorageLike | null = pageStorage()): void {
  setJson(storage, STORAGE_KEYS.knowledgeSettings, settings);
}

/** An expert's knowledge switch: on unless switched off. */
export function knowledgeEnabled(settings: Record<string, boolean>, expertId: string): boolean {
  return settings[expertId] ?? true;
}

/** The user part of a memory switch's key: the user's id, else e-mail, else "signed-out". */
export function memoryUserKey(user: { id?: string | null; email?: string | null } | null | undefined): string {
  return user?.id || user?.email || 'signed-out';
}

export function memorySettingKey(userKey: string, expertId: string): string {
  return userKey + ':' + expertId;
}

export function readMemorySettings(storage: StorageLike | null = pageStorage()): Record<string, boolean> {
  return booleanMap(getJson(storage, STORAGE_KEYS.memorySettings));
}

export function writeMemorySettings(settings: Record<string, boolean>, storage: StorageLike | null = pageStorage()): void {
  setJson(storage, STORAGE_KEYS.memorySettings, settings);
}

/** An expert's memory switch for a user: on unless switched off. */
export function memoryEnabled(settings: Record<string, boolean>, userKey: string, expertId: string): boolean {
  return settings[memorySettingKey(userKey, expertId)] ?? true;
}

// ---- Old Office settings ----

export interface OfficeFormats {
  docx: boolean;
  xlsx: boolean;
}

export type OfficeToolMap = Record<string, OfficeFormats>;

function officeMap(value: unknown): OfficeToolMap {
  const map: OfficeToolMap = {};
  if (!isRecord(value)) return map;
  for (const [expertId, entry] of Object.entries(value)) {
    if (!isRecord(entry)) continue;
    map[expertId] = { docx: entry.docx !== false, xlsx: entry.xlsx !== false };
  }
  return map;
}

/**
 * The Office map still to be pushed into the tool grants. An existing v2 value is taken as it is;
 * otherwise the old all-experts value becomes one entry per default expert (missing formats on),
 * is written to the v2 key and the old key is removed.
 */
export function migrateOfficeSettings(storage: StorageLike | null = pageStorage()): OfficeToolMap {
  if (getText(storage, STORAGE_KEYS.officeToolSettingsV2) !== null) {
    return officeMap(getJson(storage, STORAGE_KEYS.officeToolSettingsV2));
  }
  const old = getJson(storage, STORAGE_KEYS.officeToolSettings);
  if (!isRecord(old) || (!('docx' in old) && !('xlsx' in old))) return {};
  const formats: OfficeFormats = {
    docx: typeof old.docx === 'boolean' ? old.docx : true,
    xlsx: typeof old.xlsx === 'boolean' ? old.xlsx : true,
  };
  const map: OfficeToolMap = {};
  for (const expertId of DEFAULT_EXPERT_IDS) map[expertId] = { ...formats };
  setJson(storage, STORAGE_KEYS.officeToolSettingsV2, map);
  remove(storage, STORAGE_KEYS.officeToolSettings);
  return map;
}

/** Forgets both forms of the Office settings once every entry is in the tool grants. */
export function finishOfficeMigration(storage: StorageLike | null = pageStorage()): void {
  remove(storage, STORAGE_KEYS.officeToolSettingsV2);
  remove(storage, STORAGE_KEYS.officeToolSettings);
}

// ---- Task hub ----

export interface HotspotMonitor {
  id: string;
  platforms: string[];
  query: string;
  interval: string;
}

export interface AccountMonitor {
  id: string;
  platform: string;
  account: string;
  interval: string;
}

export interface StoreMetrics {
  orders?: unknown;
  sales?: unknown;
  bestProduct?: unknown;
  growth?: unknown;
  exposure?: unknown;
  clicks?: unknown;
  refundAmount?: unknown;
  orderSummary?: unknown;
  productSummary?: unknown;
  afterSalesSummary?: unknown;
  menuCatalog?: unknown;
  collectedAt?: unknown;
}

export interface StoreEntry {
  id: string;
  platform: string;
  name: string;
  profileId?: string;
  authorizationStatus?: string;
  syncEnabled?: boolean;
  syncState?: 'idle' | 'paused' | 'running' | 'waiting_user' | 'failed';
  lastRunId?: string;
  lastError?: string;
  nextRunAt?: string;
  expertId?: string;
  metrics?: StoreMetrics;
}

export interface TaskHubSettings {
  hotspotMonitors: HotspotMonitor[];
  accountMonitors: AccountMonitor[];
  stores: StoreEntry[];
  hotspotDraft: { platforms: string[]; query: string; interval: string };
  accountDraft: { platform: string; account: string; interval: string };
  storeDraft: { platform: string; name: string };
}

export function defaultTaskHubSettings(): TaskHubSettings {
  return {
    hotspotMonitors: [],
    accountMonitors: [],
    stores: [],
    hotspotDraft: { platforms: [], query: '', interval: '60' },
    accountDraft: { platform: '抖音', account: '', interval: '60' },
    storeDraft: { platform: '抖音小店', name: '' },
  };
}

/** A new monitor or store id: prefix, "-", the time in milliseconds, "-" and six base-36 characters. */
export function newTaskHubId(prefix: string, now: number = Date.now(), random: () => number = Math.random): string {
  let suffix = '';
  while (suffix.length < 6) suffix += Math.floor(random() * 36).toString(36);
  return prefix + '-' + now + '-' + suffix;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function mergeDraft<T extends object>(defaults: T, stored: unknown): T {
  return isRecord(stored) ? { ...defaults, ...stored } : defaults;
}

export function readTaskHubSettings(
  storage: StorageLike | null = pageStorage(),
  now: number = Date.now(),
  random: () => number = Math.random,
): TaskHubSettings {
  const defaults = defaultTaskHubSettings();
  const stored = getJson(storage, STORAGE_KEYS.taskHubSettings);
  if (!isRecord(stored)) return defaults;
  if (Array.isArray(stored.hotspotMonitors) && Array.isArray(stored.accountMonitors) && Array.isArray(stored.stores)) {
    return {
      ...defaults,
      hotspotMonitors: stored.hotspotMonitors as HotspotMonitor[],
      accountMonitors: stored.accountMonitors as AccountMonitor[],
      stores: stored.stores as StoreEntry[],
      hotspotDraft: mergeDraft(defaults.hotspotDraft, stored.hotspotDraft),
      accountDraft: mergeDraft(defaults.accountDraft, stored.accountDraft),
      storeDraft: mergeDraft(defaults.storeDraft, stored.storeDraft),
    };
  }
  // The old flat form: one optional monitor of each kind and one optional store.
  const settings = defaults;
  const keywords = text(stored.hotspotKeywords).trim();
  if (keywords !== '') {
    settings.hotspotMonitors.push({
      id: newTaskHubId('hotspot', now, random),
      platforms: Array.isArray(stored.hotspotPlatforms) ? stored.hotspotPlatforms.filter((p) => typeof p === 'string') : [],
      query: keywords,
      interval: text(stored.hotspotInterval) || '60',
    });
  }
  const accountName = text(stored.accountName).trim();
  if (accountName !== '') {
    settings.accountMonitors.push({
      id: newTaskHubId('account', now, random),
      platform: text(stored.accountPlatform) || '抖音',
      account: accountName,
      interval: text(stored.accountInterval) || '60',
    });
  }
  const storeName = text(stored.storeName).trim();
  if (storeName !== '') {
    settings.stores.push({
      id: newTaskHubId('store', now, random),
      platform: text(stored.storePlatform) || '抖音小店',
      name: storeName,
    });
  }
  return settings;
}

export function writeTaskHubSettings(settings: TaskHubSettings, storage: StorageLike | null = pageStorage()): void {
  setJson(storage, STORAGE_KEYS.taskHubSettings, settings);
}

// ---- Update channel ----

export type UpdateChannel = 'stable' | 'preview';

/** The stored channel when it is one of the two, else the update configuration's choice. */
export function normalizeUpdateChannel(stored: string | null, configChannel?: string | null): UpdateChannel {
  if (stored === 'stable' || stored === 'preview') return stored;
  return configChannel === 'preview' ? 'preview' : 'stable';
}

export function readUpdateChannel(storage: StorageLike | null = pageStorage(), configChannel?: string | null): UpdateChannel {
  return normalizeUpdateChannel(getText(storage, STORAGE_KEYS.updateChannel), configChannel);
}

export function writeUpdateChannel(channel: UpdateChannel, storage: StorageLike | null = pageStorage()): void {
  setText(storage, STORAGE_KEYS.updateChannel, channel);
}
