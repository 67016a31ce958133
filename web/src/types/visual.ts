// The visual router's decision as the page reads it, and a video decision held for the user's
// confirmation.

export interface VisualNormalizedRequest {
  operation?: string | null;
  editScope?: string | null;
  visualSkillId?: string | null;
  prompt?: string | null;
  count?: number | null;
  setType?: string | null;
  sourceImageKeys?: string[] | null;
  factualEvidence?: unknown[] | null;
  shotPlan?: Array<{ role?: string | null; [field: string]: unknown }> | null;
  size?: string | null;
  aspectRatio?: string | null;
  resolution?: string | null;
  duration?: number | null;
  productName?: string | null;
  videoUrl?: string | null;
  sourceVideoName?: string | null;
  officeFormats?: string[] | null;
  saveToDesktop?: boolean | null;
  documentTitle?: string | null;
  deleteTargetKeys?: string[] | null;
  needsFileInventory?: boolean | null;
  deleteNoMatches?: boolean | null;
  targetTaskId?: string | null;
  targetResourceKey?: string | null;
  parentRevisionId?: string | null;
  [field: string]: unknown;
}

export type VisualRoute =
  | 'chat'
  | 'web_search'
  | 'short_video_capture'
  | 'video_reverse'
  | 'office_document'
  | 'file_delete'
  | 'direct_image'
  | 'description_images'
  | 'direct_video';

export interface VisualDecision {
  route: VisualRoute;
  needsVision?: boolean | null;
  ready?: boolean | null;
  missingRequired?: string[] | null;
  normalizedRequest?: VisualNormalizedRequest | null;
  reply?: string | null;
  question?: string | null;
  searchQuery?: string | null;
  routerModel?: string | null;
  pendingAction?: 'none' | 'continue' | 'replace' | 'cancel' | null;
  experienceDraft?: unknown;
  // Copied from the normalized request for the inventory steps.
  needsFileInventory?: boolean | null;
  deleteNoMatches?: boolean | null;
}

// A video decision that waits for the user's confirmation.
export interface PendingVideo {
  decision: VisualDecision;
  prompt: string;
  capabilities: Record<string, unknown>;
  taskId: string;
  anchorMessageId: string;
  sourcePaths: string[];
}
