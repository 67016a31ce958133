// Which page runs which task. Two pages (two tabs, or a page and its reload) may show one conversation;
// the work under way belongs to the page that runs it. This page claims in the core every task it runs,
// renews the claims while it lives and gives them up when it ends. An opening asks which tasks a live
// page other than this one holds: those it shows and follows, and only work whose page is gone is resumed
// or interrupted. A page leaving hands its id to its reload, which carries on under it: what the old page
// claimed is this page's own, whatever order the old page's last renewals and release reach the core in.

import { inOrder, invokeCommand, isDesktopShell } from '../bridge';
import { page, type PageState } from '../state/pageState';
import { isUnderWay } from './cards/registers';
import { snapshotWritePending } from './cards/snapshot';
import { holdsExpert } from './send';

interface Renewal {
  leaseMs: number;
  heldElsewhere: string[];
}

// The id of the page that left this tab, kept only between its leaving and the next load: a tab
// duplicated from a live page copies none.
const LEAVING_PAGE_KEY = 'nuvra.leavingPageId';
const ORDER_KEY = 'task-claims';
const DEFAULT_LEASE_MS = 30_000;
// How often the claims are compared with the page's cards; a change is sent at once.
const CHECK_MS = 1000;

function newPageId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return 'page-' + Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

function takeLeavingPage(): string | null {
  try {
    const leaving = window.sessionStorage.getItem(LEAVING_PAGE_KEY);
    window.sessionStorage.removeItem(LEAVING_PAGE_KEY);
    return leaving;
  } catch {
    return null;
  }
}

// A reload goes on as the page it replaces.
const replaced = typeof window === 'undefined' ? null : takeLeavingPage();
export const pageId = replaced ?? newPageId();

let leaseMs = DEFAULT_LEASE_MS;
// The claims last sent, and when.
let sent: string[] = [];
let sentAt = 0;
// Tasks another page runs, which this page only shows.
const watched = new Set<string>();
// Tasks this page took over before their cards show them under way.
const pinned = new Set<string>();
let ready: Promise<void> = Promise.resolve();

/**
 * The tasks this page runs: every card under way that it does not merely watch, the tasks it took over,
 * the running legal task of a turn under way, and a task claimed before for as long as its last snapshot
 * is being written or its expert's turn goes on (so that its reply and final card are stored before
 * another page reads them).
 */
export function runningHere(state: PageState, claimedBefore: readonly string[]): string[] {
  const ids = new Set<string>(pinned);
  for (const card of Object.values(state.cards.tasks).flat()) {
    const before = claimedBefore.includes(card.id) && (snapshotWritePending(card.id) || holdsExpert(card.ownerExpertId));
    if (isUnderWay(card.task) || before) ids.add(card.id);
  }
  // A legal card shows a task of the core, which a page drives only while its expert's turn runs.
  for (const card of Object.values(state.cards.legal).flat()) {
    if ((card.status === 'running' || claimedBefore.includes(card.id)) && holdsExpert(card.ownerExpertId)) ids.add(card.id);
  }
  for (const id of watched) ids.delete(id);
  return [...ids].sort();
}

function renew(ids: string[]): Promise<Renewal> {
  return inOrder(ORDER_KEY, () => invokeCommand<Renewal>('renew_task_claims', { pageId, taskIds: ids }));
}

async function sendClaims(force: boolean): Promise<void> {
  const ids = runningHere(page.get(), sent);
  const same = ids.length === sent.length && ids.every((id, at) => id === sent[at]);
  if (same && !force && Date.now() - sentAt < leaseMs / 3) return;
  if (same && ids.length === 0 && !force) return;
  sent = ids;
  sentAt = Date.now();
  try {
    const renewal = await renew(ids);
    if (Number.isFinite(renewal.leaseMs) && renewal.leaseMs > 0) leaseMs = renewal.leaseMs;
  } catch {
    // The next check sends them again.
    sentAt = 0;
  }
}

function releaseAll(): void {
  sent = [];
  void renew([]).catch(() => undefined);
}

function handOver(): void {
  try {
    window.sessionStorage.setItem(LEAVING_PAGE_KEY, pageId);
  } catch {
    // Without storage the claims lapse with their lease.
  }
}

/** Keeps this page's claims in the core for as long as the page lives; answers the function that stops. */
export function startTaskClaims(): () => void {
  if (!isDesktopShell()) return () => undefined;
  // The replaced page's claims are this page's until it says what it runs itself: none yet.
  if (replaced) ready = sendClaims(true);
  const timer = setInterval(() => void sendClaims(false), CHECK_MS);
  const unsubscribe = page.subscribe(() => void sendClaims(false));
  const onHide = () => {
    handOver();
    releaseAll();
  };
  const onShow = (event: PageTransitionEvent) => {
    if (!event.persisted) return;
    takeLeavingPage();
    void sendClaims(true);
  };
  window.addEventListener('pagehide', onHide);
  window.addEventListener('pageshow', onShow);
  return () => {
    clearInterval(timer);
    unsubscribe();
    window.removeEventListener('pagehide', onHide);
    window.removeEventListener('pageshow', onShow);
  };
}

/**
 * The tasks of `ids` that a live page other than this one runs. When the core cannot say, every one of
 * them counts as run elsewhere: nothing is then resumed or failed on a guess, and the follow-up asks again.
 */
export async function tasksRunElsewhere(ids: readonly string[]): Promise<Set<string>> {
  if (ids.length === 0) return new Set();
  await ready;
  try {
    const held = await invokeCommand<string[]>('get_task_claims', { pageId, taskIds: [...ids] });
    return new Set(Array.isArray(held) ? held : ids);
  } catch {
    return new Set(ids);
  }
}

/** Claims a task before this page takes it over; false when a live page other than this one runs it. */
export async function takeOverTask(taskId: string): Promise<boolean> {
  await ready;
  pinned.add(taskId);
  watched.delete(taskId);
  const ids = [...new Set([...runningHere(page.get(), sent), taskId])].sort();
  sent = ids;
  sentAt = Date.now();
  try {
    const renewal = await renew(ids);
    if (!renewal.heldElsewhere.includes(taskId)) return true;
  } catch {
    // Unknown: taking it over could run it twice.
  }
  pinned.delete(taskId);
  return false;
}

/** Ends what `takeOverTask` started; the card keeps the claim while it is under way. */
export function settleTakenTask(taskId: string): void {
  pinned.delete(taskId);
}

export function watchTasks(ids: Iterable<string>): void {
  for (const id of ids) watched.add(id);
}

export function unwatchTasks(ids: Iterable<string>): void {
  for (const id of ids) watched.delete(id);
}

export function watchedTaskIds(): Set<string> {
  return new Set(watched);
}
