// The stages of a deck from draft to saved file, with a bounded loop of layout checks and repairs.

import { errorMessage } from '../bridge/errorText';
import { MOST_REPAIRS, type DeckSnapshot, type PresentationDocument } from './types';

export type PipelineStage = 'route' | 'draft' | 'validate' | 'repair' | 'image' | 'export' | 'persist' | 'completed' | 'failed';

export interface PipelineState {
  taskId: string;
  stage: PipelineStage;
  progress: number;
  repairAttempt: number;
  error?: { code: 'LAYOUT_NOT_CONVERGED'; message: string; retryable: false };
}

export interface PipelineHooks<E = unknown> {
  route?: () => Promise<void>;
  draft: () => Promise<PresentationDocument>;
  validate: (doc: PresentationDocument) => Promise<DeckSnapshot>;
  repair: (doc: PresentationDocument, attempt: number) => Promise<PresentationDocument>;
  generateImages: (doc: PresentationDocument) => Promise<PresentationDocument>;
  exportPptx: (doc: PresentationDocument, snapshot: DeckSnapshot) => Promise<E>;
  persist: (doc: PresentationDocument, exported: E) => Promise<void>;
  onState: (state: PipelineState) => void;
}

export async function runPresentationPipeline<E>(taskId: string, hooks: PipelineHooks<E>): Promise<PipelineState> {
  let state: PipelineState = { taskId, stage: 'route', progress: 8, repairAttempt: 0 };
  const report = (next: Partial<PipelineState>) => {
    state = { ...state, ...next };
    hooks.onState(state);
    return state;
  };
  report({});
  if (hooks.route) await hooks.route();
  report({ stage: 'draft', progress: 15 });
  let doc = await hooks.draft();
  let snapshot: DeckSnapshot;
  for (let attempt = 0; ; attempt++) {
    report(
      attempt === 0
        ? { stage: 'validate', progress: 20, repairAttempt: 0 }
        : { stage: 'repair', progress: Math.min(50, 20 + 10 * attempt), repairAttempt: attempt },
    );
    try {
      snapshot = await hooks.validate(doc);
      break;
    } catch (error) {
      if (attempt === MOST_REPAIRS) {
        return report({
          stage: 'failed',
          error: { code: 'LAYOUT_NOT_CONVERGED', message: errorMessage(error), retryable: false },
        });
      }
    }
    doc = await hooks.repair(doc, attempt + 1);
  }
  report({ stage: 'image', progress: 60 });
  doc = await hooks.generateImages(doc);
  report({ stage: 'export', progress: 80 });
  const exported = await hooks.exportPptx(doc, snapshot);
  report({ stage: 'persist', progress: 95 });
  await hooks.persist(doc, exported);
  return report({ stage: 'completed', progress: 100 });
}
