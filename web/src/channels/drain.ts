// The drain loop: every 750 ms the page takes what the bots reported, mirrors their connection state on
// the bindings and hands each received message to the turn queue.

import { invokeCommand } from '../bridge';
import { page, type ChannelBinding } from '../state/pageState';
import { ChannelTurnQueue } from './queue';
import { runChannelTurn, type ChannelEvent } from './turn';

export const DRAIN_INTERVAL_MS = 750;
export const BINDINGS_REFRESH_MS = 5000;
export const CONNECTION_FAILED_TEXT = '连接失败';
export const SYNC_FAILED_TEXT = '渠道消息同步失败，未确认的消息仍保留在本地，请检查连接状态。';

// One page's queue, the journal ids in flight, and when the bindings were last read.
export const channelQueue = new ChannelTurnQueue();
const inFlight = new Set<number>();
let draining = false;
let bindingsReadAt = Number.NEGATIVE_INFINITY;

function patchBinding(expertId: string, patch: Partial<ChannelBinding>): void {
  page.set((state) => ({
    channelBindings: state.channelBindings.map((binding) => (binding.expertId === expertId ? { ...binding, ...patch } : binding)),
  }));
}

// Answers a message the queue refused: claimed first, so it is answered once. Failures are ignored.
async function refuseMessage(event: ChannelEvent, text: string): Promise<void> {
  try {
    const { expertId, generation, journalId } = event;
    if ((await invokeCommand<boolean>('begin_channel_message', { expertId, generation, journalId })) !== true) return;
    await invokeCommand('reply_channel_message', { expertId, generation, deliveryId: String(event.payload?.deliveryId ?? ''), text });
  } catch {
    // The core's delivery records keep what became of it.
  }
}

// The account a message is taken under: the one signed in now; while none is (signed out, or signing
// in), whichever is signed in once the sign-in settles.
function queueMessage(event: ChannelEvent): void {
  const state = page.get();
  const epoch = state.identity ? state.identityEpoch : null;
  const journalId = event.journalId;
  if (journalId === null || journalId === undefined || inFlight.has(journalId)) return;
  inFlight.add(journalId);
  channelQueue.enqueue(
    event.expertId,
    () => runChannelTurn(event, epoch).finally(() => inFlight.delete(journalId)),
    (text) => void refuseMessage(event, text).finally(() => inFlight.delete(journalId)),
  );
}

function sameBindings(a: ChannelBinding[], b: ChannelBinding[]): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// One tick; a tick that finds the previous one still running does nothing.
export async function drainTick(now: number = Date.now()): Promise<void> {
  if (draining) return;
  draining = true;
  try {
    if (now - bindingsReadAt >= BINDINGS_REFRESH_MS) {
      const bindings = await invokeCommand<ChannelBinding[]>('get_channel_bindings');
      bindingsReadAt = now;
      if (Array.isArray(bindings) && !sameBindings(bindings, page.get().channelBindings)) page.set({ channelBindings: bindings });
    }
    const events = await invokeCommand<ChannelEvent[]>('drain_channel_events');
    for (const event of Array.isArray(events) ? events : []) {
      const message = event.payload && typeof event.payload.message === 'string' ? event.payload.message : '';
      if (event.eventType === 'connection.ready') patchBinding(event.expertId, { status: 'connected', lastError: null });
      else if (event.eventType === 'connection.error') patchBinding(event.expertId, { status: 'error', lastError: message || CONNECTION_FAILED_TEXT });
      else if (event.eventType === 'delivery.failed') patchBinding(event.expertId, { lastError: '回复未确认送达：' + (message || '发送失败') });
      else if (event.eventType === 'message.skipped') patchBinding(event.expertId, { lastError: message });
      else if (event.eventType === 'message.received') queueMessage(event);
    }
  } catch {
    page.set((state) => ({ channelBindings: state.channelBindings.map((binding) => ({ ...binding, lastError: SYNC_FAILED_TEXT })) }));
  } finally {
    draining = false;
  }
}

// Starts the loop: a tick at once, then every 750 ms, until the returned function is called.
export function startChannelDrain(): () => void {
  bindingsReadAt = Number.NEGATIVE_INFINITY;
  void drainTick();
  const timer = setInterval(() => void drainTick(), DRAIN_INTERVAL_MS);
  return () => clearInterval(timer);
}

// For tests: a fresh page's registers.
export function resetChannelDrain(): void {
  inFlight.clear();
  draining = false;
  bindingsReadAt = Number.NEGATIVE_INFINITY;
}
