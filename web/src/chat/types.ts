// What the turns of the chat share beyond the page's message forms.

import type { PageExpert } from '../experts/types';
import type { PageAttachment } from '../types/messages';

// What a turn started from outside the composer carries (a bot turn).
export interface TurnInput {
  source?: 'channel';
  employee?: PageExpert;
  prompt?: string;
  attachments?: PageAttachment[];
  // A bot turn's task id ("channel-" and the delivery id).
  taskId?: string;
}
