// The feedback widget at the end of a completed card whose task had an experience candidate staged.

import { page } from '../../state/pageState';
import { useStore } from '../../state/store';
import {
  BUCKETS,
  DEFAULT_FEEDBACK_FORM,
  FEEDBACK_CHOICES,
  FEEDBACK_TITLE,
  METRICS,
  chooseFeedback,
  patchFeedbackForm,
  periodDaysOf,
  recordFeedbackMetric,
} from './feedback';

export function ResultFeedback(props: { taskId: string }) {
  const { taskId } = props;
  const form = useStore(page, (state) => state.cards.feedback[taskId]) ?? DEFAULT_FEEDBACK_FORM;
  return (
    <section className="feedback-card" aria-label={FEEDBACK_TITLE}>
      <button
        type="button"
        className="feedback-toggle"
        aria-expanded={form.open}
        onClick={() => patchFeedbackForm(taskId, { open: !form.open })}
      >
        {FEEDBACK_TITLE}
      </button>
      {form.open && (
        <div className="feedback-body">
          <div className="feedback-choices">
            <span>这个结果：</span>
            {FEEDBACK_CHOICES.map((choice) => (
              <button
                key={choice.value}
                type="button"
                className={form.choice === choice.value ? 'selected' : undefined}
                onClick={() => void chooseFeedback(taskId, choice.value)}
              >
                {choice.label}
              </button>
            ))}
          </div>
          <form
            className="feedback-metric"
            aria-label="业务效果区间"
            onSubmit={(event) => {
              event.preventDefault();
              void recordFeedbackMetric(taskId);
            }}
          >
            <select
              aria-label="效果指标"
              value={form.metricName}
              onChange={(event) => patchFeedbackForm(taskId, { metricName: event.target.value })}
            >
              {METRICS.map((metric) => (
                <option key={metric.value} value={metric.value}>
                  {metric.label}
                </option>
              ))}
            </select>
            <select
              aria-label="效果区间"
              value={form.metricBucket}
              onChange={(event) => patchFeedbackForm(taskId, { metricBucket: event.target.value })}
            >
              {BUCKETS.map((bucket) => (
                <option key={bucket.value} value={bucket.value}>
                  {bucket.label}
                </option>
              ))}
            </select>
            <label>
              <input
                type="number"
                aria-label="观察天数"
                min={1}
                max={366}
                value={form.periodDays}
                onChange={(event) => patchFeedbackForm(taskId, { periodDays: periodDaysOf(event.target.value) })}
              />
              天
            </label>
            <button type="submit">记录效果</button>
          </form>
          {form.notice && (
            <p className={'feedback-notice' + (form.notice.failed ? ' failed' : '')} role={form.notice.failed ? 'alert' : 'status'}>
              {form.notice.text}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
