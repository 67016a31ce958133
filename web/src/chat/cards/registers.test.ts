import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NO_FILE_MANAGER_TEXT, POPUP_BLOCKED_TEXT } from '../../bridge';
import { FAKE_OPEN_PREFIX, installFakeBridge, type FakeBridge } from '../../bridge/fakeBridge';
import { CORE_NOT_ANSWERING_TEXT } from '../../bridge/errorText';
import { forgetConversations } from '../../experts/experts';
import { initialPageState, page } from '../../state/pageState';
import { cancelRunningDesign, openChatAttachment, revealChatAttachment } from './actions';
import { chooseFeedback, recordFeedbackMetric } from './feedback';
import {
  advanceLegalPhase,
  collapseTaskCardSoon,
  completeLegalTask,
  failTaskCard,
  findTaskCard,
  moveTaskCard,
  patchTaskCard,
  putLegalTaskCard,
  putTaskCard,
  toggleTaskCard,
  type TaskCardInput,
} from './registers';
import type { CardTask } from '../../types/cards';

// Snapshot writes remember their tasks for the page's lifetime: every test uses task ids of its own.
let sequence = 0;
const nextId = () => `visual-work-${++sequence}`;

function cardInput(id: string, task: Partial<CardTask> = {}, extra: Partial<TaskCardInput> = {}): TaskCardInput {
  return {
    id,
    anchorMessageId: 'message-1',
    kind: 'visual',
    title: '视觉任务准备',
    expanded: true,
    task: { taskId: id, status: 'running', progress: 10, currentStepId: 'route-visual', ...task },
    ...extra,
  };
}

// Lets every queued promise reaction run.
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

let bridge: FakeBridge;

function snapshotWrites(taskId: string) {
  return bridge
    .argsOf('save_internal_task_snapshot')
    .map((args) => args.message as { id: string; conversationId: string; content: string; taskId: string })
    .filter((message) => message.taskId === taskId);
}

beforeEach(() => {
  page.set(initialPageState());
  forgetConversations();
  bridge = installFakeBridge({
    get_conversations: (args) => ({ items: [{ id: 'conversation-' + String(args.expertId) }], nextCursor: null, hasMore: false }),
    save_internal_task_snapshot: () => null,
    record_experience_task_outcome: () => true,
  });
});

afterEach(() => {
  bridge.remove();
  vi.useRealTimers();
});

describe('task card registers', () => {
  it('keeps a card with its owner and writes its snapshot into the owner conversation', async () => {
    const id = nextId();
    page.set({ activeExpertId: 'visual' });
    const card = await putTaskCard(cardInput(id, {}, { ownerExpertId: 'document' }));
    expect(card.ownerExpertId).toBe('document');
    expect(page.get().cards.tasks.document).toEqual([card]);
    expect(page.get().cards.tasks.visual).toBeUndefined();
    const [write] = snapshotWrites(id);
    expect(write).toMatchObject({ id: 'visual-task-snapshot-' + id, conversationId: 'conversation-document', role: 'system', kind: 'task_card', status: 'sent', attachments: [] });
    // A later put without an owner stays with the card's owner.
    await putTaskCard(cardInput(id, { progress: 55 }));
    expect(page.get().cards.tasks.document!.map((entry) => entry.task.progress)).toEqual([55]);
  });

  it('writes a burst of equal patches once, comparing again when the write comes', async () => {
    const id = nextId();
    await putTaskCard(cardInput(id));
    let release!: () => void;
    bridge.handle('save_internal_task_snapshot', () => new Promise<null>((resolve) => (release = () => resolve(null))));
    const fields = { task: { taskId: id, status: 'running' as const, progress: 55, currentStepId: 'read-visual-resources' } };
    patchTaskCard(id, fields);
    patchTaskCard(id, fields);
    patchTaskCard(id, fields);
    await settle();
    release();
    await settle();
    await settle();
    expect(snapshotWrites(id).map((write) => JSON.parse(write.content).task.progress)).toEqual([10, 55]);
    // The same fields once more: the text equals the last one written, nothing is queued.
    patchTaskCard(id, fields);
    patchTaskCard(id, { expanded: false });
    await settle();
    expect(snapshotWrites(id)).toHaveLength(2);
  });

  it('fails a put whose snapshot cannot be written and shows why', async () => {
    const id = nextId();
    bridge.handle('save_internal_task_snapshot', () => {
      throw new Error('disk full');
    });
    await expect(putTaskCard(cardInput(id, {}, { ownerExpertId: 'visual' }))).rejects.toThrow('任务记录保存失败：disk full');
    expect(page.get().runs.visual?.error).toBe('任务记录保存失败：disk full');
    // A patch only shows it.
    patchTaskCard(id, { title: '改名' });
    await settle();
    expect(page.get().runs.visual?.error).toBe('任务记录保存失败：disk full');
  });

  it('says a snapshot write the program never answered in Chinese, and raises the failure with its own text', async () => {
    const id = nextId();
    bridge.handle('save_internal_task_snapshot', () => {
      throw 'the core did not answer: Failed to fetch';
    });
    await expect(putTaskCard(cardInput(id, {}, { ownerExpertId: 'visual' }))).rejects.toThrow(
      '任务记录保存失败：the core did not answer: Failed to fetch',
    );
    expect(page.get().runs.visual?.error).toBe('任务记录保存失败：' + CORE_NOT_ANSWERING_TEXT);
    patchTaskCard(id, { title: '改名' });
    await settle();
    expect(page.get().runs.visual?.error).toBe('任务记录保存失败：' + CORE_NOT_ANSWERING_TEXT);
  });

  it('supersedes the snapshot of a moved card and puts the moved card last', async () => {
    const first = nextId();
    const other = nextId();
    const moved = nextId();
    await putTaskCard(cardInput(first, {}, { ownerExpertId: 'visual', anchorMessageId: 'message-7' }));
    await putTaskCard(cardInput(other, {}, { ownerExpertId: 'visual' }));
    await moveTaskCard(first, cardInput(moved, { status: 'previewed', progress: 0 }, { kind: 'image', title: 'Nuvra商品主图' }));
    expect(snapshotWrites(first).map((write) => [write.id, JSON.parse(write.content)])).toEqual([
      ['visual-task-snapshot-' + first, expect.objectContaining({ marker: 'nuvra.visual_task_snapshot' })],
      ['visual-task-snapshot-' + first, { schemaVersion: 1, marker: 'nuvra.superseded_task_snapshot', taskId: first }],
    ]);
    expect(page.get().cards.tasks.visual!.map((card) => card.id)).toEqual([other, moved]);
    expect(findTaskCard(moved)).toMatchObject({ kind: 'image', ownerExpertId: 'visual', task: { status: 'previewed' } });
    expect(snapshotWrites(moved)).toHaveLength(1);
    // A task whose snapshot was never written has nothing to supersede.
    const unwritten = nextId();
    await moveTaskCard(unwritten, cardInput(nextId()));
    expect(snapshotWrites(unwritten)).toEqual([]);
  });

  it('fails a move whose superseding write fails', async () => {
    const first = nextId();
    await putTaskCard(cardInput(first, {}, { ownerExpertId: 'visual' }));
    bridge.handle('save_internal_task_snapshot', () => {
      throw new Error('locked');
    });
    await expect(moveTaskCard(first, cardInput(nextId()))).rejects.toThrow('任务记录迁移失败：locked');
    expect(page.get().runs.visual?.error).toBe('任务记录迁移失败：locked');
  });

  it.each([
    [0, 5],
    [42, 42],
    [100, 99],
    [Number.NaN, 5],
  ])('fails a card at progress %d with progress %d, opened, and records the outcome', async (before, after) => {
    const id = nextId();
    await putTaskCard(cardInput(id, { progress: before }, { expanded: false }));
    failTaskCard(id);
    expect(findTaskCard(id)).toMatchObject({ expanded: true, task: { status: 'failed', progress: after } });
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([{ taskId: id, outcome: 'failed', failureReason: 'task_failed' }]);
  });

  it('folds a card a second after the last call; toggling cancels the fold', async () => {
    const id = nextId();
    await putTaskCard(cardInput(id));
    vi.useFakeTimers();
    collapseTaskCardSoon(id);
    vi.advanceTimersByTime(600);
    collapseTaskCardSoon(id);
    vi.advanceTimersByTime(600);
    expect(findTaskCard(id)?.expanded).toBe(true);
    vi.advanceTimersByTime(400);
    expect(findTaskCard(id)?.expanded).toBe(false);
    toggleTaskCard({ id });
    collapseTaskCardSoon(id);
    toggleTaskCard({ id });
    vi.advanceTimersByTime(5000);
    expect(findTaskCard(id)?.expanded).toBe(false);
  });

  it('cancels a running design: the card reads cancelled where it stood, a failure shows on the error line', async () => {
    const id = nextId();
    const card = await putTaskCard(cardInput(id, { status: 'running', progress: 40 }, { kind: 'image', ownerExpertId: 'visual' }));
    bridge.handle('cancel_ecommerce_design_task', () => null);
    await cancelRunningDesign(card);
    expect(bridge.argsOf('cancel_ecommerce_design_task')).toEqual([{ taskId: id }]);
    expect(findTaskCard(id)?.task).toMatchObject({ status: 'cancelled', progress: 40 });
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([{ taskId: id, outcome: 'failed', failureReason: 'task_cancelled' }]);

    const other = await putTaskCard(cardInput(nextId(), { status: 'running' }, { kind: 'image', ownerExpertId: 'visual' }));
    bridge.handle('cancel_ecommerce_design_task', () => {
      throw new Error('任务已结束');
    });
    await cancelRunningDesign(other);
    expect(findTaskCard(other.id)?.task.status).toBe('running');
    expect(page.get().runs.visual?.error).toBe('任务已结束');
  });
});

describe('legal task cards', () => {
  it('applies the answers of the phase commands and records the end', async () => {
    putLegalTaskCard({
      id: 'legal-answer-1',
      ownerExpertId: 'legal',
      anchorMessageId: 'message-1',
      title: '法律咨询分析',
      status: 'running',
      progress: 0,
      phase: 'route',
      route: 'legal',
      expanded: true,
      steps: [],
    });
    const steps = [
      { phase: 'route', title: '理解问题', status: 'completed' },
      { phase: 'knowledge', title: '检索法律知识库', status: 'running' },
    ];
    bridge.handle('advance_legal_task', () => ({ taskId: 'legal-answer-1', status: 'running', progress: 50, currentPhase: 'knowledge', steps }));
    await advanceLegalPhase('legal-answer-1', 'knowledge', 'start');
    expect(bridge.argsOf('advance_legal_task')).toEqual([{ taskId: 'legal-answer-1', phase: 'knowledge', outcome: 'start', detail: null }]);
    expect(page.get().cards.legal.legal![0]).toMatchObject({ status: 'running', progress: 50, phase: 'knowledge', steps });

    bridge.handle('complete_legal_task', () => ({ taskId: 'legal-answer-1', status: 'completed', progress: 100, currentPhase: 'persist', steps }));
    await completeLegalTask('legal-answer-1');
    expect(page.get().cards.legal.legal![0]).toMatchObject({ status: 'completed', progress: 100, phase: 'done' });
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([{ taskId: 'legal-answer-1', outcome: 'success', failureReason: null }]);

    bridge.handle('advance_legal_task', () => ({ taskId: 'legal-answer-1', status: 'cancelled', progress: 60, currentPhase: 'reason', steps }));
    await advanceLegalPhase('legal-answer-1', 'reason', 'fail', '模型超时');
    expect(page.get().cards.legal.legal![0]).toMatchObject({ status: 'failed', phase: 'reason' });
  });
});

const ATTACHMENT = { id: 'attachment-1', path: '/home/u/workspaces/报价单.xlsx' };

describe('opening files of messages', () => {
  it('asks for the desktop application outside the shell', async () => {
    bridge.remove();
    page.set({ runs: { visual: { busy: false, runState: 'idle', error: '旧错误' } } });
    await openChatAttachment('visual', ATTACHMENT);
    expect(page.get().runs.visual?.error).toBe('请在Nuvra桌面软件中打开本地文档');
    await revealChatAttachment('visual', 'attachment-1');
    expect(page.get().runs.visual?.error).toBe('请在Nuvra桌面软件中打开所在文件夹');
  });

  it('clears the error line first and shows a failure with its prefix', async () => {
    page.set({ runs: { visual: { busy: false, runState: 'idle', error: '旧错误' } } });
    bridge.handle('open_chat_attachment', () => null);
    await openChatAttachment('visual', ATTACHMENT);
    expect(bridge.argsOf('open_chat_attachment')).toEqual([{ attachmentId: 'attachment-1' }]);
    expect(page.get().runs.visual?.error).toBe('');
    bridge.handle('reveal_chat_attachment', () => {
      throw new Error('文件不存在');
    });
    await revealChatAttachment('visual', 'attachment-1');
    expect(page.get().runs.visual?.error).toBe('无法打开所在文件夹：文件不存在');
    bridge.handle('open_chat_attachment', () => {
      throw 'No such file or directory (os error 2)';
    });
    await openChatAttachment('visual', ATTACHMENT);
    expect(page.get().runs.visual?.error).toBe('文件打开失败：文件不存在或已被移动，请重新生成或重新添加文件。');
  });

  it('in a browser, opens the checked file in a new tab and says at once that a folder cannot be shown', async () => {
    bridge.remove();
    bridge = installFakeBridge({ open_chat_attachment: () => null, 'plugin:opener|open_path': () => null }, { browser: true });
    const tabs: string[] = [];
    const tab = { opener: {} as unknown };
    (window as unknown as { open: (url: string) => unknown }).open = (url: string) => (tabs.push(url), tab);
    page.set({ runs: { visual: { busy: false, runState: 'idle', error: '' } } });
    await openChatAttachment('visual', ATTACHMENT);
    expect(bridge.calls.map((call) => call.name)).toEqual(['open_chat_attachment', 'plugin:opener|open_path']);
    expect(tabs).toEqual([FAKE_OPEN_PREFIX + encodeURIComponent(ATTACHMENT.path)]);
    expect(tab.opener).toBeNull();
    expect(page.get().runs.visual?.error).toBe('');

    await revealChatAttachment('visual', 'attachment-1');
    expect(page.get().runs.visual?.error).toBe('无法打开所在文件夹：' + NO_FILE_MANAGER_TEXT);
    expect(bridge.argsOf('reveal_chat_attachment')).toEqual([]);

    // A browser that opens no tab says so.
    (window as unknown as { open: () => unknown }).open = () => null;
    await openChatAttachment('visual', ATTACHMENT);
    expect(page.get().runs.visual?.error).toBe('文件打开失败：' + POPUP_BLOCKED_TEXT);
  });
});

describe('result feedback', () => {
  it('keeps a choice only when the core answers true', async () => {
    const answers: unknown[] = [true, false];
    bridge.handle('record_experience_feedback', () => {
      const answer = answers.shift();
      if (answer === undefined) throw new Error('offline');
      return answer;
    });
    await chooseFeedback('task-9', 'revised');
    expect(page.get().cards.feedback['task-9']?.choice).toBe('revised');
    await chooseFeedback('task-9', 'rejected');
    await chooseFeedback('task-9', 'accepted');
    expect(page.get().cards.feedback['task-9']?.choice).toBe('revised');
    expect(bridge.argsOf('record_experience_feedback').map((args) => args.revisionSummary)).toEqual([
      '用户明确选择修改后采用',
      null,
      null,
    ]);
    expect(page.get().cards.feedback['task-9']?.notice).toEqual({ text: '结果反馈记录失败：offline', failed: true });
  });

  it.each([
    [() => true, { text: '已记录业务效果。', failed: false }],
    [() => false, { text: '业务效果未记录：该任务还没有可关联的经验记录。', failed: true }],
    [
      () => {
        throw 'not logged in to Nuvra Cloud';
      },
      { text: '业务效果记录失败：登录状态已失效，请重新登录。', failed: true },
    ],
  ])('says what became of the recorded effect (%#)', async (answer, notice) => {
    bridge.handle('record_experience_metric', answer);
    await recordFeedbackMetric('task-10');
    expect(page.get().cards.feedback['task-10']?.notice).toEqual(notice);
    expect(bridge.argsOf('record_experience_metric').at(-1)).toEqual({ taskId: 'task-10', metricName: 'impressions', metricBucket: 'medium', periodDays: 7 });
  });
});
