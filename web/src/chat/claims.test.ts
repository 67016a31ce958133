import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { FakeBridge, FakeHandler } from '../bridge/fakeBridge';
import type { TaskCard } from '../types/cards';

// Each test gets the page's modules afresh (the claims keep what the page runs in module state), which
// takes a few seconds on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

async function freshPage() {
  vi.resetModules();
  const { installFakeBridge } = await import('../bridge/fakeBridge');
  const bridge = await import('../bridge');
  const claims = await import('./claims');
  const driven = await import('./drivenTasks');
  const { page } = await import('../state/pageState');
  const snapshot = await import('./cards/snapshot');
  const finish = await import('./turn/finish');
  const actions = await import('./cards/actions');
  const registers = await import('./cards/registers');
  return { installFakeBridge, bridge, claims, driven, page, snapshot, finish, actions, registers };
}

type Page = Awaited<ReturnType<typeof freshPage>>;

const LEASE_MS = 30_000;

const card = (id: string, status: TaskCard['task']['status'] = 'running'): TaskCard => ({
  id,
  ownerExpertId: 'copywriter',
  anchorMessageId: 'u-1',
  kind: 'copywriting',
  title: '短视频脚本创作',
  task: { taskId: id, status, progress: 40 },
  expanded: true,
});

let fake: FakeBridge;
let listeners: Record<string, (event: { persisted: boolean }) => void>;
// The tasks the core says other pages hold.
let heldElsewhere: string[];

async function start(handlers: Record<string, FakeHandler> = {}): Promise<Page & { lost: string[][]; stop: () => void }> {
  const loaded = await freshPage();
  heldElsewhere = [];
  fake = loaded.installFakeBridge({
    renew_task_claims: claimsOfTheCore().renew,
    save_message: () => null,
    save_internal_task_snapshot: () => null,
    record_experience_task_outcome: () => true,
    get_conversations: () => ({ items: [{ id: 'conversation-copywriter' }], nextCursor: null, hasMore: false }),
    ...handlers,
  });
  listeners = {};
  Object.assign(window, { addEventListener: (name: string, listener: (event: { persisted: boolean }) => void) => (listeners[name] = listener), removeEventListener: () => undefined });
  const lost: string[][] = [];
  const stop = loaded.claims.startTaskClaims({ lost: (ids) => lost.push(ids) });
  await vi.advanceTimersByTimeAsync(0);
  return { ...loaded, lost, stop };
}

const renewals = () => fake.argsOf('renew_task_claims').map((args) => args.taskIds);
const callNames = () => fake.calls.map((call) => call.name);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
});

afterEach(() => {
  fake?.remove();
  vi.useRealTimers();
});

describe('a page that learns another page runs its task', () => {
  test('stops driving it: no reply, outcome, snapshot, file or model call of it leaves the page, reads still do', async () => {
    const { page, claims, driven, bridge, snapshot, lost } = await start({ get_messages: () => ({ items: [] }) });
    page.set((state) => ({ cards: { ...state.cards, tasks: { copywriter: [card('copy-1'), card('copy-2')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(renewals().at(-1)).toEqual(['copy-1', 'copy-2']);

    // The page was asleep past its lease and another page took copy-1 over.
    heldElsewhere = ['copy-1'];
    await vi.advanceTimersByTimeAsync(LEASE_MS);
    expect(lost).toEqual([['copy-1']]);
    expect(driven.drivesTask('copy-1')).toBe(false);
    expect(claims.runningHere(page.get(), [])).toEqual(['copy-2']);

    const before = fake.calls.length;
    const refused = [
      bridge.invokeCommand('save_message', { message: { taskId: 'copy-1', content: '脚本' } }),
      bridge.invokeCommand('record_experience_task_outcome', { taskId: 'copy-1', outcome: 'success' }),
      bridge.invokeCommand('run_cloud_chat', { taskId: 'copy-1-inventory', request: { taskId: 'copy-1:write' } }),
      bridge.invokeCommand('generate_legal_office_file', { expertId: 'copywriter', request: { taskId: 'copy-1', title: '短视频脚本' } }),
    ];
    for (const call of refused) await expect(call).rejects.toBeInstanceOf(driven.TaskHeldElsewhereError);
    await snapshot.writeTaskSnapshot({ ...card('copy-1'), task: { taskId: 'copy-1', status: 'failed', progress: 40 } });
    expect(fake.calls.slice(before)).toEqual([]);
    // Reads, and the page's other task, go through.
    await bridge.invokeCommand('get_messages', { taskId: 'copy-1' });
    await bridge.invokeCommand('save_message', { message: { taskId: 'copy-2' } });
    await bridge.invokeCommand('save_message', { message: { taskId: 'copy-10' } });
    expect(callNames().slice(before)).toEqual(['get_messages', 'save_message', 'save_message']);
  });

  test.each([
    ['refused a call of the task', false],
    ['failed by a call cut while it slept past the lease', true],
  ])('ends its turn quietly when %s: no failed card, outcome, failure message or error line', async (_, slept) => {
    const { page, finish, driven, lost } = await start();
    page.set((state) => ({ cards: { ...state.cards, tasks: { copywriter: [card('copy-1')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    const expert = { id: 'copywriter', templateId: 'copywriter' } as never;
    const turn = { expert, channel: false, prompt: '', text: '', attachments: [], quote: null, taskId: 'copy-1', typed: null, userMessage: null };
    const error = slept ? new Error('the core did not answer: Failed to fetch') : new driven.TaskHeldElsewhereError('copy-1');
    if (slept) vi.spyOn(performance, 'now').mockReturnValue(performance.now() + LEASE_MS);
    heldElsewhere = ['copy-1'];
    await finish.failTurn(turn, error, { card: true, failureMessage: (text) => '失败：' + text });
    await vi.advanceTimersByTimeAsync(0);
    expect(page.get().cards.tasks.copywriter![0]!.task.status).toBe('running');
    expect(page.get().runs.copywriter?.error ?? '').toBe('');
    expect(callNames().filter((name) => name !== 'renew_task_claims')).toEqual([]);
    if (slept) expect(lost).toEqual([['copy-1']]);
  });

  test('learns it before its first write after a long stop, since that write waits for a renewal', async () => {
    const { page, bridge, driven } = await start();
    page.set((state) => ({ cards: { ...state.cards, tasks: { copywriter: [card('copy-1')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    // A write soon after a renewal goes at once.
    await bridge.invokeCommand('save_message', { message: { taskId: 'copy-1' } });
    expect(callNames().slice(-2)).toEqual(['renew_task_claims', 'save_message']);

    // Stopped past the lease with no timer run (a paused page), while another page took the task over.
    const stoppedAt = performance.now();
    vi.spyOn(performance, 'now').mockReturnValue(stoppedAt + LEASE_MS);
    heldElsewhere = ['copy-1'];
    const write = bridge.invokeCommand('save_message', { message: { taskId: 'copy-1' } });
    await expect(write).rejects.toBeInstanceOf(driven.TaskHeldElsewhereError);
    expect(callNames().slice(-1)).toEqual(['renew_task_claims']);
  });
});

// The core's claims as far as one page sees them: generations that change on every take-over, a
// renewal that answers a task lost when its generation (or that of the claim it was made under) is not
// current, and calls judged by theirs. A task in `heldElsewhere` is another live page's: a page naming a
// generation of it has lost it. `restart()` starts the program again: the new run knows none of the
// claims, and says so of a generation it never gave.
type Claim = { taskId: string; generation: number };
const EARLIER_RUN = "this page's claim was made before the program was started again: ";
function claimsOfTheCore() {
  let last = 100;
  let first = last;
  const current = new Map<string, number>();
  const parents = new Map<string, Claim>();
  const ofThisRun = (generation: number) => generation > first && generation <= last;
  // The claim of the chain that was taken over (the task's own, or one it was made under), or null.
  const stale = (claim: Claim): Claim | null => {
    if (current.get(claim.taskId) !== claim.generation) return claim;
    const parent = parents.get(claim.taskId);
    return parent === undefined ? null : stale(parent);
  };
  const holds = (claim: Claim) => stale(claim) === null;
  return {
    current,
    // Another page takes the task over (and may let it go again: its generation stays).
    takeOver: (id: string) => void current.set(id, ++last),
    restart: () => {
      first = last += 1000;
      current.clear();
      parents.clear();
    },
    renew: (args: Record<string, unknown>) => {
      const named = (args.generations ?? {}) as Record<string, number>;
      const under = (args.parents ?? {}) as Record<string, Claim>;
      const lost: string[] = [];
      const fromEarlierRun: string[] = [];
      const generations: Record<string, number> = {};
      for (const id of args.taskIds as string[]) {
        if ((id in named && !ofThisRun(named[id]!)) || (under[id] && !ofThisRun(under[id]!.generation))) {
          fromEarlierRun.push(id);
        } else if (heldElsewhere.includes(id)) {
          if (id in named) lost.push(id);
        } else if (id in named) {
          if (holds({ taskId: id, generation: named[id]! })) generations[id] = named[id]!;
          else lost.push(id);
        } else if (under[id] && !holds(under[id]!)) {
          lost.push(id);
        } else {
          current.set(id, (generations[id] = ++last));
          if (under[id]) parents.set(id, under[id]!);
          else parents.delete(id);
        }
      }
      return {
        leaseMs: LEASE_MS,
        heldElsewhere: (args.taskIds as string[]).filter((id) => heldElsewhere.includes(id) && !(id in named)),
        lost,
        generations,
        fromEarlierRun,
      };
    },
    judge: (claims: Claim[]) => {
      const earlier = claims.find((claim) => !ofThisRun(claim.generation));
      if (earlier) return EARLIER_RUN + earlier.taskId;
      const taken = claims.map(stale).find((claim) => claim !== null);
      return taken ? `another page has taken this task over: ${taken.taskId}` : null;
    },
  };
}

describe('the core judges which page runs a task', () => {
  test('every call of a task this page claims names the generation it holds, and the core refusing one stops the page', async () => {
    const core = claimsOfTheCore();
    const { page, bridge, driven, lost } = await start({ renew_task_claims: core.renew, get_messages: () => ({ items: [] }), run_cloud_chat: () => ({}) });
    fake.fence(core.judge);
    page.set((state) => ({ cards: { ...state.cards, tasks: { copywriter: [card('copy-1')] } } }));
    // Its first write waits for the claim to come back with its generation.
    await bridge.invokeCommand('save_message', { message: { taskId: 'copy-1', content: '脚本' } });
    const mine = core.current.get('copy-1');
    expect(fake.calls.at(-1)).toMatchObject({ name: 'save_message', claims: [{ taskId: 'copy-1', generation: mine }] });
    await bridge.invokeCommand('run_cloud_chat', { taskId: 'copy-1-inventory', request: { taskId: 'copy-1:write' } });
    expect(fake.calls.at(-1)?.claims).toEqual([{ taskId: 'copy-1', generation: mine }]);
    // Reads, and calls of tasks this page never claimed, go under no claim.
    await bridge.invokeCommand('get_messages', { taskId: 'copy-1' });
    await bridge.invokeCommand('save_message', { message: { taskId: 'copy-10' } });
    expect(fake.calls.slice(-2).map((call) => call.claims)).toEqual([undefined, undefined]);

    // Asleep with its clocks standing still (no renewal, no confirmation), while another page took the task
    // over: the page does not know, the core does.
    core.takeOver('copy-1');
    const write = bridge.invokeCommand('record_experience_task_outcome', { taskId: 'copy-1', outcome: 'success' });
    await expect(write).rejects.toBeInstanceOf(driven.TaskHeldElsewhereError);
    expect(lost).toEqual([['copy-1']]);
    expect(driven.drivesTask('copy-1')).toBe(false);
    const before = fake.calls.length;
    await expect(bridge.invokeCommand('save_message', { message: { taskId: 'copy-1' } })).rejects.toBeInstanceOf(driven.TaskHeldElsewhereError);
    expect(fake.calls.length).toBe(before);
  });

  test('a claim that lapsed is learnt lost at the next renewal, even when the page that took it let it go', async () => {
    const core = claimsOfTheCore();
    const { page, driven, lost } = await start({ renew_task_claims: core.renew });
    page.set((state) => ({ cards: { ...state.cards, tasks: { copywriter: [card('copy-1'), card('copy-2')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    core.takeOver('copy-1');
    await vi.advanceTimersByTimeAsync(LEASE_MS);
    expect(lost).toEqual([['copy-1']]);
    expect(driven.drivesTask('copy-2')).toBe(true);
    expect(fake.argsOf('renew_task_claims').at(-1)).toMatchObject({ taskIds: ['copy-2'], generations: { 'copy-2': core.current.get('copy-2') } });
  });

  test("a bot turn's calls go under the turn's claim, whatever task they name", async () => {
    const core = claimsOfTheCore();
    const { claims, bridge, driven } = await start({
      renew_task_claims: core.renew,
      begin_channel_message: () => true,
      reply_channel_message: () => null,
      route_store_manager_agent: () => ({}),
    });
    fake.fence(core.judge);
    expect(await claims.takeOverTasks(['channel-turn-5'])).toEqual(new Set(['channel-turn-5']));
    claims.claimUnder('channel-d1', 'channel-turn-5');
    const turn = [{ taskId: 'channel-turn-5', generation: core.current.get('channel-turn-5') }];
    await bridge.invokeCommand('begin_channel_message', { expertId: 'manager', generation: 1, journalId: 5 });
    await bridge.invokeCommand('route_store_manager_agent', { taskId: 'channel-d1-route', request: { prompt: '' } });
    await bridge.invokeCommand('reply_channel_message', { expertId: 'manager', generation: 1, deliveryId: 'd1', text: '好的' });
    expect(fake.calls.slice(-3).map((call) => call.claims)).toEqual([turn, turn, turn]);

    // The core offered the turn to another page, which runs it now: this page's answer is refused.
    core.takeOver('channel-turn-5');
    await expect(bridge.invokeCommand('reply_channel_message', { expertId: 'manager', generation: 1, deliveryId: 'd1', text: '好的' })).rejects.toBeInstanceOf(
      driven.TaskHeldElsewhereError,
    );
    claims.settleTakenTask('channel-turn-5');
  });
});

describe("a turn's work goes under the turn's claim", () => {
  const designCard = (id: string, status: TaskCard['task']['status'] = 'running'): TaskCard => ({
    ...card(id, status),
    ownerExpertId: 'visual',
    kind: 'image',
    title: '商品主图',
  });

  test('a task it makes is claimed under it, carries it on every call, and falls with it', async () => {
    const core = claimsOfTheCore();
    const { page, claims, bridge, driven, lost } = await start({
      renew_task_claims: core.renew,
      preview_ecommerce_design: () => ({ taskId: 'design-1' }),
      run_ecommerce_design: () => ({}),
      route_visual_agent: () => ({}),
    });
    fake.fence(core.judge);
    page.set((state) => ({ cards: { ...state.cards, tasks: { visual: [designCard('visual-work-1')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    const turn = { taskId: 'visual-work-1', generation: core.current.get('visual-work-1')! };
    // A call naming no task of its own goes under the turn it is made for.
    await bridge.invokeCommand('preview_ecommerce_design', { request: {} }, 'visual-work-1');
    expect(fake.calls.at(-1)?.claims).toEqual([turn]);

    claims.claimUnder('design-1', 'visual-work-1');
    claims.claimUnder('visual-route-1', 'visual-work-1');
    page.set((state) => ({ cards: { ...state.cards, tasks: { visual: [designCard('design-1', 'queued')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.argsOf('renew_task_claims').at(-1)).toMatchObject({ taskIds: ['design-1'], parents: { 'design-1': turn } });
    const design = { taskId: 'design-1', generation: core.current.get('design-1')! };
    await bridge.invokeCommand('run_ecommerce_design', { previewId: 'p-1' }, 'design-1');
    await bridge.invokeCommand('route_visual_agent', { taskId: 'visual-route-1', stepId: 'visual-route-1-decide' });
    expect(fake.calls.slice(-2).map((call) => call.claims)).toEqual([[design, turn], [turn]]);

    // Asleep with its clocks standing still, while another page took the turn over: nothing of it leaves
    // this page any more, neither the design made under it nor a task it would make now.
    core.takeOver('visual-work-1');
    await expect(bridge.invokeCommand('run_ecommerce_design', { previewId: 'p-1' }, 'design-1')).rejects.toBeInstanceOf(driven.TaskHeldElsewhereError);
    expect(lost).toEqual([['visual-work-1']]);
    const before = fake.calls.length;
    claims.claimUnder('design-2', 'visual-work-1');
    await expect(bridge.invokeCommand('save_message', { message: { taskId: 'design-2' } })).rejects.toBeInstanceOf(driven.TaskHeldElsewhereError);
    await expect(bridge.invokeCommand('preview_ecommerce_design', { request: {} }, 'visual-route-1')).rejects.toBeInstanceOf(
      driven.TaskHeldElsewhereError,
    );
    expect(fake.calls.slice(before).map((call) => call.name)).toEqual([]);
    // Its next renewal does not ask for the design any more.
    await vi.advanceTimersByTimeAsync(LEASE_MS);
    expect(driven.drivesTask('design-1')).toBe(false);
  });

  test('a task made after the turn was lost is answered lost by the core, never claimed afresh', async () => {
    const core = claimsOfTheCore();
    const { page, claims, driven } = await start({ renew_task_claims: core.renew });
    page.set((state) => ({ cards: { ...state.cards, tasks: { visual: [designCard('visual-work-1')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    // The page has not heard yet that the turn was taken over.
    core.takeOver('visual-work-1');
    claims.claimUnder('design-1', 'visual-work-1');
    page.set((state) => ({ cards: { ...state.cards, tasks: { visual: [designCard('design-1', 'queued')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(core.current.has('design-1')).toBe(false);
    expect(driven.drivesTask('design-1')).toBe(false);
  });

  test('a page loaded before the program started again is told so: nothing is lost to another page, and its turn fails saying what became of its step', async () => {
    const core = claimsOfTheCore();
    const { page, claims, bridge, driven, finish, lost } = await start({
      renew_task_claims: core.renew,
      run_ecommerce_design: () => ({}),
      save_message: () => null,
    });
    const { CORE_RESTARTED_TEXT, CALL_INTERRUPTED_TEXT, commandErrorText } = await import('../bridge/errorText');
    fake.fence(core.judge);
    page.set((state) => ({ cards: { ...state.cards, tasks: { visual: [designCard('visual-work-1')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    claims.claimUnder('design-1', 'visual-work-1');
    page.set((state) => ({ cards: { ...state.cards, tasks: { visual: [designCard('visual-work-1'), designCard('design-1', 'queued')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    await bridge.invokeCommand('run_ecommerce_design', { previewId: 'p-1' }, 'design-1');

    core.restart();
    // Its calls are refused as of an earlier run, which the page says as the program's restart.
    const refused = bridge.invokeCommand('run_ecommerce_design', { previewId: 'p-1' }, 'design-1');
    await expect(refused).rejects.toBe(EARLIER_RUN + 'design-1');
    expect(commandErrorText(await refused.catch((error: unknown) => error))).toBe(CORE_RESTARTED_TEXT);
    // Its renewals too, and a task it makes under the turn now is not claimed afresh.
    claims.claimUnder('visual-video-1', 'visual-work-1');
    page.set((state) => ({ cards: { ...state.cards, tasks: { visual: [...state.cards.tasks.visual!, designCard('visual-video-1', 'queued')] } } }));
    await vi.advanceTimersByTimeAsync(LEASE_MS);
    expect(core.current.size).toBe(0);
    await expect(bridge.invokeCommand('save_message', { message: { taskId: 'visual-video-1' } })).rejects.toBe(EARLIER_RUN + 'visual-video-1');
    expect(lost).toEqual([]);
    expect(['visual-work-1', 'design-1', 'visual-video-1'].map(driven.drivesTask)).toEqual([true, true, true]);

    // A turn the restart cut fails with what became of its step, not quietly as one another page took over.
    const expert = { id: 'visual', templateId: 'visual' } as never;
    const turn = { expert, channel: false, prompt: '', text: '', attachments: [], quote: null, taskId: 'visual-work-1', typed: null, userMessage: null };
    await finish.failTurn(turn, 'this call was running when the program stopped, and did not end; it is not run again', {});
    expect(page.get().runs.visual?.error).toBe(CALL_INTERRUPTED_TEXT);
  });

  test('a take-over whose renewal went unanswered leaves its task to no call', async () => {
    const core = claimsOfTheCore();
    const { claims, bridge } = await start({ renew_task_claims: core.renew });
    fake.handle('renew_task_claims', () => {
      throw 'the core did not answer: Failed to fetch';
    });
    expect(await claims.takeOverTasks(['deck-1'])).toEqual(new Set());
    const before = fake.calls.filter((call) => call.name !== 'renew_task_claims').length;
    await expect(bridge.invokeCommand('save_message', { message: { taskId: 'deck-1' } })).rejects.toBe('the core did not answer: Failed to fetch');
    expect(fake.calls.filter((call) => call.name !== 'renew_task_claims').length).toBe(before);
  });
});

describe('taking work over', () => {
  test('is one renewal: what another page holds is not taken, and an unanswered take-over takes nothing', async () => {
    const { claims, driven } = await start();
    heldElsewhere = ['deck-2'];
    const before = renewals().length;
    expect(await claims.takeOverTasks(['deck-1', 'deck-2'])).toEqual(new Set(['deck-1']));
    expect(renewals().slice(before)).toEqual([['deck-1', 'deck-2']]);
    expect(driven.drivesTask('deck-1')).toBe(true);

    fake.handle('renew_task_claims', () => {
      throw new Error('the core did not answer');
    });
    expect(await claims.takeOverTasks(['deck-3'])).toEqual(new Set());
    claims.settleTakenTask('deck-1');
  });
});

describe('renewals', () => {
  test('are paced on the monotonic clock: a wall clock set back an hour does not hold them up', async () => {
    const { page } = await start();
    page.set((state) => ({ cards: { ...state.cards, tasks: { copywriter: [card('copy-1')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    vi.setSystemTime(Date.now() - 3_600_000);
    const before = renewals().length;
    await vi.advanceTimersByTimeAsync(LEASE_MS);
    expect(renewals().length - before).toBe(3);
  });

  test('of a page kept in the back-forward cache: kept on leaving, confirmed on coming back', async () => {
    const { page, lost } = await start();
    page.set((state) => ({ cards: { ...state.cards, tasks: { copywriter: [card('copy-1')] } } }));
    await vi.advanceTimersByTimeAsync(0);
    const before = renewals().length;
    listeners.pagehide!({ persisted: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(renewals().slice(before)).toEqual([]);

    heldElsewhere = ['copy-1'];
    listeners.pageshow!({ persisted: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(renewals().slice(before)).toEqual([['copy-1']]);
    expect(lost).toEqual([['copy-1']]);

    // A page left for good gives its claims up at once.
    listeners.pagehide!({ persisted: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(renewals().at(-1)).toEqual([]);
  });
});

describe('a page that watches a design another page runs', () => {
  test('sends its cancel to the core under no claim and shows the card cancelled, writing nothing; the stored card before the cancel does not bring it back', async () => {
    const { page, driven, actions, registers } = await start({ cancel_ecommerce_design_task: () => null });
    const design: TaskCard = { ...card('design-1'), ownerExpertId: 'visual', kind: 'image', title: 'Nuvra海报设计' };
    page.set((state) => ({ cards: { ...state.cards, tasks: { visual: [design] } } }));
    driven.watchTasks(['design-1']);
    const before = fake.calls.length;
    await actions.cancelRunningDesign(design);
    expect(fake.calls.slice(before)).toEqual([{ name: 'cancel_ecommerce_design_task', args: { taskId: 'design-1' } }]);
    const shown = () => page.get().cards.tasks.visual![0]!.task;
    expect(shown()).toMatchObject({ status: 'cancelled', progress: 40 });
    expect(page.get().runs.visual?.error ?? '').toBe('');

    // The page that runs it stored it running before it learnt of the cancel, then cancelled where it stood.
    registers.showStoredTaskCard({ ...design, task: { taskId: 'design-1', status: 'running', progress: 60 } });
    expect(shown()).toMatchObject({ status: 'cancelled', progress: 40 });
    registers.showStoredTaskCard({ ...design, task: { taskId: 'design-1', status: 'cancelled', progress: 32 } });
    expect(shown()).toMatchObject({ status: 'cancelled', progress: 32 });
    await vi.advanceTimersByTimeAsync(0);
    expect(callNames().slice(before + 1).filter((name) => name !== 'renew_task_claims')).toEqual([]);
  });
});
