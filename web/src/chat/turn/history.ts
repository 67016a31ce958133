// The conversation a turn works in: its history window and the attachments it names, by scope.

import { conversationIdFor, loadFullHistory } from '../../experts/experts';
import { page } from '../../state/pageState';
import { compactHistory, type HistoryMessage } from '../model';
import type { AttachmentScope, PageAttachment, PageMessage, ScopedAttachment } from '../../types/messages';
import type { Turn } from './context';

// The conversation's messages: for a desktop turn those shown in the chat view (the newest page loaded
// plus those saved since), for a bot turn the whole history. A desktop turn whose expert is no longer
// the shown one reads its whole history too, so it never works on another expert's transcript.
export async function turnMessages(turn: Turn): Promise<PageMessage[]> {
  const state = page.get();
  if (!turn.channel && state.openedExpertId === turn.expert.id) return state.messages;
  return loadFullHistory(turn.expert);
}

// History window: the turn's messages through the compaction; the handler cuts the result.
export async function historyWindow(turn: Turn, taskId: string = turn.taskId): Promise<HistoryMessage[]> {
  return compactHistory(taskId, turn.expert.id, await turnMessages(turn));
}

export interface ScopeSource {
  scope: AttachmentScope;
  attachments: PageAttachment[];
  message?: { id: string; role?: PageMessage['role'] | null; taskId?: string | null } | null;
}

// Attachment scopes: each attachment once, in the given order (current, quoted, then history), with
// the message that holds it.
export function scopeAttachments(conversationId: string | null, sources: ScopeSource[]): ScopedAttachment[] {
  const seen = new Set<string>();
  const scoped: ScopedAttachment[] = [];
  for (const { scope, attachments, message } of sources) {
    for (const attachment of attachments) {
      if (seen.has(attachment.id)) continue;
      seen.add(attachment.id);
      scoped.push({
        ...attachment,
        scope,
        conversationId,
        messageId: message?.id ?? null,
        taskId: message?.taskId ?? null,
        messageRole: message?.role ?? null,
      });
    }
  }
  return scoped;
}

// The scopes of a turn: its user message's attachments, the quoted message's, then those of the given
// earlier messages (which ones is the handler's choice).
export async function turnAttachmentScopes(turn: Turn, history: PageMessage[]): Promise<ScopedAttachment[]> {
  const conversationId = await conversationIdFor(turn.expert);
  const quoted = turn.quote;
  const quotedMessage = quoted ? history.find((message) => message.id === quoted.messageId) : undefined;
  return scopeAttachments(conversationId, [
    { scope: 'current', attachments: turn.userMessage?.attachments ?? [], message: turn.userMessage },
    {
      scope: 'quoted',
      attachments: quoted?.attachments ?? [],
      message: quoted ? { id: quoted.messageId, role: quotedMessage?.role, taskId: quotedMessage?.taskId } : null,
    },
    ...history
      .filter((message) => message.id !== turn.userMessage?.id && message.id !== quoted?.messageId)
      .map((message) => ({ scope: 'history' as const, attachments: message.attachments, message })),
  ]);
}
