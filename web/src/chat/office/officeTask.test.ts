import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../bridge/fakeBridge';
import { page } from '../../state/pageState';
import type { PageAttachment } from '../../types/messages';
import { checkedOfficeBody, generateOfficeFiles, NO_DESKTOP_COPY_TEXT, NO_OFFICE_BODY_TEXT, officeFileNames } from './officeFiles';
import { OFFICE_BODY_RULES, runOfficeTask, type OfficeTask } from './officeTask';

// The card registers and the attachment reader the task reaches, as spies.
const port = vi.hoisted(() => ({
  putTaskCard: vi.fn(),
  patchTaskCard: vi.fn(),
  updateCardTask: vi.fn(),
  failTaskCard: vi.fn(),
  collapseTaskCardSoon: vi.fn(),
  readDocumentPreview: vi.fn(),
}));
vi.mock('../cards/registers', () => ({
  putTaskCard: port.putTaskCard,
  patchTaskCard: port.patchTaskCard,
  updateCardTask: port.updateCardTask,
  failTaskCard: port.failTaskCard,
  collapseTaskCardSoon: port.collapseTaskCardSoon,
}));
vi.mock('../library', () => ({ readDocumentPreview: port.readDocumentPreview }));

const BODY = '# 文档正文\n# 店铺周报\n本周销量 120 单，较上周增长百分之八，主要来自直播间的新客，退款率保持在百分之二以下。';
const TABLE = '\n| 指标 | 数值 |\n| --- | --- |\n| 销量 | 120 |';

let bridge: FakeBridge;
let modelReply: unknown;
let desktop: boolean;

function file(name: string, kind: PageAttachment['kind'] = 'file'): PageAttachment {
  return { id: 'att-' + name, kind, name, path: '/data/' + name, sizeBytes: 3, mimeType: kind === 'image' ? 'image/png' : '' };
}

beforeEach(() => {
  modelReply = { output_text: BODY + TABLE };
  desktop = true;
  let visual = 0;
  bridge = installFakeBridge({
    run_cloud_chat: () => modelReply,
    get_conversations: () => ({ items: [{ id: 'conv-1' }], nextCursor: null, hasMore: false }),
    save_message: () => null,
    generate_legal_office_file: (args) => {
      const { format } = args.request as { format: string };
      const name = '店铺周报.' + format;
      return { path: '/work/t/' + name, name, kind: 'document', mimeType: 'application/x-' + format, sizeBytes: 100, desktopPath: desktop ? '/home/u/Desktop/' + name : null };
    },
    generate_copywriter_document_visual: () => {
      visual++;
      return { filename: 'visual-' + visual + '.png', path: '/work/t/visual-' + visual + '.png', width: 1024, height: 1536, sizeBytes: 9, sha256: 'ab' };
    },
  });
  vi.stubGlobal('fetch', async () => new Response(new Uint8Array([1, 2, 3])));
  page.set({ experts: [], account: null, composerMenu: null, switches: { document: { docx: true, xlsx: true } } });
  for (const spy of Object.values(port)) spy.mockReset();
  port.putTaskCard.mockResolvedValue(undefined);
  port.readDocumentPreview.mockResolvedValue({ text: '附件正文', truncated: false });
});

afterEach(() => {
  bridge.remove();
  vi.unstubAllGlobals();
});

function officeTask(fields: Partial<OfficeTask> = {}): OfficeTask {
  return {
    taskId: 'document-work-7',
    anchorMessageId: 'visual-message-1',
    prompt: '做一份店铺周报',
    title: '店铺周报',
    formats: ['docx'],
    saveToDesktop: true,
    systemPrompt: '你是文档专家。',
    sourceAttachments: [],
    documentVisuals: [],
    expertId: 'document',
    channel: false,
    ...fields,
  };
}

const systemMessage = () => {
  const request = bridge.argsOf('run_cloud_chat')[0]!.request as { messages: Array<{ role: string; content: string }> };
  return request.messages[0]!.content;
};

describe('runOfficeTask', () => {
  test('a Word task with two image sources and one visual: markers 1 to 3, the images embedded in order, the card to the end', async () => {
    const sources = [file('a.png', 'image'), file('brief.docx'), file('b.png', 'image')];
    const files = await runOfficeTask(officeTask({ sourceAttachments: sources, documentVisuals: [{ prompt: '封面', size: '1024x1536' }] }));

    expect(systemMessage()).toBe(
      '你是文档专家。\n' +
        OFFICE_BODY_RULES +
        '当前 DOCX 将按请求顺序嵌入 3 张已验证图片。必须在每张图片应出现的正文位置单独输出一行 Markdown 图片标记，依次使用 ![图片1](attachment://1) 至 ![图片3](attachment://3)；不得把图片集中放到文末，不得另写图片角色、位置或排版占位段落。',
    );
    const call = bridge.argsOf('run_cloud_chat')[0]!;
    expect(call).toMatchObject({ stepId: 'document-work-7-office-body', request: { taskId: 'document-work-7:office-body', extraPayload: { temperature: 0.2 } } });
    const user = (call.request as { messages: Array<{ content: Array<{ type: string; text?: string }> }> }).messages[1]!.content;
    expect(user.map((part) => part.type)).toEqual(['text', 'image_url', 'image_url']);
    expect(user[0]!.text).toBe('做一份店铺周报\n\n参考附件正文：\n《brief.docx》\n附件正文');

    expect(bridge.argsOf('generate_copywriter_document_visual')).toEqual([
      { expertId: 'document', parentTaskId: 'document-work-7', visualIndex: 1, prompt: '封面', size: '1024x1536' },
    ]);
    expect(bridge.argsOf('generate_legal_office_file')).toEqual([
      {
        expertId: 'document',
        request: {
          taskId: 'document-work-7',
          title: '店铺周报',
          content: '本周销量 120 单，较上周增长百分之八，主要来自直播间的新客，退款率保持在百分之二以下。' + TABLE,
          format: 'docx',
          saveToDesktop: true,
          imagePaths: ['/data/a.png', '/data/b.png', '/work/t/visual-1.png'],
        },
      },
    ]);
    expect(files.map((item) => [item.name, item.desktopPath])).toEqual([['店铺周报.docx', '/home/u/Desktop/店铺周报.docx']]);

    const saved = bridge.argsOf('save_message')[0]!.message as { kind: string; content: string; taskId: string; attachments: unknown[] };
    expect(saved).toMatchObject({ kind: 'task_card', taskId: 'document-work-7', content: '文件已制作完成并保存到桌面：店铺周报.docx。附件如下。' });
    expect(saved.attachments).toHaveLength(1);

    expect(port.putTaskCard).toHaveBeenCalledWith({
      id: 'document-work-7',
      ownerExpertId: 'document',
      anchorMessageId: 'visual-message-1',
      kind: 'office',
      title: 'Word 文档生成',
      task: { taskId: 'document-work-7', status: 'running', progress: 5, currentStepId: 'prepare-office' },
      expanded: true,
    });
    expect(port.patchTaskCard.mock.calls.map(([, fields]) => [fields.task.progress, fields.task.currentStepId])).toEqual([
      [10, 'prepare-office'],
      [40, 'generate-office'],
      [55, 'generate-office-visuals'],
      [85, 'verify-office'],
    ]);
    expect(port.updateCardTask).toHaveBeenCalledWith({ taskId: 'document-work-7', status: 'completed', progress: 100, currentStepId: 'persist-office' });
    expect(port.collapseTaskCardSoon).toHaveBeenCalledWith('document-work-7');
    expect(port.failTaskCard).not.toHaveBeenCalled();
  });

  test('Word and Excel give no image instruction even with images; one file per format, in order', async () => {
    const files = await runOfficeTask(officeTask({ formats: ['xlsx', 'docx'], sourceAttachments: [file('a.png', 'image')], saveToDesktop: false }));
    expect(systemMessage()).toBe('你是文档专家。\n' + OFFICE_BODY_RULES);
    expect(port.putTaskCard.mock.calls[0]![0].title).toBe('Word/Excel 文件生成');
    expect(officeFileNames(files)).toBe('店铺周报.xlsx、店铺周报.docx');
    expect(bridge.argsOf('save_message')[0]!.message).toMatchObject({ content: '文件已制作完成：店铺周报.xlsx、店铺周报.docx。已加入文件库，附件如下。' });
  });

  test.each([
    [['docx', 'xlsx'], { docx: true, xlsx: false }, false, 'Excel 表格工具已关闭，请在工具菜单中启用后重试。', 'tools'],
    [['docx', 'xlsx'], { docx: false, xlsx: false }, false, 'Word 文档工具已关闭，请在工具菜单中启用后重试。', 'tools'],
    // A bot turn fails the same way and opens nothing on the desktop.
    [['docx'], { docx: false, xlsx: true }, true, 'Word 文档工具已关闭，请在工具菜单中启用后重试。', null],
  ] as const)('formats %j with switches %j (bot turn: %s) fail before any model call', async (formats, switches, channel, text, menu) => {
    page.set({ switches: { document: switches } });
    await expect(runOfficeTask(officeTask({ formats, channel }))).rejects.toThrow(text);
    expect(bridge.calls).toEqual([]);
    expect(port.putTaskCard).not.toHaveBeenCalled();
    expect(page.get().composerMenu).toBe(menu);
  });

  test.each([
    ['a truncated source preview', { text: '半截', truncated: true }, '《brief.docx》正文读取不完整，请拆分文件后再处理。'],
    ['an empty source preview', { text: '  ', truncated: false }, '《brief.docx》未提取到正文，无法据此制作文件。'],
  ])('%s stops the task before the model call and fails the card', async (_case, preview, text) => {
    port.readDocumentPreview.mockResolvedValue(preview);
    await expect(runOfficeTask(officeTask({ sourceAttachments: [file('brief.docx')] }))).rejects.toThrow(text);
    expect(bridge.argsOf('run_cloud_chat')).toEqual([]);
    expect(port.failTaskCard).toHaveBeenCalledWith('document-work-7');
  });

  test.each([
    ['an empty answer', () => (modelReply = { output_text: ' ' }), '文档处理专家没有返回可写入文件的正文。'],
    ['a file without its desktop copy', () => (desktop = false), NO_DESKTOP_COPY_TEXT],
    ['an answer without a body heading', () => (modelReply = { output_text: '好的，马上为您制作。' }), NO_OFFICE_BODY_TEXT],
    ['a failed visual', () => bridge.handle('generate_copywriter_document_visual', () => Promise.reject(new Error('生图失败'))), '生图失败'],
  ])('%s fails the task and its card, and saves no reply', async (_case, arrange, text) => {
    arrange();
    await expect(runOfficeTask(officeTask({ documentVisuals: [{ prompt: 'p', size: 's' }] }))).rejects.toThrow(text);
    expect(port.failTaskCard).toHaveBeenCalledWith('document-work-7');
    expect(port.updateCardTask).not.toHaveBeenCalled();
    expect(bridge.argsOf('save_message')).toEqual([]);
  });

  test('illustrations run at most three at a time, each taking the next one in order', async () => {
    let running = 0;
    let most = 0;
    const releases: Array<() => void> = [];
    bridge.handle('generate_copywriter_document_visual', async (args) => {
      running++;
      most = Math.max(most, running);
      await new Promise<void>((resolve) => releases.push(resolve));
      running--;
      return { filename: 'v' + String(args.visualIndex) + '.png', path: '/v' + String(args.visualIndex), width: 1, height: 1, sizeBytes: 1, sha256: 'x' };
    });
    const visuals = Array.from({ length: 5 }, (_, index) => ({ prompt: 'p' + (index + 1), size: 's' }));
    let finished = false;
    const done = runOfficeTask(officeTask({ documentVisuals: visuals })).finally(() => (finished = true));
    // Lets the task run until it waits, then finishes one waiting illustration, until the task ends.
    for (let round = 0; round < 1000 && !finished; round++) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      releases.shift()?.();
    }
    await done;
    expect(most).toBe(3);
    expect(bridge.argsOf('generate_copywriter_document_visual').map((args) => args.prompt)).toEqual(['p1', 'p2', 'p3', 'p4', 'p5']);
    expect((bridge.argsOf('generate_legal_office_file')[0]!.request as { imagePaths: string[] }).imagePaths).toEqual(['/v1', '/v2', '/v3', '/v4', '/v5']);
  });
});

describe('generateOfficeFiles', () => {
  const request = (fields: Partial<Parameters<typeof generateOfficeFiles>[0]> = {}) => ({
    text: BODY + TABLE,
    title: '店铺周报',
    taskId: 't-1',
    formats: ['docx'] as const,
    saveToDesktop: false,
    images: [file('a.png', 'image'), file('a.pdf')],
    fileToReplace: null,
    expertId: 'document',
    ...fields,
  });

  test('outside the desktop shell, or without formats, nothing is written', async () => {
    expect(await generateOfficeFiles(request({ formats: [] }))).toEqual([]);
    bridge.remove();
    expect(await generateOfficeFiles(request())).toEqual([]);
  });

  test('a modification replaces the attachment in place', async () => {
    bridge.handle('replace_legal_office_file', () => ({ path: '/work/old.docx', name: 'old.docx', sizeBytes: 5 }));
    const [replaced] = await generateOfficeFiles(request({ fileToReplace: file('old.docx') }));
    expect(bridge.argsOf('replace_legal_office_file')[0]).toMatchObject({ sourceAttachmentId: 'att-old.docx', request: { imagePaths: ['/data/a.png'] } });
    expect(replaced).toMatchObject({ kind: 'file', name: 'old.docx', path: '/work/old.docx', desktopPath: null });
  });

  test('every body is checked before any file is written', async () => {
    await expect(generateOfficeFiles(request({ text: BODY, formats: ['docx', 'xlsx'] }))).rejects.toThrow(
      'Excel 任务没有返回可生成表格的标准行列数据，本次没有创建文件。',
    );
    expect(bridge.argsOf('generate_legal_office_file')).toEqual([]);
  });
});

describe('checkedOfficeBody by template', () => {
  const legalReply = '## 合同正文\n# 合作协议\n甲方：甲公司，乙方：乙公司。第一条 合作内容：' + '条款内容'.repeat(30) + '\n## 风险提示\n注意';
  test.each([
    ['finance', '## 报告正文\n' + '收入说明'.repeat(12) + '\n## 风险提示\n无', 'docx', '收入说明'.repeat(12)],
    ['legal', legalReply, 'docx', '甲方：甲公司，乙方：乙公司。第一条 合作内容：' + '条款内容'.repeat(30)],
    ['legal', '说明文字很长很长'.repeat(6) + '\n| a |\n| b |', 'xlsx', '说明文字很长很长'.repeat(6) + '\n| a |\n| b |'],
    ['document', BODY, 'docx', '# 店铺周报\n本周销量 120 单，较上周增长百分之八，主要来自直播间的新客，退款率保持在百分之二以下。'],
  ] as const)('%s, %#', (template, text, format, body) => {
    expect(checkedOfficeBody(template, text, '合作协议', format)).toBe(body);
  });

  test('a failed check is the reason and "，本次没有创建文件。"', () => {
    expect(() => checkedOfficeBody('legal', '## 合同正文\n太短', '合作协议', 'docx')).toThrow('文档正文过短，本次没有创建文件。');
  });
});
