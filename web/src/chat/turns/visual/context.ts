// What the visual router is told beside the prompt: the expert's visual skills, the conversation's
// finished image work, the unfinished task, and the image sources a decision names.

import type { VisualWorkState } from '../../../experts/visualWork';
import { skill, VISUAL_SKILL_IDS } from '../../skills';
import { SKILL_IDS, type SkillId } from '../../../types/skills';
import type { DesignInput, NamedDigest, TaskCard } from '../../../types/cards';
import type { AttachmentContext, FileTarget } from '../../inventory';
import type { PageAttachment } from '../../../types/messages';
import type { VisualDecision } from '../../../types/visual';

export const FOREIGN_SOURCE_PREFIX = '美工语义路由返回的图片来源不属于当前对话：“';
export const UNUSABLE_SOURCE_PREFIX = '美工语义路由返回了不可用的图片来源“';
export const REPEATED_SOURCES_TEXT = '所选图片来源重复，请由语义模型重新确认逐图对应关系。';
export const REPEATED_FALLBACK_TEXT = '恢复任务的图片来源重复，未执行图片生成。';

// The expert's switch that enables each visual skill.
const SKILL_SWITCHES: Record<string, string> = {
  [SKILL_IDS.productImage]: 'productImages',
  [SKILL_IDS.descriptionImages]: 'descriptionImages',
  [SKILL_IDS.poster]: 'poster',
  [SKILL_IDS.video]: 'video',
};

export function visualSkills(switches: Record<string, boolean>) {
  return VISUAL_SKILL_IDS.map((id: SkillId) => {
    const entry = skill(id);
    return { skillId: id, name: entry.name, description: entry.description ?? '', enabled: switches[SKILL_SWITCHES[id]!] === true };
  });
}

const identityOf = (sha256: string | null | undefined) => (sha256 ? `sha256:${sha256}` : null);

interface Matched {
  contentIdentity: string;
  canonicalResourceKey: string;
  duplicateResourceKeys: string[];
}

// The conversation's files with one content identity: the first that is not a duplicate is canonical.
function matchIdentity(identity: string | null, contexts: readonly AttachmentContext[]): Matched | null {
  if (!identity) return null;
  const same = contexts.filter((context) => context.contentIdentity === identity);
  if (same.length === 0) return null;
  const canonical = same.find((context) => !context.duplicateOfResourceKey) ?? same[0]!;
  return {
    contentIdentity: identity,
    canonicalResourceKey: canonical.resourceKey,
    duplicateResourceKeys: same.filter((context) => context !== canonical).map((context) => context.resourceKey),
  };
}

function reportOutputs(card: TaskCard) {
  return card.report?.outputs ?? [];
}

// One entry per completed image card whose pictures are among the conversation's files, newest first.
// `anchorImages` holds each message's image attachments, for cards that recorded no sources.
export function activeVisualContext(
  cards: readonly TaskCard[],
  contexts: readonly AttachmentContext[],
  anchorImages: Readonly<Record<string, readonly PageAttachment[]>>,
): Record<string, unknown> | null {
  const entries: Record<string, unknown>[] = [];
  const completed = cards.filter((card) => card.kind === 'image' && card.task.status === 'completed').reverse();
  for (const card of completed) {
    const input: DesignInput = card.frozenInput ?? card.preview?.input ?? {};
    const shotPlan = Array.isArray(input.shotPlan) ? (input.shotPlan as Array<{ role?: string | null }>) : [];
    const inputSources = input.sources ?? [];
    const recordedSources: NamedDigest[] = card.sourceImages?.length
      ? card.sourceImages
      : (anchorImages[card.anchorMessageId] ?? [])
          .filter((image) => image.kind === 'image' && image.sha256)
          .map((image) => ({ name: image.name, sha256: image.sha256! }));
    const sourceImages = recordedSources.flatMap((source) => {
      const matched = matchIdentity(identityOf(source.sha256), contexts);
      return matched ? [{ name: source.name, ...matched }] : [];
    });
    const outputs = reportOutputs(card);
    const results: NamedDigest[] = card.resultImages?.length
      ? card.resultImages
      : outputs.map((output) => ({ name: output.filename, sha256: output.sha256 }));
    const count = typeof input.count === 'number' ? input.count : outputs.length;
    const resultImages = results.flatMap((result, position) => {
      const matched = matchIdentity(identityOf(result.sha256), contexts);
      if (!matched) return [];
      const output = outputs.find((item) => item.sha256 === result.sha256);
      const parentSource = input.intent === 'image_edit' ? (count > 1 ? inputSources[position] : inputSources[0]) : undefined;
      return [
        {
          index: position + 1,
          name: result.name,
          ...matched,
          role: shotPlan[position]?.role ?? null,
          parentSourceImageKey: parentSource?.sourceImageKey ?? null,
          width: output?.width ?? null,
          height: output?.height ?? null,
        },
      ];
    });
    if (sourceImages.length === 0 && resultImages.length === 0) continue;
    entries.push({
      taskId: card.id,
      isMostRecentCompletedTask: entries.length === 0,
      parentTaskId: card.parentTaskId ?? null,
      targetResourceKey: card.targetResourceKey ?? null,
      parentRevisionId: card.parentRevisionId ?? null,
      currentRevisionId: card.currentRevisionId ?? card.id,
      status: 'completed',
      title: card.title,
      intent: input.intent ?? null,
      skillId: input.skillId ?? null,
      size: input.size ?? null,
      count: typeof input.count === 'number' ? input.count : outputs.length,
      shotPlan,
      factualEvidence: Array.isArray(input.factualEvidence) ? input.factualEvidence : [],
      resultCount: outputs.length,
      sourceImages,
      resultImages,
    });
  }
  if (entries.length === 0) return null;
  return { ...entries[0], completedTasks: entries };
}

const routeOfIntent = (intent: unknown) => (intent === 'detail_images' ? 'description_images' : 'direct_image');

const sourceIdentities = (input: DesignInput) =>
  (input.sources ?? []).map((source) => ({ name: source.filename ?? '', contentIdentity: identityOf(source.sha256) }));

function requestOfInput(input: DesignInput): Record<string, unknown> {
  return {
    operation: input.intent ?? null,
    visualSkillId: input.skillId ?? null,
    editScope: input.editScope ?? null,
    count: input.count ?? null,
    size: input.size ?? null,
    setType: input.setType ?? null,
    prompt: input.prompt ?? null,
    productName: input.productName ?? null,
    shotPlan: input.shotPlan ?? [],
    factualEvidence: input.factualEvidence ?? [],
  };
}

// The unfinished task the router continues, replaces or cancels: the stored work state, else the newest
// image card when it failed with an input to retry.
export function pendingTaskOf(stored: VisualWorkState | null, cards: readonly TaskCard[]): Record<string, unknown> | null {
  if (stored) {
    const payload = stored.payload ?? {};
    const base = { taskId: stored.taskId, kind: stored.kind };
    if (stored.kind === 'image_confirmation') {
      const preview = (payload.preview ?? {}) as { input?: DesignInput };
      const input = preview.input ?? {};
      return {
        ...base,
        route: routeOfIntent(input.intent),
        normalizedRequest: requestOfInput(input),
        missingRequired: [],
        originalPrompt: input.prompt ?? '',
        sourceImages: sourceIdentities(input),
        preview: {
          intent: input.intent ?? null,
          prompt: input.prompt ?? null,
          count: input.count ?? null,
          size: input.size ?? null,
          productName: input.productName ?? null,
          sourceCount: (input.sources ?? []).length,
        },
      };
    }
    if (stored.kind === 'video_confirmation') {
      const pending = (payload.pendingVideo ?? {}) as { decision?: VisualDecision; prompt?: string; sourcePaths?: string[] };
      const normalizedRequest = pending.decision?.normalizedRequest ?? {};
      return {
        ...base,
        route: 'direct_video',
        normalizedRequest,
        missingRequired: [],
        originalPrompt: pending.prompt ?? '',
        sourceImages: [],
        video: { normalizedRequest, prompt: pending.prompt ?? '', sourceCount: (pending.sourcePaths ?? []).length },
      };
    }
    return {
      ...base,
      route: payload.route ?? null,
      normalizedRequest: payload.normalizedRequest ?? {},
      missingRequired: payload.missingRequired ?? [],
      originalPrompt: payload.originalPrompt ?? '',
      sourceImages: [],
    };
  }
  const newest = [...cards].reverse().find((card) => card.kind === 'image');
  const input = newest?.preview?.input ?? newest?.frozenInput;
  if (!newest || newest.task.status !== 'failed' || !input) return null;
  return {
    taskId: newest.id,
    kind: 'failed_visual_task',
    route: routeOfIntent(input.intent),
    normalizedRequest: requestOfInput(input),
    missingRequired: [],
    originalPrompt: input.prompt ?? '',
    sourceImages: sourceIdentities(input),
    failed: true,
  };
}

// The source paths a stored task falls back on when the decision continues it.
export function pendingSourcePaths(stored: VisualWorkState | null): string[] {
  if (!stored) return [];
  const payload = stored.payload ?? {};
  if (Array.isArray(payload.sourcePaths)) return payload.sourcePaths as string[];
  const preview = payload.preview as { input?: DesignInput } | undefined;
  if (preview?.input?.sources) return preview.input.sources.map((source) => source.path);
  const video = payload.pendingVideo as { sourcePaths?: string[] } | undefined;
  return video?.sourcePaths ?? [];
}

const ROUTED_SCOPES = new Set(['current', 'quoted', 'history']);

// The image files an image or video decision works from: the keys it names, each an image of this
// conversation; when it continues a pending task and names none, the pending task's sources.
export function routedSourcePaths(
  keys: readonly string[],
  contexts: readonly AttachmentContext[],
  targetsByKey: Readonly<Record<string, FileTarget>>,
  conversationId: string,
  fallback: readonly string[] | null,
): string[] {
  const paths: string[] = [];
  for (const key of keys) {
    const context = contexts.find((item) => item.resourceKey === key);
    if (!context || !ROUTED_SCOPES.has(context.scope) || context.conversationId !== conversationId) {
      throw new Error(`${FOREIGN_SOURCE_PREFIX}${key}”。`);
    }
    const path = targetsByKey[key]?.path;
    if (context.kind !== 'image' || !path) throw new Error(`${UNUSABLE_SOURCE_PREFIX}${key}”。`);
    if (paths.includes(path)) throw new Error(REPEATED_SOURCES_TEXT);
    paths.push(path);
  }
  if (paths.length > 0 || !fallback) return paths;
  if (new Set(fallback).size !== fallback.length) throw new Error(REPEATED_FALLBACK_TEXT);
  return [...fallback];
}
