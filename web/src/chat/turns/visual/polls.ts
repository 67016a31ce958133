// The timers of visual work. The follow-up loop of a cloud job (a video or a reverse analysis) reads the
// job every five seconds, at most 180 times (fifteen minutes). Each loop belongs to a generation of its
// expert's visual work: a newer generation, or the page going away, stops it quietly at its next step, so
// a late answer changes nothing. Repeated refreshes (a design run's card) are cleared with the page too.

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
// Each pending pause, with the function that ends it early, and each repeated refresh.
const pauses = new Map<ReturnType<typeof setTimeout>, () => void>();
const refreshes = new Set<ReturnType<typeof setInterval>>();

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
  for (const timer of refreshes) clearInterval(timer);
  refreshes.clear();
}

/** Calls `refresh` every `ms` until the answered stop is called or the page goes away. */
export function repeatEvery(ms: number, refresh: () => void): () => void {
  const timer = setInterval(refresh, ms);
  refreshes.add(timer);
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
