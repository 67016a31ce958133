// Which page runs which task. Two pages (two tabs, or a page and its reload) may show one conversation;
// the work under way belongs to the page that runs it. This page claims in the core every task it runs,
// renews the claims while it lives and gives them up when it ends. The core counts the page alive while
// its event stream is open, so a page whose timers are throttled, paused or frozen keeps its work.
// An opening takes over, in one step in the core, the work it would resume, interrupt or complete: what
// it gets it acts on, what a live page other than this one holds it shows and follows.
// The core is the judge of who runs a task: each claim has a generation, new at every take-over, and
// every call this page makes for a task it claims carries the generation it holds, so the core refuses
// the call once another page has taken the task over, however long this page slept or however little
// it heard. A page that learns it lost a task (a renewal answers it lost, or the core refuses a call)
// stops driving it: no call of its own for that task leaves it any more, and it follows the task like
// any other page.
// A turn's work goes under the turn's claim, whatever task it names: a task a turn makes while it runs
// (a design from a visual turn's decision, its route call, a bot turn's expert work) is made under the
// claim of the task the turn ran, which every call naming it carries too, and the core claims it only
// while that claim is still this page's (and refuses it with it once another page took the turn over).
// A page loaded before the program started again holds claims the program's new run never gave: the core
// says so, and such a task is neither lost to another page nor run here any more; the page is loaded
// again (as the program's connection banner asks) to take up what the program recovers.

import {
  CLAIM_OF_EARLIER_RUN_PREFIX,
  inOrder,
  invokeCommand,
  isDesktopShell,
  pageIdOfBridge,
  setCallCheck,
  type CallClaim,
} from '../bridge';
import { page, type PageState } from '../state/pageState';
import { isUnderWay } from './cards/registers';
import { snapshotWritePending } from './cards/snapshot';
import { drivesTask, driveTasks, loseTasks, setClaimConfirmation, TaskHeldElsewhereError, undrivenTaskIds } from './drivenTasks';
import { holdsExpert } from './send';

interface Renewal {
  leaseMs: number;
  heldElsewhere: string[];
  lost?: string[];
  generations?: Record<string, number>;
  fromEarlierRun?: string[];
  unknownToThisRun?: string[];
}

const ORDER_KEY = 'task-claims';
// Calls that any page showing a task may make, whichever page runs it: the user's cancel reaches the task
// from every page, and the page that runs it stops as it does for its own cancel.
const CALLS_OF_ANY_PAGE = new Set(['cancel_ecommerce_design_task']);
const DEFAULT_LEASE_MS = 30_000;
// How often the claims are compared with the page's cards; a change is sent at once.
const CHECK_MS = 1000;

function newPageId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return 'page-' + Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// The bridge names the page (a reload goes on as the page it replaces); a page without one makes its own.
export const pageId = pageIdOfBridge() ?? newPageId();

// Every pacing below runs on the monotonic clock: a wall clock set back must not stop the renewals.
const now = () => performance.now();

let leaseMs = DEFAULT_LEASE_MS;
// The claims last sent, and when.
let sent: string[] = [];
let sentAt = -Infinity;
// When the newest renewal that the core answered was sent: the claims held at least until a lease later.
let confirmedAt = -Infinity;
// Tasks this page takes over before their cards show them under way.
const pinned = new Set<string>();
// The generation under which this page holds (or held) each task it claimed. Kept after the task is let
// go, so that a late call of its work still names it; dropped when the page takes the task over anew.
const generations = new Map<string, number>();
// The task each task was made under (a design under its visual turn, a bot turn's task under the turn's
// claim): calls naming a task go under the claims of the tasks above it too, and its own claim is made
// under the nearest one this page holds.
const madeUnder = new Map<string, string>();
// Why the last renewal could not be made, while it could not.
let renewalFailure: unknown = null;
// Tasks this page claimed from a run of the program that has since ended: the program's new run holds
// none of its claims, and refuses its calls for them as made before it started.
const ofEarlierRun = new Set<string>();
// Tasks this page took over that the program's run had known no claim of: what of them was under way was
// left by an earlier run of the program.
const leftByEarlierRun = new Set<string>();
let ready: Promise<void> = Promise.resolve();
// Whether this page keeps claims in the core (it does in the program, not in demo mode).
let keeping = false;
let onLost: (taskIds: string[]) => void = () => undefined;

/**
 * The tasks this page runs: every card under way that it does not merely watch, the tasks it takes over,
 * the running legal task of a turn under way, and a task claimed before for as long as its last snapshot
 * is being written or its expert's turn goes on (so that its reply and final card are stored before
 * another page reads them).
 */
export function runningHere(state: PageState, claimedBefore: readonly string[]): string[] {
  const ids = new Set<string>();
  for (const card of Object.values(state.cards.tasks).flat()) {
    const before = claimedBefore.includes(card.id) && (snapshotWritePending(card.id) || holdsExpert(card.ownerExpertId));
    if (isUnderWay(card.task) || before) ids.add(card.id);
  }
  // A legal card shows a task of the core, which a page drives only while its expert's turn runs.
  for (const card of Object.values(state.cards.legal).flat()) {
    if ((card.status === 'running' || claimedBefore.includes(card.id)) && holdsExpert(card.ownerExpertId)) ids.add(card.id);
  }
  for (const id of undrivenTaskIds()) ids.delete(id);
  for (const id of pinned) ids.add(id);
  return [...ids].sort();
}

const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((id, at) => id === b[at]);

// Sends `ids` as this page's claims, each under the generation this page holds it by (none: taken over
// anew); answers the tasks of them this page did not get, or null when the core did not answer. Tasks
// this page ran that come back held elsewhere or lost are lost to it.
// `ended`: tasks taken over whose run this page found ended in what the program stores, which a page
// that follows no event stream any more (a crashed tab) gives up at once rather than after its lease.
function renew(ids: string[], ended: readonly string[] = []): Promise<string[] | null> {
  sent = ids;
  const at = now();
  sentAt = at;
  return inOrder(ORDER_KEY, async () => {
    const held: Record<string, number> = {};
    for (const id of ids) {
      const generation = generations.get(id);
      if (generation !== undefined) held[id] = generation;
    }
    const parents: Record<string, CallClaim> = {};
    const fallen: string[] = [];
    for (const id of ids) {
      if (id in held) continue;
      const parent = parentClaim(id);
      if (parent === 'lost') fallen.push(id);
      else if (parent) parents[id] = parent;
    }
    // A task made under a turn this page lost is lost with it: it is not asked for.
    const asked = ids.filter((id) => !fallen.includes(id));
    let renewal: Renewal;
    try {
      const endedAsked = ended.filter((id) => asked.includes(id) && !(id in held));
      renewal = await invokeCommand<Renewal>('renew_task_claims', {
        pageId,
        taskIds: asked,
        generations: held,
        parents,
        ...(endedAsked.length > 0 ? { ended: endedAsked } : {}),
      });
      renewalFailure = null;
    } catch (error) {
      // The next check sends them again.
      sentAt = -Infinity;
      renewalFailure = error;
      return null;
    }
    if (Number.isFinite(renewal.leaseMs) && renewal.leaseMs > 0) leaseMs = renewal.leaseMs;
    confirmedAt = Math.max(confirmedAt, at);
    for (const [id, generation] of Object.entries(renewal.generations ?? {})) {
      if (Number.isSafeInteger(generation)) generations.set(id, generation);
      ofEarlierRun.delete(id);
    }
    for (const id of Array.isArray(renewal.fromEarlierRun) ? renewal.fromEarlierRun : []) ofEarlierRun.add(id);
    for (const id of Array.isArray(renewal.unknownToThisRun) ? renewal.unknownToThisRun : []) leftByEarlierRun.add(id);
    const elsewhere = Array.isArray(renewal.heldElsewhere) ? renewal.heldElsewhere : [];
    const taken = [...(Array.isArray(renewal.lost) ? renewal.lost : []), ...fallen];
    const lost = loseTasks([...taken, ...elsewhere.filter((id) => !pinned.has(id))]);
    if (lost.length > 0) onLost(lost);
    return [...elsewhere, ...taken];
  });
}

async function sendClaims(force: boolean): Promise<void> {
  const ids = runningHere(page.get(), sent);
  const unchanged = same(ids, sent);
  if (!force && unchanged && (ids.length === 0 || now() - sentAt < leaseMs / 3)) return;
  await renew(ids);
}

let confirming: Promise<void> | null = null;

// The claims as the core holds them, renewed first when the last answer is older than a third of the
// lease: a page that was paused or frozen learns what it lost before it writes anything. Calls that
// wait meanwhile wait for the same renewal.
function confirmed(): Promise<void> | null {
  if (now() - confirmedAt < leaseMs / 3) return null;
  confirming ??= sendClaims(true).finally(() => (confirming = null));
  return confirming;
}

// The claim the task is made under, as this page holds it: the nearest task above it of which this page
// holds a generation; 'lost' when a task above it is one this page lost or does not drive; null when it
// was made under none this page holds.
function parentClaim(taskId: string): CallClaim | 'lost' | null {
  const seen = new Set([taskId]);
  for (let above = madeUnder.get(taskId); above !== undefined && !seen.has(above); above = madeUnder.get(above)) {
    if (!drivesTask(above)) return 'lost';
    const generation = generations.get(above);
    if (generation !== undefined) return { taskId: above, generation };
    seen.add(above);
  }
  return null;
}

// The names under which a call's arguments carry a task: at the top or one object down (a message,
// a request, a candidate). A bot message's calls name its journal row or its delivery.
const TASK_KEYS = ['taskId', 'localTaskId', 'parentTaskId'];

function tasksOfCall(args: object): string[] {
  const found: string[] = [];
  const look = (value: unknown) => {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return;
    const record = value as Record<string, unknown>;
    for (const key of TASK_KEYS) {
      const id = record[key];
      if (typeof id === 'string' && id) found.push(id);
    }
    if (typeof record.journalId === 'number') found.push(channelTurnClaim(record.journalId));
    if (typeof record.deliveryId === 'string' && record.deliveryId) found.push(channelTaskId(record.deliveryId));
  };
  look(args);
  for (const value of Object.values(args)) look(value);
  // A call of a task made under a turn belongs to the turn's claim too, up to the first task of the turn.
  for (let at = 0; at < found.length && found.length < MAX_CALL_TASKS; at++) {
    for (const [task, above] of madeUnder) if (partOf(found[at]!, task) && !found.includes(above)) found.push(above);
  }
  return found;
}

// The most tasks a call is looked at under (its own and those they were made under).
const MAX_CALL_TASKS = 16;

// The claim this page holds on a bot message's turn while it runs it (the core's name for it): a turn
// whose page goes away before it answers is offered again to the next page.
export function channelTurnClaim(journalId: number): string {
  return `channel-turn-${journalId}`;
}

// The claim a page holds on an expert while it runs a turn of it: one turn per expert at a time, across
// pages too.
export function turnClaimOf(expertId: string): string {
  return `expert-turn-${expertId}`;
}

// The task of a bot message's turn, named by the message's delivery (as the core names its tool calls).
export function channelTaskId(deliveryId: string): string {
  return `channel-${deliveryId}`;
}

// A call's task id names a task of this page when it is that task or a step of it ("<task>-route",
// "<task>:office-body").
const partOf = (callTask: string, taskId: string) =>
  callTask === taskId || callTask.startsWith(taskId + '-') || callTask.startsWith(taskId + ':');

function taskNamed(callTasks: readonly string[], taskIds: Iterable<string>): string | null {
  for (const taskId of taskIds) if (callTasks.some((callTask) => partOf(callTask, taskId))) return taskId;
  return null;
}

function tasksNamed(callTasks: readonly string[], taskIds: Iterable<string>): string[] {
  return [...taskIds].filter((taskId) => callTasks.some((callTask) => partOf(callTask, taskId)));
}

/**
 * What every call passes before it leaves the page. Reads ("get_…") go through under no claim. A call
 * for a task that another page runs is refused here already. A call for a task this page claims goes
 * under the generation it holds the task by: it waits for the claim when it is on its way to the core,
 * and, when the claims were last confirmed long ago, until the core has said they are still this page's.
 */
export function checkCall(name: string, args: object, task?: string): Promise<CallClaim[]> | null {
  if (name.startsWith('get_') || name === 'renew_task_claims' || CALLS_OF_ANY_PAGE.has(name)) return null;
  const callTasks = tasksOfCall(task ? { ...args, taskId: task } : args);
  if (callTasks.length === 0) return null;
  const refused = refusal(callTasks);
  if (refused) return Promise.reject(refused);
  const claimed = tasksNamed(callTasks, new Set([...runningHere(page.get(), sent), ...sent, ...generations.keys()]));
  if (claimed.length === 0) return null;
  return (async () => {
    // A claim not yet sent is sent now; one on its way is waited for.
    if (claimed.some((id) => !sent.includes(id))) await sendClaims(false);
    if (claimed.some((id) => !generations.has(id))) await inOrder(ORDER_KEY, async () => undefined);
    // A take-over whose renewal went unanswered is asked for once more.
    if (claimed.some((id) => !generations.has(id) && renewalFailure !== null)) await sendClaims(true);
    await confirmedFor(callTasks);
    const late = refusal(callTasks);
    if (late) throw late;
    // A task this page claims without knowing the generation it holds it by is no task to call for: the
    // call is not sent under no claim.
    const unconfirmed = claimed.find((id) => !generations.has(id));
    if (unconfirmed !== undefined) throw renewalFailure ?? unclaimed(unconfirmed);
    return claimed.map((taskId) => ({ taskId, generation: generations.get(taskId)! }));
  })();
}

// Why a call for a task this page asked for and did not get is not sent: the program's new run holds none
// of the claims it was asked under, or another page holds the task.
function unclaimed(taskId: string): unknown {
  return ofEarlierRun.has(taskId) ? CLAIM_OF_EARLIER_RUN_PREFIX + taskId : new TaskHeldElsewhereError(taskId);
}

// The refusal of a call for a task this page does not drive, or null.
function refusal(callTasks: readonly string[]): TaskHeldElsewhereError | null {
  const taskId = taskNamed(callTasks, undrivenTaskIds());
  return taskId === null ? null : new TaskHeldElsewhereError(taskId);
}

// The core refused a call of this page's: another page has taken `taskId` over. This page stops driving it.
function refusedByCore(taskId: string): TaskHeldElsewhereError {
  const lost = loseTasks([taskId]);
  if (lost.length > 0) onLost(lost);
  return new TaskHeldElsewhereError(taskId);
}

// The claims confirmed first when a task of this page is named and they were last confirmed long ago.
function confirmedFor(callTasks: readonly string[]): Promise<void> | null {
  return taskNamed(callTasks, sent) === null ? null : confirmed();
}

/**
 * `taskId` is made under the claim of `parentTaskId`, for as long as the page lives: the calls naming it
 * (and its steps) carry that claim too, and its own claim is made under it. A turn names so each task it
 * makes while it runs, and a bot turn its expert's task, which names the message's delivery, under the
 * turn's claim, which names the journal row.
 */
export function claimUnder(taskId: string, parentTaskId: string): void {
  if (taskId && parentTaskId && taskId !== parentTaskId) madeUnder.set(taskId, parentTaskId);
}

function releaseAll(): void {
  void renew([]);
}

export interface ClaimOptions {
  // Told of the tasks this page ran and has just learned another page holds.
  lost?: (taskIds: string[]) => void;
}

/** Keeps this page's claims in the core for as long as the page lives; answers the function that stops. */
export function startTaskClaims(options: ClaimOptions = {}): () => void {
  if (!isDesktopShell()) return () => undefined;
  keeping = true;
  onLost = options.lost ?? (() => undefined);
  setCallCheck({ before: checkCall, refused: refusedByCore });
  setClaimConfirmation((taskId) => confirmedFor([taskId]));
  // A reload takes over the claims of the page it replaces, which are this page's until it says what it
  // runs itself: nothing yet. The openings take over what they carry on.
  ready = sendClaims(true);
  const timer = setInterval(() => void sendClaims(false), CHECK_MS);
  const unsubscribe = page.subscribe(() => void sendClaims(false));
  const onHide = (event: PageTransitionEvent) => {
    // A page kept in the back-forward cache goes on when it is shown again, and keeps its claims while
    // its event stream stays open; a page that is left for good gives them up at once.
    if (!event.persisted) releaseAll();
  };
  const onShow = (event: PageTransitionEvent) => {
    if (event.persisted) void sendClaims(true);
  };
  window.addEventListener('pagehide', onHide);
  window.addEventListener('pageshow', onShow);
  return () => {
    keeping = false;
    clearInterval(timer);
    unsubscribe();
    setCallCheck(null);
    setClaimConfirmation(null);
    onLost = () => undefined;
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
  return new Set((await heldElsewhere(ids)) ?? ids);
}

// The tasks of `ids` that a live page other than this one holds, as the core says; null when it cannot say.
async function heldElsewhere(ids: readonly string[]): Promise<string[] | null> {
  await ready;
  try {
    const held = await invokeCommand<string[]>('get_task_claims', { pageId, taskIds: [...ids] });
    return Array.isArray(held) ? held : null;
  } catch {
    return null;
  }
}

/**
 * Takes the tasks over for this page, in one step in the core: answers those this page got. A task a
 * live page other than this one holds is not taken, and one the core did not answer for neither (taking
 * it over could run it twice). Each task taken stays this page's until `settleTakenTask`, and after it
 * for as long as its card shows it under way. Of `ended` (tasks whose run this page found ended in what
 * the program stores), one held by a page that follows no event stream any more is taken at once.
 */
export async function takeOverTasks(taskIds: readonly string[], ended: readonly string[] = []): Promise<Set<string>> {
  if (taskIds.length === 0) return new Set();
  const held = await take(taskIds, ended);
  const taken = held === null ? [] : taskIds.filter((id) => !held.includes(id));
  // What was made under a task this page takes over is this page's work now, made anew under it (a bot
  // message offered again is run again under the same task).
  const below = madeBelow(taken);
  for (const id of below) generations.delete(id);
  driveTasks([...taken, ...below]);
  for (const id of taskIds) if (!taken.includes(id)) pinned.delete(id);
  return new Set(taken);
}

// The tasks made under `taskIds`, and under those, as this page knows them.
function madeBelow(taskIds: readonly string[]): string[] {
  const below: string[] = [];
  const above = new Set(taskIds);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [task, parent] of madeUnder) {
      if (above.has(parent) && !above.has(task)) {
        above.add(task);
        below.push(task);
        grew = true;
      }
    }
  }
  return below;
}

// Asks the core for the tasks as this page's, pinned meanwhile; answers those of all the page's claims
// that it did not get, or null when the core did not answer.
async function take(taskIds: readonly string[], ended: readonly string[] = []): Promise<string[] | null> {
  await ready;
  for (const id of taskIds) {
    pinned.add(id);
    // Asked for anew: the core answers the generation it goes on under (this page's, or a new one).
    generations.delete(id);
  }
  return renew(runningHere(page.get(), sent), ended);
}

/**
 * Whether the program's run had known no claim of `taskId` when this page took it over: work of it that
 * nothing carries on stopped with an earlier run of the program, not with a page of this one.
 */
export function takenFromEarlierRun(taskId: string): boolean {
  return leftByEarlierRun.has(taskId);
}

/**
 * Whether `taskId` was made under work this page is doing now: under a task it took up and has not yet
 * let go of (a bot message's card and design under the turn this page runs), directly or further down.
 */
export function madeUnderWorkHere(taskId: string): boolean {
  const seen = new Set([taskId]);
  for (let id = madeUnder.get(taskId); id !== undefined && !seen.has(id); id = madeUnder.get(id)) {
    if (pinned.has(id)) return true;
    seen.add(id);
  }
  return false;
}

/** Ends what `takeOverTasks` started; the card keeps the claim while it is under way. */
export function settleTakenTask(taskId: string): void {
  pinned.delete(taskId);
}

/**
 * Claims the expert's turn for this page, in one step in the core: false while a live page other than
 * this one runs a turn of the expert. A page that keeps no claims goes on; so does one whose claim the
 * core did not answer (the claim is sent again, and the turn's own calls say what became of it).
 */
export async function claimTurn(expertId: string): Promise<boolean> {
  if (!keeping) return true;
  const claim = turnClaimOf(expertId);
  const held = await take([claim]);
  if (!held?.includes(claim)) return true;
  pinned.delete(claim);
  return false;
}

/** Lets the expert's turn go, when this page claimed it. */
export function releaseTurn(expertId: string): void {
  if (pinned.delete(turnClaimOf(expertId))) void sendClaims(false);
}

/** Whether a live page other than this one runs a turn of the expert; false when the core cannot say. */
export async function turnRunElsewhere(expertId: string): Promise<boolean> {
  if (!keeping) return false;
  return ((await heldElsewhere([turnClaimOf(expertId)])) ?? []).length > 0;
}
