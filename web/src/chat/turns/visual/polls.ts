// The timers of visual work, and the creation of cloud jobs. The follow-up loop of a cloud job (a video
// or a reverse analysis) reads the job every five seconds, at most 180 times (fifteen minutes). Each loop
// belongs to a generation of its expert's visual work: a newer generation, or the page going away, stops
// it quietly at its next step, so a late answer changes nothing. Repeated refreshes (a design run's card)
// are cleared with the page too.
//
// A job's creation is recorded on its card's stored task before it is sent, so that a page opened while
// the creation was on its way (a reload, another tab) knows that the job may exist: it sends the same
// creation again under the same idempotency key, which the cloud answers with the job it already has, and
// follows that job to its end. Such a card is never offered for a resend.

import { invokeCommand } from '../../../bridge';
import { CALL_MAY_HAVE_RUN_FRAGMENTS, errorMessage, SHUTTING_DOWN_FRAGMENT, UNANSWERED_FRAGMENTS } from '../../../bridge/errorText';
import { findTaskCard, putTaskCard } from '../../cards/registers';
import type { CardTask } from '../../../types/cards';

export const JOB_POLL_MS = 5000;
export const JOB_POLL_LIMIT = 180;

// Raised inside a loop that was stopped; the callers end without failing the card or showing an error.
export class JobPollStopped extends Error {
  constructor() {
    super('job follow-up stopped');
    this.name = 'JobPollStopped';
  }
}

export function isJobPollStopped(error: unknown): boolean {
  return error instanceof JobPollStopped;
}

const generations = new Map<string, number>();
// Each pending pause, with the function that ends it early, and each repeated refresh, with what is told
// when the page clears it.
const pauses = new Map<ReturnType<typeof setTimeout>, () => void>();
const refreshes = new Map<ReturnType<typeof setInterval>, () => void>();

/** The current generation of an expert's visual jobs. */
export function jobGeneration(expertId: string): number {
  return generations.get(expertId) ?? 0;
}

/** Starts a new generation for the expert: the loops of the earlier ones stop. Answers the new one. */
export function supersedeJobPolls(expertId: string): number {
  const next = jobGeneration(expertId) + 1;
  generations.set(expertId, next);
  return next;
}

/** The page goes away: every loop stops, and every pause and refresh is cleared. */
export function stopVisualTimers(): void {
  for (const expertId of [...generations.keys()]) supersedeJobPolls(expertId);
  for (const [timer, end] of pauses) {
    clearTimeout(timer);
    end();
  }
  pauses.clear();
  const cleared = [...refreshes];
  refreshes.clear();
  for (const [timer, ended] of cleared) {
    clearInterval(timer);
    ended();
  }
}

/**
 * Calls `refresh` every `ms` until the answered stop is called or the page goes away, which tells `ended`.
 */
export function repeatEvery(ms: number, refresh: () => void, ended: () => void = () => undefined): () => void {
  const timer = setInterval(refresh, ms);
  refreshes.set(timer, ended);
  return () => {
    clearInterval(timer);
    refreshes.delete(timer);
  };
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      pauses.delete(timer);
      resolve();
    }, ms);
    pauses.set(timer, resolve);
  });
}

// A job as the cloud reports it while it runs.
export interface JobState {
  status?: string | null;
  progress?: number | null;
  error?: { message?: string | null } | null;
}

/** A state that ends the job in failure, as the error to raise (its message, else the fallback); else null. */
export function jobFailure(job: JobState | null | undefined, fallback: string): Error | null {
  return ['failed', 'cancelled', 'error'].includes(job?.status ?? '') ? new Error(job?.error?.message || fallback) : null;
}

export interface JobPoll<T> {
  expertId: string;
  // The generation the loop belongs to; a loop whose generation is no longer current stops.
  generation: number;
  read: () => Promise<T>;
  // True when the job is done; throws for a failed job.
  settled: (answer: T) => boolean;
  timeoutText: string;
}

/** Reads the job until it settles; answers its last state. After the last read the timeout text is raised. */
export async function pollJob<T>(poll: JobPoll<T>): Promise<T> {
  const current = () => {
    if (jobGeneration(poll.expertId) !== poll.generation) throw new JobPollStopped();
  };
  for (let count = 0; count < JOB_POLL_LIMIT; count++) {
    current();
    await pause(JOB_POLL_MS);
    current();
    const answer = await poll.read();
    current();
    if (poll.settled(answer)) return answer;
  }
  throw new Error(poll.timeoutText);
}

// The creation of a cloud job as its card's task keeps it: the command and its whole arguments, the
// idempotency key among them.
export interface JobCreation {
  command: 'run_video_job' | 'run_canvas_job';
  args: Record<string, unknown>;
}

const CREATIONS = new Set<string>(['run_video_job', 'run_canvas_job']);

/** The creation a card's task recorded, or null. */
export function jobCreationOf(task: CardTask): JobCreation | null {
  const creation = task.jobCreation as Partial<JobCreation> | null | undefined;
  const args = creation?.args;
  if (!creation || !CREATIONS.has(creation.command ?? '') || typeof args !== 'object' || args === null || Array.isArray(args)) return null;
  return { command: creation.command!, args };
}

// Failures after which the cloud may have taken the job all the same: the request may have gone out, and
// its answer was lost (the network, a server error, a program that did not answer or is ending, or that
// ran the creation and no longer holds its answer).
const UNCERTAIN = [
  'canvas network error',
  'canvas dependency unavailable',
  ...UNANSWERED_FRAGMENTS,
  SHUTTING_DOWN_FRAGMENT,
  ...CALL_MAY_HAVE_RUN_FRAGMENTS,
];

/** True when a failed creation may have created its job: the cloud's answer to it is not known. */
export function creationUncertain(error: unknown): boolean {
  const text = errorMessage(error);
  return UNCERTAIN.some((fragment) => text.includes(fragment)) || /canvas API returned HTTP 5\d\d/.test(text);
}

// Raised for a creation that failed while its job may exist: the card says so and stays under way, so
// that the next opening follows the job. The caller shows the failure but does not fail the card.
export class JobUnconfirmed extends Error {
  constructor(cause: unknown) {
    super(errorMessage(cause));
    this.name = 'JobUnconfirmed';
  }
}

export function isJobUnconfirmed(error: unknown): boolean {
  return error instanceof JobUnconfirmed;
}

async function markTask(taskId: string, fields: Partial<CardTask>): Promise<void> {
  const card = findTaskCard(taskId);
  if (card) await putTaskCard({ ...card, task: { ...card.task, ...fields } });
}

/**
 * Creates a cloud job for a task: the creation is first stored on the task's card (a failed write fails
 * the call before anything is sent), then sent. Answers the job id, '' when the answer names none. A
 * failure after which the job may exist raises `JobUnconfirmed`, and the card says that it may be running.
 */
export async function createCloudJob(taskId: string, creation: JobCreation): Promise<string> {
  await markTask(taskId, { jobCreation: creation, jobUnconfirmed: false });
  try {
    const created = await invokeCommand<{ job_id?: string | null; jobId?: string | null } | null>(creation.command, creation.args);
    return created?.job_id || created?.jobId || '';
  } catch (error) {
    if (!creationUncertain(error)) throw error;
    await markTask(taskId, { jobUnconfirmed: true }).catch(() => undefined);
    throw new JobUnconfirmed(error);
  }
}
