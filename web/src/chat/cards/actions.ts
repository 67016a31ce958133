// What the buttons of cards and messages do: cancel a running design, hand the preview buttons to the
// visual turn, open and reveal files, and copy or quote a card's results.

import { invokeCommand, isDesktopShell, openLocalPath, opensInBrowser, requireFileManager, revealInFolder } from '../../bridge';
import { commandErrorText, osErrorText } from '../../bridge/errorText';
import type { TemplateId } from '../../experts/types';
import { patchRun } from '../../state/pageState';
import { copyMessage, quoteMessage } from '../messageActions';
import { cancelTaskCard } from './registers';
import { resultItems, resultText } from './texts';
import type { TaskCard } from '../../types/cards';

export const OPEN_OUTSIDE_SHELL = '请在Nuvra桌面软件中打开本地文档';
export const REVEAL_OUTSIDE_SHELL = '请在Nuvra桌面软件中打开所在文件夹';
export const OPEN_FAILED = '文件打开失败：';
export const REVEAL_FAILED = '无法打开所在文件夹：';

// The preview band's buttons belong to the visual turn, which hands them over when it is loaded.
export interface VisualCardHandlers {
  confirmDesign(card: TaskCard): Promise<void>;
  cancelPreview(card: TaskCard): Promise<void>;
  confirmPendingVideo(card: TaskCard): Promise<void>;
}

let visualHandlers: VisualCardHandlers | null = null;

export function setVisualCardHandlers(handlers: VisualCardHandlers | null): void {
  visualHandlers = handlers;
}

export function confirmDesign(card: TaskCard): void {
  void visualHandlers?.confirmDesign(card);
}

export function cancelPreview(card: TaskCard): void {
  void visualHandlers?.cancelPreview(card);
}

export function confirmPendingVideo(card: TaskCard): void {
  void visualHandlers?.confirmPendingVideo(card);
}

/**
 * Cancels a running design task: the card then reads cancelled where the task stood, a failure shows on
 * the expert's error line.
 */
export async function cancelRunningDesign(card: Pick<TaskCard, 'id' | 'ownerExpertId'>): Promise<void> {
  try {
    await invokeCommand('cancel_ecommerce_design_task', { taskId: card.id });
    cancelTaskCard(card.id);
  } catch (error) {
    patchRun(card.ownerExpertId, { error: commandErrorText(error) });
  }
}

// Opening and revealing a file: each attempt first clears the expert's error line, which then carries
// what went wrong.
async function reachFile(
  expertId: string,
  reach: () => Promise<unknown>,
  outsideShell: string,
  failurePrefix: string,
): Promise<void> {
  patchRun(expertId, { error: '' });
  if (!isDesktopShell()) {
    patchRun(expertId, { error: outsideShell });
    return;
  }
  try {
    await reach();
  } catch (error) {
    patchRun(expertId, { error: failurePrefix + osErrorText(commandErrorText(error)) });
  }
}

/**
 * Opens a chat attachment: the core checks it and hands it to the desktop, or, in a browser, this browser
 * then opens the attachment's file. Fails with the reason.
 */
export async function openAttachmentFile(attachmentId: string, path: string): Promise<void> {
  await invokeCommand('open_chat_attachment', { attachmentId });
  if (opensInBrowser()) await openLocalPath(path);
}

export function openChatAttachment(expertId: string, attachment: { id: string; path: string }): Promise<void> {
  return reachFile(expertId, () => openAttachmentFile(attachment.id, attachment.path), OPEN_OUTSIDE_SHELL, OPEN_FAILED);
}

export function revealChatAttachment(expertId: string, attachmentId: string): Promise<void> {
  return reachFile(
    expertId,
    async () => {
      requireFileManager();
      await invokeCommand('reveal_chat_attachment', { attachmentId });
    },
    REVEAL_OUTSIDE_SHELL,
    REVEAL_FAILED,
  );
}

export function openResultFile(expertId: string, path: string): Promise<void> {
  return reachFile(expertId, () => openLocalPath(path), OPEN_OUTSIDE_SHELL, OPEN_FAILED);
}

export function revealResultFile(expertId: string, path: string): Promise<void> {
  return reachFile(expertId, () => revealInFolder(path), REVEAL_OUTSIDE_SHELL, REVEAL_FAILED);
}

// "查看任务报告": the report shown in the file manager, or, in a browser, opened.
export function showTaskReport(expertId: string, path: string): Promise<void> {
  return opensInBrowser() ? openResultFile(expertId, path) : revealResultFile(expertId, path);
}

export function copyCardResults(card: TaskCard): void {
  void copyMessage(card.id, resultText(card), resultItems(card));
}

export function quoteCardResults(card: TaskCard): void {
  quoteMessage(card.id, card.title, resultText(card), resultItems(card));
}

/** The role label a quoted message carries. */
export function quoteRoleLabel(role: 'user' | 'assistant', template: TemplateId): string {
  if (role === 'user') return '我的消息';
  if (template === 'legal') return '法律顾问回复';
  if (template === 'finance') return '财务专家回复';
  return '美工回复';
}
