// The last steps of a turn: the switch checks before its tools run, the reply with its outcome, the
// failure step, and the end that clears the reply indicator.

import { dropSession } from '../../account/session';
import { isSignedOutText } from '../../account/texts';
import { CORE_RESTARTED_TEXT, stoppedWithProgram } from '../../bridge/errorText';
import { page, patchRun, type ComposerMenu } from '../../state/pageState';
import { expertSwitches } from '../../state/switches';
import { saveChatMessage, type SaveOptions } from '../send';
import type { PageMessage } from '../../types/messages';
import { turnErrorFor, type Turn } from './context';
import { failTaskCard } from '../cards/registers';
import { showCutByRestart } from '../cards/restartCut';
import { isTaskHeldElsewhere, stillDrivesTask } from '../drivenTasks';
import { recordTaskOutcome } from './records';

// Switch check: a closed switch of the turn's expert fails the turn with the handler's text; a desktop
// turn may open the menu that holds the switch.
export function requireSwitch(turn: Turn, key: string, closedText: string, menu?: Exclude<ComposerMenu, null>): void {
  if (expertSwitches(turn.expert.id)[key] === true) return;
  if (menu && !turn.channel) page.set({ composerMenu: menu });
  throw new Error(closedText);
}

export interface ReplyOptions extends Omit<SaveOptions, 'expertId' | 'taskId'> {
  // "partial" when the work stopped for the user, with the handler's reason.
  outcome?: 'success' | 'partial';
  reason?: string | null;
}

// Reply and outcome: the expert's answer is saved under the turn's task, then the outcome is recorded.
export async function finishTurn(turn: Turn, reply: string, options: ReplyOptions = {}): Promise<PageMessage> {
  const { outcome = 'success', reason = null, ...save } = options;
  const message = await saveChatMessage('assistant', reply, { ...save, taskId: turn.taskId, expertId: turn.expert.id });
  recordTaskOutcome(turn.taskId, outcome, outcome === 'partial' ? reason : null);
  return message;
}

export interface FailureOptions {
  // The turn shows a task card: the card fails (and records the outcome) in place of the plain outcome record.
  card?: boolean;
  // The turn's card already shows the finished, paid result: it stays as it is, with the outcome it recorded.
  keepCard?: boolean;
  // The handler's failure message, saved for a desktop turn; given the shown text.
  failureMessage?: (text: string) => string;
}

// Turn failure. A bot turn then fails with the error; a desktop turn shows the text on its expert's
// error line and saves the handler's failure message (a failure there is not reported further). A turn
// whose task another page runs now has not failed here, whatever stopped it: that page ends it, and this
// page only follows it.
export async function failTurn(turn: Turn, error: unknown, options: FailureOptions = {}): Promise<void> {
  if (isTaskHeldElsewhere(error) || !(await stillDrivesTask(turn.taskId))) {
    if (turn.channel) throw error;
    return;
  }
  // Work that the program goes on with after the reload was not failed by its restart: the card says
  // the program restarted, and so does the error line (the new run holds no session of this page's: it
  // signs nobody out).
  if (options.card && !options.keepCard && showCutByRestart(turn.taskId, error)) {
    if (turn.channel) throw error;
    patchRun(turn.expert.id, { error: CORE_RESTARTED_TEXT });
    return;
  }
  const text = turnErrorFor(turn.expert.id, error);
  if (isSignedOutText(text)) dropSession(!turn.channel);
  if (options.card && !options.keepCard) failTaskCard(turn.taskId, stoppedWithProgram(error));
  else if (!options.card) recordTaskOutcome(turn.taskId, 'failed', 'execution_failed');
  if (turn.channel) throw error;
  patchRun(turn.expert.id, { error: text });
  if (options.failureMessage) {
    await saveChatMessage('assistant', options.failureMessage(text), { taskId: turn.taskId, expertId: turn.expert.id }).catch(
      () => undefined,
    );
  }
}

// End: a desktop turn clears its expert's busy flag, whatever happened.
export function endTurn(turn: Turn): void {
  if (!turn.channel) patchRun(turn.expert.id, { busy: false });
}
