// The cards under one user message of the transcript: its task cards, then (legal and finance experts)
// its legal task cards, then, while the expert is busy on its last message (here or in another page) and
// nothing stands under it yet, a placeholder.

import type { PageExpert } from '../../experts/types';
import { page, runOf } from '../../state/pageState';
import { useStore } from '../../state/store';
import { executionModeOf } from '../../state/switches';
import { LegalTaskCardView } from './LegalTaskCardView';
import { TaskCardView } from './TaskCardView';
import type { LegalTaskCard, TaskCard } from '../../types/cards';

const NO_TASK_CARDS: TaskCard[] = [];
const NO_LEGAL_CARDS: LegalTaskCard[] = [];

export function showsLegalCards(expert: Pick<PageExpert, 'templateId'>): boolean {
  return expert.templateId === 'legal' || expert.templateId === 'finance';
}

function AnchoredTaskCard(props: { card: TaskCard }) {
  const { card } = props;
  // While another page runs a turn of the expert, the card's buttons wait as they do for a turn here.
  const runState = useStore(page, (state) => (state.turnsElsewhere[card.ownerExpertId] ? 'running' : runOf(state, card.ownerExpertId).runState));
  const executionMode = useStore(page, (state) => executionModeOf(state, card.ownerExpertId));
  const staged = useStore(page, (state) => state.stagedExperienceTasks[card.id] === true);
  const copied = useStore(page, (state) => state.copiedMessageId === card.id);
  const pendingVideoTaskId = useStore(page, (state) => state.pendingVideos[card.ownerExpertId]?.taskId ?? null);
  const context = { runState, executionMode, pendingVideoTaskId, staged, copied };
  return <TaskCardView card={card} context={context} />;
}

function AnchoredLegalCard(props: { card: LegalTaskCard }) {
  const staged = useStore(page, (state) => state.stagedExperienceTasks[props.card.id] === true);
  return <LegalTaskCardView card={props.card} staged={staged} />;
}

export function TranscriptCards(props: { expert: PageExpert; messageId: string; lastUserMessage: boolean }) {
  const { expert, messageId } = props;
  const tasks = useStore(page, (state) => state.cards.tasks[expert.id] ?? NO_TASK_CARDS);
  const legal = useStore(page, (state) => (showsLegalCards(expert) ? (state.cards.legal[expert.id] ?? NO_LEGAL_CARDS) : NO_LEGAL_CARDS));
  const busy = useStore(page, (state) => runOf(state, expert.id).busy || state.turnsElsewhere[expert.id] === true);
  const anchored = tasks.filter((card) => card.anchorMessageId === messageId);
  const anchoredLegal = legal.filter((card) => card.anchorMessageId === messageId);
  const placeholder = busy && props.lastUserMessage && anchored.length === 0 && anchoredLegal.length === 0;
  return (
    <>
      {anchored.map((card) => (
        <AnchoredTaskCard key={card.id} card={card} />
      ))}
      {anchoredLegal.map((card) => (
        <AnchoredLegalCard key={card.id} card={card} />
      ))}
      {placeholder && (
        <div className="execution-card pending-card" data-testid="pending-card">
          <strong>请求已提交</strong>
          <span className="status">正在处理</span>
          <p>正在理解请求并准备执行步骤，请稍候。</p>
        </div>
      )}
    </>
  );
}
