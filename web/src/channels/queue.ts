// The bot turn queue: at most 3 turns run at once and at most one per expert; at most 24 are held,
// running and waiting together; a turn waits at most 10 minutes. Whatever it cannot run it refuses
// with a text that the bot is answered with.

export const QUEUE_FULL_TEXT = '渠道任务队列已满，本次未调用模型，请稍后重新发送。';
export const QUEUE_TIMEOUT_TEXT = '渠道任务排队超时，本次未调用模型，请重新发送。';
export const TURN_FAILED_TEXT = '渠道任务执行异常，请查看桌面记录；未自动重试。';

export interface QueueLimits {
  running: number;
  held: number;
  waitMs: number;
}

export const DEFAULT_LIMITS: QueueLimits = { running: 3, held: 24, waitMs: 600_000 };

interface Waiting {
  key: string;
  run: () => Promise<void>;
  refuse: (text: string) => void;
  expiresAt: number;
}

export class ChannelTurnQueue {
  private readonly waiting: Waiting[] = [];
  private readonly runningKeys = new Set<string>();

  constructor(
    private readonly limits: QueueLimits = DEFAULT_LIMITS,
    private readonly now: () => number = Date.now,
  ) {
    if (!(limits.running >= 1 && limits.held >= 1 && limits.waitMs >= 1)) throw new Error('Invalid channel queue limits');
  }

  enqueue(key: string, run: () => Promise<void>, refuse: (text: string) => void): void {
    if (this.runningKeys.size + this.waiting.length >= this.limits.held) {
      refuse(QUEUE_FULL_TEXT);
      return;
    }
    this.waiting.push({ key, run, refuse, expiresAt: this.now() + this.limits.waitMs });
    this.pump();
  }

  get size(): { running: number; waiting: number } {
    return { running: this.runningKeys.size, waiting: this.waiting.length };
  }

  private pump(): void {
    while (this.runningKeys.size < this.limits.running) {
      const index = this.waiting.findIndex((entry) => !this.runningKeys.has(entry.key));
      if (index < 0) return;
      const [entry] = this.waiting.splice(index, 1);
      if (entry.expiresAt <= this.now()) {
        entry.refuse(QUEUE_TIMEOUT_TEXT);
        continue;
      }
      this.start(entry);
    }
  }

  private start(entry: Waiting): void {
    this.runningKeys.add(entry.key);
    let turn: Promise<void>;
    try {
      turn = entry.run();
    } catch (error) {
      turn = Promise.reject(error);
    }
    turn
      .catch(() => entry.refuse(TURN_FAILED_TEXT))
      .finally(() => {
        this.runningKeys.delete(entry.key);
        this.pump();
      });
  }
}
