import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../bridge/fakeBridge';
import { DEFAULT_EXPERTS } from '../../experts/templates';
import type { TemplateId } from '../../experts/types';
import { StructuredReply } from '../../reply';
import { initialPageState, page } from '../../state/pageState';
import type { PageAttachment } from '../../types/messages';
import { LegalTaskCardView } from './LegalTaskCardView';
import { MessageMedia } from './MessageMedia';
import { LatestTaskSection, TaskDetailsDialog } from './TaskDetails';
import { TaskCardView, type TaskCardContext } from './TaskCardView';
import { TranscriptCards } from './TranscriptCards';
import type { CardTask, LegalTaskCard, TaskCard } from '../../types/cards';

const idle: TaskCardContext = { runState: 'idle', executionMode: 'auto', pendingVideoTaskId: null, staged: false, copied: false };

function card(kind: TaskCard['kind'], task: Partial<CardTask>, extra: Partial<TaskCard> = {}): TaskCard {
  return {
    id: 'task-1',
    ownerExpertId: 'visual',
    anchorMessageId: 'message-1',
    kind,
    title: '卡片标题',
    expanded: true,
    task: { taskId: 'task-1', status: 'running', progress: 0, ...task },
    ...extra,
  };
}

const render = (subject: TaskCard, context: Partial<TaskCardContext> = {}) =>
  renderToStaticMarkup(createElement(TaskCardView, { card: subject, context: { ...idle, ...context } }));

// The state class of each step, in order.
const stepClasses = (html: string) => [...html.matchAll(/<li class="step (\w+)"/g)].map((match) => match[1]);

const preview = {
  previewId: 'preview-1',
  taskId: 'task-1',
  capabilityVersion: 'cap-7',
  estimatedPoints: 1234.56789,
  input: { count: 4, size: '1024x1024' },
  acceptanceCriteria: ['商品主体完整', '无文字错误'],
};

beforeEach(() => page.set(initialPageState()));

describe('execution card', () => {
  it.each([
    ['current step after the task id', card('image', { currentStepId: 'task-1-wait-job', progress: 3 }), ['done', 'done', 'running', 'waiting', 'waiting']],
    ['failed at its last threshold', card('image', { status: 'failed', progress: 99 }), ['done', 'done', 'done', 'done', 'failed']],
    ['running document at 50', card('document', { progress: 50 }), ['done', 'done', 'running', 'waiting', 'waiting']],
  ])('draws the steps of a card %s', (_name, subject, states) => {
    const html = render(subject);
    expect(html).toContain('class="execution-card design-execution"');
    expect(stepClasses(html)).toEqual(states);
  });

  it('draws a previewed visual card as an execution card reading 正在执行', () => {
    const html = render(card('visual', { status: 'previewed', progress: 20 }));
    expect(html).toContain('execution-card design-execution');
    expect(html).not.toContain('design-preview-band');
    expect(html).toContain('<span class="run-status previewed">正在执行</span>');
    expect(html).toContain('20%');
  });

  it('shows the status word with the status as class, the progress capped at 100, and no steps when folded', () => {
    const html = render(card('rpa', { status: 'waiting_user', progress: 130 }, { rpaMode: 'navigate', expanded: false }));
    expect(html).toContain('class="execution-card design-execution collapsed"');
    expect(html).toContain('<span class="run-status waiting_user">等待登录</span>');
    expect(html).toContain('100%');
    expect(html).toContain('展开任务过程');
    expect(stepClasses(html)).toEqual([]);
    expect(render(card('rpa', { status: 'waiting_user' }, { rpaMode: 'write' }))).toContain('等待补充');
  });

  it('says under the header of an interrupted card that its work stopped with the page', () => {
    const line = '<p class="card-note">页面关闭时任务已中断，可重新发送。</p>';
    const html = render(card('visual', { status: 'failed', progress: 75 }, { interrupted: true, expanded: false }));
    expect(html).toContain('<span class="run-status failed">执行失败</span>');
    expect(html).toContain(line);
    expect(render(card('visual', { status: 'failed', progress: 75 }))).not.toContain('card-note');
  });

  it('says the program stopped when it did, and that it recovers a paid run a restart cut, never a failure', () => {
    const stopped = render(card('copywriting', { status: 'failed', progress: 45 }, { interrupted: true, stoppedWithProgram: true }));
    expect(stopped).toContain('<p class="card-note">Orvane电商助手程序在执行这一步时停止运行，这一步没有完成，可重新发送。</p>');
    expect(stopped).not.toContain('页面关闭时');
    const recovering = render(card('image', { status: 'queued', progress: 32 }, { recoversAfterRestart: true }));
    expect(recovering).toContain('<span class="run-status queued">正在执行</span>');
    expect(recovering).toContain('<p class="card-note">Orvane电商助手程序已重新启动，这项任务正在恢复，不会重复扣费；请刷新本页面后查看结果。</p>');
    expect(render(card('image', { status: 'completed', progress: 100 }, { recoversAfterRestart: true }))).not.toContain('card-note');
  });

  it('offers cancelling only for a running image card', () => {
    expect(render(card('image', { status: 'running' }))).toContain('title="取消任务"');
    expect(render(card('image', { status: 'queued' }))).not.toContain('取消任务');
    expect(render(card('video', { status: 'running' }))).not.toContain('取消任务');
    expect(render(card('image', {}))).toContain('收起任务过程');
  });
});

describe('preview band', () => {
  const previewed = (extra: Partial<TaskCard> = {}) => card('image', { status: 'previewed' }, { preview, ...extra });

  it('shows the design, its price in zh-CN with four fraction digits, and its acceptance criteria', () => {
    const html = render(previewed());
    expect(html).toContain('design-preview-band');
    expect(html).not.toContain('execution-card');
    expect(html).toContain('4 张 · 1024x1024 · 能力版本 cap-7');
    expect(html).toContain('1,234.5679 点');
    expect(html).toContain('商品主体完整');
    expect(html).toContain('无文字错误');
    expect(html).toContain('等待确认');
    expect(html).toContain('0%');
  });

  it.each([
    ['confirmation required, idle', { requiresConfirmation: true }, {}, ['确认并执行', '取消']],
    ['mode confirm, idle', {}, { executionMode: 'confirm' as const }, ['确认并执行', '取消']],
    ['confirmation required, running', { requiresConfirmation: true }, { runState: 'running' as const }, []],
    ['confirmation required, preview being made', { requiresConfirmation: true }, { runState: 'preview' as const }, []],
    ['mode auto without confirmation', {}, {}, []],
  ])('buttons: %s', (_name, extra, context, buttons) => {
    const html = render(previewed(extra), context);
    const shown = [...html.matchAll(/<div class="preview-actions">(.*?)<\/div>/g)].flatMap((match) =>
      [...match[1]!.matchAll(/<button[^>]*>([^<]*)<\/button>/g)].map((button) => button[1]),
    );
    expect(shown).toEqual(buttons);
  });

  it('confirms a pending video of its own, with the video line and no price', () => {
    const video = card('video', { status: 'previewed' }, { videoMeta: { aspectRatio: '9:16', resolution: '2K', routerModel: 'router-1' } });
    const own = render(video, { pendingVideoTaskId: 'task-1' });
    expect(own).toContain('9:16 · 2K · router-1');
    expect(own).not.toContain(' 点');
    expect(own).toContain('确认并执行');
    expect(render(video, { pendingVideoTaskId: 'task-2' })).not.toContain('确认并执行');
    expect(render(video, { pendingVideoTaskId: 'task-1', runState: 'running' })).not.toContain('确认并执行');
  });
});

describe('result bands', () => {
  it('shows the report with one tile per output and the report button', () => {
    const report = {
      taskId: 'task-1',
      outputs: [
        { filename: 'main-1.png', path: '/w/main-1.png', width: 1024, height: 1536, sizeBytes: 204_902, sha256: 'a' },
        { filename: 'main-2.png', path: '/w/main-2.png', width: 800, height: 800, sizeBytes: 1024, sha256: 'b' },
      ],
      reportPath: '/w/report.json',
    };
    const html = render(card('image', { status: 'completed', progress: 100 }, { report }));
    expect(html).toContain('结果验收通过');
    expect(html).toContain('2 张图片 · 报告已保存');
    expect(html).toContain('1024 × 1536 · 200.1 KB');
    expect(html).toContain('800 × 800 · 1.0 KB');
    expect(html.match(/title="打开原图"/g)).toHaveLength(2);
    expect(html.match(/title="打开所在文件夹"/g)).toHaveLength(2);
    expect(html).toContain('loading="lazy"');
    expect(html).toContain('查看任务报告');
    expect(html).toContain('title="复制结果"');
    expect(html).toContain('title="引用结果"');
    expect(render(card('image', { status: 'completed' }, { report }), { copied: true })).toContain('已复制');
  });

  it('shows restored pictures, with their size when both sides are known', () => {
    const restored: PageAttachment[] = [
      { id: 'a1', kind: 'image', name: 'old-1.png', path: '/w/old-1.png', sizeBytes: 2048, mimeType: 'image/png', width: 640, height: 480 },
      { id: 'a2', kind: 'image', name: 'old-2.png', path: '/w/old-2.png', sizeBytes: 512, mimeType: 'image/png', width: 640 },
      { id: 'a3', kind: 'file', name: 'notes.txt', path: '/w/notes.txt', sizeBytes: 5, mimeType: 'text/plain' },
    ];
    const html = render(card('image', { status: 'completed' }, { restoredAttachments: restored }));
    expect(html).toContain('2 张图片已保存');
    expect(html).toContain('640 × 480 · 2.0 KB');
    expect(html).toContain('>0.5 KB<');
    expect(html).not.toContain('notes.txt');
  });

  it('shows the videos of a video card', () => {
    const html = render(card('video', { status: 'completed' }, { outputPaths: ['/w/v/clip.mp4'] }));
    expect(html).toContain('视频生成完成');
    expect(html).toContain('1 个视频已保存');
    expect(html).toContain('<video controls="" preload="metadata" src="/w/v/clip.mp4">');
    expect(html).toContain('title="打开视频文件">clip.mp4</button>');
    expect(render(card('reverse', { status: 'completed' }, { outputPaths: ['/w/v/clip.mp4'] }))).not.toContain('视频生成完成');
  });

  it('loads pictures from their asset address inside the shell', () => {
    const bridge = installFakeBridge();
    try {
      const html = render(card('video', { status: 'completed' }, { outputPaths: ['/w/v/clip.mp4'] }));
      expect(html).toContain('src="asset://localhost/%2Fw%2Fv%2Fclip.mp4"');
    } finally {
      bridge.remove();
    }
  });

  it('offers feedback at the end of a completed card with a staged candidate only', () => {
    expect(render(card('office', { status: 'completed' }), { staged: true })).toContain('结果反馈（用于深度学习，更聪明）');
    expect(render(card('office', { status: 'completed' }))).not.toContain('结果反馈');
    expect(render(card('office', { status: 'running' }), { staged: true })).not.toContain('结果反馈');
  });
});

describe('legal task card', () => {
  const legal = (status: LegalTaskCard['status'], phase: string, progress: number, expanded = true): LegalTaskCard => ({
    id: 'legal-answer-1',
    ownerExpertId: 'legal',
    anchorMessageId: 'message-1',
    title: '法律咨询分析',
    status,
    progress,
    phase,
    route: 'legal',
    expanded,
    steps: [
      { phase: 'route', title: '理解问题', status: 'completed' },
      { phase: 'knowledge', title: '检索法律知识库', status: status === 'failed' ? 'failed' : 'running' },
      { phase: 'persist', title: '保存回复', status: 'pending' },
    ],
  });

  it.each([
    [legal('running', 'knowledge', 40), '正在执行', ['done', 'running', 'waiting']],
    [legal('failed', 'knowledge', 40), '执行失败', ['done', 'failed', 'waiting']],
    [legal('completed', 'done', 100), '已完成', ['done', 'done', 'done']],
  ])('%#: status word and step states', (subject, word, states) => {
    const html = renderToStaticMarkup(createElement(LegalTaskCardView, { card: subject, staged: false }));
    expect(html).toContain('class="execution-card legal-execution"');
    expect(html).toContain(`<span class="run-status ${subject.status}">${word}</span>`);
    expect(stepClasses(html)).toEqual(states);
    expect(html).toContain('已完成并写入任务记录');
  });

  it('describes stored step states and folds', () => {
    const html = renderToStaticMarkup(createElement(LegalTaskCardView, { card: legal('failed', 'knowledge', 40), staged: false }));
    expect(html).toContain('执行在此步骤停止');
    expect(html).toContain('等待任务执行器推进');
    const folded = renderToStaticMarkup(createElement(LegalTaskCardView, { card: legal('completed', 'done', 100, false), staged: true }));
    expect(folded).toContain('execution-card legal-execution collapsed');
    expect(stepClasses(folded)).toEqual([]);
    expect(folded).toContain('结果反馈');
  });
});

describe('message media', () => {
  const attachments: PageAttachment[] = [
    { id: 'a1', kind: 'image', name: '主图.png', path: '/w/主图.png', sizeBytes: 1, mimeType: 'image/png' },
    { id: 'a2', kind: 'video', name: 'clip.mp4', path: '/w/clip.mp4', sizeBytes: 1, mimeType: 'video/mp4' },
    { id: 'a3', kind: 'file', name: '合同.DOCX', path: '/w/合同.DOCX', sizeBytes: 1, mimeType: '' },
    { id: 'a4', kind: 'file', name: '说明.pdf', path: '/w/说明.pdf', sizeBytes: 1, mimeType: 'application/pdf' },
  ];

  it('lists images, videos and files, loading from the bare path outside the shell', () => {
    const html = renderToStaticMarkup(createElement(MessageMedia, { expertId: 'visual', attachments }));
    expect(html).toContain('<ul class="visual-message-media">');
    expect(html).toContain('title="打开原图"><img src="/w/主图.png" alt="主图.png" loading="lazy"/>');
    expect(html).toContain('<video controls="" preload="metadata" src="/w/clip.mp4">');
    expect(html).toContain('src="/file-icons/word.svg"');
    expect(html.match(/title="打开文件"/g)).toHaveLength(2);
    expect(html.match(/title="打开所在文件夹"/g)).toHaveLength(4);
    expect(renderToStaticMarkup(createElement(MessageMedia, { expertId: 'visual', attachments: [] }))).toBe('');
  });
});

describe('transcript and inspector', () => {
  function expert(template: TemplateId) {
    return DEFAULT_EXPERTS.find((entry) => entry.templateId === template)!;
  }

  const under = (template: TemplateId, messageId: string, lastUserMessage: boolean) =>
    renderToStaticMarkup(createElement(TranscriptCards, { expert: expert(template), messageId, lastUserMessage }));

  it('shows the cards anchored on a message and the placeholder only when nothing is anchored', () => {
    const visual = card('visual', {}, { anchorMessageId: 'message-2' });
    page.set({ cards: { ...page.get().cards, tasks: { visual: [visual] } }, runs: { visual: { busy: true, runState: 'idle', error: '' } } });
    expect(under('visual', 'message-2', true)).toContain('visual-task-turn');
    expect(under('visual', 'message-2', true)).not.toContain('请求已提交');
    expect(under('visual', 'message-3', true)).toContain('请求已提交');
    expect(under('visual', 'message-3', false)).toBe('');
    page.set({ runs: {} });
    expect(under('visual', 'message-3', true)).toBe('');
  });

  it('shows legal cards for legal and finance experts only', () => {
    const legalCard: LegalTaskCard = {
      id: 'legal-answer-2', ownerExpertId: 'legal', anchorMessageId: 'message-4', title: '合同审查', status: 'running',
      progress: 10, phase: 'route', route: 'legal', expanded: true, steps: [],
    };
    page.set({ cards: { ...page.get().cards, legal: { legal: [legalCard], visual: [{ ...legalCard, ownerExpertId: 'visual' }] } } });
    expect(under('legal', 'message-4', false)).toContain('合同审查');
    expect(under('visual', 'message-4', false)).toBe('');
  });

  it('shows the latest task of the shown expert in the inspector and the details dialog', () => {
    const section = (template: TemplateId) =>
      renderToStaticMarkup(createElement(LatestTaskSection, { expert: expert(template), modeLabel: '自动执行' }));
    expect(section('visual')).toContain('尚未创建');
    expect(section('visual')).toContain('未开始');
    expect(section('visual')).toContain('<button type="button" disabled="">暂无任务详情</button>');
    const report = { taskId: 'image-1', outputs: [], reportPath: '/w/report.json', estimatedPoints: 0.25 };
    const first = card('office', {}, { id: 'office-1', title: '旧任务' });
    const last = card('image', { status: 'running', progress: 60 }, { id: 'image-1', title: 'Nuvra商品主图', report });
    page.set({ cards: { ...page.get().cards, tasks: { visual: [first, last] } } });
    const html = section('visual');
    expect(html).toContain('Nuvra商品主图');
    expect(html).toContain('<dd class="running">正在执行</dd>');
    expect(html).toContain('<dd title="0.25 点">0.25 点</dd>');
    expect(html).toContain('查看任务详情');
    const dialog = renderToStaticMarkup(createElement(TaskDetailsDialog, { expert: expert('visual') }));
    expect(dialog).toContain('图片生成');
    expect(dialog).toContain('60%');
    expect(dialog).toContain('<dd title="image-1">image-1</dd>');
    expect(dialog).toContain('查看任务报告');
    // A copywriter shows its own cards, which do not carry the report button.
    page.set({ cards: { ...page.get().cards, tasks: { copywriter: [{ ...last, ownerExpertId: 'copywriter' }] } } });
    expect(renderToStaticMarkup(createElement(TaskDetailsDialog, { expert: expert('copywriter') }))).not.toContain('查看任务报告');
  });
});

describe('structured reply', () => {
  afterEach(() => page.set(initialPageState()));

  it('folds a talent table after five rows and cleans formulas', () => {
    const rows = Array.from({ length: 8 }, (_, index) => `| 达人${index + 1} | ${index} |`);
    const text = ['## 直播达人', '| 名称 | 粉丝 |', '| --- | --- |', ...rows, '## 结论', '\\text{利润} \\times2'].join('\n');
    const html = renderToStaticMarkup(createElement(StructuredReply, { text, onOpenUrl: () => undefined }));
    const [shown, rest] = html.split('查看其余 ');
    expect(shown!.match(/<td>达人\d<\/td>/g)).toHaveLength(5);
    expect(rest).toMatch(/^3 条/);
    expect(rest!.match(/<td>达人\d<\/td>/g)).toHaveLength(3);
    expect(html).toContain('利润 ×2');
  });
});
