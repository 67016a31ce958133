// Opening the shown expert's conversation: its newest messages fill the transcript. Restoring task
// cards and interrupted work joins here with the task cards.

import { invokeCommand, isDesktopShell } from '../bridge';
import { commandErrorText } from '../bridge/errorText';
import { conversationIdFor, pageMessageOf } from '../experts/experts';
import type { PageExpert } from '../experts/types';
import { page, patchRun } from '../state/pageState';
import { savedMessagesOf } from './send';
import type { CursorPage, MessageRecord, PageMessage } from './types';

let openGeneration = 0;

export async function openConversation(expert: PageExpert): Promise<void> {
  const generation = ++openGeneration;
  page.set({ openedExpertId: null, messages: [] });
  if (!isDesktopShell() || !page.get().account) {
    page.set({ openedExpertId: expert.id });
    return;
  }
  try {
    const conversationId = await conversationIdFor(expert);
    const answer = await invokeCommand<CursorPage<MessageRecord>>('get_messages', {
      conversationId,
      cursor: null,
      limit: 100,
    });
    if (generation !== openGeneration) return;
    const loaded = answer.items.map(pageMessageOf).filter((message): message is PageMessage => message !== null);
    // Messages saved while the page was reading stay: the newest page plus those saved since.
    const known = new Set(loaded.map((message) => message.id));
    const current = page.get().messages.filter((message) => !known.has(message.id));
    const saved = savedMessagesOf(conversationId).filter(
      (message) => !known.has(message.id) && !current.some((item) => item.id === message.id),
    );
    page.set({ messages: [...loaded, ...saved, ...current], openedExpertId: expert.id });
  } catch (error) {
    if (generation !== openGeneration) return;
    page.set({ openedExpertId: expert.id });
    patchRun(expert.id, { error: commandErrorText(error) });
  }
}
