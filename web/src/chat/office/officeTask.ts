// The Office task: the model writes the document body, optional illustrations are generated, the core
// writes the files, and a task card shows the work from start to the saved reply.

import { invokeCommand } from '../../bridge';
import { findExpert } from '../../experts/experts';
import { modelReplyText, officeFilesReadyText } from '../../reply';
import { page } from '../../state/pageState';
import { expertSwitches } from '../../state/switches';
import { buildImageContent, runCloudChat } from '../model';
import { collapseTaskCardSoon, failTaskCard, patchTaskCard, putTaskCard, updateCardTask } from '../cards/registers';
import type { DesignOutput, TaskCard } from '../../types/cards';
import { readDocumentPreview } from '../library';
import { saveChatMessage } from '../send';
import type { PageAttachment } from '../../types/messages';
import type { OfficeFormat } from './checks';
import { generateOfficeFiles } from './officeFiles';

export type OfficeStep = 'prepare-office' | 'generate-office' | 'generate-office-visuals' | 'verify-office' | 'persist-office';

export interface DocumentVisual {
  prompt: string;
  size: string;
}

export interface OfficeTask {
  taskId: string;
  anchorMessageId: string;
  prompt: string;
  title: string;
  formats: readonly OfficeFormat[];
  saveToDesktop: boolean;
  systemPrompt: string;
  sourceAttachments: readonly PageAttachment[];
  documentVisuals: readonly DocumentVisual[];
  expertId: string;
  // A bot turn's task: a closed switch fails it without opening the desktop's menu.
  channel: boolean;
}

export const OFFICE_BODY_RULES =
  '当前任务必须重新制作文件，不得用历史附件冒充新文件。第一行必须单独输出“# 文档正文”，正文标题从下一行开始；在该标记前不得输出解释、计划或执行状态。只输出本次文件的实际正文，不要写已完成、已保存、附件如下等执行状态。需要 XLSX 时使用标准 Markdown 表格表达所有行列。DOCX 中需要另起一页时，必须在分页位置单独输出一行 [[PAGE_BREAK]]，不得用自然语言描述分页。';

export const INCOMPLETE_OFFICE_FILES_TEXT = 'Office 文件生成不完整，本次任务没有完成。';

const MAX_VISUALS_AT_ONCE = 3;

export function officeCardTitle(formats: readonly OfficeFormat[]): string {
  const word = formats.includes('docx');
  const excel = formats.includes('xlsx');
  if (word && !excel) return 'Word 文档生成';
  if (excel && !word) return 'Excel 表格生成';
  return 'Word/Excel 文件生成';
}

/** The instruction to place each embedded image by its marker; only a Word-only file with images gets one. */
export function imageInstruction(formats: readonly OfficeFormat[], imageCount: number): string {
  if (imageCount === 0 || formats.length === 0 || formats.some((format) => format !== 'docx')) return '';
  return (
    '当前 DOCX 将按请求顺序嵌入 ' +
    imageCount +
    ' 张已验证图片。必须在每张图片应出现的正文位置单独输出一行 Markdown 图片标记，依次使用 ![图片1](attachment://1) 至 ![图片' +
    imageCount +
    '](attachment://' +
    imageCount +
    ')；不得把图片集中放到文末，不得另写图片角色、位置或排版占位段落。'
  );
}

// The Word and Excel switches of the expert for the formats asked for. A closed one fails with its text;
// a desktop turn also opens the tools menu, a bot turn opens nothing on the desktop.
export function requireOfficeSwitches(expertId: string, formats: readonly OfficeFormat[], channel: boolean): void {
  const switches = expertSwitches(expertId);
  const closed = formats.filter((format) => !switches[format]);
  if (closed.length === 0) return;
  if (!channel) page.set({ composerMenu: 'tools' });
  throw new Error((closed.includes('docx') ? 'Word 文档' : 'Excel 表格') + '工具已关闭，请在工具菜单中启用后重试。');
}

async function sourceTexts(sources: readonly PageAttachment[]): Promise<string[]> {
  const texts: string[] = [];
  for (const file of sources.filter((source) => source.kind === 'file')) {
    const preview = await readDocumentPreview(file);
    if (preview.truncated) throw new Error('《' + file.name + '》正文读取不完整，请拆分文件后再处理。');
    const text = preview.text ?? '';
    if (text.trim() === '') throw new Error('《' + file.name + '》未提取到正文，无法据此制作文件。');
    texts.push('《' + file.name + '》\n' + text);
  }
  return texts;
}

// The illustrations, at most three generated at a time, each call taking the next one in order.
async function generateVisuals(task: OfficeTask): Promise<PageAttachment[]> {
  const images: PageAttachment[] = [];
  let next = 0;
  let failed = false;
  const worker = async () => {
    while (!failed && next < task.documentVisuals.length) {
      const index = next++;
      const visual = task.documentVisuals[index]!;
      try {
        const answer = await invokeCommand<DesignOutput>('generate_copywriter_document_visual', {
          expertId: task.expertId,
          parentTaskId: task.taskId,
          visualIndex: index + 1,
          prompt: visual.prompt,
          size: visual.size,
        });
        images[index] = {
          id: 'copywriter-document-visual-' + task.taskId + '-' + (index + 1),
          kind: 'image',
          name: answer.filename,
          path: answer.path,
          width: answer.width,
          height: answer.height,
          sizeBytes: answer.sizeBytes,
          sha256: answer.sha256,
          mimeType: '',
        };
      } catch (error) {
        failed = true;
        throw error;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(MAX_VISUALS_AT_ONCE, task.documentVisuals.length) }, worker));
  return images;
}

/** Runs the Office task; resolves to the files saved with the reply. A failure fails the card and the caller. */
export async function runOfficeTask(task: OfficeTask): Promise<PageAttachment[]> {
  requireOfficeSwitches(task.expertId, task.formats, task.channel);
  const expert = findExpert(task.expertId);
  const card: TaskCard = {
    id: task.taskId,
    ownerExpertId: task.expertId,
    anchorMessageId: task.anchorMessageId,
    kind: 'office',
    title: officeCardTitle(task.formats),
    task: { taskId: task.taskId, status: 'running', progress: 5, currentStepId: 'prepare-office' },
    expanded: true,
  };
  const move = (progress: number, currentStepId: OfficeStep) =>
    patchTaskCard(task.taskId, { task: { ...card.task, progress, currentStepId } });

  try {
    await putTaskCard(card);
    move(10, 'prepare-office');

    const texts = await sourceTexts(task.sourceAttachments);
    const text = texts.length ? task.prompt + '\n\n参考附件正文：\n' + texts.join('\n\n') : task.prompt;
    const sourceImages = task.sourceAttachments.filter((source) => source.kind === 'image');
    const content = await buildImageContent(text, sourceImages);
    const instruction = imageInstruction(task.formats, sourceImages.length + task.documentVisuals.length);
    const answer = await runCloudChat({
      expertId: task.expertId,
      taskId: task.taskId,
      stepId: task.taskId + '-office-body',
      request: {
        prompt: task.prompt,
        messages: [
          { role: 'system', content: task.systemPrompt + '\n' + OFFICE_BODY_RULES + instruction },
          { role: 'user', content },
        ],
        taskId: task.taskId + ':office-body',
        extraPayload: { temperature: 0.2 },
      },
      memoryEnabled: expertSwitches(task.expertId).memory,
    });

    move(40, 'generate-office');
    const body = modelReplyText(answer);
    if (body === '') throw new Error((expert?.name ?? '') + '没有返回可写入文件的正文。');

    let images: PageAttachment[] = [...task.sourceAttachments];
    if (task.formats.includes('docx') && task.documentVisuals.length > 0) {
      move(55, 'generate-office-visuals');
      images = [...images, ...(await generateVisuals(task))];
    }

    const files = await generateOfficeFiles({
      text: body,
      title: task.title,
      taskId: task.taskId,
      formats: task.formats,
      saveToDesktop: task.saveToDesktop,
      images,
      fileToReplace: null,
      expertId: task.expertId,
    });
    if (files.length !== task.formats.length) throw new Error(INCOMPLETE_OFFICE_FILES_TEXT);

    move(85, 'verify-office');
    await saveChatMessage('assistant', officeFilesReadyText(files, task.saveToDesktop), {
      expertId: task.expertId,
      taskId: task.taskId,
      attachments: files,
      kind: 'task_card',
    });
    updateCardTask({ taskId: task.taskId, status: 'completed', progress: 100, currentStepId: 'persist-office' });
    collapseTaskCardSoon(task.taskId);
    return files;
  } catch (error) {
    failTaskCard(task.taskId);
    throw error;
  }
}
