// The turn of a template whose own handler is not there yet: it keeps the user's message and ends.

import type { PageExpert } from '../../experts/types';
import type { TurnInput } from '../types';
import { endTurn, failTurn } from './finish';
import { saveUserMessage, startTurn } from './start';

export async function runMessageOnlyTurn(expert: PageExpert, input?: TurnInput): Promise<void> {
  const turn = await startTurn(expert, input);
  if (!turn) return;
  try {
    await saveUserMessage(turn);
  } catch (error) {
    await failTurn(turn, error);
  } finally {
    endTurn(turn);
  }
}
