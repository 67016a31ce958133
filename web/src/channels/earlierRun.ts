// A bot message offered again after the page that ran its turn went away: a paid run that turn had begun
// (a design, a video's cloud job) goes on without that page. The page the message is offered to now
// follows that run to its end and answers the message with what it made, once; it never starts a second
// run of it.

import { findTaskCard, isUnderWay, showStoredTaskCard } from '../chat/cards/registers';
import { JOB_UNCONFIRMED_TEXT } from '../chat/cards/texts';
import { claimUnder, settleTakenTask, takeOverTasks } from '../chat/claims';
import { followBegunRun, runBegunByTurn, storeDesignCompletedAlone, storedRunDelivery } from '../chat/restore';
import { DesignCancelled } from '../chat/turns/visual/design';
import { VIDEO_FAILED_TEXT } from '../chat/turns/visual/video';
import type { PageExpert } from '../experts/types';
import type { TaskCard } from '../types/cards';

export const EARLIER_DESIGN_FAILED_TEXT = '图片生成失败，本次渠道任务已停止，未自动重试，请重新发送。';
// How often a run that another live page (or other work of this page) follows is looked at again.
export const EARLIER_RUN_WAIT_MS = 3000;

export interface ChannelAnswer {
  text: string;
  attachmentIds: string[];
}

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * The answer of a bot turn (`turnTaskId`: its task) whose earlier page began a paid run: that run, followed
 * to its end, as delivered once into the conversation by whichever page holds it (this one, under the
 * turn's claim, while no other live page does). Null when the earlier turn began none, and the turn runs as
 * any turn does. A run that ended without its result fails the turn.
 */
export async function earlierRunAnswer(expert: PageExpert, turnTaskId: string): Promise<ChannelAnswer | null> {
  const begun = await runBegunByTurn(expert, turnTaskId);
  if (!begun) return null;
  const taskId = begun.id;
  claimUnder(taskId, turnTaskId);
  let followedHere = false;
  for (;;) {
    const delivered = await storedRunDelivery(expert, begun);
    if (delivered) {
      // Delivered by the program alone, before any page followed it: this page, which answers the message,
      // stores its card ended too, as an opening that took it over would.
      if (!followedHere && begun.kind === 'image' && begun.task.status === 'completed') await storeEndedAlone(expert, begun);
      return delivered;
    }
    let followed: { failure: unknown } | null = null;
    if ((await takeOverTasks([taskId])).has(taskId)) {
      followedHere = true;
      try {
        if (!findTaskCard(taskId)) showStoredTaskCard(begun);
        followed = await followBegunRun(expert, begun);
      } finally {
        settleTakenTask(taskId);
      }
    }
    if (followed?.failure) throw followed.failure;
    const task = findTaskCard(taskId)?.task;
    if (followed && task?.status === 'cancelled') throw new DesignCancelled();
    if (followed && task?.status === 'failed') throw new Error(begun.kind === 'video' ? VIDEO_FAILED_TEXT : EARLIER_DESIGN_FAILED_TEXT);
    // A job whose creation may have reached the cloud without an answer: its card says so, and the next
    // opening follows it.
    if (followed && task?.jobUnconfirmed === true) throw new Error(JOB_UNCONFIRMED_TEXT);
    // Delivered, or still followed (by another page, or by other work of this one): looked at again.
    if (!followed || (task && isUnderWay(task))) await pause(EARLIER_RUN_WAIT_MS);
  }
}

// A failure here keeps nothing from the answer: the next opening of the expert stores the card ended.
async function storeEndedAlone(expert: PageExpert, begun: TaskCard): Promise<void> {
  if (!(await takeOverTasks([begun.id])).has(begun.id)) return;
  try {
    await storeDesignCompletedAlone(expert, begun);
  } catch {
    // Left to the next opening.
  } finally {
    settleTakenTask(begun.id);
  }
}
