import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge, type FakeBridge, type FakeHandler } from '../bridge/fakeBridge';
import { forgetConversations } from '../experts/experts';
import { DEFAULT_EXPERTS } from '../experts/templates';
import type { VisualWorkState } from '../experts/visualWork';
import { initialPageState, page, runOf, setAccount } from '../state/pageState';
import type { TaskCard } from '../types/cards';
import { startTaskClaims, turnClaimOf } from './claims';
import { followConversationChanges, HISTORY_LOAD_FAILED, openConversation } from './openConversation';
import {
  interruptedCards,
  OLD_CANVAS_PLAN_TEXT,
  OLD_VIDEO_STATE_TEXT,
  PREVIEW_EXPIRED_PREFIX,
  setDocumentResumeHooks,
  snapshotCardOf,
  turnWorkEnded,
  type DocumentResume,
} from './restore';
import { forgetSavedMessages, releaseExpert, sendMessage, TURN_ELSEWHERE_TEXT } from './send';
import { stopVisualTimers } from './turns/visual/polls';
import { EARLIER_DESIGN_FAILED_TEXT } from '../channels/earlierRun';
import { runChannelTurn } from '../channels/turn';
import type { AttachmentRecord, MessageRecord } from '../types/messages';

const expert = (id: string) => DEFAULT_EXPERTS.find((item) => item.id === id)!;
const VISUAL = expert('visual');

let sequence = 0;
function message(fields: Partial<MessageRecord>): MessageRecord {
  return { id: `m-${++sequence}`, conversationId: 'c', role: 'user', kind: 'text', content: '请求', status: 'sent', taskId: null, createdAtMs: sequence, attachments: [], ...fields };
}

function file(kind: string, path: string, sha256: string | null = null): AttachmentRecord {
  const name = path.split('/').pop()!;
  return {
    id: 'a-' + path, messageId: null, kind, name, mimeType: '', sizeBytes: 1, sourceUrl: null, assetId: null, objectKey: null,
    sourcePath: null, localPath: path, previewPath: null, thumbnailPath: null, sha256, cacheState: 'cached', downloadStatus: 'complete',
    loadPolicy: 'full_on_demand', width: null, height: null, durationMs: null, pinned: false, createdAtMs: 0, lastAccessedAtMs: null,
    checksumVerifiedAtMs: null,
  };
}

function snapshotText(taskId: string, fields: Record<string, unknown> = {}, task: Record<string, unknown> = {}): string {
  return JSON.stringify({
    schemaVersion: 1, marker: 'nuvra.visual_task_snapshot', taskId, ownerExpertId: 'visual', anchorMessageId: 'u-1', kind: 'image',
    title: '图片生成', rpaMode: null, videoMeta: null, requiresConfirmation: false, sourceImages: [], resultImages: [], frozenInput: null,
    ...fields, task: { taskId, status: 'completed', progress: 100, ...task },
  });
}

const snapshot = (taskId: string, fields: Record<string, unknown> = {}, task: Record<string, unknown> = {}) =>
  message({ id: 'visual-task-snapshot-' + taskId, role: 'system', kind: 'task_card', taskId, content: snapshotText(taskId, fields, task) });

const user = (taskId: string | null, id = 'u-1') => message({ id, role: 'user', taskId });

// What the program stores into the conversation in the write that completes a design: its delivery.
const designDelivery = (taskId: string, ...shas: string[]) =>
  message({
    id: 'design-delivery-' + taskId,
    role: 'assistant',
    kind: 'tool_result',
    taskId,
    content: `图片已生成并保存，共 ${shas.length} 张。`,
    attachments: shas.map((sha) => file('image', '/out/' + sha + '.png', sha)),
  });

describe('a stored task snapshot', () => {
  const record = (content: string, taskId = 'design-1') => ({ role: 'system', kind: 'task_card', taskId, content });

  test('becomes a card: owner fallback, digests cleaned, folded only when completed, frozen input from the checkpoint', () => {
    const text = snapshotText(
      'design-1',
      { ownerExpertId: '', resultImages: [{ name: 'a.png', sha256: 'aa', extra: 1 }, { name: '', sha256: 'bb' }, { name: 'c.png' }], requiresConfirmation: false },
      { status: 'running', progress: 40, checkpoint: { descriptionPreview: { input: { intent: 'main_image' } } } },
    );
    const card = snapshotCardOf(record(text), 'visual-2')!;
    expect(card).toMatchObject({ id: 'design-1', ownerExpertId: 'visual-2', expanded: true, resultImages: [{ name: 'a.png', sha256: 'aa' }], frozenInput: { intent: 'main_image' }, outputPaths: [] });
    expect(card.resultImages![0]).toEqual({ name: 'a.png', sha256: 'aa' });
    expect(card).not.toHaveProperty('requiresConfirmation');
    expect(snapshotCardOf(record(snapshotText('design-1')), 'visual')!.expanded).toBe(false);
  });

  test.each([
    ['a progress that is not a number', snapshotText('design-1', {}, { progress: '40' })],
    ['another task id inside', snapshotText('design-2')],
    ['an unknown status', snapshotText('design-1', {}, { status: 'done' })],
    ['an empty title', snapshotText('design-1', { title: ' ' })],
    ['the rpa marker on an image card', snapshotText('design-1', { marker: 'nuvra.rpa_task_snapshot' })],
    ['an rpa card without its mode', snapshotText('design-1', { marker: 'nuvra.rpa_task_snapshot', kind: 'rpa' })],
    ['a superseded snapshot', JSON.stringify({ schemaVersion: 1, marker: 'nuvra.superseded_task_snapshot', taskId: 'design-1' })],
    ['text that is not JSON', '{'],
  ])('is skipped with %s', (_, content) => {
    expect(snapshotCardOf(record(content), 'visual')).toBeNull();
  });
});

// A card whose page went while its job's creation was on its way: the creation it recorded.
const creations = {
  video: {
    taskId: 'visual-video-9',
    fields: { kind: 'video', title: '视频生成' },
    creation: { command: 'run_video_job', args: { taskId: 'visual-video-9', request: { idempotencyKey: 'visual-video-9-direct_video' }, confirmed: true } },
    handlers: {
      run_video_job: () => ({ job_id: 'job-9', status: 'queued' }),
      get_video_job: () => ({ status: 'completed', progress: 100 }),
      download_video_result: () => ['/v/out.mp4'],
      attach_experience_cloud_job: () => true,
    },
    delivered: '视频已生成并下载，共 1 个文件。',
  },
  reverse: {
    taskId: 'visual-work-9',
    fields: { kind: 'reverse', title: '视频反推分析' },
    creation: { command: 'run_canvas_job', args: { taskId: 'visual-work-9', request: { idempotencyKey: 'visual-work-9-video-reverse', inputs: { asset_ids: ['asset-1'] } } } },
    handlers: {
      run_canvas_job: () => ({ job_id: 'job-9', status: 'queued' }),
      get_canvas_job: () => ({ status: 'succeeded' }),
      get_canvas_job_results: () => ({ result: { video_status: 'analyzed', audio_status: 'transcribed', audio_transcript: '口播', analysis: '杯身特写' } }),
    },
    delivered: '【内容分析】\n杯身特写',
  },
} as const;

// --- opening against a fake core

let bridge: FakeBridge;
let stored: VisualWorkState | null;

// The conversation as the fake core holds it; a completed design adds its delivery (`coreDelivers`).
let coreRecords: MessageRecord[] = [];

function coreDelivers(taskId: string, ...shas: string[]): void {
  coreRecords.push(designDelivery(taskId, ...shas));
}

function install(records: MessageRecord[], handlers: Record<string, FakeHandler> = {}) {
  coreRecords = records;
  bridge = installFakeBridge({
    get_conversations: (args) => ({ items: [{ id: 'conversation-' + String(args.expertId) }], nextCursor: null, hasMore: false }),
    get_messages: () => ({ items: coreRecords, nextCursor: null, hasMore: false }),
    get_visual_work_state: () => stored,
    clear_visual_work_state: () => {
      stored = null;
      return true;
    },
    get_canvas_job_link: () => null,
    get_recoverable_canvas_jobs: () => [],
    get_completed_ecommerce_design_history: () => {
      throw new Error('no history');
    },
    save_message: () => null,
    save_internal_task_snapshot: () => null,
    record_experience_task_outcome: () => true,
    get_task_claims: () => [],
    renew_task_claims: () => ({ leaseMs: 30_000, heldElsewhere: [] }),
    ...handlers,
  });
}

const cards = (expertId = 'visual') => page.get().cards.tasks[expertId] ?? [];
const cardOf = (id: string) => cards().find((card) => card.id === id);
const calls = (name: string) => bridge.argsOf(name);

beforeEach(() => {
  forgetConversations();
  // Each test is a page loaded afresh: it holds no message saved before.
  forgetSavedMessages('conversation-visual');
  stored = null;
  page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, activeExpertId: 'visual' });
  setAccount({ user: { id: 'user-1', email: 'shop@example.com' } });
});

afterEach(() => {
  // The page goes: its follow-ups end with it.
  stopVisualTimers();
  bridge?.remove();
  setDocumentResumeHooks(null);
  vi.useRealTimers();
});

const notInCore = (args: Record<string, unknown>) => {
  throw new Error('task not found: ' + String(args.taskId));
};

const output = (sha: string) => ({ filename: sha + '.png', path: '/out/' + sha + '.png', width: 8, height: 8, sizeBytes: 5, sha256: sha });

describe('opening a conversation rebuilds its cards', () => {
  test('a completed design comes back folded with its kept pictures, in the order the designer reported them', async () => {
    install(
      [
        user('visual-work-1'),
        message({ role: 'assistant', kind: 'tool_result', taskId: 'design-1', content: '图片已生成并保存，共 2 张。', attachments: [file('image', '/out/bb.png', 'bb'), file('image', '/out/aa.png', 'aa'), file('image', '')] }),
        snapshot('design-1', { frozenInput: { intent: 'image_generate', shotPlan: [{ role: 'old' }] } }),
      ],
      {
        get_completed_ecommerce_design_history: () => ({ taskId: 'design-1', outputs: [output('aa'), output('bb')], shotPlan: [{ role: 'hero' }], factualEvidence: ['e'] }),
      },
    );
    await openConversation(VISUAL);
    const card = cardOf('design-1')!;
    expect(card).toMatchObject({ kind: 'image', expanded: false, task: { status: 'completed' }, frozenInput: { shotPlan: [{ role: 'hero' }], factualEvidence: ['e'] } });
    expect(card.restoredAttachments!.map((item) => item.path)).toEqual(['/out/aa.png', '/out/bb.png']);
    // The hidden delivery stays out of sight but in the list; the attachment without a path is gone.
    expect(page.get().messages.map((item) => [item.display, item.attachments.length])).toEqual([[true, 0], [false, 2]]);
    expect(page.get().openedExpertId).toBe('visual');
    expect(calls('recover_ecommerce_design_task')).toEqual([]);
  });

  test('without the kept history a completed card loses its result images and shot plan', async () => {
    install([user('visual-work-1'), snapshot('design-1', { resultImages: [{ name: 'a.png', sha256: 'aa' }], frozenInput: { shotPlan: [{ role: 'x' }] } })]);
    await openConversation(VISUAL);
    expect(cardOf('design-1')).toMatchObject({ resultImages: [], frozenInput: { shotPlan: [] } });
  });

  test.each([
    ['a completed snapshot replaces a running card from the messages', 'running', 'completed', 'completed'],
    ['a running snapshot leaves a completed card from the messages', 'completed', 'running', 'completed'],
  ])('%s', async (_, fromMessages, fromSnapshot, shown) => {
    // A document expert's Office delivery gives a completed card; an older reverse link a running one.
    const linkStatus = fromMessages === 'running' ? 'running' : 'succeeded';
    install(
      [
        user('document-work-1'),
        snapshot('document-work-1', { kind: 'reverse', ownerExpertId: 'document' }, { status: fromSnapshot, progress: 50 }),
      ],
      { get_canvas_job_link: () => ({ intent: 'video_reverse', status: linkStatus, result: { video_status: 'analyzed' } }) },
    );
    page.set({ activeExpertId: 'document' });
    await openConversation(expert('document'));
    expect(cards('document').map((card) => [card.id, card.task.status])).toEqual([['document-work-1', shown]]);
  });

  test('a snapshot whose progress is not a number is ignored and the card from the messages stays', async () => {
    install([
      user('copywriter-work-1'),
      message({ role: 'assistant', kind: 'task_card', taskId: 'copywriter-work-1', content: '文案' }),
      snapshot('copywriter-work-1', { kind: 'copywriting', ownerExpertId: 'copywriter' }, { progress: null }),
    ]);
    page.set({ activeExpertId: 'copywriter' });
    await openConversation(expert('copywriter'));
    expect(cards('copywriter')).toMatchObject([{ kind: 'copywriting', title: '专业文案创作', task: { status: 'completed', currentStepId: 'persist-copywriting' }, expanded: false }]);
  });

  test.each([
    ['succeeded', { video_status: 'analyzed' }, 'completed', 100, false],
    // The results as the program keeps them on the link: the cloud's answer, the analysis under `result`.
    ['succeeded', { job_id: 'job-9', result: { video_status: 'analyzed' }, assets: [] }, 'completed', 100, false],
    ['succeeded', { job_id: 'job-9', result: { video_status: 'failed', audio_status: 'failed' }, assets: [] }, 'failed', 90, true],
    ['completed', { video_status: '', video_summary: 'the request was rejected because it was considered high risk' }, 'failed', 90, true],
    ['error', null, 'failed', 20, true],
    ['running', null, 'running', 10, true],
  ])('a reverse job link %s gives a reverse card', async (status, result, shown, progress, expanded) => {
    install([user('visual-work-9')], { get_canvas_job_link: () => ({ intent: 'video_reverse', status, result }) });
    await openConversation(VISUAL);
    expect(cardOf('visual-work-9')).toMatchObject({ kind: 'reverse', title: '视频反推分析', anchorMessageId: 'u-1', task: { status: shown, progress }, expanded });
  });

  test('messages of the document and visual experts: document pictures hidden, deliveries become cards', async () => {
    install([
      user('document-work-1'),
      message({ role: 'assistant', taskId: 'document-work-1', attachments: [file('image', '/d/p.png')] }),
      message({ role: 'assistant', kind: 'task_card', taskId: 'document-work-1', content: '已生成', attachments: [file('file', '/d/r.docx')] }),
      message({ role: 'assistant', taskId: 'document-work-1', content: '普通回复' }),
    ]);
    page.set({ activeExpertId: 'document' });
    await openConversation(expert('document'));
    expect(page.get().messages.map((item) => item.display)).toEqual([true, false, true, true]);
    expect(cards('document')).toMatchObject([{ kind: 'document', title: '文档处理', task: { currentStepId: 'persist-document' }, anchorMessageId: 'u-1' }]);

    bridge.remove();
    install([user('visual-work-2'), message({ role: 'assistant', taskId: 'visual-video-2', attachments: [file('video', '/v/a.mp4')] })]);
    page.set({ activeExpertId: 'visual' });
    await openConversation(VISUAL);
    expect(page.get().messages).toHaveLength(1);
    expect(cardOf('visual-video-2')).toMatchObject({ kind: 'video', title: '视频生成', expanded: false, outputPaths: ['/v/a.mp4'] });
  });

  test('a legal turn gets its legal card from the core; a failed read gives none', async () => {
    install([user('legal-answer-1'), user('legal-answer-2', 'u-2')], {
      get_legal_task: (args) => {
        if (args.taskId === 'legal-answer-2') throw new Error('missing');
        return { taskId: 'legal-answer-1', action: 'consult', status: 'completed', progress: 100, currentPhase: 'persist', steps: [] };
      },
    });
    page.set({ activeExpertId: 'legal' });
    await openConversation(expert('legal'));
    expect(page.get().cards.legal.legal).toMatchObject([{ id: 'legal-answer-1', anchorMessageId: 'u-1', status: 'completed', phase: 'done', route: 'legal', expanded: false }]);
  });

  test('cards of a turn still running in the page win over what the opening reads', async () => {
    install([user('visual-work-1'), snapshot('design-1', {}, { status: 'failed', progress: 40 })]);
    const live: TaskCard = { id: 'design-1', ownerExpertId: 'visual', anchorMessageId: 'u-1', kind: 'image', title: '图片生成', task: { taskId: 'design-1', status: 'running', progress: 60 }, expanded: true };
    page.set({ cards: { tasks: { visual: [live] }, legal: {}, feedback: {} } });
    await openConversation(VISUAL);
    expect(cards()).toEqual([live]);
  });

  test('a newer opening cancels the older one, which changes nothing and shows no error', async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    install([user('legal-answer-1')], {
      get_legal_task: async () => {
        await gate;
        throw new Error('late');
      },
    });
    page.set({ activeExpertId: 'legal' });
    const first = openConversation(expert('legal'));
    await vi.waitFor(() => expect(calls('get_legal_task')).toHaveLength(1));
    bridge.handle('get_messages', () => ({ items: [user(null, 'u-9')], nextCursor: null, hasMore: false }));
    await openConversation(expert('legal'));
    release();
    await first;
    expect(page.get().messages.map((item) => item.id)).toEqual(['u-9']);
    expect(runOf(page.get(), 'legal').error).toBe('');
  });

  test('a failed message read is shown as the expert error', async () => {
    install([], {
      get_messages: () => {
        throw new Error('database is locked');
      },
    });
    await openConversation(VISUAL);
    expect(runOf(page.get(), 'visual').error).toBe(HISTORY_LOAD_FAILED + 'database is locked');
    expect(page.get().openedExpertId).toBe('visual');
  });
});

describe('opening a conversation resumes interrupted work, at most once and never unconfirmed', () => {
  const preview = { previewId: 'preview-1', taskId: 'design-7', capabilityVersion: 'v1', estimatedPoints: 4, input: { intent: 'detail_images' } };
  const confirmation = (): VisualWorkState => ({ kind: 'image_confirmation', taskId: 'design-7', anchorMessageId: 'u-1', payload: { preview }, expiresAtMs: null });
  const designHandlers = (jobId: string | null) => ({
    restore_ecommerce_design_preview: (args: Record<string, unknown>) => args.preview,
    get_canvas_job_link: () => (jobId ? { jobId, intent: 'detail_images' } : null),
    run_ecommerce_design: () => {
      coreDelivers('design-7', 'aa');
      return { taskId: 'design-7', jobId, outputs: [output('aa')], reportPath: '/r.json' };
    },
    get_ecommerce_design_tasks: () => [],
    attach_experience_cloud_job: () => true,
  });

  test.each(['auto', 'confirm'])('a pending image confirmation without a cloud job shows its buttons again in mode %s', async (mode) => {
    stored = confirmation();
    install([user('visual-work-1'), snapshot('design-7', {}, { status: 'previewed', progress: 0 })], { ...designHandlers(null), get_execution_mode: () => mode });
    page.set({ executionModes: { visual: mode as 'auto' } });
    await openConversation(VISUAL);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(cardOf('design-7')).toMatchObject({ preview, requiresConfirmation: true, task: { status: 'previewed', progress: 0 }, expanded: true });
    expect(page.get().designPreviews.visual?.previewId).toBe('preview-1');
    expect(calls('run_ecommerce_design')).toEqual([]);
  });

  test('a pending image confirmation that another page has since cancelled comes back cancelled, its preview no longer this page\'s to run', async () => {
    stored = confirmation();
    let records = [user('visual-work-1'), snapshot('design-7', {}, { status: 'previewed', progress: 0 })];
    install([], { ...designHandlers(null), get_execution_mode: () => 'confirm', get_messages: () => ({ items: records, nextCursor: null, hasMore: false }) });
    page.set({ executionModes: { visual: 'confirm' } });
    await openConversation(VISUAL);
    expect(page.get().designPreviews.visual?.previewId).toBe('preview-1');

    stored = null;
    records = [user('visual-work-1'), snapshot('design-7', {}, { status: 'cancelled', progress: 0 })];
    await openConversation(VISUAL, { refresh: true });
    expect(cardOf('design-7')?.task.status).toBe('cancelled');
    expect(page.get().designPreviews.visual).toBeUndefined();
    expect(calls('run_ecommerce_design')).toEqual([]);
  });

  test('a pending image confirmation that another page has since confirmed shows the run as the core runs it; the stored confirmation stays with that page', async () => {
    stored = confirmation();
    let records = [user('visual-work-1'), snapshot('design-7', {}, { status: 'previewed', progress: 0 })];
    install([], {
      ...designHandlers(null),
      get_execution_mode: () => 'confirm',
      get_messages: () => ({ items: records, nextCursor: null, hasMore: false }),
      get_ecommerce_design_task: () => ({ taskId: 'design-7', status: 'running', progress: 32 }),
    });
    page.set({ executionModes: { visual: 'confirm' } });
    await openConversation(VISUAL);
    expect(cardOf('design-7')?.task.status).toBe('previewed');

    // The other page's run stored its card running; its confirmation is cleared only once it delivers.
    records = [user('visual-work-1'), snapshot('design-7', {}, { status: 'queued', progress: 0 })];
    await openConversation(VISUAL, { refresh: true });
    expect(cardOf('design-7')?.task).toMatchObject({ status: 'running', progress: 32 });
    expect(page.get().designPreviews.visual).toBeUndefined();
    expect(calls('restore_ecommerce_design_preview')).toHaveLength(1);
    expect(stored).not.toBeNull();
    expect(calls('run_ecommerce_design')).toEqual([]);
  });

  test('a pending image confirmation whose task has a cloud job runs confirmed, once', async () => {
    stored = confirmation();
    install([user('visual-work-1')], designHandlers('job-1'));
    await Promise.all([openConversation(VISUAL), openConversation(VISUAL)]);
    await vi.waitFor(() => expect(cardOf('design-7')?.task.status).toBe('completed'));
    // The run ends after its delivery is stored and its confirmation cleared.
    await vi.waitFor(() => expect(runOf(page.get(), 'visual').runState).toBe('idle'));
    expect(stored).toBeNull();
    expect(cardOf('design-7')).toMatchObject({ title: '商品详情图', kind: 'image' });
    expect(calls('run_ecommerce_design')).toEqual([{ userId: 'user-1', conversationId: 'conversation-visual', previewId: 'preview-1', confirmed: true }]);
  });

  test('an expired preview clears its state and says so', async () => {
    stored = confirmation();
    install([user('visual-work-1')], {
      restore_ecommerce_design_preview: () => {
        throw new Error('preview expired');
      },
    });
    await openConversation(VISUAL);
    expect(stored).toBeNull();
    expect(runOf(page.get(), 'visual').error).toBe(PREVIEW_EXPIRED_PREFIX + 'preview expired');
  });

  test('a confirmation of a design that already finished is dropped, not shown again', async () => {
    stored = confirmation();
    install([user('visual-work-1'), snapshot('design-7')], designHandlers(null));
    await openConversation(VISUAL);
    expect(stored).toBeNull();
    expect(calls('restore_ecommerce_design_preview')).toEqual([]);
    expect(cardOf('design-7')!.preview).toBeUndefined();
  });

  const pendingVideo = (route: string) => ({
    decision: { route, routerModel: 'router-x', normalizedRequest: { prompt: '旋转展示', resolution: '1080p' } },
    prompt: '做个视频',
    capabilities: { capabilities: [{ intent: 'video_generate', capability_version: 'v1' }] },
    taskId: 'visual-video-3',
    anchorMessageId: 'u-1',
    sourcePaths: [],
  });

  test('a pending video without a cloud job waits for its confirmation; with one, its job is followed without a new one', async () => {
    stored = { kind: 'video_confirmation', taskId: 'visual-video-3', anchorMessageId: 'u-1', payload: { pendingVideo: pendingVideo('direct_video') }, expiresAtMs: null };
    install([user('visual-work-3')], { get_execution_mode: () => 'auto' });
    await openConversation(VISUAL);
    expect(cardOf('visual-video-3')).toMatchObject({ kind: 'video', task: { status: 'previewed', progress: 0 }, videoMeta: { aspectRatio: '9:16', resolution: '1080p', routerModel: 'router-x' } });
    expect(page.get().pendingVideos.visual?.taskId).toBe('visual-video-3');

    bridge.handle('get_canvas_job_link', () => ({ jobId: 'job-v', intent: 'video_generate' }));
    bridge.handle('get_video_job', () => ({ status: 'succeeded', progress: 100 }));
    bridge.handle('download_video_result', () => ['/v/out.mp4']);
    page.set({ cards: { tasks: {}, legal: {}, feedback: {} } });
    vi.useFakeTimers();
    await openConversation(VISUAL);
    expect(page.get().pendingVideos.visual).toBeUndefined();
    await vi.advanceTimersByTimeAsync(5000);
    await vi.waitFor(() => expect(cardOf('visual-video-3')?.task.status).toBe('completed'));
    expect(calls('run_video_job')).toEqual([]);
    expect(calls('download_video_result')).toEqual([{ localTaskId: 'visual-video-3', jobId: 'job-v' }]);
  });


  test.each(['video', 'reverse'] as const)('a %s cut off while its job was being created sends the same creation again and is followed to its end', async (kind) => {
    const { taskId, fields, creation, handlers, delivered } = creations[kind];
    install([user(taskId), snapshot(taskId, fields, { status: 'running', progress: 20, jobCreation: creation })], handlers);
    vi.useFakeTimers();
    await openConversation(VISUAL);
    expect(cardOf(taskId)).toMatchObject({ task: { status: 'running' } });
    expect(cardOf(taskId)!.interrupted).toBeUndefined();
    await vi.advanceTimersByTimeAsync(5000);
    await vi.waitFor(() => expect(cardOf(taskId)?.task.status).toBe('completed'));
    // The same arguments, and so the same idempotency key: the cloud answers with the job it has.
    expect(calls(creation.command)).toEqual([creation.args]);
    const replies = calls('save_message').map((args) => (args.message as MessageRecord).content);
    expect(replies.some((text) => text.startsWith(delivered))).toBe(true);
    const outcomes = calls('record_experience_task_outcome');
    expect(outcomes.length).toBeGreaterThan(0);
    expect(outcomes.every((outcome) => outcome.outcome === 'success')).toBe(true);
  });

  test('a job linked to a reverse card under way is followed without a new creation', async () => {
    const { taskId, fields, handlers } = creations.reverse;
    install([user(taskId), snapshot(taskId, fields, { status: 'running', progress: 20 })], {
      ...handlers,
      get_canvas_job_link: () => ({ jobId: 'job-9', intent: 'video_reverse', status: 'queued' }),
    });
    vi.useFakeTimers();
    await openConversation(VISUAL);
    await vi.advanceTimersByTimeAsync(5000);
    await vi.waitFor(() => expect(cardOf(taskId)?.task.status).toBe('completed'));
    expect(calls('run_canvas_job')).toEqual([]);
    expect(calls('get_canvas_job')).toEqual([{ jobId: 'job-9' }]);
  });

  test('a reverse analysis whose results the program fetched before its page went is answered from them: shown completed from the opening on, the job not read again', async () => {
    const { taskId, fields, handlers } = creations.reverse;
    const kept = { job_id: 'job-9', result: { video_status: 'analyzed', audio_status: 'transcribed', audio_script: '口播', analysis: '杯身特写' }, assets: [] };
    install([user(taskId), snapshot(taskId, fields, { status: 'running', progress: 99 })], {
      ...handlers,
      get_canvas_job_link: () => ({ jobId: 'job-9', intent: 'video_reverse', status: 'succeeded', result: kept }),
    });
    vi.useFakeTimers();
    await openConversation(VISUAL);
    expect(cardOf(taskId)?.task.status).toBe('completed');
    await vi.waitFor(() => expect(calls('save_message').map((args) => (args.message as MessageRecord).content)).toEqual(['【内容分析】\n杯身特写\n\n【音频与口播】\n口播']));
    await vi.advanceTimersByTimeAsync(5000);
    expect(cardOf(taskId)?.task.status).toBe('completed');
    expect(calls('get_canvas_job')).toEqual([]);
    expect(calls('get_canvas_job_results')).toEqual([]);
  });

  test('a job whose result is stored is not followed again, whatever its link says', async () => {
    const { taskId, fields, handlers } = creations.reverse;
    // A creation answered late writes its link over again: queued, although the reply is stored.
    install([user(taskId), snapshot(taskId, fields, { status: 'completed', progress: 100 }), message({ role: 'assistant', taskId, content: '【内容分析】\n杯身特写' })], {
      ...handlers,
      get_canvas_job_link: () => ({ jobId: 'job-9', intent: 'video_reverse', status: 'queued' }),
    });
    await openConversation(VISUAL);
    expect(cardOf(taskId)?.task.status).toBe('completed');
    expect(calls('get_canvas_job')).toEqual([]);
    expect(calls('run_canvas_job')).toEqual([]);
  });

  test('a creation whose answer is lost again keeps its card under way, saying the job may be running', async () => {
    const { taskId, fields, creation } = creations.video;
    install([user(taskId), snapshot(taskId, fields, { status: 'running', progress: 20, jobCreation: creation })], {
      run_video_job: () => {
        throw 'invalid canvas response: video job creation failed: canvas network error: operation timed out';
      },
    });
    await openConversation(VISUAL);
    await vi.waitFor(() => expect(cardOf(taskId)?.task.jobUnconfirmed).toBe(true));
    expect(cardOf(taskId)).toMatchObject({ task: { status: 'running' } });
    expect(cardOf(taskId)!.interrupted).toBeUndefined();
    await vi.waitFor(() => expect(runOf(page.get(), 'visual').runState).toBe('idle'));
    expect(runOf(page.get(), 'visual').error).toContain('不会重复创建或重复计费');
    expect(calls('record_experience_task_outcome')).toEqual([]);
    // Its snapshot keeps the creation for the next opening.
    const last = calls('save_internal_task_snapshot').map((args) => JSON.parse((args.message as MessageRecord).content)).pop();
    expect(last.task).toMatchObject({ status: 'running', jobUnconfirmed: true, jobCreation: creation });
  });

  test.each([
    ['a video state of another route', { kind: 'video_confirmation', payload: { pendingVideo: pendingVideo('canvas_video') } }, OLD_VIDEO_STATE_TEXT],
    ['an old canvas plan', { kind: 'canvas_plan_confirmation', payload: {} }, OLD_CANVAS_PLAN_TEXT],
  ])('%s is cleared with its message', async (_, fields, text) => {
    stored = { taskId: 'visual-video-3', anchorMessageId: 'u-1', expiresAtMs: null, ...fields } as VisualWorkState;
    install([user('visual-work-3')]);
    await openConversation(VISUAL);
    expect(stored).toBeNull();
    expect(runOf(page.get(), 'visual').error).toBe(text);
    expect(calls('run_video_job')).toEqual([]);
  });

  const interrupted = () => [
    user('visual-work-1'),
    snapshot('design-5', {}, { status: 'running', progress: 22, checkpoint: { executionBackend: 'direct_image_2' } }),
  ];

  test('a design left queued in the core is recovered once: completed with its pictures and a hidden delivery', async () => {
    let core = 'queued';
    let progress = 22;
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    install(interrupted(), {
      get_ecommerce_design_task: () => ({ taskId: 'design-5', status: core, progress, checkpoint: { executionBackend: 'direct_image_2' } }),
      recover_ecommerce_design_task: async () => {
        await gate;
        core = 'completed';
        coreDelivers('design-5', 'aa');
        return { taskId: 'design-5', outputs: [output('aa')], reportPath: '/r.json' };
      },
    });
    await openConversation(VISUAL);
    expect(cardOf('design-5')!.task.status).toBe('queued');
    // Opening again while the recovery runs resumes nothing more, even while the core still says queued.
    await openConversation(VISUAL);
    await new Promise((resolve) => setTimeout(resolve, 0));
    // The card follows the recovery's progress.
    [core, progress] = ['running', 60];
    await vi.waitFor(() => expect(cardOf('design-5')?.task.progress).toBe(60), { timeout: 3000 });
    release();
    await vi.waitFor(() => expect(cardOf('design-5')?.task.status).toBe('completed'));
    expect(calls('recover_ecommerce_design_task')).toEqual([{ localTaskId: 'design-5' }]);
    expect(cardOf('design-5')).toMatchObject({ resultImages: [{ name: 'aa.png', sha256: 'aa' }], report: { reportPath: '/r.json' } });
    // The delivery is the program's: this page shows it and writes none.
    expect(calls('save_message')).toEqual([]);
    expect(page.get().messages.filter((item) => item.id === 'design-delivery-design-5')).toMatchObject([{ display: false, attachments: [{ path: '/out/aa.png' }] }]);
    await openConversation(VISUAL);
    expect(calls('recover_ecommerce_design_task')).toHaveLength(1);
  });

  test('a design still running in the core takes the core state and is not resumed', async () => {
    install(interrupted(), {
      get_ecommerce_design_task: () => ({ taskId: 'design-5', status: 'running', progress: 50 }),
    });
    await openConversation(VISUAL);
    expect(cardOf('design-5')!.task).toMatchObject({ status: 'running', progress: 50 });
    expect(calls('recover_ecommerce_design_task')).toEqual([]);
  });

  test('the newest recoverable image job of a card here is resumed; a failure refreshes the card', async () => {
    // The core holds the designs only once a recovery has asked for them.
    let recovered = false;
    install([user('visual-work-1'), snapshot('design-5', {}, { status: 'running', progress: 30 }), snapshot('design-6', {}, { status: 'running', progress: 60 })], {
      get_recoverable_canvas_jobs: () => [
        { localTaskId: 'design-5', intent: 'main_image' },
        { localTaskId: 'design-6', intent: 'detail_images' },
        { localTaskId: 'visual-video-1', intent: 'video_generate' },
      ],
      recover_ecommerce_design_task: () => {
        recovered = true;
        throw new Error('design provider unavailable');
      },
      get_ecommerce_design_task: (args) => {
        if (!recovered) throw new Error('task not found: ' + String(args.taskId));
        return { taskId: 'design-6', status: 'failed', progress: 61 };
      },
    });
    await openConversation(VISUAL);
    expect(cardOf('design-6')!.task).toMatchObject({ status: 'running', progress: 60, currentStepId: 'design-6-wait-job' });
    await vi.waitFor(() => expect(cardOf('design-6')?.task.status).toBe('failed'));
    expect(calls('recover_ecommerce_design_task')).toEqual([{ localTaskId: 'design-6' }]);
    expect(runOf(page.get(), 'visual')).toMatchObject({ error: 'design provider unavailable', runState: 'idle' });
  });

  test('an interrupted document task is handed back to the document turn once, unless it runs in this page', async () => {
    const resumed: DocumentResume[] = [];
    let running = false;
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    setDocumentResumeHooks({
      running: () => running,
      resume: async (_, record) => {
        resumed.push(record);
        await gate;
      },
    });
    install([user('document-work-4', 'u-4'), snapshot('document-work-4', { kind: 'document', anchorMessageId: 'u-4', ownerExpertId: 'document' }, { status: 'running', progress: 40 })]);
    page.set({ activeExpertId: 'document' });
    await openConversation(expert('document'));
    await vi.waitFor(() => expect(resumed).toHaveLength(1));
    expect(resumed[0]).toMatchObject({ taskId: 'document-work-4', taskExpertId: 'document', userMessage: { id: 'u-4' }, prompt: '请求' });
    expect(runOf(page.get(), 'document').busy).toBe(true);
    release();
    await vi.waitFor(() => expect(runOf(page.get(), 'document').busy).toBe(false));
    // An opening that still reads the task as running (the resumed turn's answer not yet stored when it
    // read) leaves it to the resumption that already ran.
    await openConversation(expert('document'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(resumed).toHaveLength(1);
    running = true;
    await openConversation(expert('document'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(resumed).toHaveLength(1);
  });
});

describe('a turn of another page whose work the program holds ended', () => {
  const ended = [
    { id: 'design-1', anchorMessageId: 'u-2' },
    { id: 'visual-work-0', anchorMessageId: 'u-1' },
  ];
  test.each([
    ['all of it ended, under the newest request', ['design-1'], 'u-2', true],
    ['an older turn and the newest both ended', ['design-1', 'visual-work-0'], 'u-2', true],
    ['a task still under way beside the ended one', ['design-1', 'visual-work-2'], 'u-2', false],
    ['nothing under way: the turn may not have stored anything yet', [], 'u-2', false],
    ['only an older turn ended: the newest request has nothing ended', ['visual-work-0'], 'u-3', false],
    ['no request read', ['design-1'], null, false],
  ])('%s: %s', (_, underWay, newest, result) => {
    expect(turnWorkEnded(underWay, ended, newest)).toBe(result);
  });
});

describe('work that stopped with the page that ran it', () => {
  const card = (id: string, status: string): TaskCard => ({
    id, ownerExpertId: 'visual', anchorMessageId: 'u-1', kind: 'visual', title: '视觉任务准备', task: { taskId: id, status: status as 'running', progress: 75 }, expanded: false,
  });

  test.each([
    ['running', true, false, true],
    ['queued', true, false, true],
    ['billing_pending', true, false, true],
    ['previewed', true, false, false],
    ['waiting_user', true, false, false],
    ['completed', true, false, false],
    ['failed', true, false, false],
    ['running', false, false, false],
    ['running', true, true, false],
  ])('a %s card (from a snapshot: %s, carried on: %s) is interrupted: %s', (status, fromSnapshot, carried, interrupted) => {
    const found = interruptedCards([card('t-1', status), card('t-2', 'completed')], new Set(fromSnapshot ? ['t-1', 't-2'] : []), new Set(carried ? ['t-1'] : []));
    expect(found).toEqual(interrupted ? [{ ...card('t-1', status), task: { taskId: 't-1', status: 'failed', progress: 75 }, expanded: true, interrupted: true }] : []);
  });

  const KINDS: Array<[string, Record<string, unknown>]> = [
    ['visual-work-1', { kind: 'visual', title: '视觉任务准备' }],
    ['design-1', { kind: 'image' }],
    ['visual-video-1', { kind: 'video', title: '视频生成' }],
    ['visual-work-2', { kind: 'reverse', title: '视频反推分析' }],
    ['visual-work-3', { kind: 'office', title: '文档生成' }],
    ['document-work-1', { kind: 'document', title: '文档任务' }],
    ['copywriter-work-1', { kind: 'copywriting', title: '短视频脚本创作' }],
    ['manager-work-1', { kind: 'rpa', title: '抖店经营数据同步', marker: 'nuvra.rpa_task_snapshot', rpaMode: 'read' }],
  ];
  const written = () => calls('save_internal_task_snapshot').map((args) => args.message as MessageRecord);

  test('a card of every kind left running fails as interrupted, and its snapshot says so for the next opening', async () => {
    const records = [user(null), ...KINDS.map(([taskId, fields], index) => snapshot(taskId, fields, { status: index % 2 ? 'queued' : 'running', progress: 75 }))];
    install(records, { get_ecommerce_design_task: notInCore });
    await openConversation(VISUAL);
    const shown = () => cards().map((item) => [item.id, item.task.status, item.task.progress, item.expanded, item.interrupted]);
    const expected = KINDS.map(([taskId]) => [taskId, 'failed', 75, true, true]);
    expect(shown()).toEqual(expected);
    await vi.waitFor(() => expect(written()).toHaveLength(KINDS.length));
    const saved = written();
    expect(saved.map((item) => [item.id, item.taskId, JSON.parse(item.content).interrupted, JSON.parse(item.content).task.status])).toEqual(
      KINDS.map(([taskId, fields]) => [(fields.kind === 'rpa' ? 'rpa-task-snapshot-' : 'visual-task-snapshot-') + taskId, taskId, true, 'failed']),
    );
    expect(calls('record_experience_task_outcome')).toEqual(KINDS.map(([taskId]) => ({ taskId, outcome: 'failed', failureReason: 'task_failed' })));

    // After a reload the saved snapshots give the same cards, and nothing is written again.
    bridge.remove();
    install([user(null), ...saved], { get_ecommerce_design_task: notInCore });
    page.set({ cards: { tasks: {}, legal: {}, feedback: {} } });
    await openConversation(VISUAL);
    expect(shown()).toEqual(expected);
    expect(written()).toEqual([]);
  });

  // The program stopped while the turns ran and was started again: its run knew no claim of them when
  // this page took them over. A page that closed in this run leaves a task the run knows.
  test('work left under way by an earlier run of the program says the program stopped, not the page, now and at the next opening', async () => {
    const script = { kind: 'copywriting', title: '短视频脚本创作' };
    const records = [user(null), snapshot('copywriter-work-7', script, { status: 'running', progress: 45 }), snapshot('copywriter-work-8', script, { status: 'running', progress: 45 })];
    const renewal = () => ({ leaseMs: 30_000, heldElsewhere: [], unknownToThisRun: ['copywriter-work-7'] });
    install(records, { renew_task_claims: renewal });
    await openConversation(VISUAL);
    const shown = () => cards().map((item) => [item.id, item.task.status, item.interrupted, item.stoppedWithProgram]);
    const expected = [
      ['copywriter-work-7', 'failed', true, true],
      ['copywriter-work-8', 'failed', true, undefined],
    ];
    expect(shown()).toEqual(expected);
    await vi.waitFor(() => expect(written()).toHaveLength(2));
    const saved = written();
    expect(saved.map((item) => JSON.parse(item.content).stoppedWithProgram)).toEqual([true, undefined]);

    bridge.remove();
    install([user(null), ...saved]);
    page.set({ cards: { tasks: {}, legal: {}, feedback: {} } });
    await openConversation(VISUAL);
    expect(shown()).toEqual(expected);
    expect(written()).toEqual([]);
  });

  test('a design the program completed with no page open comes back completed with the pictures it delivered, and is stored so', async () => {
    install([user('visual-work-1'), snapshot('design-5', {}, { status: 'running', progress: 30, checkpoint: { executionBackend: 'direct_image_2' } }), designDelivery('design-5', 'aa', 'bb')], {
      get_ecommerce_design_task: () => ({ taskId: 'design-5', status: 'completed', progress: 100 }),
      get_completed_ecommerce_design_history: () => ({ taskId: 'design-5', outputs: [output('aa'), output('bb')], shotPlan: [] }),
    });
    await openConversation(VISUAL);
    expect(cardOf('design-5')).toMatchObject({ task: { status: 'completed' }, resultImages: [{ sha256: 'aa' }, { sha256: 'bb' }] });
    expect(cardOf('design-5')!.restoredAttachments!.map((item) => item.path)).toEqual(['/out/aa.png', '/out/bb.png']);
    await vi.waitFor(() => expect(written()).toHaveLength(1));
    expect(JSON.parse(written()[0]!.content)).toMatchObject({ task: { status: 'completed' }, resultImages: [{ sha256: 'aa' }, { sha256: 'bb' }] });
    expect(calls('save_message')).toEqual([]);
    expect(calls('recover_ecommerce_design_task')).toEqual([]);
  });

  test('work something carries on stays as it is: a design queued in the core, a turn of this page, a resumed document', async () => {
    const live: TaskCard = { ...card('visual-work-9', 'running'), task: { taskId: 'visual-work-9', status: 'running', progress: 55 } };
    page.set({ cards: { tasks: { visual: [live] }, legal: {}, feedback: {} } });
    install(
      [
        user(null),
        snapshot('design-5', {}, { status: 'running', progress: 22, checkpoint: { executionBackend: 'direct_image_2' } }),
        snapshot('visual-work-9', { kind: 'visual' }, { status: 'running', progress: 10 }),
      ],
      {
        get_ecommerce_design_task: () => ({ taskId: 'design-5', status: 'queued', progress: 22 }),
        recover_ecommerce_design_task: () => new Promise(() => undefined),
      },
    );
    await openConversation(VISUAL);
    expect(cards().map((item) => [item.id, item.task.status, item.interrupted])).toEqual([
      ['visual-work-9', 'running', undefined],
      ['design-5', 'queued', undefined],
    ]);

    // Of two document tasks left running, the one resumed carries on and the other stopped.
    bridge.remove();
    let endResumed!: () => void;
    setDocumentResumeHooks({ running: () => false, resume: () => new Promise<void>((resolve) => (endResumed = resolve)) });
    install([
      user('document-work-4', 'u-4'),
      snapshot('document-work-4', { kind: 'document', anchorMessageId: 'u-4', ownerExpertId: 'document' }, { status: 'running', progress: 40 }),
      snapshot('document-work-5', { kind: 'document', anchorMessageId: 'u-4', ownerExpertId: 'document' }, { status: 'running', progress: 30 }),
    ]);
    page.set({ activeExpertId: 'document' });
    await openConversation(expert('document'));
    expect(cards('document').map((item) => [item.id, item.task.status, item.interrupted])).toEqual([
      ['document-work-4', 'running', undefined],
      ['document-work-5', 'failed', true],
    ]);
    await vi.waitFor(() => expect(written().map((item) => item.taskId)).toEqual(['document-work-5']));
    // The resumed task ends, and with it its hold on the expert.
    endResumed();
  });

  test('a design the core runs on is followed to its end, and its pictures come from the designer\'s record', async () => {
    let core = { status: 'running', progress: 40 };
    // Cut off before its card recorded the checkpoint: the core is asked all the same.
    install([user('visual-work-1'), snapshot('design-5', {}, { status: 'queued', progress: 0 })], {
      get_ecommerce_design_task: () => ({ taskId: 'design-5', ...core }),
      get_completed_ecommerce_design_history: () => ({ taskId: 'design-5', outputs: [output('aa'), output('bb')], shotPlan: [] }),
    });
    vi.useFakeTimers();
    await openConversation(VISUAL);
    expect(cardOf('design-5')!.task).toMatchObject({ status: 'running', progress: 40 });
    core = { status: 'running', progress: 70 };
    await vi.advanceTimersByTimeAsync(1500);
    expect(cardOf('design-5')!.task).toMatchObject({ status: 'running', progress: 70 });
    core = { status: 'completed', progress: 100 };
    coreDelivers('design-5', 'aa', 'bb');
    await vi.advanceTimersByTimeAsync(1500);
    await vi.waitFor(() => expect(cardOf('design-5')?.task.status).toBe('completed'));
    expect(cardOf('design-5')!.restoredAttachments!.map((item) => item.path)).toEqual(['/out/aa.png', '/out/bb.png']);
    expect(calls('save_message')).toEqual([]);
    expect(page.get().messages.filter((item) => item.id === 'design-delivery-design-5').map((item) => item.attachments.map((file) => file.path))).toEqual([
      ['/out/aa.png', '/out/bb.png'],
    ]);
    expect(calls('recover_ecommerce_design_task')).toEqual([]);
    // Ended: no further reads.
    const reads = calls('get_ecommerce_design_task').length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(calls('get_ecommerce_design_task')).toHaveLength(reads);
  });

  test('work a live page runs elsewhere is shown and followed, never failed or taken over, until that page lets it go', async () => {
    // The claims as the core holds them: the tasks other pages hold; null while the core cannot say.
    let held: string[] | null = null;
    let progress = 30;
    const records = () => [
      user(null),
      snapshot('visual-work-1', { kind: 'visual', title: '视觉任务准备' }, { status: 'running', progress }),
      snapshot('design-5', {}, { status: 'running', progress: 10, checkpoint: { executionBackend: 'direct_image_2' } }),
    ];
    const heldOf = (args: Record<string, unknown>) => {
      if (held === null) throw new Error('store busy');
      return (args.taskIds as string[]).filter((id) => held!.includes(id));
    };
    install([], {
      get_messages: () => ({ items: records(), nextCursor: null, hasMore: false }),
      get_ecommerce_design_task: () => ({ taskId: 'design-5', status: 'running', progress: 40 }),
      get_task_claims: heldOf,
      renew_task_claims: (args) => ({ leaseMs: 30_000, heldElsewhere: heldOf(args) }),
    });
    vi.useFakeTimers();
    const shown = () => cards().map((item) => [item.id, item.task.status, item.task.progress, item.interrupted]);
    const taken = () => calls('renew_task_claims').map((args) => args.taskIds);
    // A take-over the core did not answer takes nothing: both are shown as stored and followed.
    await openConversation(VISUAL);
    expect(taken()).toEqual([expect.arrayContaining(['design-5', 'visual-work-1'])]);
    expect(shown()).toEqual([['visual-work-1', 'running', 30, undefined], ['design-5', 'running', 40, undefined]]);
    // Another page runs both: its stored progress shows here.
    held = ['visual-work-1', 'design-5'];
    progress = 60;
    await vi.advanceTimersByTimeAsync(1500);
    expect(shown()).toEqual([['visual-work-1', 'running', 60, undefined], ['design-5', 'running', 10, undefined]]);
    for (const name of ['save_internal_task_snapshot', 'record_experience_task_outcome', 'save_message']) expect(calls(name)).toEqual([]);

    // That page is gone; a third one took the design over first. Only what this page got is acted on:
    // the stopped card fails, once.
    held = ['design-5'];
    await vi.advanceTimersByTimeAsync(1500);
    await vi.waitFor(() => expect(shown()).toEqual([['visual-work-1', 'failed', 60, true], ['design-5', 'running', 40, undefined]]));
    expect(taken()[1]).toEqual(expect.arrayContaining(['design-5', 'visual-work-1']));
    await vi.waitFor(() => expect(calls('save_internal_task_snapshot').map((args) => (args.message as MessageRecord).taskId)).toEqual(['visual-work-1']));
    // The design is followed as the third page's: it is not read from the core, nor delivered here.
    const reads = calls('get_ecommerce_design_task').length;
    await vi.advanceTimersByTimeAsync(4500);
    expect(calls('get_ecommerce_design_task')).toHaveLength(reads);
    expect(calls('save_message')).toEqual([]);
  });

  test('a task another page ended and let go after this opening read the conversation is left as that page stored it', async () => {
    // Read first with its reply stored and its snapshot still running; by the take-over the page that ran
    // it has stored its end and let it go.
    let ended = false;
    const records = () => [
      user('copywriter-work-1'),
      message({ role: 'assistant', kind: 'task_card', taskId: 'copywriter-work-1', content: '脚本已完成' }),
      snapshot('copywriter-work-1', { kind: 'copywriting', title: '短视频脚本创作', ownerExpertId: 'copywriter' }, ended ? { status: 'completed', progress: 100 } : { status: 'running', progress: 80 }),
    ];
    install([], {
      get_messages: () => ({ items: records(), nextCursor: null, hasMore: false }),
      get_task_claims: () => [],
      renew_task_claims: () => {
        ended = true;
        return { leaseMs: 30_000, heldElsewhere: [] };
      },
    });
    await openConversation(expert('copywriter'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls('renew_task_claims').flatMap((args) => args.taskIds)).toContain('copywriter-work-1');
    for (const name of ['save_internal_task_snapshot', 'record_experience_task_outcome', 'save_message']) expect(calls(name)).toEqual([]);
  });

  test('while another page runs a turn of the expert, an opening takes nothing of the conversation over; once that turn ends, it does', async () => {
    // A card under way that no page claims: the other turn's own, or one stopped with its page.
    let turnHeld = true;
    const heldOf = (args: Record<string, unknown>) => (turnHeld ? (args.taskIds as string[]).filter((id) => id === turnClaimOf('visual')) : []);
    install([user('visual-work-1'), snapshot('visual-work-1', { kind: 'visual', title: '视觉任务准备' }, { status: 'running', progress: 30 })], {
      get_task_claims: heldOf,
      renew_task_claims: (args) => ({ leaseMs: 30_000, heldElsewhere: heldOf(args) }),
    });
    Object.assign(window, { addEventListener: () => undefined, removeEventListener: () => undefined });
    vi.useFakeTimers();
    const stop = startTaskClaims();
    try {
      const shown = () => cards().map((item) => [item.id, item.task.status, item.interrupted]);
      await openConversation(VISUAL);
      expect(shown()).toEqual([['visual-work-1', 'running', undefined]]);
      expect(page.get().turnsElsewhere).toEqual({ visual: true });
      expect(calls('renew_task_claims').flatMap((args) => args.taskIds)).not.toContain('visual-work-1');
      await vi.advanceTimersByTimeAsync(3000);
      expect(calls('save_internal_task_snapshot')).toEqual([]);

      turnHeld = false;
      await vi.advanceTimersByTimeAsync(1500);
      await vi.waitFor(() => expect(shown()).toEqual([['visual-work-1', 'failed', true]]));
      expect(page.get().turnsElsewhere).toEqual({});
    } finally {
      stop();
    }
  });

  test.each([
    ['gone (no event stream): the turn and its ended work are taken over at once, the expert takes sends', false],
    ['alive: the turn stays with it, and the end the program holds is kept while it is followed', true],
  ])('a design the program holds completed, whose turn a page holds that is %s', async (_, holderAlive) => {
    // The turn's page stored the design's card running; the program completed the design since.
    const ours = (args: Record<string, unknown>) => args.pageId as string;
    let turnHolder: string | null = 'page-crashed';
    const heldOf = (args: Record<string, unknown>, ended: readonly string[] = []) =>
      (args.taskIds as string[]).filter(
        (id) => (id === turnClaimOf('visual') || id === 'design-9') && turnHolder !== null && turnHolder !== ours(args) && (holderAlive || !ended.includes(id)),
      );
    install([user('visual-work-1'), snapshot('design-9', {}, { status: 'running', progress: 0 })], {
      get_ecommerce_design_task: () => ({ taskId: 'design-9', status: 'completed', progress: 100 }),
      get_completed_ecommerce_design_history: () => ({ taskId: 'design-9', outputs: [], shotPlan: [] }),
      get_task_claims: (args) => heldOf(args),
      renew_task_claims: (args) => {
        const elsewhere = heldOf(args, (args.ended as string[] | undefined) ?? []);
        if (!elsewhere.includes(turnClaimOf('visual')) && (args.taskIds as string[]).includes(turnClaimOf('visual'))) turnHolder = ours(args);
        const got = (args.taskIds as string[]).filter((id) => !elsewhere.includes(id));
        return { leaseMs: 30_000, heldElsewhere: elsewhere, generations: Object.fromEntries(got.map((id) => [id, 7])) };
      },
    });
    Object.assign(window, { addEventListener: () => undefined, removeEventListener: () => undefined });
    vi.useFakeTimers();
    const stop = startTaskClaims();
    try {
      const shown = () => cards().map((item) => [item.id, item.task.status]);
      await openConversation(VISUAL);
      expect(shown()).toEqual([['design-9', 'completed']]);
      const asked = calls('renew_task_claims').find((args) => (args.taskIds as string[]).includes(turnClaimOf('visual')));
      expect(asked?.ended).toEqual(expect.arrayContaining(['design-9', turnClaimOf('visual')]));
      expect(page.get().turnsElsewhere).toEqual(holderAlive ? { visual: true } : {});
      await vi.advanceTimersByTimeAsync(4500);
      expect(shown()).toEqual([['design-9', 'completed']]);
      // Taken over, the ended card is stored as the program holds it; followed, nothing is written here.
      const stored = calls('save_internal_task_snapshot').map((args) => JSON.parse((args.message as MessageRecord).content).task.status);
      expect(stored).toEqual(holderAlive ? [] : ['completed']);
    } finally {
      stop();
    }
  });

  test('a send turned away by another page\'s turn shows and follows that turn, however little of it this page heard; its line goes when the turn ends', async () => {
    let turnHeld = false;
    const heldOf = (args: Record<string, unknown>) => (turnHeld ? (args.taskIds as string[]).filter((id) => id === turnClaimOf('visual')) : []);
    let records: MessageRecord[] = [];
    install([], {
      get_messages: () => ({ items: records, nextCursor: null, hasMore: false }),
      get_task_claims: heldOf,
      renew_task_claims: (args) => ({ leaseMs: 30_000, heldElsewhere: heldOf(args) }),
      has_cloud_session: () => true,
    });
    Object.assign(window, { addEventListener: () => undefined, removeEventListener: () => undefined });
    vi.useFakeTimers();
    const stopClaims = startTaskClaims();
    const stopFollowing = followConversationChanges();
    // No turn of this page's runs: an earlier test's resumption may still hold the expert.
    releaseExpert('visual');
    try {
      await openConversation(VISUAL);
      // The other page's turn begins; this page hears nothing of it and sends.
      turnHeld = true;
      records = [user('visual-work-1'), snapshot('visual-work-1', { kind: 'visual', title: '视觉任务准备' }, { status: 'running', progress: 30 })];
      page.set({ composerText: '做一张海报' });
      await sendMessage();
      expect(runOf(page.get(), 'visual').error).toBe(TURN_ELSEWHERE_TEXT);
      await vi.advanceTimersByTimeAsync(1000);
      expect(cards().map((item) => [item.id, item.task.status])).toEqual([['visual-work-1', 'running']]);
      // The composer's note says it while the turn runs, once.
      expect(page.get().turnsElsewhere).toEqual({ visual: true });
      expect(runOf(page.get(), 'visual').error).toBe('');

      turnHeld = false;
      records = [user('visual-work-1'), snapshot('visual-work-1', { kind: 'visual', title: '视觉任务准备' }, { status: 'completed', progress: 100 })];
      await vi.advanceTimersByTimeAsync(3000);
      await vi.waitFor(() => expect(cards().map((item) => [item.id, item.task.status])).toEqual([['visual-work-1', 'completed']]));
      expect(page.get().turnsElsewhere).toEqual({});
      expect(runOf(page.get(), 'visual').error).toBe('');
      expect(page.get().composerText).toBe('做一张海报');
    } finally {
      stopFollowing();
      stopClaims();
    }
  });

  test.each([
    ['completed, without its delivery message', { status: 'completed', progress: 100 }],
    ['left running by a page closed before the core finished', { status: 'running', progress: 60, checkpoint: { executionBackend: 'direct_image_2' } }],
  ])('a paid design %s shows the pictures of the designer\'s record', async (_, task) => {
    install([user('visual-work-1'), snapshot('design-5', {}, task)], {
      get_ecommerce_design_task: () => ({ taskId: 'design-5', status: 'completed', progress: 100 }),
      get_completed_ecommerce_design_history: () => ({ taskId: 'design-5', outputs: [output('aa')], shotPlan: [] }),
    });
    await openConversation(VISUAL);
    expect(cardOf('design-5')).toMatchObject({ task: { status: 'completed', progress: 100 }, expanded: false, resultImages: [{ name: 'aa.png', sha256: 'aa' }] });
    expect(cardOf('design-5')!.restoredAttachments).toMatchObject([{ kind: 'image', path: '/out/aa.png', sha256: 'aa', width: 8 }]);
    expect(cardOf('design-5')!.interrupted).toBeUndefined();
  });
});

describe('legal and finance tasks around a reload', () => {
  const PLAN = ['classify', 'route', 'knowledge', 'web', 'draft', 'validate', 'generate', 'verify', 'persist'];
  // A legal task of the core, advanced as the page's calls ask.
  function legalCore(taskId: string, reached: string) {
    const at = PLAN.indexOf(reached);
    const task = {
      taskId,
      action: 'create',
      status: 'running',
      progress: 47,
      currentPhase: reached,
      steps: PLAN.map((phase, index) => ({ phase, title: phase, status: index < at ? 'completed' : index === at ? 'running' : 'queued' })),
    };
    const handlers: Record<string, FakeHandler> = {
      get_legal_task: () => structuredClone(task),
      advance_legal_task: (args) => {
        const step = task.steps.find((item) => item.phase === args.phase)!;
        if (args.outcome === 'fail') task.status = step.status = 'failed';
        else step.status = 'completed';
        return structuredClone(task);
      },
      complete_legal_task: () => {
        task.status = 'completed';
        return structuredClone(task);
      },
      get_local_file_library: () => [
        { id: 'workspace:/ws/legal-exports/' + taskId + '/采购合同.docx', name: '采购合同.docx', kind: 'document', mimeType: '', path: '/ws/legal-exports/' + taskId + '/采购合同.docx', sizeBytes: 9 },
        { id: 'workspace:/ws/legal-exports/legal-answer-9/其他.docx', name: '其他.docx', kind: 'document', mimeType: '', path: '/ws/legal-exports/legal-answer-9/其他.docx', sizeBytes: 9 },
      ],
    };
    return { task, handlers };
  }
  const legalCard = () => page.get().cards.legal.legal?.[0];

  test('a running task that no page drives fails as interrupted, with the files it wrote, in the card, the core and the next opening', async () => {
    const core = legalCore('legal-answer-1', 'generate');
    install([user('legal-answer-1')], core.handlers);
    page.set({ activeExpertId: 'legal' });
    await openConversation(expert('legal'));
    await vi.waitFor(() => expect(legalCard()?.restoredAttachments).toHaveLength(1));
    expect(legalCard()).toMatchObject({ status: 'failed', interrupted: true, expanded: true, restoredAttachments: [{ kind: 'file', name: '采购合同.docx' }] });
    expect(calls('advance_legal_task')).toEqual([{ taskId: 'legal-answer-1', phase: 'generate', outcome: 'fail', detail: '页面关闭时任务已中断，可重新发送。' }]);
    expect(core.task.status).toBe('failed');
    expect(calls('record_experience_task_outcome')).toEqual([{ taskId: 'legal-answer-1', outcome: 'failed', failureReason: 'task_failed' }]);
    const marker = calls('save_internal_task_snapshot').map((args) => args.message as MessageRecord);
    expect(marker).toMatchObject([{ id: 'legal-task-snapshot-legal-answer-1', role: 'system', kind: 'task_card', taskId: 'legal-answer-1' }]);

    // The next opening reads the failed task and the stored interruption: the same card, nothing ended again.
    bridge.remove();
    install([user('legal-answer-1'), ...marker], core.handlers);
    page.set({ cards: { tasks: {}, legal: {}, feedback: {} } });
    await openConversation(expert('legal'));
    expect(legalCard()).toMatchObject({ status: 'failed', interrupted: true, expanded: true });
    expect(calls('advance_legal_task')).toEqual([]);
  });

  test('a running task whose reply is stored comes back completed, and its core task is completed', async () => {
    const core = legalCore('finance-answer-1', 'persist');
    install([user('finance-answer-1'), message({ role: 'assistant', kind: 'file', taskId: 'finance-answer-1', content: '文件已制作完成：利润表.xlsx' })], core.handlers);
    page.set({ activeExpertId: 'finance' });
    await openConversation(expert('finance'));
    expect(page.get().cards.legal.finance).toMatchObject([{ status: 'completed', progress: 100, expanded: false }]);
    await vi.waitFor(() => expect(core.task.status).toBe('completed'));
    expect(calls('advance_legal_task')).toEqual([{ taskId: 'finance-answer-1', phase: 'persist', outcome: 'complete', detail: null }]);
  });

  test('a task its page completes after this page read it is not completed again', async () => {
    const core = legalCore('finance-answer-1', 'persist');
    const read = core.handlers.get_legal_task;
    let reads = 0;
    // The first read is the opening's; by the next one the page that ran the task has completed it.
    core.handlers.get_legal_task = (args) => {
      if (++reads === 2) core.task.status = 'completed';
      return read(args);
    };
    install([user('finance-answer-1'), message({ role: 'assistant', kind: 'file', taskId: 'finance-answer-1', content: '文件已制作完成：利润表.xlsx' })], core.handlers);
    page.set({ activeExpertId: 'finance' });
    await openConversation(expert('finance'));
    expect(page.get().cards.legal.finance).toMatchObject([{ status: 'completed', progress: 100 }]);
    await vi.waitFor(() => expect(reads).toBe(2));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls('advance_legal_task')).toEqual([]);
    expect(calls('complete_legal_task')).toEqual([]);
  });

  test('a task this page runs is left to its turn', async () => {
    const core = legalCore('legal-answer-1', 'draft');
    install([user('legal-answer-1')], core.handlers);
    const live = { id: 'legal-answer-1', ownerExpertId: 'legal', anchorMessageId: 'u-1', title: '合同起草', status: 'running' as const, progress: 47, phase: 'draft', route: 'legal', expanded: true, steps: [] };
    page.set({ activeExpertId: 'legal', cards: { tasks: {}, legal: { legal: [live] }, feedback: {} } });
    await openConversation(expert('legal'));
    expect(legalCard()).toEqual(live);
    expect(calls('advance_legal_task')).toEqual([]);
    expect(core.task.status).toBe('running');
  });
});

describe('what the core says of a design at opening', () => {
  const running = () => [user('visual-work-1'), snapshot('design-5', {}, { status: 'running', progress: 40 })];
  const written = () => calls('save_internal_task_snapshot').map((args) => JSON.parse((args.message as MessageRecord).content).task);

  test('a failed read leaves the card as it was, saves nothing, and asks again until the core answers', async () => {
    let answer: () => unknown = () => {
      throw new Error('磁盘空间不足');
    };
    install(running(), {
      get_ecommerce_design_task: () => answer(),
      get_completed_ecommerce_design_history: () => ({ taskId: 'design-5', outputs: [output('aa')], shotPlan: [] }),
    });
    vi.useFakeTimers();
    await openConversation(VISUAL);
    expect(cardOf('design-5')).toMatchObject({ task: { status: 'running', progress: 40 } });
    expect(cardOf('design-5')!.interrupted).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1500);
    expect(written()).toEqual([]);
    expect(calls('record_experience_task_outcome')).toEqual([]);
    answer = () => ({ taskId: 'design-5', status: 'completed', progress: 100 });
    await vi.advanceTimersByTimeAsync(1500);
    await vi.waitFor(() => expect(cardOf('design-5')?.task.status).toBe('completed'));
    expect(cardOf('design-5')!.restoredAttachments).toMatchObject([{ path: '/out/aa.png' }]);
  });

  test.each([
    ['cancelled', 'task_cancelled'],
    ['failed', 'task_failed'],
  ])('a design %s in the core is shown and kept as the core ended it', async (status, reason) => {
    install(running(), { get_ecommerce_design_task: () => ({ taskId: 'design-5', status, progress: 52 }) });
    await openConversation(VISUAL);
    expect(cardOf('design-5')).toMatchObject({ task: { status, progress: 52 }, expanded: true });
    expect(cardOf('design-5')!.interrupted).toBeUndefined();
    await vi.waitFor(() => expect(written()).toMatchObject([{ status, progress: 52 }]));
    expect(calls('record_experience_task_outcome')).toEqual([{ taskId: 'design-5', outcome: 'failed', failureReason: reason }]);
  });
});

describe('a stored reply is the truth for its task', () => {
  const DOCUMENT_SNAPSHOT = { kind: 'document', title: 'PPT 制作', anchorMessageId: 'u-4', ownerExpertId: 'document' };

  test('a task left running beside its reply comes back completed under its own title, never resumed', async () => {
    const resumed: DocumentResume[] = [];
    setDocumentResumeHooks({ running: () => false, resume: async (_, record) => void resumed.push(record) });
    install([
      user('document-work-4', 'u-4'),
      snapshot('document-work-4', DOCUMENT_SNAPSHOT, { status: 'running', progress: 90, currentStepId: 'verify-document' }),
      message({ role: 'assistant', kind: 'task_card', taskId: 'document-work-4', content: '文件已制作完成：示例演示文稿.pptx', attachments: [file('file', '/ws/示例演示文稿.pptx')] }),
    ]);
    page.set({ activeExpertId: 'document' });
    await openConversation(expert('document'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(cards('document')).toMatchObject([{ id: 'document-work-4', title: 'PPT 制作', task: { status: 'completed', progress: 100 }, expanded: false }]);
    expect(resumed).toEqual([]);
    await vi.waitFor(() => expect(calls('save_internal_task_snapshot')).toHaveLength(1));
    expect(JSON.parse((calls('save_internal_task_snapshot')[0]!.message as MessageRecord).content)).toMatchObject({ title: 'PPT 制作', task: { status: 'completed', progress: 100 } });
    expect(calls('record_experience_task_outcome')).toEqual([{ taskId: 'document-work-4', outcome: 'success', failureReason: null }]);
  });

  // A deck's files are left to the document turn, which answers with them when they are whole.
  test.each([
    ['a PDF: it stops with that file on its card instead of running again', '/ws/document-pdf/document-work-4/合并后的PDF.pdf', false],
    ['a deck: it goes to its resumption', '/ws/document-presentations/document-work-7/示例演示文稿.pptx', true],
  ])('a task that wrote %s', async (_name, written, resumes) => {
    const resumed: DocumentResume[] = [];
    setDocumentResumeHooks({ running: () => false, resume: async (_, record) => void resumed.push(record) });
    const name = written.split('/').at(-1)!;
    const taskId = written.split('/').at(-2)!;
    install(
      [user(taskId, 'u-4'), snapshot(taskId, DOCUMENT_SNAPSHOT, { status: 'running', progress: 70 })],
      {
        get_local_file_library: () => [
          { id: 'workspace:' + written, name, kind: 'other', mimeType: '', path: written, sizeBytes: 9 },
          { id: 'workspace:/ws/document/' + taskId + '/presentation-images/a.png', name: 'a.png', kind: 'image', mimeType: '', path: '/ws/document/' + taskId + '/presentation-images/a.png', sizeBytes: 9 },
        ],
      },
    );
    page.set({ activeExpertId: 'document' });
    await openConversation(expert('document'));
    if (resumes) {
      await vi.waitFor(() => expect(resumed.map((record) => record.taskId)).toEqual([taskId]));
      expect(cards('document')[0]!.interrupted).toBeUndefined();
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(resumed).toEqual([]);
    expect(cards('document')).toMatchObject([{ task: { status: 'failed' }, interrupted: true, restoredAttachments: [{ kind: 'file', name, path: written }] }]);
  });
});

describe('a bot message offered again after the page that ran its turn went while its paid run went on', () => {
  const offered = (interruptions: number, resume: string) => ({
    journalId: 7,
    generation: 2,
    expertId: 'visual',
    eventType: 'message.received',
    payload: { deliveryId: 'msg-1', channel: 'feishu', text: '做一张海报', mediaPaths: [], interruptions, resume },
  });
  const delivery = (id: string) =>
    message({ role: 'assistant', kind: 'tool_result', taskId: 'design-9', content: '图片已生成并保存，共 1 张。', attachments: [file('image', id)] });

  // The earlier turn's message and the card of the design it made, then what was saved since; `core` is the
  // design task as the program holds it (null: it never passed its preview).
  function installOffered(core: () => Record<string, unknown> | null, saved: MessageRecord[] = []) {
    install([], {
      get_messages: () => ({ items: [user('channel-msg-1'), snapshot('design-9', {}, { status: 'running', progress: 30 }), ...saved], nextCursor: null, hasMore: false }),
      save_message: (args) => void saved.push(args.message as MessageRecord),
      get_ecommerce_design_task: () => {
        const task = core();
        if (!task) throw new Error('task not found: design-9');
        return { taskId: 'design-9', ...task };
      },
      get_completed_ecommerce_design_history: () => ({ taskId: 'design-9', outputs: [output('aa')] }),
      begin_channel_message: () => true,
      reply_channel_message: () => null,
      has_cloud_session: () => true,
      validate_employee_execution: () => {
        throw new Error('routed again');
      },
    });
    return saved;
  }

  test('follows the design the program runs on to its end and answers once with its picture; nothing runs again', async () => {
    let core = { status: 'running', progress: 40 };
    const saved = installOffered(() => core);
    vi.useFakeTimers();
    const turn = runChannelTurn(offered(1, 'rerun'), page.get().identityEpoch);
    await vi.advanceTimersByTimeAsync(1500);
    expect(cardOf('design-9')?.task).toMatchObject({ status: 'running', progress: 40 });
    // The program completes the design and stores its delivery in the same write.
    core = { status: 'completed', progress: 100 };
    saved.push(delivery('/out/aa.png'));
    await vi.advanceTimersByTimeAsync(1500);
    await turn;
    expect(calls('save_message')).toEqual([]);
    expect(calls('reply_channel_message')).toEqual([
      { expertId: 'visual', generation: 2, deliveryId: 'msg-1', text: '图片已生成并保存，共 1 张。', attachmentIds: [saved[0]!.attachments[0]!.id] },
    ]);
    expect(cardOf('design-9')?.task.status).toBe('completed');
    expect(calls('validate_employee_execution')).toEqual([]);
    expect(calls('preview_ecommerce_design')).toEqual([]);
  });

  test('follows the video job that the cut turn created to its file and answers once with it; no second job', async () => {
    const { taskId, fields, creation, handlers, delivered } = creations.video;
    const saved: MessageRecord[] = [];
    install([], {
      ...handlers,
      get_messages: () => ({ items: [user('channel-msg-1'), snapshot(taskId, fields, { status: 'running', progress: 20, jobCreation: creation }), ...saved], nextCursor: null, hasMore: false }),
      save_message: (args) => void saved.push(args.message as MessageRecord),
      begin_channel_message: () => true,
      reply_channel_message: () => null,
      has_cloud_session: () => true,
    });
    vi.useFakeTimers();
    const turn = runChannelTurn(offered(1, 'rerun'), page.get().identityEpoch);
    await vi.advanceTimersByTimeAsync(5000);
    await turn;
    // The same arguments, and so the same idempotency key: the cloud answers with the job it has.
    expect(calls(creation.command)).toEqual([creation.args]);
    const video = saved.find((record) => record.taskId === taskId)!;
    expect(calls('reply_channel_message')).toEqual([
      { expertId: 'visual', generation: 2, deliveryId: 'msg-1', text: delivered, attachmentIds: [video.attachments[0]!.id] },
    ]);
    expect(calls('validate_employee_execution')).toEqual([]);
  });

  test('a design the program completed and delivered with no page: the answer takes its picture, and the card is stored completed once', async () => {
    installOffered(() => ({ status: 'completed', progress: 100 }), [delivery('/out/aa.png')]);
    vi.useFakeTimers();
    const turn = runChannelTurn(offered(1, 'rerun'), page.get().identityEpoch);
    await vi.advanceTimersByTimeAsync(1500);
    await turn;
    expect(calls('reply_channel_message').map((args) => args.text)).toEqual(['图片已生成并保存，共 1 张。']);
    await vi.advanceTimersByTimeAsync(100);
    const stored = calls('save_internal_task_snapshot').map((args) => JSON.parse((args.message as MessageRecord).content));
    expect(stored).toMatchObject([{ taskId: 'design-9', task: { status: 'completed', progress: 100 }, resultImages: [{ sha256: 'aa' }] }]);
    expect(calls('record_experience_task_outcome')).toEqual([{ taskId: 'design-9', outcome: 'success', failureReason: null }]);
    expect(calls('save_message')).toEqual([]);
  });

  test.each([
    ['delivered already (by another page)', () => ({ status: 'completed', progress: 100 }), [delivery('/out/aa.png')], '图片已生成并保存，共 1 张。', false],
    ['failed in the program', () => ({ status: 'failed', progress: 60 }), [], '任务处理失败：' + EARLIER_DESIGN_FAILED_TEXT, false],
    ['that never passed its preview', () => null, [], '任务处理失败：routed again', true],
  ])('a design %s: the answer says so, and the turn runs again only when none was begun', async (_, core, saved, text, routed) => {
    installOffered(core, [...saved]);
    vi.useFakeTimers();
    const turn = runChannelTurn(offered(1, 'rerun'), page.get().identityEpoch);
    await vi.advanceTimersByTimeAsync(1500);
    await turn;
    expect(calls('reply_channel_message').map((args) => args.text)).toEqual([text]);
    expect(calls('validate_employee_execution')).toHaveLength(routed ? 1 : 0);
    expect(calls('save_message').filter((args) => (args.message as MessageRecord).taskId === 'design-9')).toEqual([]);
  });
});
