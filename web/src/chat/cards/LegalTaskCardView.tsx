// The card of a legal or finance task: its phase plan as the core reports it.

import { legalStepDescription, legalStepStates } from './steps';
import { CALL_INTERRUPTED_CARD_TEXT } from '../../bridge/errorText';
import { INTERRUPTED_CARD_TEXT, legalStatusWord, progressText } from './texts';
import { toggleLegalTaskCard } from './registers';
import { FoldButton, StepList, WrittenFiles } from './TaskCardView';
import { ResultFeedback } from './ResultFeedback';
import type { LegalTaskCard } from '../../types/cards';

export function LegalTaskCardView(props: { card: LegalTaskCard; staged: boolean }) {
  const { card } = props;
  const steps = card.steps.map((step) => ({ title: step.title, description: legalStepDescription(step.status) }));
  return (
    <div className="legal-task-turn" data-testid="legal-task-card">
      <section className={'execution-card legal-execution' + (card.expanded ? '' : ' collapsed')}>
        <header>
          <strong className="card-title">{card.title}</strong>
          <span className={'run-status ' + card.status}>{legalStatusWord(card)}</span>
          <span className="card-progress">{progressText(card.progress)}</span>
          <FoldButton expanded={card.expanded} onClick={() => toggleLegalTaskCard(card)} />
        </header>
        {card.status === 'failed' && (card.stoppedWithProgram || card.interrupted) && (
          <p className="card-note">{card.stoppedWithProgram ? CALL_INTERRUPTED_CARD_TEXT : INTERRUPTED_CARD_TEXT}</p>
        )}
        {card.expanded && <StepList steps={steps} states={legalStepStates(card)} />}
      </section>
      {card.interrupted && <WrittenFiles expertId={card.ownerExpertId} files={card.restoredAttachments} />}
      {card.status === 'completed' && props.staged && <ResultFeedback taskId={card.id} />}
    </div>
  );
}
