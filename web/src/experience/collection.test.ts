import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { CloudAccountOverview } from '../account/texts';
import { DEFAULT_EXPERIENCE_SETTINGS } from '../account/types';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import { initialPageState, page, setAccount } from '../state/pageState';
import {
  EXPERIENCE_DELETED_TEXT,
  EXPERIENCE_SIGN_IN_TEXT,
  deleteExperienceData,
  toggleExperienceCollection,
  watchExperienceClaims,
} from './collection';

const ACCOUNT = { user: { id: 'u1', email: 'seller@example.com' } } as CloudAccountOverview;
const ON = { enabled: true, agreementVersion: '2026-08-v2', enabledAt: '2026-12-14T09:00:00Z' };

let bridge: FakeBridge;

function signIn(enabled: boolean, account: CloudAccountOverview = ACCOUNT): void {
  setAccount(account, { experienceSettings: enabled ? ON : DEFAULT_EXPERIENCE_SETTINGS });
}

function claims(): number {
  return bridge.argsOf('claim_experience_collection_window').length;
}

beforeEach(() => {
  bridge = installFakeBridge({ claim_experience_collection_window: () => ({ window: null }) });
  page.set(initialPageState());
});

afterEach(() => {
  vi.useRealTimers();
  bridge.remove();
});

describe('the hourly window claim', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-14T10:59:30Z'));
  });

  test('claims at once, at the next full hour, then every hour', async () => {
    signIn(true);
    const stop = watchExperienceClaims();
    await vi.advanceTimersByTimeAsync(0);
    expect(claims()).toBe(1);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(claims()).toBe(1);
    await vi.advanceTimersByTimeAsync(1); // 11:00:00
    expect(claims()).toBe(2);
    await vi.advanceTimersByTimeAsync(3_600_000 - 1);
    expect(claims()).toBe(2);
    await vi.advanceTimersByTimeAsync(1); // 12:00:00
    expect(claims()).toBe(3);
    await vi.advanceTimersByTimeAsync(2 * 3_600_000);
    expect(claims()).toBe(5);
    stop();
    await vi.advanceTimersByTimeAsync(5 * 3_600_000);
    expect(claims()).toBe(5);
  });

  test('switching off stops the claims; switching on claims at once; another user starts again', async () => {
    signIn(true);
    const stop = watchExperienceClaims();
    await vi.advanceTimersByTimeAsync(0);
    expect(claims()).toBe(1);
    page.set({ experienceSettings: DEFAULT_EXPERIENCE_SETTINGS });
    await vi.advanceTimersByTimeAsync(3 * 3_600_000);
    expect(claims()).toBe(1);
    page.set({ experienceSettings: ON });
    await vi.advanceTimersByTimeAsync(0);
    expect(claims()).toBe(2);
    // Unrelated changes of the page do not restart the schedule.
    page.set({ composerText: '你好' });
    await vi.advanceTimersByTimeAsync(0);
    expect(claims()).toBe(2);
    signIn(true, { user: { id: 'u2' } } as CloudAccountOverview);
    await vi.advanceTimersByTimeAsync(0);
    expect(claims()).toBe(3);
    // Signing out stops them.
    setAccount(null, { experienceSettings: DEFAULT_EXPERIENCE_SETTINGS });
    await vi.advanceTimersByTimeAsync(3 * 3_600_000);
    expect(claims()).toBe(3);
    stop();
  });

  test('signed out, switched off or outside the desktop shell, nothing is claimed', async () => {
    const stop = watchExperienceClaims();
    page.set({ experienceSettings: ON }); // no account
    signIn(false);
    await vi.advanceTimersByTimeAsync(2 * 3_600_000);
    expect(bridge.calls).toEqual([]);
    stop();

    bridge.remove();
    signIn(true);
    const demo = watchExperienceClaims();
    await vi.advanceTimersByTimeAsync(2 * 3_600_000);
    demo();
    bridge = installFakeBridge();
    expect(bridge.calls).toEqual([]);
  });

  test('a claim due while one still runs is skipped', async () => {
    let finish: () => void = () => undefined;
    bridge.handle('claim_experience_collection_window', () => new Promise((resolve) => (finish = () => resolve(null))));
    signIn(true);
    const stop = watchExperienceClaims();
    await vi.advanceTimersByTimeAsync(30_000); // 11:00:00, the first claim still running
    expect(claims()).toBe(1);
    // Failed claims are ignored and do not block the next ones.
    bridge.handle('claim_experience_collection_window', () => Promise.reject(new Error('Nuvra Cloud is unreachable: x')));
    finish();
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(claims()).toBe(2);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(claims()).toBe(3);
    stop();
  });
});

describe('the switch and the deletion', () => {
  test('signed out, the switch answers without calling the core', async () => {
    page.set({ experienceNotice: '旧提示' });
    await toggleExperienceCollection();
    expect(page.get().experienceError).toBe(EXPERIENCE_SIGN_IN_TEXT);
    expect(page.get().experienceNotice).toBe('');
    await deleteExperienceData();
    expect(bridge.calls).toEqual([]);
  });

  test('the switch sends the opposite value and keeps what the cloud stored', async () => {
    bridge.handle('set_experience_settings', (args) => ({ ...ON, enabled: args.enabled, enabledAt: null }));
    signIn(false);
    await toggleExperienceCollection();
    expect(bridge.argsOf('set_experience_settings')).toEqual([{ enabled: true }]);
    expect(page.get().experienceSettings).toEqual({ ...ON, enabledAt: null });
    expect(page.get().experienceBusy).toBe(false);

    bridge.handle('set_experience_settings', () => Promise.reject(new Error('not logged in to Nuvra Cloud')));
    await toggleExperienceCollection();
    expect(bridge.argsOf('set_experience_settings')[1]).toEqual({ enabled: false });
    expect(page.get().experienceError).toBe('登录状态已失效，请重新登录。');
    expect(page.get().experienceSettings.enabled).toBe(true);
  });

  test('deletion shows its notice, or the mapped failure', async () => {
    signIn(true);
    bridge.handle('delete_experience_data', () => null);
    page.set({ experienceError: '旧错误' });
    await deleteExperienceData();
    expect(page.get()).toMatchObject({ experienceNotice: EXPERIENCE_DELETED_TEXT, experienceError: '', experienceBusy: false });

    bridge.handle('delete_experience_data', () => Promise.reject(new Error('Nuvra Cloud is unreachable: timeout')));
    await deleteExperienceData();
    expect(page.get()).toMatchObject({ experienceNotice: '', experienceError: '暂时无法连接Nuvra云端，请检查网络后重试。' });
  });
});
