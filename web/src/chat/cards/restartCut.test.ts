import { describe, expect, test } from 'vitest';
import type { CardTaskStatus, TaskCard, TaskCardKind } from '../../types/cards';
import { CutByRestart, goesOnAfterRestart } from './restartCut';

const CREATION = { command: 'run_canvas_job', args: { taskId: 't-1' } };
const card = (kind: TaskCardKind, status: CardTaskStatus = 'running', jobCreation: unknown = null): TaskCard => ({
  id: 't-1', ownerExpertId: 'visual', anchorMessageId: 'u-1', kind, title: '卡片', expanded: true,
  task: { taskId: 't-1', status, progress: 40, ...(jobCreation ? { jobCreation } : {}) },
});
const SIGNED_OUT = new Error('登录状态已失效，请重新登录。');
const CUT = new Error('this call was running when the program stopped, and did not end; it is not run again');

describe('a failure of work the program goes on with after the reload', () => {
  test.each([
    ['a deck whose model call the stop cut', card('document'), CUT, false, true],
    ['a deck failing after the page learned of the restart', card('document'), new Error('x'), true, true],
    ['a video job read refused by the new run, which holds no session', card('video', 'running', CREATION), SIGNED_OUT, true, true],
    ['a reverse analysis whose job was asked for', card('reverse', 'running', CREATION), new CutByRestart(), false, true],
    ['a reverse analysis cut before its job was asked for', card('reverse'), CUT, true, false],
    ['a signed-out video job while the program runs on', card('video', 'running', CREATION), SIGNED_OUT, false, false],
    ['a script cut by the stop: not carried on', card('copywriting'), CUT, true, false],
    ['a deck that had ended already', card('document', 'completed'), CUT, true, false],
  ])('%s: %s', (_, shown, error, restarted, goesOn) => {
    expect(goesOnAfterRestart(shown, error, restarted as boolean)).toBe(goesOn);
  });
});
