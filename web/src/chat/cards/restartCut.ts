// Work that the program goes on with once a page loaded before its restart is loaded again: a deck (the
// opening after the reload makes it, or answers with the files the program wrote), a video or a reverse
// analysis whose cloud job was asked for (the opening follows that job). A call of such work that fails
// because the program was started again (cut by the stop, or refused by the new run, which holds none of
// this page's session or claims) is no failure of the work: its card stays as it stood and says that the
// program restarted, until the reload shows what became of it.

import { CORE_RESTARTED_TEXT, cutByRestart } from '../../bridge/errorText';
import { page } from '../../state/pageState';
import type { TaskCard } from '../../types/cards';
import { jobCreationOf } from '../turns/visual/polls';
import { findTaskCard, isUnderWay, showTaskCardOnly } from './registers';

/** Raised in place of a failure of work that goes on after the reload; its text is the restart's. */
export class CutByRestart extends Error {
  constructor() {
    super(CORE_RESTARTED_TEXT);
    this.name = 'CutByRestart';
  }
}

/**
 * Whether the failure of `card`'s work is only the program's restart: the page holds that the program was
 * started again since it was loaded (`restarted`), or the failing call was cut by the restart; and the
 * card is under way with work that the opening after the reload carries on.
 */
export function goesOnAfterRestart(card: TaskCard | undefined, error: unknown, restarted: boolean): boolean {
  if (!card || !isUnderWay(card.task) || !(restarted || error instanceof CutByRestart || cutByRestart(error))) return false;
  if (card.kind === 'document') return true;
  return (card.kind === 'video' || card.kind === 'reverse') && jobCreationOf(card.task) !== null;
}

/**
 * Shows the card of `taskId` as cut by the restart when its work goes on after the reload (only shown:
 * the program's new run stores what becomes of it). Answers whether it did.
 */
export function showCutByRestart(taskId: string, error: unknown): boolean {
  if (!goesOnAfterRestart(findTaskCard(taskId), error, page.get().coreLink === 'restarted')) return false;
  showTaskCardOnly(taskId, { expanded: true, recoversAfterRestart: true });
  return true;
}
