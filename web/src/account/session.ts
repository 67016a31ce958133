// The page's account operations: the start-up session check, the three ways to sign in, the session
// watch, signing out, and the checks that turns make against the account.

import {
  invokeCommand,
  invokeInOrder,
  isDesktopShell,
  listenCoreEvent,
  openBrowserTab,
  openExternalUrl,
  opensInBrowser,
  type Unsubscribe,
} from '../bridge';
import { commandErrorText, errorMessage, isTransportFailure } from '../bridge/errorText';
import { page, setAccount } from '../state/pageState';
import {
  BROWSER_SIGN_IN_TIMEOUT_TEXT,
  CHANNEL_SIGNED_OUT_TEXT,
  DESKTOP_ONLY_SIGN_IN_TEXT,
  SESSION_INVALID_TEXT,
  SIGNED_OUT_TURN_TEXT,
  accountIdentity,
  childAccountError,
  customerConsoleUrl,
  sessionEndedText,
  teamConsumptionBlockText,
  teamIdFor,
  teamNameError,
  type CloudAccountOverview,
} from './texts';
import { AGREEMENT_VERSION } from './agreement';
import { DEFAULT_EXPERIENCE_SETTINGS, type ExperienceSettings } from './types';
const BROWSER_POLL_INTERVAL_MS = 2000;

// The customer website; the console lives under "/console".
export const CUSTOMER_WEBSITE_ORIGIN: string = __NUVRA_CUSTOMER_WEBSITE__;

let browserGeneration = 0;

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function readExperienceSettings(): Promise<ExperienceSettings> {
  try {
    const settings = await invokeCommand<Partial<ExperienceSettings> | null>('get_experience_settings');
    return { ...DEFAULT_EXPERIENCE_SETTINGS, ...(settings ?? {}) };
  } catch {
    return DEFAULT_EXPERIENCE_SETTINGS;
  }
}

export async function establishSession(account: CloudAccountOverview): Promise<void> {
  setAccount(account, { cloudConnected: true, sessionChecked: true, signInOpen: false, authError: '' });
  const settings = await readExperienceSettings();
  if (page.get().account === account) page.set({ experienceSettings: settings });
}

// The start-up session check (desktop, once).
export async function checkSessionAtStart(): Promise<void> {
  if (!isDesktopShell()) return;
  page.set({ authBusy: true });
  try {
    const session = await invokeCommand<{ loggedIn?: boolean; account?: CloudAccountOverview | null }>(
      'get_cloud_session',
    );
    const account = session?.loggedIn ? (session.account ?? null) : null;
    setAccount(account, { cloudConnected: account !== null });
    if (account) page.set({ experienceSettings: await readExperienceSettings() });
  } catch (error) {
    setAccount(null, { authError: commandErrorText(error) });
  } finally {
    page.set({ sessionChecked: true, authBusy: false });
  }
}

export async function signInWithBrowser(): Promise<void> {
  if (!isDesktopShell()) {
    page.set({ authError: DESKTOP_ONLY_SIGN_IN_TEXT });
    return;
  }
  const generation = ++browserGeneration;
  const current = () => generation === browserGeneration;
  // A page in a browser opens the login page in a tab of its own: opened now, while the click allows it,
  // and led to the login page once the ticket is made.
  let tab: Window | null = null;
  try {
    if (opensInBrowser()) tab = openBrowserTab();
  } catch (error) {
    page.set({ authError: errorMessage(error) });
    return;
  }
  page.set({ authBusy: true, authError: '', browserSignInRunning: false });
  try {
    const started = await invokeCommand<{ ticket: string; verifier: string; expiresIn: number; loginUrl: string }>(
      'cloud_browser_login_start',
    );
    if (tab) tab.location.href = started.loginUrl;
    tab = null;
    // Only now is the login page open.
    if (current()) page.set({ browserSignInRunning: true });
    const deadline = Date.now() + Number(started.expiresIn) * 1000;
    while (current() && Date.now() < deadline) {
      await sleep(BROWSER_POLL_INTERVAL_MS);
      if (!current()) return;
      const account = await invokeCommand<CloudAccountOverview | null>('cloud_browser_login_poll', {
        ticket: started.ticket,
        verifier: started.verifier,
      });
      if (!current()) return;
      if (account) {
        await establishSession(account);
        return;
      }
    }
    if (current()) page.set({ authError: BROWSER_SIGN_IN_TIMEOUT_TEXT });
  } catch (error) {
    if (current()) page.set({ authError: commandErrorText(error) });
  } finally {
    tab?.close();
    if (current()) page.set({ authBusy: false, browserSignInRunning: false });
  }
}

export function cancelBrowserSignIn(): void {
  browserGeneration += 1;
  page.set({ authBusy: false, browserSignInRunning: false });
}

export async function signInWithPassword(email: string, password: string, agreementAccepted: boolean): Promise<void> {
  if (!isDesktopShell()) {
    page.set({ authError: DESKTOP_ONLY_SIGN_IN_TEXT });
    return;
  }
  page.set({ authBusy: true, authError: '' });
  try {
    const account = await invokeCommand<CloudAccountOverview>('cloud_login', {
      request: {
        email: email.trim(),
        password,
        name: null,
        agreementAccepted,
        agreementVersion: AGREEMENT_VERSION,
      },
    });
    await establishSession(account);
  } catch (error) {
    page.set({ authError: commandErrorText(error) });
  } finally {
    page.set({ authBusy: false });
  }
}

// The code of a sign-in hand-off link "orvane-ecom://login?code=…", or "" for any other link.
export function handoffCode(link: string): string {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return '';
  }
  if (url.host !== 'login' && url.hostname !== 'login') return '';
  return url.searchParams.get('code') ?? '';
}

async function redeemHandoff(code: string): Promise<void> {
  browserGeneration += 1;
  page.set({ authBusy: true, authError: '', browserSignInRunning: false, pendingHandoffCode: null });
  try {
    const account = await invokeCommand<CloudAccountOverview>('cloud_handoff_login', { code });
    await establishSession(account);
  } catch (error) {
    page.set({ authError: commandErrorText(error) });
  } finally {
    page.set({ authBusy: false });
  }
}

// Takes the pending deep links, oldest first, until none is left. Any web page can open a hand-off link,
// so a code is redeemed at once only while this page's own browser sign-in is waiting for it; otherwise
// the user confirms first.
export async function takeDeepLinkSignIn(): Promise<void> {
  if (!isDesktopShell()) return;
  for (;;) {
    let link: string | null = null;
    try {
      link = await invokeCommand<string | null>('take_pending_deep_link');
    } catch {
      link = null;
    }
    if (typeof link !== 'string' || link === '') return;
    await takeDeepLink(link);
  }
}

async function takeDeepLink(link: string): Promise<void> {
  const code = handoffCode(link);
  if (code === '') return;
  if (page.get().browserSignInRunning) {
    await redeemHandoff(code);
    return;
  }
  page.set({ pendingHandoffCode: code });
}

export function confirmPendingHandoff(): Promise<void> {
  const code = page.get().pendingHandoffCode;
  if (!code) return Promise.resolve();
  return redeemHandoff(code);
}

export function dismissPendingHandoff(): void {
  page.set({ pendingHandoffCode: null });
}

// Listens for deep links for the page's whole life; resolves to the function that stops listening.
export async function watchDeepLinks(): Promise<Unsubscribe | undefined> {
  if (!isDesktopShell()) return undefined;
  void takeDeepLinkSignIn();
  try {
    return await listenCoreEvent('deep-link', () => void takeDeepLinkSignIn());
  } catch (error) {
    console.warn('listening for deep links failed:', errorMessage(error));
    return undefined;
  }
}

function signedOutState() {
  return {
    cloudConnected: false,
    sessionChecked: true,
    signInOpen: false,
    experienceSettings: DEFAULT_EXPERIENCE_SETTINGS,
    accountPopoverOpen: false,
  };
}

// The watch's starts and stops reach the core in the order they were made: a stop sent for the previous
// user never lands after the next user's start (which it would end).
const SESSION_WATCH = 'cloud-session-watch';

// The session watch of one signed-in user: three subscriptions, then the core's watch. Returns the
// function that ends it.
export function startSessionWatch(): () => void {
  let ended = false;
  const stops: Unsubscribe[] = [];
  const keep = (stop: Unsubscribe) => {
    if (ended) void stop().catch(() => undefined);
    else stops.push(stop);
  };
  (async () => {
    keep(await listenCoreEvent('cloud-session-connected', () => !ended && page.set({ cloudConnected: true })));
    keep(await listenCoreEvent('cloud-session-disconnected', () => !ended && page.set({ cloudConnected: false })));
    keep(
      await listenCoreEvent<{ reason?: string } | null>('cloud-session-ended', (delivery) => {
        if (ended) return;
        setAccount(null, { ...signedOutState(), authError: sessionEndedText(delivery.payload?.reason ?? '') });
      }),
    );
    if (!ended) await invokeInOrder(SESSION_WATCH, 'start_cloud_session_watch');
  })().catch(() => {
    if (!ended) page.set({ cloudConnected: false });
  });
  return () => {
    ended = true;
    for (const stop of stops.splice(0)) void stop().catch(() => undefined);
    void invokeInOrder(SESSION_WATCH, 'stop_cloud_session_watch').catch(() => undefined);
  };
}

export function signOut(): void {
  if (isDesktopShell()) {
    void invokeInOrder(SESSION_WATCH, 'stop_cloud_session_watch').catch(() => undefined);
    void invokeCommand('cloud_logout').catch(() => undefined);
  }
  setAccount(null, { ...signedOutState(), dialog: page.get().dialog === 'team' ? null : page.get().dialog, childPassword: '' });
}

export function openSignIn(): void {
  page.set({ signInOpen: true, accountPopoverOpen: false });
}

// Clears the account after a turn met an ended session; a desktop turn also opens the sign-in screen.
export function dropSession(openScreen: boolean): void {
  setAccount(null, { cloudConnected: false, ...(openScreen ? { signInOpen: true } : {}) });
}

// Resolves once the page knows who is signed in: its start-up session check done and no sign-in under way.
export function signInSettled(): Promise<void> {
  const settled = () => page.get().sessionChecked && !page.get().authBusy;
  if (settled()) return Promise.resolve();
  return new Promise((resolve) => {
    const unsubscribe = page.subscribe(() => {
      if (!settled()) return;
      unsubscribe();
      resolve();
    });
  });
}

// The turn check every expert turn runs, in its two halves: the signed-in account, then (in the desktop
// shell) the core's session. Each resolves to null when the turn may go on, else to the failure text;
// for a desktop turn the caller shows it mapped, and the sign-in screen is opened here.
export function requireSignedIn(channelTurn: boolean): string | null {
  if (page.get().account) return null;
  if (channelTurn) return CHANNEL_SIGNED_OUT_TEXT;
  page.set({ signInOpen: true });
  return SIGNED_OUT_TURN_TEXT;
}

export async function requireLiveSession(channelTurn: boolean): Promise<string | null> {
  if (!isDesktopShell()) return null;
  let alive = false;
  try {
    alive = (await invokeCommand<boolean>('has_cloud_session')) === true;
  } catch (error) {
    // A failure of the way to the program (it did not answer, is ending or busy, or refused the page's
    // key) says nothing of the session: the account stays. Any failure of the check itself counts as no
    // session.
    if (isTransportFailure(error)) return commandErrorText(error);
    alive = false;
  }
  if (alive) return null;
  dropSession(!channelTurn);
  return SESSION_INVALID_TEXT;
}

// The check before paid or expert work: a signed-in account of the current identity whose
// consumption is not blocked. Throws the refusal text.
export function requirePaidConsumption(): void {
  const state = page.get();
  const account = state.account;
  if (!account || accountIdentity(account) !== state.identity) throw new Error(CHANNEL_SIGNED_OUT_TEXT);
  const block = teamConsumptionBlockText(account.consumption ?? null, Date.now());
  if (block) throw new Error(block);
}

export async function openCustomerConsole(): Promise<string | null> {
  const address = customerConsoleUrl(CUSTOMER_WEBSITE_ORIGIN);
  if (!address) return '尚未配置客户网站地址，请联系发行方。';
  if (!isDesktopShell()) {
    window.open(address, '_blank', 'noopener,noreferrer');
    return null;
  }
  try {
    await openExternalUrl(address);
    return null;
  } catch {
    return '无法打开客户控制台，请检查网站配置。';
  }
}

// Team operations; each replaces the account with the command's answer.
async function teamChange(run: () => Promise<CloudAccountOverview>): Promise<boolean> {
  page.set({ teamBusy: true, teamError: '' });
  try {
    const account = await run();
    setAccount(account);
    return true;
  } catch (error) {
    page.set({ teamError: commandErrorText(error) });
    return false;
  } finally {
    page.set({ teamBusy: false });
  }
}

export function createTeam(name: string): Promise<boolean> {
  const refused = teamNameError(name);
  if (refused) {
    page.set({ teamError: refused });
    return Promise.resolve(false);
  }
  return teamChange(() => invokeCommand('cloud_create_team', { name: name.trim() }));
}

export function createChildAccount(email: string, name: string, password: string): Promise<boolean> {
  const team = teamIdFor(page.get().account);
  const refused = childAccountError(team, email, password);
  if (refused || !team) {
    page.set({ teamError: refused });
    return Promise.resolve(false);
  }
  return teamChange(() =>
    invokeCommand('cloud_create_team_child_account', {
      teamId: team,
      email: email.trim().toLowerCase(),
      name: name.trim() || null,
      password,
    }),
  );
}

export function setTeamMemberStatus(memberUserId: string, status: string): Promise<boolean> {
  const team = teamIdFor(page.get().account);
  if (!team) return Promise.resolve(false);
  return teamChange(() => invokeCommand('cloud_update_team_member_status', { teamId: team, memberUserId, status }));
}

