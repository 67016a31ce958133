// The page's records of long work shown under the user message that started it: task cards, legal task
// cards, and the design preview and report an image card carries.

import type { PageAttachment } from './messages';

export type TaskCardKind = 'visual' | 'image' | 'video' | 'reverse' | 'office' | 'document' | 'copywriting' | 'rpa';
export type RpaMode = 'read' | 'navigate' | 'write' | 'xiaohongshu_read';
export type CardTaskStatus =
  | 'previewed'
  | 'queued'
  | 'running'
  | 'billing_pending'
  | 'waiting_review'
  | 'paused'
  | 'completed'
  | 'failed'
  | 'cancelled'
  | 'waiting_user';

// The task a card shows; the design service reports further fields, kept as they come.
export interface CardTask {
  taskId: string;
  status: CardTaskStatus;
  progress: number;
  currentStepId?: string | null;
  /** Steps of the card's list that this task does not run (a chat answer writes no file). */
  skippedStepIds?: string[];
  [field: string]: unknown;
}

export interface CardStep {
  id: string;
  title: string;
  description: string;
}

export type StepState = 'done' | 'failed' | 'running' | 'waiting' | 'skipped';

export interface VideoMeta {
  aspectRatio: string;
  resolution: string;
  routerModel?: string | null;
}

export interface DesignInput {
  intent?: string;
  prompt?: string;
  count?: number;
  size?: string;
  productName?: string | null;
  sources?: Array<{ sourceImageKey?: string; path: string; filename?: string; sha256?: string; [field: string]: unknown }>;
  [field: string]: unknown;
}

export interface DesignPreview {
  previewId: string;
  taskId: string;
  expertId?: string;
  capabilityVersion: string;
  estimatedPoints: number;
  expiresAtMs?: number;
  input: DesignInput;
  steps?: CardStep[];
  acceptanceCriteria?: string[];
}

export interface DesignOutput {
  filename: string;
  path: string;
  width: number;
  height: number;
  sizeBytes: number;
  sha256: string;
  desktopPath?: string | null;
}

export interface DesignReport {
  taskId: string;
  jobId?: string | null;
  outputs: DesignOutput[];
  reportPath: string;
  estimatedPoints?: number;
  [field: string]: unknown;
}

export interface NamedDigest {
  name: string;
  sha256: string;
}

export interface TaskCard {
  id: string;
  ownerExpertId: string;
  anchorMessageId: string;
  kind: TaskCardKind;
  title: string;
  rpaMode?: RpaMode;
  task: CardTask;
  expanded: boolean;
  outputPaths?: string[];
  videoMeta?: VideoMeta | null;
  requiresConfirmation?: boolean;
  sourceImages?: NamedDigest[];
  resultImages?: NamedDigest[];
  frozenInput?: DesignInput | null;
  preview?: DesignPreview | null;
  report?: DesignReport | null;
  restoredAttachments?: PageAttachment[];
  /** The work stopped before its end, with the page that ran it; the card says so and asks for the message again. */
  interrupted?: boolean;
  /** Of interrupted work: it stopped with the program, not with the page (the program stopped while it ran). */
  stoppedWithProgram?: boolean;
  /**
   * Shown only, never stored: the program stopped and started again while it ran this card's paid run,
   * which it holds to recover; this page, loaded before, shows so until it is loaded again.
   */
  recoversAfterRestart?: boolean;
  parentTaskId?: string | null;
  targetResourceKey?: string | null;
  parentRevisionId?: string | null;
  currentRevisionId?: string | null;
}

// A step of a legal task plan as the core reports it.
export interface LegalTaskStep {
  phase: string;
  title: string;
  status: string;
  [field: string]: unknown;
}

export type LegalCardStatus = 'running' | 'completed' | 'failed';

export interface LegalTaskCard {
  id: string;
  ownerExpertId: string;
  anchorMessageId: string;
  title: string;
  status: LegalCardStatus;
  progress: number;
  phase: string;
  route: string;
  expanded: boolean;
  steps: LegalTaskStep[];
  /** The task stopped with the page that ran it; the card says so and asks for the message again. */
  interrupted?: boolean;
  /** The task stopped with the program, which was running one of its steps; the card says so. */
  stoppedWithProgram?: boolean;
  /** Files the task wrote before it stopped, which no reply carries. */
  restoredAttachments?: PageAttachment[];
}

// The legal task as `create_legal_task`, `advance_legal_task` and `complete_legal_task` answer it.
export interface LegalTaskSnapshot {
  taskId: string;
  action?: string;
  status: string;
  progress: number;
  currentPhase: string;
  steps: LegalTaskStep[];
  // The program stopped while the task ran, which failed it when the program started again.
  stoppedWithProgram?: boolean;
}

export type FeedbackChoice = 'accepted' | 'revised' | 'rejected';

// The feedback widget of one task: folded or open, the kept choice and the effect form.
export interface FeedbackForm {
  open: boolean;
  choice: FeedbackChoice | null;
  metricName: string;
  metricBucket: string;
  periodDays: number;
  /** What became of the last recording: a verdict or an effect, kept or not. */
  notice?: { text: string; failed: boolean } | null;
}

// The card registers of the page, beside the run registers: cards are kept per owner expert, so a turn
// that ends while another expert is shown still lands in its owner's list.
export interface CardRegisters {
  tasks: Record<string, TaskCard[]>;
  legal: Record<string, LegalTaskCard[]>;
  feedback: Record<string, FeedbackForm>;
}

export const NO_CARDS: CardRegisters = { tasks: {}, legal: {}, feedback: {} };
