import { describe, expect, it } from 'vitest';
import {
  STORAGE_KEYS,
  memoryEnabled,
  memoryUserKey,
  migrateOfficeSettings,
  finishOfficeMigration,
  readActiveExpertId,
  readCustomExperts,
  readExecutionMode,
  readTaskHubSettings,
  readUpdateChannel,
  writeActiveExpertId,
  writeExecutionMode,
  type StorageLike,
} from './settings';
import { MemoryStorage } from './memoryStorage';

const refusing: StorageLike = {
  getItem: () => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('quota');
  },
  removeItem: () => {
    throw new Error('denied');
  },
};

describe('Office settings migration', () => {
  it('spreads the old value over the six default experts and drops the old key', () => {
    const storage = new MemoryStorage({ [STORAGE_KEYS.officeToolSettings]: '{"docx": false}' });
    const map = migrateOfficeSettings(storage);
    expect(Object.keys(map)).toEqual(['visual', 'legal', 'manager', 'finance', 'copywriter', 'document']);
    expect(map.finance).toEqual({ docx: false, xlsx: true });
    expect(JSON.parse(storage.getItem(STORAGE_KEYS.officeToolSettingsV2)!)).toEqual(map);
    expect(storage.getItem(STORAGE_KEYS.officeToolSettings)).toBeNull();
    // A second start reads the v2 key and changes nothing.
    expect(migrateOfficeSettings(storage)).toEqual(map);
    finishOfficeMigration(storage);
    expect(storage.items.size).toBe(0);
  });

  it.each([
    ['absent', {}],
    ['without either format', { [STORAGE_KEYS.officeToolSettings]: '{"pdf": true}' }],
    ['unreadable', { [STORAGE_KEYS.officeToolSettings]: '{oops' }],
  ])('gives an empty map when the old value is %s', (_name, initial) => {
    const storage = new MemoryStorage(initial);
    expect(migrateOfficeSettings(storage)).toEqual({});
    expect(storage.getItem(STORAGE_KEYS.officeToolSettingsV2)).toBeNull();
  });

  it('keeps an existing v2 map over the old value', () => {
    const storage = new MemoryStorage({
      [STORAGE_KEYS.officeToolSettings]: '{"docx": false}',
      [STORAGE_KEYS.officeToolSettingsV2]: '{"legal-1": {"docx": true, "xlsx": false}}',
    });
    expect(migrateOfficeSettings(storage)).toEqual({ 'legal-1': { docx: true, xlsx: false } });
  });
});

describe('local settings', () => {
  it('defaults the active expert to visual and survives a refusing storage', () => {
    expect(readActiveExpertId(new MemoryStorage())).toBe('visual');
    expect(readActiveExpertId(refusing)).toBe('visual');
    expect(() => writeActiveExpertId('legal', refusing)).not.toThrow();
    const storage = new MemoryStorage();
    writeActiveExpertId('legal-7', storage);
    expect(readActiveExpertId(storage)).toBe('legal-7');
  });

  it('removes an unreadable expert list', () => {
    const storage = new MemoryStorage({ [STORAGE_KEYS.customExperts]: '{"id": "x"}' });
    expect(readCustomExperts(storage)).toEqual([]);
    expect(storage.getItem(STORAGE_KEYS.customExperts)).toBeNull();
  });

  it('writes execution modes over an unreadable map', () => {
    const storage = new MemoryStorage({ [STORAGE_KEYS.executionModes]: 'not json' });
    expect(readExecutionMode('legal', storage)).toBe('auto');
    writeExecutionMode('legal', 'answer', storage);
    expect(readExecutionMode('legal', storage)).toBe('answer');
    expect(readExecutionMode('visual', storage)).toBe('auto');
  });

  it('keys the memory switch per user', () => {
    const settings = { 'u1:legal': false };
    expect(memoryEnabled(settings, memoryUserKey({ id: 'u1' }), 'legal')).toBe(false);
    expect(memoryEnabled(settings, memoryUserKey({ id: 'u2' }), 'legal')).toBe(true);
    expect(memoryUserKey(null)).toBe('signed-out');
    expect(memoryUserKey({ email: 'a@b.c' })).toBe('a@b.c');
  });

  it.each([
    ['preview', null, 'preview'],
    ['beta', null, 'stable'],
    ['beta', 'preview', 'preview'],
    [null, 'stable', 'stable'],
  ])('update channel %s with configuration %s', (stored, config, channel) => {
    const storage = new MemoryStorage(stored === null ? {} : { [STORAGE_KEYS.updateChannel]: stored });
    expect(readUpdateChannel(storage, config)).toBe(channel);
  });
});

describe('task hub settings', () => {
  const now = 1_765_000_000_000;
  const zeros = () => 0;

  it('gives the defaults for an unreadable value', () => {
    const settings = readTaskHubSettings(new MemoryStorage({ [STORAGE_KEYS.taskHubSettings]: '[1,' }), now);
    expect(settings).toEqual({
      hotspotMonitors: [],
      accountMonitors: [],
      stores: [],
      hotspotDraft: { platforms: [], query: '', interval: '60' },
      accountDraft: { platform: '抖音', account: '', interval: '60' },
      storeDraft: { platform: '抖音小店', name: '' },
    });
  });

  it('takes the current form over the defaults, drafts field by field', () => {
    const stored = {
      hotspotMonitors: [{ id: 'h1', platforms: ['抖音'], query: '防晒', interval: '30' }],
      accountMonitors: [],
      stores: [],
      accountDraft: { account: '品牌号' },
    };
    const settings = readTaskHubSettings(new MemoryStorage({ [STORAGE_KEYS.taskHubSettings]: JSON.stringify(stored) }), now);
    expect(settings.hotspotMonitors).toEqual(stored.hotspotMonitors);
    expect(settings.accountDraft).toEqual({ platform: '抖音', account: '品牌号', interval: '60' });
  });

  it('converts the old flat form', () => {
    const old = { hotspotKeywords: ' 连衣裙 ', hotspotPlatforms: ['小红书'], accountName: '店铺号', storeName: '' };
    const settings = readTaskHubSettings(
      new MemoryStorage({ [STORAGE_KEYS.taskHubSettings]: JSON.stringify(old) }),
      now,
      zeros,
    );
    expect(settings.hotspotMonitors).toEqual([
      { id: `hotspot-${now}-000000`, platforms: ['小红书'], query: '连衣裙', interval: '60' },
    ]);
    expect(settings.accountMonitors).toEqual([
      { id: `account-${now}-000000`, platform: '抖音', account: '店铺号', interval: '60' },
    ]);
    expect(settings.stores).toEqual([]);
  });
});
