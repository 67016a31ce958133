// The feedback widget under a completed card whose task had an experience candidate staged: the user's
// verdict on the result and a rough business effect, both recorded with the task's candidate.

import { invokeCommand } from '../../bridge';
import { page } from '../../state/pageState';
import type { FeedbackChoice, FeedbackForm } from './types';

export const FEEDBACK_TITLE = '结果反馈（用于深度学习，更聪明）';

export const FEEDBACK_CHOICES: ReadonlyArray<{ value: FeedbackChoice; label: string }> = [
  { value: 'accepted', label: '采纳' },
  { value: 'revised', label: '修改后采用' },
  { value: 'rejected', label: '不采纳' },
];

export const METRICS: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'impressions', label: '播放量' },
  { value: 'click_rate', label: '点击率' },
  { value: 'completion_rate', label: '完播率' },
  { value: 'conversion_rate', label: '转化率' },
  { value: 'sales', label: '成交额' },
];

export const BUCKETS: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'zero', label: '无' },
  { value: 'very_low', label: '很低' },
  { value: 'low', label: '较低' },
  { value: 'medium', label: '中等' },
  { value: 'high', label: '较高' },
  { value: 'very_high', label: '很高' },
];

export const DEFAULT_FEEDBACK_FORM: FeedbackForm = {
  open: false,
  choice: null,
  metricName: 'impressions',
  metricBucket: 'medium',
  periodDays: 7,
};

/** The observed days as typed: a whole number from 1 to 366, anything else 1. */
export function periodDaysOf(text: string): number {
  const days = Number(text);
  return Number.isInteger(days) && days >= 1 && days <= 366 ? days : 1;
}

export function feedbackFormOf(taskId: string): FeedbackForm {
  return page.get().cards.feedback[taskId] ?? DEFAULT_FEEDBACK_FORM;
}

export function patchFeedbackForm(taskId: string, fields: Partial<FeedbackForm>): void {
  page.set((state) => ({
    cards: {
      ...state.cards,
      feedback: { ...state.cards.feedback, [taskId]: { ...feedbackFormOf(taskId), ...fields } },
    },
  }));
}

/** Records the verdict; the choice is kept only when the core answers true, a failure leaves it as it was. */
export async function chooseFeedback(taskId: string, feedback: FeedbackChoice): Promise<void> {
  try {
    const kept = await invokeCommand<boolean>('record_experience_feedback', {
      taskId,
      feedback,
      revisionSummary: feedback === 'revised' ? '用户明确选择修改后采用' : null,
    });
    if (kept === true) patchFeedbackForm(taskId, { choice: feedback });
  } catch {
    // The selection stays as it was.
  }
}

export async function recordFeedbackMetric(taskId: string): Promise<void> {
  const form = feedbackFormOf(taskId);
  try {
    await invokeCommand('record_experience_metric', {
      taskId,
      metricName: form.metricName,
      metricBucket: form.metricBucket,
      periodDays: form.periodDays,
    });
  } catch {
    // A business effect that could not be recorded changes nothing on the page.
  }
}
