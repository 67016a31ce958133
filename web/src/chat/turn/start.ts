// The first steps of every turn: the account checks, the prompt, the quote, the task id, the busy
// mark and the user's message.

import { isDesktopShell } from '../../bridge';
import { requireLiveSession, requireSignedIn } from '../../account/session';
import type { PageExpert } from '../../experts/types';
import { page, patchRun } from '../../state/pageState';
import { requireExpertSettings } from '../../state/switches';
import { saveChatMessage } from '../send';
import type { TurnInput } from '../types';
import type { PageAttachment, QuotedMessage } from '../../types/messages';
import { DEFAULT_PROMPTS, TASK_PREFIXES, turnErrorFor, type DefaultPrompts, type Turn } from './context';

// A refused check: a bot turn fails with the text, a desktop turn shows it mapped and ends.
function refuse(expert: PageExpert, channel: boolean, text: string): false {
  if (channel) throw new Error(text);
  patchRun(expert.id, { error: turnErrorFor(expert.id, text) });
  return false;
}

// Sign-in check: false when the turn ends here.
export function checkSignedIn(expert: PageExpert, channel: boolean): boolean {
  const refused = requireSignedIn(channel);
  return refused ? refuse(expert, channel, refused) : true;
}

// Session check: the core must still hold the session.
export async function checkSession(expert: PageExpert, channel: boolean): Promise<boolean> {
  const refused = await requireLiveSession(channel);
  return refused ? refuse(expert, channel, refused) : true;
}

export interface TurnPrompt {
  prompt: string;
  attachments: PageAttachment[];
  quote: QuotedMessage | null;
  typed: string | null;
}

// The prompt and what the turn carries, or null when there is nothing to send (or no core to send it to).
export function turnPrompt(input: TurnInput | undefined, defaults: DefaultPrompts): TurnPrompt | null {
  const channel = input?.source === 'channel';
  const state = page.get();
  const attachments = input?.attachments ?? (channel ? [] : state.attachments);
  const quote = channel ? null : state.quote;
  const typed = channel || input?.prompt !== undefined ? null : state.composerText;
  const given = (input?.prompt ?? state.composerText).trim();
  const prompt = given || (attachments.length > 0 ? defaults.attachments : quote ? defaults.quote : '');
  if (!prompt || !isDesktopShell()) return null;
  return { prompt, attachments, quote, typed };
}

// The prompt behind the quoted message: "【引用<role>：<content>（附件：a、b）】" and a line break.
export function quotedText(prompt: string, quote: QuotedMessage | null): string {
  if (!quote) return prompt;
  const names = quote.attachments.map((attachment) => attachment.name);
  const files = names.length ? `（附件：${names.join('、')}）` : '';
  return `【引用${quote.roleLabel}：${quote.content}${files}】\n${prompt}`;
}

export function turnTaskId(prefix: string, now: number = Date.now()): string {
  return `${prefix}-${now}`;
}

// Busy: a desktop turn empties the composer, clears the expert's error and shows the reply indicator.
export function markBusy(turn: Turn): void {
  if (turn.channel) return;
  page.set({ composerText: '' });
  patchRun(turn.expert.id, { error: '', busy: true });
}

// Saves the user's message. When it cannot be saved, a desktop turn gives the typed text back to the
// composer (unless something new was typed meanwhile), so the message is not lost.
export async function saveUserMessage(
  turn: Turn,
  text: string = turn.text,
  attachments: PageAttachment[] = turn.attachments,
): Promise<void> {
  try {
    turn.userMessage = await saveChatMessage('user', text, { taskId: turn.taskId, attachments, expertId: turn.expert.id });
  } catch (error) {
    if (turn.typed && page.get().composerText === '') page.set({ composerText: turn.typed });
    throw error;
  }
  if (!turn.channel) page.set({ attachments: [], quote: null });
}

export interface StartOptions {
  prefix?: string;
  defaults?: DefaultPrompts;
}

// The steps up to the busy mark in the skeleton's order; null when the turn ends before any work. The
// turn's own expert's switches and execution mode are known from here on (read now when they were not).
export async function startTurn(expert: PageExpert, input: TurnInput | undefined, options: StartOptions = {}): Promise<Turn | null> {
  const channel = input?.source === 'channel';
  if (!checkSignedIn(expert, channel)) return null;
  const given = turnPrompt(input, options.defaults ?? DEFAULT_PROMPTS[expert.templateId]);
  if (!given) return null;
  if (!(await checkSession(expert, channel))) return null;
  await requireExpertSettings(expert);
  const turn: Turn = {
    expert,
    channel,
    prompt: given.prompt,
    text: quotedText(given.prompt, given.quote),
    attachments: given.attachments,
    quote: given.quote,
    taskId: input?.taskId ?? turnTaskId(options.prefix ?? TASK_PREFIXES[expert.templateId]),
    typed: given.typed,
    userMessage: null,
  };
  markBusy(turn);
  return turn;
}
