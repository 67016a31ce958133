import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../bridge/fakeBridge';
import { forgetConversations } from '../../experts/experts';
import { DEFAULT_EXPERTS } from '../../experts/templates';
import { initialPageState, page, runOf, setAccount } from '../../state/pageState';
import type { FileInventory } from '../inventory';
import type { PageAttachment } from '../../types/messages';
import {
  answerClarification,
  attachExperienceCloudJob,
  experienceStaged,
  failTurn,
  finishTurn,
  recordTaskOutcome,
  rememberExchange,
  routeTurn,
  scopeAttachments,
  stageExperienceCandidate,
  turnMessages,
  STILL_NEEDS_INVENTORY_TEXT,
  ZERO_MATCHES_TOO_EARLY_TEXT,
  type Turn,
} from '.';

const LEGAL = DEFAULT_EXPERTS.find((expert) => expert.id === 'legal')!;

let bridge: FakeBridge;

beforeEach(() => {
  forgetConversations();
  bridge = installFakeBridge({
    get_conversations: () => ({ items: [{ id: 'conversation-legal' }], nextCursor: null, hasMore: false }),
    save_message: () => null,
    record_experience_task_outcome: () => true,
    get_desktop_file_candidates: () => [],
    get_local_file_library: () => [],
    get_cloud_data: () => ({ items: [] }),
  });
  page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, activeExpertId: 'legal', openedExpertId: 'legal' });
  setAccount({ user: { id: 'user-1', email: 'shop@example.com' } });
});

afterEach(() => bridge.remove());

function turn(channel = false): Turn {
  return {
    expert: LEGAL,
    channel,
    prompt: '请审查',
    text: '请审查',
    attachments: [],
    quote: null,
    taskId: 'legal-answer-1',
    typed: null,
    userMessage: null,
  };
}

const media = (index: number, kind: PageAttachment['kind'], path = `/drafts/${index}`): PageAttachment => ({
  id: `a${index}`,
  kind,
  name: `${index}`,
  path,
  sizeBytes: 1,
  mimeType: '',
});

describe('experience records', () => {
  test('of twelve media only the first ten are considered; a file among them is skipped, not replaced', async () => {
    bridge.handle('stage_experience_candidate', () => null);
    bridge.handle('attach_experience_local_media', (args) => {
      if (args.sourcePath === '/drafts/2') throw new Error('not a composer draft');
      return true;
    });
    const list = Array.from({ length: 12 }, (_, index) => media(index, index === 4 ? 'file' : index % 2 ? 'video' : 'image'));
    list[6] = media(6, 'image', '');
    await stageExperienceCandidate('legal-answer-1', 'legal', { summary: '合同审查' }, list, 'legal');

    expect(bridge.argsOf('stage_experience_candidate')).toEqual([
      { candidate: { taskId: 'legal-answer-1', userId: 'user-1', expertId: 'legal', employeeRole: 'legal', draft: { summary: '合同审查' } } },
    ]);
    expect(bridge.argsOf('attach_experience_local_media').map((args) => args.sourcePath)).toEqual(
      ['/drafts/0', '/drafts/1', '/drafts/2', '/drafts/3', '/drafts/5', '/drafts/7', '/drafts/8', '/drafts/9'],
    );
    expect(bridge.argsOf('attach_experience_local_media')[1]).toEqual({ taskId: 'legal-answer-1', sourcePath: '/drafts/1', kind: 'video' });
    expect(experienceStaged(page.get(), 'legal-answer-1')).toBe(true);
  });

  test('no draft stages nothing; a refused candidate fails the caller and is not marked', async () => {
    await stageExperienceCandidate('t-1', 'legal', null, [media(0, 'image')], 'legal');
    expect(bridge.calls).toEqual([]);
    bridge.handle('stage_experience_candidate', () => {
      throw new Error('invalid experience draft');
    });
    await expect(stageExperienceCandidate('t-2', 'legal', {}, [media(0, 'image')], 'legal')).rejects.toThrow('invalid experience draft');
    expect(experienceStaged(page.get(), 't-2')).toBe(false);
    expect(bridge.argsOf('attach_experience_local_media')).toEqual([]);
  });

  test('linking a cloud job after paid work never fails the caller', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    bridge.handle('attach_experience_cloud_job', () => {
      throw new Error('no candidate for task');
    });
    await expect(attachExperienceCloudJob('visual-work-1', 'job-9')).resolves.toBeUndefined();
    await attachExperienceCloudJob('visual-work-1', '');
    expect(bridge.argsOf('attach_experience_cloud_job')).toEqual([{ taskId: 'visual-work-1', jobId: 'job-9' }]);
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
  });

  test('a failed memory write shows on the expert and does not fail the turn; a closed memory switch writes nothing', async () => {
    bridge.handle('remember_employee_exchange', () => {
      throw new Error('memory sidecar stopped');
    });
    await rememberExchange('legal', '问', '答', 'legal-work-1');
    expect(bridge.argsOf('remember_employee_exchange')).toEqual([{ userId: 'user-1', expertId: 'legal', prompt: '问', reply: '答' }]);
    expect(runOf(page.get(), 'legal').error).toBe('任务已完成，但本地记忆写入失败：memory sidecar stopped');
    page.set({ memorySettings: { 'user-1:legal': false } });
    await rememberExchange('legal', '问', '答', 'legal-work-1');
    expect(bridge.argsOf('remember_employee_exchange')).toHaveLength(1);
  });
});

describe('routing with the file inventory', () => {
  const decisions = (...answers: object[]) => {
    const seen: [number, boolean][] = [];
    const route = async (inventory: FileInventory, complete: boolean) => {
      seen.push([inventory.contexts.length, complete]);
      return answers[seen.length - 1]!;
    };
    return { route, seen };
  };
  const candidates = [{ ...media(1, 'file'), scope: 'current' as const }];

  test('a decision that needs the complete inventory is routed once more over it', async () => {
    bridge.handle('get_local_file_library', () => [{ id: 'library:1', resourceId: 'r1', name: '旧合同.pdf' }]);
    const { route, seen } = decisions({ needsFileInventory: true }, { deleteTargetKeys: ['file-2'] });
    const routed = await routeTurn(candidates, route);
    expect(seen).toEqual([
      [1, false],
      [2, true],
    ]);
    expect(routed.complete).toBe(true);
    expect(routed.inventory.targetsByKey['file-2']?.id).toBe('library:1');
    // Zero matches after the complete inventory are the handler's to answer.
    expect((await routeTurn(candidates, decisions({ needsFileInventory: true }, { deleteNoMatches: true }).route)).decision).toEqual({
      deleteNoMatches: true,
    });
  });

  test.each([
    ['zero matches on the first, incomplete inventory', [{ deleteNoMatches: true, needsFileInventory: true }], ZERO_MATCHES_TOO_EARLY_TEXT, 1],
    ['still no targets after the complete inventory', [{ needsFileInventory: true }, { needsFileInventory: true }], STILL_NEEDS_INVENTORY_TEXT, 2],
  ])('%s fails the turn', async (_, answers, text, routes) => {
    const { route, seen } = decisions(...answers);
    await expect(routeTurn(candidates, route)).rejects.toThrow(text);
    expect(seen).toHaveLength(routes);
  });

  test('a complete inventory of 1001 candidates fails before the second routing', async () => {
    bridge.handle('get_local_file_library', () =>
      Array.from({ length: 1000 }, (_, index) => ({ id: `library:${index}`, resourceId: `${index}`, name: `${index}.txt` })),
    );
    const { route, seen } = decisions({ needsFileInventory: true }, {});
    await expect(routeTurn(candidates, route)).rejects.toThrow('文件库存超过 1000 项');
    expect(seen).toHaveLength(1);
  });

  test('attachment scopes keep the first of each attachment, with the message that holds it', () => {
    const scoped = scopeAttachments('c-1', [
      { scope: 'current', attachments: [media(1, 'image')], message: { id: 'm-2', role: 'user', taskId: 't-2' } },
      { scope: 'quoted', attachments: [media(1, 'image'), media(2, 'file')], message: { id: 'm-1' } },
      { scope: 'history', attachments: [media(2, 'file'), media(3, 'video')], message: { id: 'm-0', role: 'assistant' } },
    ]);
    expect(scoped.map((item) => [item.id, item.scope, item.messageId, item.messageRole, item.taskId])).toEqual([
      ['a1', 'current', 'm-2', 'user', 't-2'],
      ['a2', 'quoted', 'm-1', null, null],
      ['a3', 'history', 'm-0', 'assistant', null],
    ]);
  });
});

test("the turn's messages: the shown transcript for a desktop turn, the whole history otherwise", async () => {
  const shown = [{ id: 'shown-1', role: 'user' as const, content: '已显示', attachments: [] }];
  page.set({ messages: shown });
  bridge.handle('get_messages', () => ({
    items: [{ id: 'stored-1', conversationId: 'conversation-legal', role: 'user', kind: 'text', content: '全部', status: 'sent', taskId: null, createdAtMs: 1, attachments: [] }],
    nextCursor: null,
    hasMore: false,
  }));
  expect(await turnMessages(turn())).toBe(shown);
  expect((await turnMessages(turn(true))).map((message) => message.id)).toEqual(['stored-1']);
  // The user switched to another expert: the shown transcript is not this turn's.
  page.set({ openedExpertId: 'finance' });
  expect((await turnMessages(turn())).map((message) => message.id)).toEqual(['stored-1']);
});

describe('the end of a turn', () => {
  const savedContents = () => bridge.argsOf('save_message').map((args) => (args.message as { content: string }).content);

  test('a clarification answers with the reply or the default and ends without an outcome', async () => {
    expect(await answerClarification(turn(), { ready: true, reply: '好' }, '请补充')).toBeNull();
    await answerClarification(turn(), { ready: false, reply: '  ' }, '请补充要处理的数据。');
    await answerClarification(turn(), { ready: false, reply: '是哪份合同？' }, '请补充要处理的数据。');
    expect(savedContents()).toEqual(['请补充要处理的数据。', '是哪份合同？']);
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([]);
  });

  test('the reply is saved under the task, then its outcome is recorded', async () => {
    await finishTurn(turn(), '审查完成');
    await finishTurn(turn(), '请先登录抖店', { outcome: 'partial', reason: 'waiting_login' });
    expect(savedContents()).toEqual(['审查完成', '请先登录抖店']);
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([
      { taskId: 'legal-answer-1', outcome: 'success', failureReason: null },
      { taskId: 'legal-answer-1', outcome: 'partial', failureReason: 'waiting_login' },
    ]);
  });

  test('a second outcome of a task waits for the first, so the last one made is the one the core keeps', async () => {
    const answers: Array<() => void> = [];
    bridge.handle('record_experience_task_outcome', () => new Promise((resolve) => answers.push(() => resolve(true))));
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    recordTaskOutcome('task-9', 'failed', 'task_failed');
    recordTaskOutcome('task-9', 'failed', 'execution_failed');
    await settle();
    expect(bridge.argsOf('record_experience_task_outcome')).toHaveLength(1);
    answers[0]!();
    await settle();
    answers[1]!();
    expect(bridge.argsOf('record_experience_task_outcome').map((args) => args.failureReason)).toEqual([
      'task_failed',
      'execution_failed',
    ]);
  });

  test('a failure shows its text, fails the card in place of the outcome record and saves the failure message', async () => {
    bridge.handle('save_message', () => {
      throw new Error('disk full');
    });
    await failTurn(turn(), new Error('HTTP 403'), { card: true, failureMessage: (text) => `任务失败：${text}` });
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([
      { taskId: 'legal-answer-1', outcome: 'failed', failureReason: 'task_failed' },
    ]);
    expect(savedContents()).toEqual(['任务失败：当前账号没有执行此操作的权限。']);
    expect(runOf(page.get(), 'legal').error).toBe('当前账号没有执行此操作的权限。');
  });

  test('a signed-out failure drops the session; a bot turn fails with the error itself', async () => {
    const error = new Error('not logged in to Nuvra Cloud');
    await expect(failTurn(turn(true), error)).rejects.toBe(error);
    expect(page.get()).toMatchObject({ account: null, signInOpen: false });
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([
      { taskId: 'legal-answer-1', outcome: 'failed', failureReason: 'execution_failed' },
    ]);
    setAccount({ user: { id: 'user-1' } });
    await failTurn(turn(), error);
    expect(page.get()).toMatchObject({ account: null, signInOpen: true });
  });
});
