// Word and Excel files from a finished reply: the body is cut and checked by the expert's rule, then
// the core writes one file per format.

import { invokeCommand, isDesktopShell } from '../../bridge';
import { findExpert } from '../../experts/experts';
import type { TemplateId } from '../../experts/types';
import { lastPathSegment } from '../../reply';
import type { PageAttachment } from '../../types/messages';
import { documentOfficeBody, financeOfficeBody, legalOfficeBody } from './body';
import { documentBodyProblem, financeBodyProblem, legalBodyProblem, type OfficeFormat } from './checks';

export const NO_OFFICE_BODY_TEXT = '未识别到可写入 Office 的正文，本次没有创建文件。';
export const NO_DESKTOP_COPY_TEXT = '桌面副本未创建，本次文件任务没有完成。';

/** The body of one format's file, cut and checked by the rule of the expert's template; throws the refusal. */
export function checkedOfficeBody(template: TemplateId | undefined, text: string, title: string, format: OfficeFormat): string {
  let body: string;
  let problem: string | null;
  if (template === 'finance') {
    body = financeOfficeBody(text, title);
    problem = financeBodyProblem(body, format);
  } else if (template === 'legal' && format === 'docx') {
    body = legalOfficeBody(text, title);
    problem = legalBodyProblem(body, title);
  } else if (template === 'legal') {
    body = text;
    problem = documentBodyProblem(body, format);
  } else {
    body = documentOfficeBody(text, title);
    problem = documentBodyProblem(body, format);
  }
  if (body.trim() === '') throw new Error(NO_OFFICE_BODY_TEXT);
  if (problem) throw new Error(problem + '，本次没有创建文件。');
  return body;
}

// The file as `generate_legal_office_file` and `replace_legal_office_file` answer it.
interface GeneratedOfficeFile {
  path: string;
  name: string;
  kind?: string;
  mimeType?: string;
  sizeBytes: number;
  desktopPath?: string | null;
}

export interface OfficeFilesRequest {
  text: string;
  title: string;
  taskId: string;
  formats: readonly OfficeFormat[];
  saveToDesktop: boolean;
  /** The image attachments among these are embedded, in order. */
  images: readonly PageAttachment[];
  /** A managed Office attachment to regenerate in place, or none for new files. */
  fileToReplace: PageAttachment | null;
  expertId: string;
}

/** One file per format, in format order, as page attachments; none outside the desktop shell. */
export async function generateOfficeFiles(request: OfficeFilesRequest): Promise<PageAttachment[]> {
  if (!isDesktopShell() || request.formats.length === 0) return [];
  const template = findExpert(request.expertId)?.templateId;
  const imagePaths = request.images.filter((image) => image.kind === 'image').map((image) => image.path);
  // Every body is checked before the first file is written; the files are then written side by side.
  const contents = request.formats.map((format) => checkedOfficeBody(template, request.text, request.title, format));
  const answers = await Promise.all(
    request.formats.map((format, index) => {
      const officeRequest = {
        taskId: request.taskId,
        title: request.title,
        content: contents[index]!,
        format,
        saveToDesktop: request.saveToDesktop,
        imagePaths,
      };
      return request.fileToReplace
        ? invokeCommand<GeneratedOfficeFile>('replace_legal_office_file', {
            expertId: request.expertId,
            request: officeRequest,
            sourceAttachmentId: request.fileToReplace.id,
          })
        : invokeCommand<GeneratedOfficeFile>('generate_legal_office_file', { expertId: request.expertId, request: officeRequest });
    }),
  );
  if (request.saveToDesktop && answers.some((answer) => !answer.desktopPath)) throw new Error(NO_DESKTOP_COPY_TEXT);
  return answers.map((answer) => ({
    id: answer.path,
    kind: 'file',
    name: answer.desktopPath ? lastPathSegment(answer.desktopPath) : answer.name,
    path: answer.path,
    sizeBytes: answer.sizeBytes,
    mimeType: answer.mimeType ?? '',
    desktopPath: answer.desktopPath ?? null,
  }));
}

export function officeFileNames(files: readonly { name: string }[]): string {
  return files.map((file) => file.name).join('、');
}
