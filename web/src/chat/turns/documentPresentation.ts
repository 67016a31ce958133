// A PowerPoint deck of the document turn: the reference material, the content plan, the HTML/CSS deck
// and its layout repairs in the browser, the generated pictures, the final measurement, and the PPTX
// saved together with its editable HTML source.

import { invokeCommand, localAssetUrl } from '../../bridge';
import { errorMessage, transportErrorText } from '../../bridge/errorText';
import { officeFilesReadyText } from '../../reply';
import {
  checkAssetBindings,
  generatedAssets,
  imageDataUrl,
  measurePresentation,
  parseContentPlan,
  parsePresentationDocument,
  presentationContentFormat,
  presentationContentPrompt,
  presentationHtmlFormat,
  presentationHtmlPrompt,
  presentationSourceHtml,
  PresentationLayoutValidationError,
  readPresentationSource,
  rebindAsset,
  rewriteSlideImages,
  runPresentationPipeline,
  type ContentPlan,
  type DeckSnapshot,
  type LayoutIssue,
  type PipelineState,
  type PresentationDocument,
} from '../../presentation';
import { skipCardSteps } from '../cards/registers';
import { outputAttachment } from '../cards/texts';
import type { DesignOutput } from '../../types/cards';
import type { PageAttachment, PageMessage, ScopedAttachment } from '../../types/messages';
import { isDeckFile, readDocumentPreview } from '../library';
import { answerTask, fileAttachment, modelText, moveCard, saveReply, wait, type DocumentWork } from './document';

export const PLACEHOLDER_IMAGE = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
export const MOST_PICTURES_AT_ONCE = 20;
export const LAYOUT_NOT_ACCEPTED_TEXT = 'PPT 自动排版验收未通过。';
export const SEVERAL_SOURCES_TEXT = '所选 PPTX 对应多个受管 HTML 源文件，无法确定修改来源。';
export const PICTURES_INCOMPLETE_TEXT = 'PPT 配图附件回填不完整。';
export const IMAGE_BINDING_TEXT = 'PPT HTML 图片绑定不完整。';
const PPTX_MIME = 'application/vnd.openxmlformats-officedocument.presentationml.presentation';

const SCHEMA_REPAIR_TEXT =
  '上一份输出未通过产品 Schema。只修复 JSON 结构并返回完整文档，不改变用户要求、页数、内容、素材语义或业务动作。错误：';
const LAYOUT_SCHEMA_REPAIR_TEXT =
  '上一份布局修复输出未通过产品 JSON Schema。只修复 JSON 结构并返回完整文档，不改变用户要求、页数、内容、素材绑定、布局修复意图或业务动作。错误：';

function layoutRepairText(attempt: number): string {
  return (
    '上一份完整文档未通过第 ' +
    attempt +
    ' 次浏览器整份布局验收。当前 layoutDiagnostics 是整份文档的真实复检结果。请返回完整 JSON，并逐项修复所有诊断：对 reason=asset_binding，必须把 missingAssetKey 替换为 availableVisualAssets 中精确存在的 assetKey，不得猜测、缩写或改写任何字符；对 reason=text_overflow，修复后对应节点的 clientWidth/clientHeight 必须达到 requiredClientSize.width/height；不得只凭经验增加少量像素。对 reason=text_image_overlap，必须让诊断中的文字框与 conflictingElementIndex 指向的前景图片矩形完全分离，不得通过透明度、层级遮挡或裁切伪造通过。若扩大文本框会与相邻元素重叠或越出页面，必须同步重排同页其他元素。保持用户要求的页数、品牌、关键事实、数字、素材语义和业务动作；可以压缩冗余文字、调整层级和重排页面，但不得用 overflow、line-clamp、hidden 或删除节点裁掉文字。修复完成后自行核对整份文档，最终以浏览器复检为准。'
  );
}

interface VisualAsset {
  assetKey: string;
  name: string;
  source: string;
  width: number | null;
  height: number | null;
}

interface Material {
  referenceDocuments: string[];
  previousDocument: PresentationDocument | null;
  images: ScopedAttachment[];
}

const isHtml = (name: string) => name.toLowerCase().endsWith('.html');
const isManagedSource = (attachment: PageAttachment) =>
  attachment.kind === 'file' && attachment.mimeType === 'text/html' && isHtml(attachment.name);

async function readSourceHtml(expertId: string, attachmentId: string): Promise<PresentationDocument> {
  const html = await invokeCommand<string>('read_document_presentation_html', { expertId, attachmentId });
  return readPresentationSource(html);
}

// The editable source beside a PPTX chosen from the history: its message's one managed HTML file, if any.
function managedSourceOf(pptx: ScopedAttachment, messages: readonly PageMessage[]): PageAttachment | null {
  const message = messages.find((item) => item.attachments.some((attachment) => attachment.id === pptx.id));
  const sources = (message?.attachments ?? []).filter(isManagedSource);
  if (sources.length > 1) throw new Error(SEVERAL_SOURCES_TEXT);
  return sources[0] ?? null;
}

async function referenceMaterial(work: DocumentWork): Promise<Material> {
  const expertId = work.turn.expert.id;
  const material: Material = { referenceDocuments: [], previousDocument: null, images: [] };
  for (const source of work.sources) {
    if (source.kind === 'image') {
      material.images.push(source);
      continue;
    }
    if (isHtml(source.name)) {
      material.previousDocument = await readSourceHtml(expertId, source.id);
      continue;
    }
    if (source.name.toLowerCase().endsWith('.pptx')) {
      const managed = managedSourceOf(source, work.messages);
      if (managed) {
        material.previousDocument = await readSourceHtml(expertId, managed.id);
        continue;
      }
    }
    const preview = await readDocumentPreview(source);
    if (preview.truncated) throw new Error('《' + source.name + '》正文读取不完整，请拆分文件后再处理。');
    if (!preview.text?.trim()) throw new Error('《' + source.name + '》未提取到正文，无法据此制作 PPT。');
    material.referenceDocuments.push('《' + source.name + '》\n' + preview.text);
  }
  for (const asset of material.previousDocument?.assets ?? []) {
    const found = work.messages.flatMap((message) => message.attachments).find((item) => item.id === asset.assetKey);
    if (!found || found.kind !== 'image') throw new Error('PPT 修改所需的原图片素材不可用：' + asset.assetKey);
    material.images.push({ ...found, scope: 'history', conversationId: null, messageId: null, taskId: null, messageRole: null });
  }
  return material;
}

function visualAssets(images: readonly ScopedAttachment[]): { assets: VisualAsset[]; files: Map<string, PageAttachment> } {
  const files = new Map<string, PageAttachment>();
  const assets: VisualAsset[] = [];
  for (const image of images) {
    if (files.has(image.id)) continue;
    files.set(image.id, image);
    assets.push({ assetKey: image.id, name: image.name, source: image.scope, width: image.width ?? null, height: image.height ?? null });
  }
  return { assets, files };
}

class DeckCalls {
  constructor(
    private readonly work: DocumentWork,
    private readonly payload: Record<string, unknown>,
  ) {}

  call(suffix: string, system: string, user: unknown, format: object = presentationHtmlFormat): Promise<string> {
    return modelText(this.work, {
      purpose: suffix,
      messages: [
        { role: 'system', content: system },
        { role: 'user', content: JSON.stringify(user) },
      ],
      temperature: 0.2,
      memory: false,
      responseFormat: format,
    });
  }

  // The first deck, with one schema repair of a reply that does not parse.
  async firstDeck(): Promise<PresentationDocument> {
    const reply = await this.call('ppt-html', presentationHtmlPrompt, this.payload);
    try {
      return parsePresentationDocument(reply);
    } catch (error) {
      const repaired = await this.call('ppt-html-repair', presentationHtmlPrompt + '\n' + SCHEMA_REPAIR_TEXT + errorMessage(error), {
        ...this.payload,
        invalidDocument: reply,
      });
      return parsePresentationDocument(repaired);
    }
  }

  // A layout repair of the whole deck against its diagnostics, with one schema repair of its reply.
  async layoutRepair(doc: PresentationDocument, attempt: number, diagnostics: LayoutIssue[]): Promise<PresentationDocument> {
    const number = attempt === 1 ? '' : '-' + attempt;
    const reply = await this.call('ppt-html-layout-repair' + number, presentationHtmlPrompt + '\n' + layoutRepairText(attempt), {
      ...this.payload,
      invalidDocument: doc,
      layoutDiagnostics: diagnostics,
    });
    try {
      return parsePresentationDocument(reply);
    } catch (error) {
      const repaired = await this.call(
        'ppt-html-layout-schema-repair' + number,
        presentationHtmlPrompt + '\n' + LAYOUT_SCHEMA_REPAIR_TEXT + errorMessage(error),
        { ...this.payload, invalidDocument: reply, layoutDiagnostics: diagnostics },
      );
      return parsePresentationDocument(repaired);
    }
  }
}

// The layout check: asset bindings, then the whole deck measured with every picture a placeholder.
async function checkLayout(doc: PresentationDocument, allowed: readonly string[]): Promise<DeckSnapshot> {
  checkAssetBindings(doc, allowed);
  return measurePresentation(doc, new Map(doc.assets.map((asset) => [asset.assetKey, PLACEHOLDER_IMAGE])));
}

async function layoutDiagnostics(doc: PresentationDocument, allowed: readonly string[]): Promise<LayoutIssue[]> {
  try {
    await checkLayout(doc, allowed);
    return [];
  } catch (error) {
    if (error instanceof PresentationLayoutValidationError) return error.issues;
    throw error;
  }
}

function pipelineCard(taskId: string, state: PipelineState): void {
  if (!['route', 'draft', 'validate', 'repair', 'failed'].includes(state.stage)) return;
  const step = state.stage === 'repair' ? 'repair-presentation-layout' : 'process-document';
  moveCard(taskId, Math.min(50, state.progress), step, state.stage === 'failed' ? 'failed' : 'running');
}

/** The numbered failure of some pictures: "PPT 配图失败（第 2、4 张），未自动重新计费生成。" and the first failure's text. */
export function pictureFailureText(failures: readonly { number: number; error: unknown }[]): string {
  return (
    'PPT 配图失败（第 ' +
    failures.map((failure) => failure.number).join('、') +
    ' 张），未自动重新计费生成。' +
    transportErrorText(failures[0]?.error)
  );
}

// The deck's generated pictures, at most twenty at a time; never generated again after a failure.
async function generatePictures(work: DocumentWork, doc: PresentationDocument, files: Map<string, PageAttachment>): Promise<PresentationDocument> {
  const { turn } = work;
  const wanted = generatedAssets(doc);
  if (wanted.length === 0) {
    skipCardSteps(turn.taskId, ['generate-presentation-visuals']);
    return doc;
  }
  moveCard(turn.taskId, 55, 'generate-presentation-visuals');
  const pictures: (PageAttachment | undefined)[] = new Array(wanted.length);
  const failures: { number: number; error: unknown }[] = [];
  let next = 0;
  let finished = 0;
  const worker = async () => {
    while (next < wanted.length) {
      const index = next++;
      const asset = wanted[index]!;
      try {
        if (!asset.prompt?.trim()) throw new Error('第 ' + (index + 1) + ' 张 PPT 配图缺少生成提示词。');
        const output = await invokeCommand<DesignOutput>('generate_document_presentation_visual', {
          expertId: turn.expert.id,
          parentTaskId: turn.taskId,
          visualIndex: index + 1,
          recoveryAttempt: 0,
          prompt: asset.prompt,
          size: asset.size,
        });
        pictures[index] = outputAttachment(output, `${turn.taskId}-visual-${index + 1}`);
      } catch (error) {
        failures.push({ number: index + 1, error });
      }
      finished++;
      moveCard(turn.taskId, Math.round(55 + (finished / wanted.length) * 20), 'generate-presentation-visuals');
    }
  };
  await Promise.all(Array.from({ length: Math.min(MOST_PICTURES_AT_ONCE, wanted.length) }, worker));
  if (failures.length > 0) {
    const made = pictures.filter((picture): picture is PageAttachment => picture !== undefined);
    if (made.length > 0) await saveReply(turn, '部分 PPT 配图已生成，整份 PPT 尚未完成。', { attachments: made });
    throw new Error(pictureFailureText(failures));
  }
  const saved = await saveReply(turn, 'PPT 配图已生成并回填。', { attachments: pictures as PageAttachment[], display: false });
  let rebound = doc;
  wanted.forEach((asset, index) => {
    const attachment = saved.attachments[index];
    if (!attachment) throw new Error(PICTURES_INCOMPLETE_TEXT);
    files.set(attachment.id, attachment);
    rebound = rebindAsset(rebound, asset.assetKey, attachment.id);
  });
  moveCard(turn.taskId, 75, 'verify-document');
  return rebound;
}

interface SavedFile {
  name: string;
  path: string;
  desktopPath?: string | null;
  sizeBytes: number;
}

/** Builds, checks, illustrates and saves a deck; the reply carries the PPTX and its editable source. */
export async function runPresentation(work: DocumentWork, title: string, instructions: string): Promise<void> {
  const { turn, decision } = work;
  const expertId = turn.expert.id;
  const saveToDesktop = decision.saveToDesktop === true;
  const material = await referenceMaterial(work);
  const { assets: availableVisualAssets, files } = visualAssets(material.images);
  const allowed = availableVisualAssets.map((asset) => asset.assetKey);
  const payload: Record<string, unknown> = {
    title,
    instructions,
    referenceDocuments: material.referenceDocuments,
    availableVisualAssets,
    previousDocument: material.previousDocument,
    contentPlan: null,
  };
  const calls = new DeckCalls(work, payload);

  let accepted: PresentationDocument | null = null;
  const state = await runPresentationPipeline<null>(turn.taskId, {
    draft: async () => {
      const plan: ContentPlan = parseContentPlan(
        await calls.call(
          'ppt-content-plan',
          presentationContentPrompt,
          { title, instructions, referenceDocuments: material.referenceDocuments, previousDocument: material.previousDocument },
          presentationContentFormat,
        ),
      );
      payload.contentPlan = plan;
      return calls.firstDeck();
    },
    validate: (doc) => checkLayout(doc, allowed),
    repair: async (doc, attempt) => calls.layoutRepair(doc, attempt, await layoutDiagnostics(doc, allowed)),
    generateImages: async (doc) => (accepted = doc),
    exportPptx: async () => null,
    persist: async () => undefined,
    onState: (next) => pipelineCard(turn.taskId, next),
  });
  if (state.stage === 'failed' || !accepted) throw new Error(state.error?.message || LAYOUT_NOT_ACCEPTED_TEXT);

  const deck = await generatePictures(work, accepted, files);

  // The final measurement with the real pictures, and the source with each picture inline.
  const urls = new Map<string, string>();
  for (const asset of deck.assets) {
    const file = files.get(asset.assetKey);
    if (file) urls.set(asset.assetKey, localAssetUrl(file.path));
  }
  const snapshot = await measurePresentation(deck, urls);
  const inline = new Map<string, string>();
  for (const [key, url] of urls) inline.set(key, await imageDataUrl(url));
  const slideHtmls = deck.slides.map((slide) =>
    rewriteSlideImages(slide.html, (image) => {
      const data = inline.get(image.getAttribute('data-asset-key') ?? '');
      if (data === undefined) throw new Error(IMAGE_BINDING_TEXT);
      image.setAttribute('src', data);
    }),
  );

  const source = await invokeCommand<SavedFile>('save_document_presentation_html', {
    expertId,
    request: { taskId: turn.taskId, title, html: presentationSourceHtml(deck, slideHtmls), saveToDesktop },
  });
  const pptx = await invokeCommand<SavedFile>('generate_document_presentation', {
    expertId,
    request: {
      taskId: turn.taskId,
      title,
      snapshot,
      visualAssets: [...files.keys()].map((id) => ({ assetKey: id, attachmentId: id })),
      saveToDesktop,
    },
  });
  await answerDeck(work, pptx, source, saveToDesktop);
}

// The reply that ends a deck: the PPTX and its editable source, in that order.
async function answerDeck(work: DocumentWork, pptx: SavedFile, source: SavedFile, saveToDesktop: boolean): Promise<void> {
  const taskId = work.turn.taskId;
  const attachments = [fileAttachment(pptx, PPTX_MIME, taskId + '-pptx'), fileAttachment(source, 'text/html', taskId + '-html')];
  const reply = officeFilesReadyText(attachments, saveToDesktop) + '\n\n已同时保存可反复修改的 HTML/CSS 源文件。';
  await answerTask(work, reply, attachments);
}

/**
 * What the program wrote of a deck into its task's folder: the PPTX and its editable source, both whole;
 * "writing" while its PPTX is being built (the program holds the name empty and builds it under a
 * ".part.pptx" name); "started" when only the source is there (the PPTX may be on its way); or null.
 */
export type WrittenDeck = { pptx: SavedFile; source: SavedFile } | 'writing' | 'started' | null;

export function writtenDeck(files: readonly SavedFile[]): WrittenDeck {
  const deckFiles = files.filter(isDeckFile);
  const source = deckFiles.find((file) => isHtml(file.name) && file.sizeBytes > 0);
  const pptxFiles = deckFiles.filter((file) => file.name.toLowerCase().endsWith('.pptx'));
  const isPart = (file: SavedFile) => file.name.toLowerCase().endsWith('.part.pptx');
  const pptx = pptxFiles.find((file) => !isPart(file) && file.sizeBytes > 0);
  if (source && pptx) return { pptx, source };
  if (pptxFiles.some((file) => isPart(file) || file.sizeBytes === 0)) return 'writing';
  return source ? 'started' : null;
}

const DECK_LOOK_MS = 1500;
// How long a PPTX under way is waited for, and a PPTX that may be on its way after its source.
const DECK_WRITING_MS = 5 * 60_000;
const DECK_STARTED_MS = 4500;

/**
 * Ends a deck whose page went while the program wrote its files: once the program has written the PPTX
 * and its source whole, the deck is answered with them as its page would have answered it. False when
 * the program wrote no whole deck for it (nothing, or a build that stopped): the deck is made again.
 */
export async function finishWrittenDeck(work: DocumentWork, files: () => Promise<SavedFile[]>): Promise<boolean> {
  const started = Date.now();
  for (;;) {
    const deck = writtenDeck(await files());
    if (deck === null) return false;
    if (typeof deck === 'object') {
      await answerDeck(work, deck.pptx, deck.source, false);
      return true;
    }
    const waited = Date.now() - started;
    if (waited > (deck === 'writing' ? DECK_WRITING_MS : DECK_STARTED_MS)) return false;
    await wait(DECK_LOOK_MS);
  }
}
