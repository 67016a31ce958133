import { describe, expect, it } from 'vitest';
import { quoteRoleLabel } from './actions';
import { periodDaysOf } from './feedback';
import { snapshotMessageId, snapshotText, supersededText } from './snapshot';
import { legalStepStates, stepPlanOf, stepStates } from './steps';
import {
  latestCostText,
  latestStatusText,
  latestStepText,
  latestTypeText,
  pointsText,
  previewDetailLine,
  resultItems,
  taskStatusWord,
} from './texts';
import type { CardTask, LegalTaskCard, TaskCard } from '../../types/cards';

function card(kind: TaskCard['kind'], task: Partial<CardTask>, extra: Partial<TaskCard> = {}): TaskCard {
  return {
    id: 'task-1',
    ownerExpertId: 'visual',
    anchorMessageId: 'message-1',
    kind,
    title: '任务',
    expanded: true,
    task: { taskId: 'task-1', status: 'running', progress: 0, ...task },
    ...extra,
  };
}

function legal(status: LegalTaskCard['status'], phase: string, progress: number, stored: string[] = []): LegalTaskCard {
  return {
    id: 'legal-answer-1',
    ownerExpertId: 'legal',
    anchorMessageId: 'message-1',
    title: '法律咨询分析',
    status,
    progress,
    phase,
    route: 'legal',
    expanded: true,
    steps: ['route', 'knowledge', 'reason', 'persist'].map((name, index) => ({
      phase: name,
      title: name,
      status: stored[index] ?? 'pending',
    })),
  };
}

describe('step states', () => {
  it.each([
    ['a current step id after the task id marks that step running, whatever the progress', card('image', { currentStepId: 'task-1-wait-job', progress: 3 }), ['done', 'done', 'running', 'waiting', 'waiting']],
    ['a bare current step id of a failed card marks that step failed', card('office', { status: 'failed', currentStepId: 'generate-office', progress: 90 }), ['done', 'failed', 'waiting', 'waiting']],
    ['a failed card at its last threshold shows its last step failed', card('image', { status: 'failed', progress: 99 }), ['done', 'done', 'done', 'done', 'failed']],
    ['a running document card at 50 runs its third step', card('document', { progress: 50 }), ['done', 'done', 'running', 'waiting', 'waiting']],
    ['a completed card is done throughout', card('reverse', { status: 'completed', progress: 40 }), ['done', 'done', 'done']],
    ['a failed card below its last threshold fails the step it reached', card('video', { status: 'failed', progress: 30 }), ['done', 'done', 'failed', 'waiting']],
    ['a cancelled card ticks only the steps it had passed', card('video', { status: 'cancelled', progress: 30 }), ['done', 'done', 'skipped', 'skipped']],
    ['a preview cancelled before it ran ticks nothing', card('image', { status: 'cancelled', progress: 0 }), ['skipped', 'skipped', 'skipped', 'skipped', 'skipped']],
    ['a design cancelled while it waited for its job stops at that step', card('image', { status: 'cancelled', currentStepId: 'task-1-wait-job', progress: 50 }), ['done', 'done', 'failed', 'skipped', 'skipped']],
    ['a paused card shows reached steps waiting', card('copywriting', { status: 'paused', progress: 15 }), ['done', 'waiting', 'waiting', 'waiting']],
    ['a completed card leaves the steps its task skipped unticked', card('visual', { status: 'completed', progress: 100, skippedStepIds: ['run-visual-skill'] }), ['done', 'done', 'done', 'skipped']],
    ['a running card shows a skipped step ahead of it', card('document', { progress: 50, skippedStepIds: ['generate-presentation-visuals'] }), ['done', 'done', 'skipped', 'waiting', 'waiting']],
  ])('%s', (_name, subject, states) => {
    expect(stepStates(subject)).toEqual(states);
  });

  it('takes the step list by kind and store mode, and the preview steps of an image card', () => {
    expect(stepPlanOf(card('rpa', {})).steps).toHaveLength(7);
    expect(stepPlanOf(card('rpa', {}, { rpaMode: 'navigate' })).thresholds).toEqual([8, 72, 100]);
    expect(stepPlanOf(card('rpa', {}, { rpaMode: 'xiaohongshu_read' })).steps[1]!.title).toBe('读取前10篇笔记');
    expect(stepPlanOf(card('rpa', {}, { rpaMode: 'write' })).steps.map((step) => step.id)).toContain('confirm-store-write');
    const steps = [
      { id: 'a', title: 'A', description: '' },
      { id: 'b', title: 'B', description: '' },
    ];
    const preview = { previewId: 'p', taskId: 'task-1', capabilityVersion: 'v', estimatedPoints: 1, input: {}, steps };
    expect(stepPlanOf(card('image', {}, { preview }))).toEqual({ steps, thresholds: [25, 40] });
  });
});

describe('status words', () => {
  it.each([
    [card('image', { status: 'completed' }), '已完成'],
    [card('image', { status: 'failed' }), '执行失败'],
    [card('image', { status: 'cancelled' }), '已取消'],
    [card('copywriting', { status: 'waiting_user', currentStepId: 'select-hot-topic' }), '等待选择热点'],
    [card('rpa', { status: 'waiting_user' }, { rpaMode: 'navigate' }), '等待登录'],
    [card('rpa', { status: 'waiting_user' }, { rpaMode: 'write' }), '等待补充'],
    [card('visual', { status: 'waiting_user' }), '等待补充'],
    [card('image', { status: 'previewed' }), '等待确认'],
    [card('visual', { status: 'previewed' }), '正在执行'],
    [card('video', { status: 'billing_pending' }), '正在执行'],
  ])('%#: %s', (subject, word) => {
    expect(taskStatusWord(subject)).toBe(word);
  });
});

describe('prices, costs and task details', () => {
  it('formats points for zh-CN with at most four fraction digits', () => {
    expect(pointsText(1234.56789)).toBe('1,234.5679 点');
    expect(pointsText(12)).toBe('12 点');
    expect(pointsText(0.5)).toBe('0.5 点');
  });

  const preview = { previewId: 'p', taskId: 'task-1', capabilityVersion: 'cap-3', estimatedPoints: 2.25, input: { count: 4, size: '1024x1024' } };
  const report = { taskId: 'task-1', outputs: [], reportPath: '/r.json', estimatedPoints: 3 };

  it('gives the preview detail line of a design, else of a video, else none', () => {
    expect(previewDetailLine(card('image', {}, { preview }))).toBe('4 张 · 1024x1024 · 能力版本 cap-3');
    expect(previewDetailLine(card('video', {}, { videoMeta: { aspectRatio: '9:16', resolution: '2K', routerModel: 'm' } }))).toBe(
      '9:16 · 2K · m',
    );
    expect(previewDetailLine(card('video', {}))).toBeNull();
  });

  it.each([
    [null, '未开始', '未产生'],
    [{ kind: 'card', card: card('video', {}) }, '正在执行', '4 点/次'],
    [{ kind: 'card', card: card('image', { status: 'completed' }, { report, preview }) }, '已完成', '3 点'],
    [{ kind: 'card', card: card('image', { status: 'previewed' }, { preview }) }, '等待确认', '2.25 点'],
    [{ kind: 'card', card: card('office', {}) }, '正在执行', '以云端结算为准'],
    // A cancelled price was an estimate: not charged before any step ran, else the cloud's account decides.
    [{ kind: 'card', card: card('image', { status: 'cancelled' }, { preview }) }, '已取消', '已取消，未扣费（原预计 2.25 点）'],
    [{ kind: 'card', card: card('image', { status: 'cancelled' }) }, '已取消', '已取消，未扣费'],
    [{ kind: 'card', card: card('image', { status: 'cancelled', progress: 40 }, { preview }) }, '已取消', '已取消，以云端结算为准（原预计 2.25 点）'],
    [{ kind: 'card', card: card('rpa', { status: 'waiting_user' }) }, '等待用户登录', '以云端结算为准'],
    [{ kind: 'legal', card: legal('running', 'knowledge', 30) }, '正在执行', '按实际 Token 结算'],
    [{ kind: 'legal', card: legal('completed', 'done', 100) }, '已完成', '已按实际 Token 结算'],
  ] as const)('%#: status and cost of the latest task', (latest, status, cost) => {
    expect(latestStatusText(latest)).toBe(status);
    expect(latestCostText(latest)).toBe(cost);
  });

  it('names the task type and the current step', () => {
    expect(latestTypeText(null)).toBe('-');
    expect(latestTypeText({ kind: 'card', card: card('copywriting', {}) })).toBe('文案创作');
    expect(latestTypeText({ kind: 'card', card: card('document', {}) })).toBe('文档处理');
    expect(latestTypeText({ kind: 'card', card: card('image', {}) })).toBe('图片生成');
    expect(latestTypeText({ kind: 'card', card: card('rpa', {}, { rpaMode: 'write' }) })).toBe('抖店写入操作');
    expect(latestTypeText({ kind: 'legal', card: { ...legal('running', 'route', 0), route: 'chat' } })).toBe('普通咨询');
    expect(latestTypeText({ kind: 'legal', card: { ...legal('running', 'route', 0), route: 'finance' } })).toBe('财务任务');
    expect(latestStepText({ kind: 'card', card: card('image', { currentStepId: 'task-1-wait-job' }) })).toBe('等待生成');
    expect(latestStepText({ kind: 'card', card: card('document', { status: 'completed', currentStepId: 'persist-document' }) })).toBe('保存任务结果');
    expect(latestStepText({ kind: 'card', card: card('visual', { currentStepId: 'select-visual-route' }) })).toBe('确定执行方案');
    expect(latestStepText({ kind: 'card', card: card('document', { currentStepId: 'task-1-repair-presentation-layout' }) })).toBe('修复演示排版');
    expect(latestStepText({ kind: 'card', card: card('document', { currentStepId: 'some-internal-step' }) })).toBe('正在执行');
    expect(latestStepText({ kind: 'card', card: card('image', { status: 'previewed' }) })).toBe('等待用户确认');
    expect(latestStepText({ kind: 'card', card: card('office', { status: 'failed' }) })).toBe('执行失败');
    expect(latestStepText({ kind: 'legal', card: legal('running', 'reason', 50) })).toBe('reason');
    expect(latestStepText({ kind: 'legal', card: { ...legal('running', 'generate', 50), steps: [] } })).toBe('生成 Office 文件');
    expect(latestStepText({ kind: 'legal', card: { ...legal('completed', 'done', 100), steps: [] } })).toBe('处理完成');
  });
});

describe('legal step states', () => {
  it.each([
    ['a running card runs its current phase and its first step', legal('running', 'reason', 10), ['running', 'waiting', 'running', 'waiting']],
    ['progress marks the steps it reached done', legal('running', 'reason', 50, ['completed']), ['done', 'done', 'running', 'waiting']],
    ['a failed card fails its current phase after done steps', legal('failed', 'reason', 80), ['done', 'done', 'failed', 'waiting']],
    ['a stored failed step is failed', legal('running', 'knowledge', 0, ['completed', 'failed']), ['done', 'failed', 'waiting', 'waiting']],
    ['a completed card is done throughout', legal('completed', 'done', 100), ['done', 'done', 'done', 'done']],
  ])('%s', (_name, subject, states) => {
    expect(legalStepStates(subject)).toEqual(states);
  });
});

describe('task snapshots', () => {
  it('writes the card in the snapshot form', () => {
    const subject = card('image', { status: 'previewed', currentStepId: null }, {
      preview: { previewId: 'p', taskId: 'task-1', capabilityVersion: 'v', estimatedPoints: 1, input: { count: 2 } },
      frozenInput: { count: 9 },
      parentTaskId: 'task-0',
      currentRevisionId: null,
      report: { taskId: 'task-1', outputs: [], reportPath: '/r' },
    });
    expect(JSON.parse(snapshotText(subject))).toEqual({
      schemaVersion: 1,
      marker: 'nuvra.visual_task_snapshot',
      taskId: 'task-1',
      ownerExpertId: 'visual',
      anchorMessageId: 'message-1',
      kind: 'image',
      title: '任务',
      rpaMode: null,
      videoMeta: null,
      requiresConfirmation: false,
      sourceImages: [],
      resultImages: [],
      frozenInput: { count: 2 },
      parentTaskId: 'task-0',
      task: { taskId: 'task-1', status: 'previewed', progress: 0, currentStepId: null },
    });
    expect(Object.keys(JSON.parse(snapshotText(subject)))).toEqual([
      'schemaVersion', 'marker', 'taskId', 'ownerExpertId', 'anchorMessageId', 'kind', 'title', 'rpaMode', 'videoMeta',
      'requiresConfirmation', 'sourceImages', 'resultImages', 'frozenInput', 'parentTaskId', 'task',
    ]);
  });

  it('marks store cards with their own marker and mode', () => {
    const store = card('rpa', {});
    expect(snapshotMessageId(store)).toBe('rpa-task-snapshot-task-1');
    expect(JSON.parse(snapshotText(store))).toMatchObject({ marker: 'nuvra.rpa_task_snapshot', rpaMode: 'read', frozenInput: null });
    expect(snapshotMessageId(card('office', {}))).toBe('visual-task-snapshot-task-1');
    expect(JSON.parse(supersededText('task-1'))).toEqual({ schemaVersion: 1, marker: 'nuvra.superseded_task_snapshot', taskId: 'task-1' });
  });
});

describe('result items', () => {
  it('takes the report, else the restored attachments, else the videos', () => {
    const output = { filename: 'a.png', path: '/w/a.png', width: 800, height: 600, sizeBytes: 2048, sha256: 'ab' };
    expect(resultItems({ report: { taskId: 't', outputs: [output], reportPath: '/r' }, outputPaths: ['/v.mp4'] })).toEqual([
      { id: '/w/a.png', path: '/w/a.png', kind: 'image', name: 'a.png', width: 800, height: 600, sizeBytes: 2048, sha256: 'ab', mimeType: 'image/png' },
    ]);
    const restored = [{ id: 'att', kind: 'image' as const, name: 'r.png', path: '/r.png', sizeBytes: 1, mimeType: 'image/png' }];
    expect(resultItems({ restoredAttachments: restored, outputPaths: ['/v.mp4'] })).toBe(restored);
    expect(resultItems({ outputPaths: ['/w/v/clip.mp4', '/w/v/'] }).map((item) => [item.kind, item.name, item.sizeBytes])).toEqual([
      ['video', 'clip.mp4', 0],
      ['video', '生成视频.mp4', 0],
    ]);
  });
});

describe('small rules', () => {
  it('labels quoted messages by role and template', () => {
    expect(quoteRoleLabel('user', 'legal')).toBe('我的消息');
    expect(quoteRoleLabel('assistant', 'legal')).toBe('法律顾问回复');
    expect(quoteRoleLabel('assistant', 'finance')).toBe('财务专家回复');
    expect(quoteRoleLabel('assistant', 'document')).toBe('美工回复');
  });

  it.each([
    ['7', 7],
    ['366', 366],
    ['367', 1],
    ['0', 1],
    ['2.5', 1],
    ['', 1],
    ['abc', 1],
  ])('observed days %s read %d', (text, days) => {
    expect(periodDaysOf(text)).toBe(days);
  });
});
