// Experience collection in the page: the switch, the deletion of the collected data, and the claim of
// the cloud's collection window at once and then at every full hour while the collection is on.

import { invokeCommand, isDesktopShell } from '../bridge';
import { commandErrorText } from '../bridge/errorText';
import { DEFAULT_EXPERIENCE_SETTINGS, type ExperienceSettings } from '../account/types';
import { page, type PageState } from '../state/pageState';

export const HOUR_MS = 3_600_000;
export const EXPERIENCE_SIGN_IN_TEXT = '请先登录Nuvra账户。';
export const EXPERIENCE_DELETED_TEXT = '已删除本地与云端可关联经验数据';

function signedInDesktop(): boolean {
  return isDesktopShell() && page.get().account !== null;
}

export async function toggleExperienceCollection(): Promise<void> {
  if (!signedInDesktop()) {
    page.set({ experienceNotice: '', experienceError: EXPERIENCE_SIGN_IN_TEXT });
    return;
  }
  const enabled = !page.get().experienceSettings.enabled;
  page.set({ experienceBusy: true, experienceNotice: '', experienceError: '' });
  try {
    const settings = await invokeCommand<Partial<ExperienceSettings> | null>('set_experience_settings', { enabled });
    page.set({ experienceSettings: { ...DEFAULT_EXPERIENCE_SETTINGS, ...(settings ?? {}) } });
  } catch (error) {
    page.set({ experienceError: commandErrorText(error) });
  } finally {
    page.set({ experienceBusy: false });
  }
}

export async function deleteExperienceData(): Promise<void> {
  if (!signedInDesktop()) return;
  page.set({ experienceBusy: true, experienceNotice: '', experienceError: '' });
  try {
    await invokeCommand('delete_experience_data');
    page.set({ experienceNotice: EXPERIENCE_DELETED_TEXT });
  } catch (error) {
    page.set({ experienceError: commandErrorText(error) });
  } finally {
    page.set({ experienceBusy: false });
  }
}

// True while the hourly claims should run: a signed-in account with the collection on, in the desktop shell.
export function experienceClaimsActive(state: PageState): boolean {
  return state.account !== null && state.experienceSettings.enabled && isDesktopShell();
}

let claimRunning = false;

// One claim of the collection window, skipped while another is still running; failures are ignored.
export async function claimExperienceWindow(): Promise<void> {
  if (claimRunning) return;
  claimRunning = true;
  try {
    await invokeCommand('claim_experience_collection_window');
  } catch {
    // The next full hour tries again.
  } finally {
    claimRunning = false;
  }
}

// Claims at once, then at the next full hour of the clock and every hour after it. Returns the function
// that cancels the pending claim and the interval.
export function startHourlyClaims(claim: () => Promise<void> = claimExperienceWindow): () => void {
  void claim();
  let interval: ReturnType<typeof setInterval> | undefined;
  const untilFullHour = HOUR_MS - (Date.now() % HOUR_MS);
  const timeout = setTimeout(() => {
    void claim();
    interval = setInterval(() => void claim(), HOUR_MS);
  }, untilFullHour);
  return () => {
    clearTimeout(timeout);
    if (interval !== undefined) clearInterval(interval);
  };
}

// Runs the hourly claims while experienceClaimsActive holds, starting them again when the signed-in user
// changes. Returns the function that stops watching (and any claims).
export function watchExperienceClaims(claim: () => Promise<void> = claimExperienceWindow): () => void {
  let running = '';
  let stop: (() => void) | undefined;
  const follow = () => {
    const state = page.get();
    const wanted = experienceClaimsActive(state) ? 'claiming:' + state.identity : '';
    if (wanted === running) return;
    stop?.();
    stop = undefined;
    running = wanted;
    if (wanted) stop = startHourlyClaims(claim);
  };
  follow();
  const unsubscribe = page.subscribe(follow);
  return () => {
    unsubscribe();
    stop?.();
  };
}
