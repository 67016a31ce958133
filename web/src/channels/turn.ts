// The turn of one message a bot received: claim it, check it, run the expert's ordinary chat turn with
// the source "channel", collect the expert's reply and answer the bot. Every claimed message gets
// exactly one answer: the reply, or a text that says why there is none.

import { invokeCommand } from '../bridge';
import { commandErrorText, errorMessage } from '../bridge/errorText';
import { CHANNEL_SIGNED_OUT_TEXT, accountIdentity } from '../account/texts';
import { signInSettled } from '../account/session';
import { channelTaskId, channelTurnClaim, claimUnder, settleTakenTask, takeOverTasks } from '../chat/claims';
import { attachmentRows, sendMessage, showSavedMessage } from '../chat/send';
import type { MessageRecord, PageAttachment, PageMessage } from '../types/messages';
import { conversationIdFor } from '../experts/experts';
import type { PageExpert } from '../experts/types';
import { page } from '../state/pageState';
import { closeCollector, openCollector, type ChannelReplyCollector } from './collector';
import { earlierRunAnswer } from './earlierRun';
import { channelSourceLine } from './labels';

export const EXPERT_UNAVAILABLE_TEXT = '电脑端员工尚未加载或已停用，本次未调用模型，请在电脑端检查。';
export const ACCOUNT_SWITCHED_TEXT = '电脑端账户已切换，本次渠道任务已停止，未自动重试。';
export const TOO_MANY_MEDIA_TEXT = '渠道附件超过10份，本次未读取，请减少附件后重试。';
export const MEDIA_NOT_RECEIVED_NOTE = '[附件接收失败，文件或图片尚未进入本地]';
export const TURN_FAILED_PREFIX = '任务处理失败：';
export const TURN_CUT_TEXT = '电脑端页面在处理这条消息时被刷新或关闭，本次渠道任务已停止，未自动重试，请重新发送。';
const MAX_MEDIA = 10;

// One event as drain_channel_events answers it.
export interface ChannelEvent {
  journalId: number | null;
  generation: number;
  expertId: string;
  eventType: string;
  payload: Record<string, unknown> | null;
}

interface StagedFile {
  path: string;
  name: string;
  kind: PageAttachment['kind'];
  mimeType: string;
  sizeBytes: number;
}

// The prompt of a bot message: the source line, then the text or what stands in for it.
export function channelPrompt(channel: unknown, text: string, mediaCount: number): string {
  const body = text || (mediaCount > 0 ? `用户通过渠道发送了 ${mediaCount} 个附件。` : '用户发送了一条空消息。');
  return `${channelSourceLine(channel)}\n${body}`;
}

function entryPoint(channel: unknown): string {
  return channel === 'feishu' || channel === 'dingtalk' ? channel : 'wecom';
}

// Saves a message of a bot turn outside the ordinary reply path.
export async function saveChannelMessage(
  expert: PageExpert,
  conversationId: string,
  role: 'user' | 'assistant',
  content: string,
  taskId: string,
  attachments: PageAttachment[] = [],
): Promise<PageMessage> {
  const now = Date.now();
  const messageId = `channel-message-${now}-${crypto.randomUUID()}`;
  const kept = attachments.map((attachment) => ({
    ...attachment,
    id: `channel-attachment-${now}-${crypto.randomUUID()}`,
    sha256: null,
    width: null,
    height: null,
  }));
  const record: MessageRecord = {
    id: messageId,
    conversationId,
    role,
    kind: kept[0]?.kind ?? 'text',
    content,
    status: 'sent',
    taskId,
    createdAtMs: now,
    attachments: attachmentRows(kept, messageId, now),
  };
  await invokeCommand('save_message', { message: record });
  const message: PageMessage = { id: messageId, role, content, taskId, attachments: kept, display: true, createdAtMs: now };
  showSavedMessage(expert.id, conversationId, message);
  return message;
}

class MediaFailure extends Error {}

// `epoch` is the identity epoch the message was taken under; null when nobody was signed in then, and
// the turn runs under whoever is signed in once a sign-in under way has settled.
export async function runChannelTurn(event: ChannelEvent, epoch: number | null): Promise<void> {
  const payload = event.payload ?? {};
  const deliveryId = String(payload.deliveryId ?? '');
  const journalId = event.journalId;
  if (!deliveryId || journalId === null || journalId === undefined) return;
  const claim = channelTurnClaim(journalId);
  // Every call of the turn goes under the turn's claim: its expert's turn runs under the delivery's task,
  // made under the turn's claim, and so does every task that turn makes.
  claimUnder(channelTaskId(deliveryId), claim);
  if (!(await takeOverTasks([claim])).has(claim)) return;
  try {
    await runClaimedTurn(event, journalId, deliveryId, epoch);
  } finally {
    settleTakenTask(claim);
  }
}

async function runClaimedTurn(event: ChannelEvent, journalId: number, deliveryId: string, takenUnder: number | null): Promise<void> {
  const payload = event.payload ?? {};
  const { expertId, generation } = event;
  const claimed = await invokeCommand<boolean>('begin_channel_message', { expertId, generation, journalId });
  if (claimed !== true) return;
  const answer = (text: string, attachmentIds?: string[]) =>
    invokeCommand('reply_channel_message', { expertId, generation, deliveryId, text, ...(attachmentIds ? { attachmentIds } : {}) });
  await signInSettled();
  const epoch = takenUnder ?? page.get().identityEpoch;

  const expert = page.get().experts.find((item) => item.id === expertId && item.lifecycle === 'active');
  if (!expert) {
    await answer(EXPERT_UNAVAILABLE_TEXT).catch(() => undefined);
    return;
  }
  const media = Array.isArray(payload.mediaPaths) ? payload.mediaPaths.filter((path): path is string => typeof path === 'string') : [];
  const prompt = channelPrompt(payload.channel, String(payload.text ?? '').trim(), media.length);
  const taskId = channelTaskId(deliveryId);
  const mediaError = typeof payload.mediaError === 'string' && payload.mediaError ? payload.mediaError : null;
  const guard = () => {
    if (page.get().identityEpoch !== epoch) throw new Error(ACCOUNT_SWITCHED_TEXT);
  };
  let collector: ChannelReplyCollector | null = null;
  let conversationId: string | null = null;
  try {
    guard();
    const account = page.get().account;
    if (!account) {
      await answer(CHANNEL_SIGNED_OUT_TEXT).catch(() => undefined);
      return;
    }
    conversationId = await conversationIdFor(expert);
    // An earlier page's turn of this message was cut: a paid run it began goes on in the program, and is
    // followed to its end and answers the sender.
    const earlier = Number(payload.interruptions) > 0 ? await earlierRunAnswer(expert, taskId) : null;
    if (earlier) {
      guard();
      await answer(earlier.text, earlier.attachmentIds);
      return;
    }
    // Cut after it had done more than route it otherwise: the sender is told, nothing is done twice.
    if (payload.resume === 'stop') throw new Error(TURN_CUT_TEXT);
    if (mediaError) {
      await saveChannelMessage(expert, conversationId, 'user', `${prompt}\n${MEDIA_NOT_RECEIVED_NOTE}`, taskId);
      throw new MediaFailure(mediaError);
    }
    if (media.length > MAX_MEDIA) throw new Error(TOO_MANY_MEDIA_TEXT);
    let staged: PageAttachment[] = [];
    if (media.length > 0) {
      const files = await invokeCommand<StagedFile[]>('stage_chat_attachments', { paths: media }, taskId);
      staged = files.map((file, index) => ({ ...file, id: `channel-draft-${index}` }));
    }
    await invokeCommand('validate_employee_execution', {
      envelope: {
        accountId: accountIdentity(account),
        expertId: expert.id,
        template: expert.templateId === 'manager' ? 'store_manager' : expert.templateId,
        conversationId,
        taskId,
        entryPoint: entryPoint(payload.channel),
        prompt,
        history: [],
        attachments: staged.map((file) => ({ name: file.name, kind: file.kind })),
      },
    });
    guard();
    collector = openCollector(expert.id);
    await sendMessage({ source: 'channel', employee: expert, prompt, attachments: staged, taskId });
    guard();
    const reply = collector.text.trim() || `${expert.name}没有返回有效内容，请稍后重试。`;
    const attachmentIds = [...collector.attachmentIds];
    closeCollector(expert.id, collector);
    collector = null;
    await answer(reply, attachmentIds);
  } catch (error) {
    const collected = collector?.text.trim() ?? '';
    const attachmentIds = collector ? [...collector.attachmentIds] : [];
    if (collector) closeCollector(expert.id, collector);
    const reason = error instanceof MediaFailure ? errorMessage(error) : commandErrorText(error);
    const text = collected || TURN_FAILED_PREFIX + reason;
    if (!collected && conversationId) {
      await saveChannelMessage(expert, conversationId, 'assistant', text, taskId).catch(() => undefined);
    }
    await answer(text, attachmentIds).catch(() => undefined);
  }
}
