// The latest task of the shown expert: the inspector's task section and the task details dialog.

import type { PageExpert } from '../../experts/types';
import { CloseButton, Modal } from '../../layout/SidebarDialogs';
import { page, type PageState } from '../../state/pageState';
import { useStore } from '../../state/store';
import { showTaskReport } from './actions';
import {
  latestCostText,
  latestStatusText,
  latestStepText,
  latestTypeText,
  progressText,
  type LatestTask,
} from './texts';
import type { LegalTaskCard, TaskCard } from '../../types/cards';

const TASK_CARD_TEMPLATES: ReadonlyArray<PageExpert['templateId']> = ['visual', 'manager', 'copywriter', 'document'];

// The last card of the expert: a task card for the visual, manager, copywriter and document experts, a
// legal task card for legal and finance experts. The selector gives the stored record itself.
export function latestCardOf(state: PageState, expert: Pick<PageExpert, 'id' | 'templateId'>): TaskCard | LegalTaskCard | null {
  if (TASK_CARD_TEMPLATES.includes(expert.templateId)) return state.cards.tasks[expert.id]?.at(-1) ?? null;
  if (expert.templateId === 'legal' || expert.templateId === 'finance') return state.cards.legal[expert.id]?.at(-1) ?? null;
  return null;
}

function asLatest(card: TaskCard | LegalTaskCard | null, expert: Pick<PageExpert, 'templateId'>): LatestTask {
  if (!card) return null;
  return TASK_CARD_TEMPLATES.includes(expert.templateId)
    ? { kind: 'card', card: card as TaskCard }
    : { kind: 'legal', card: card as LegalTaskCard };
}

function useLatestTask(expert: PageExpert): LatestTask {
  const card = useStore(page, (state) => latestCardOf(state, expert));
  return asLatest(card, expert);
}

export function LatestTaskSection(props: { expert: PageExpert; modeLabel: string }) {
  const { expert } = props;
  const latest = useLatestTask(expert);
  const status = latestStatusText(latest);
  const cost = latestCostText(latest);
  return (
    <>
      <dl className="task-details">
        <div>
          <dt>任务名称</dt>
          <dd>{latest ? latest.card.title : '尚未创建'}</dd>
        </div>
        <div>
          <dt>任务状态</dt>
          <dd className={status === '正在执行' ? 'running' : undefined}>{status}</dd>
        </div>
        <div>
          <dt>预计费用</dt>
          <dd title={cost}>{cost}</dd>
        </div>
        <div>
          <dt>执行员工</dt>
          <dd>{expert.name}</dd>
        </div>
        <div>
          <dt>权限模式</dt>
          <dd>{props.modeLabel}</dd>
        </div>
      </dl>
      <button type="button" disabled={!latest} onClick={() => page.set({ dialog: 'taskDetails' })}>
        {latest ? '查看任务详情' : '暂无任务详情'}
      </button>
    </>
  );
}

function progressOf(latest: LatestTask): string {
  if (!latest) return '-';
  return progressText(latest.kind === 'legal' ? latest.card.progress : latest.card.task.progress);
}

export function TaskDetailsDialog(props: { expert: PageExpert }) {
  const { expert } = props;
  const latest = useLatestTask(expert);
  const close = () => page.set({ dialog: null });
  const title = latest ? latest.card.title : '';
  const id = latest ? latest.card.id : '-';
  const report = expert.templateId === 'visual' && latest?.kind === 'card' ? latest.card.report : null;
  const rows: Array<[string, string]> = [
    ['任务类型', latestTypeText(latest)],
    ['任务状态', latestStatusText(latest)],
    ['执行进度', progressOf(latest)],
    ['当前步骤', latestStepText(latest)],
    ['费用口径', latestCostText(latest)],
    ['执行员工', expert.name],
  ];
  return (
    <Modal className="task-details-modal" label="任务详情">
      <CloseButton />
      <h2>任务详情</h2>
      <p>{title}</p>
      <dl className="details-list">
        {rows.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
        <div>
          <dt>任务 ID</dt>
          <dd title={id}>{id}</dd>
        </div>
      </dl>
      <div className="modal-actions">
        {report && (
          <button type="button" onClick={() => void showTaskReport(expert.id, report.reportPath)}>
            查看任务报告
          </button>
        )}
        <button type="button" className="primary" onClick={close}>
          关闭
        </button>
      </div>
    </Modal>
  );
}
