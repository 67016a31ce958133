// The reply of a bot turn, collected from the messages saved for its expert while the turn runs: the
// last assistant message's text wins, and the files of all of them go along.

import type { PageMessage } from '../types/messages';

export class ChannelReplyCollector {
  text = '';
  attachmentIds: string[] = [];

  accept(message: PageMessage, deliverable: boolean): void {
    if (message.role !== 'assistant') return;
    if (message.display === false && !deliverable) return;
    this.text = message.content;
    for (const attachment of message.attachments)
      if (!this.attachmentIds.includes(attachment.id)) this.attachmentIds.push(attachment.id);
  }
}

const open = new Map<string, ChannelReplyCollector>();

// A new collector for the expert, replacing any earlier one.
export function openCollector(expertId: string): ChannelReplyCollector {
  const collector = new ChannelReplyCollector();
  open.set(expertId, collector);
  return collector;
}

export function closeCollector(expertId: string, collector: ChannelReplyCollector): void {
  if (open.get(expertId) === collector) open.delete(expertId);
}

// Called for every chat message saved for an expert.
export function collectChannelReply(expertId: string, message: PageMessage, deliverable: boolean): void {
  open.get(expertId)?.accept(message, deliverable);
}
