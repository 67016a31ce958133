// The feedback widget under a completed card whose task had an experience candidate staged: the user's
// verdict on the result and a rough business effect, both recorded with the task's candidate.

import { invokeCommand } from '../../bridge';
import { commandErrorText } from '../../bridge/errorText';
import { page } from '../../state/pageState';
import type { FeedbackChoice, FeedbackForm } from '../../types/cards';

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

export const FEEDBACK_KEPT_TEXT = '已记录结果反馈。';
export const FEEDBACK_NOT_KEPT_TEXT = '结果反馈未记录：该任务还没有可关联的经验记录。';
export const FEEDBACK_FAILED_PREFIX = '结果反馈记录失败：';
export const METRIC_KEPT_TEXT = '已记录业务效果。';
export const METRIC_NOT_KEPT_TEXT = '业务效果未记录：该任务还没有可关联的经验记录。';
export const METRIC_FAILED_PREFIX = '业务效果记录失败：';

/** Records the verdict; the choice is kept only when the core answers true, and the form says what happened. */
export async function chooseFeedback(taskId: string, feedback: FeedbackChoice): Promise<void> {
  try {
    const kept = await invokeCommand<boolean>('record_experience_feedback', {
      taskId,
      feedback,
      revisionSummary: feedback === 'revised' ? '用户明确选择修改后采用' : null,
    });
    if (kept === true) patchFeedbackForm(taskId, { choice: feedback, notice: { text: FEEDBACK_KEPT_TEXT, failed: false } });
    else patchFeedbackForm(taskId, { notice: { text: FEEDBACK_NOT_KEPT_TEXT, failed: true } });
  } catch (error) {
    patchFeedbackForm(taskId, { notice: { text: FEEDBACK_FAILED_PREFIX + commandErrorText(error), failed: true } });
  }
}

/** "记录效果": records the effect and says whether it was kept. */
export async function recordFeedbackMetric(taskId: string): Promise<void> {
  const form = feedbackFormOf(taskId);
  patchFeedbackForm(taskId, { notice: null });
  try {
    const kept = await invokeCommand<boolean>('record_experience_metric', {
      taskId,
      metricName: form.metricName,
      metricBucket: form.metricBucket,
      periodDays: form.periodDays,
    });
    patchFeedbackForm(taskId, {
      notice: kept === true ? { text: METRIC_KEPT_TEXT, failed: false } : { text: METRIC_NOT_KEPT_TEXT, failed: true },
    });
  } catch (error) {
    patchFeedbackForm(taskId, { notice: { text: METRIC_FAILED_PREFIX + commandErrorText(error), failed: true } });
  }
}
