// One task card under its user message: the design preview band while a preview waits, else the
// execution card with its steps; then the result bands and, for a task with a staged candidate, feedback.

import { pageAssetUrl } from '../../bridge';
import type { ExecutionMode, RunState } from '../../state/pageState';
import type { PageAttachment } from '../../types/messages';
import {
  cancelPreview,
  cancelRunningDesign,
  confirmDesign,
  confirmPendingVideo,
  copyCardResults,
  openResultFile,
  quoteCardResults,
  revealResultFile,
  showTaskReport,
} from './actions';
import { ResultFeedback } from './ResultFeedback';
import { stepPlanOf, stepStates } from './steps';
import { INTERRUPTED_CARD_TEXT, JOB_UNCONFIRMED_TEXT, RECOVERS_AFTER_RESTART_TEXT, kilobytesText, WRITTEN_FILES_TEXT, previewDetailLine, previewPriceText, progressText, taskStatusWord, videoFileName } from './texts';
import { isUnderWay, toggleTaskCard } from './registers';
import { CALL_INTERRUPTED_CARD_TEXT, CORE_RESTARTED_TEXT } from '../../bridge/errorText';
import type { StepState, TaskCard } from '../../types/cards';

export interface TaskCardContext {
  /** The owner expert's run state: the confirm buttons exist only while it is idle. */
  runState: RunState;
  executionMode: ExecutionMode;
  /** The task id of the page's pending video, if any. */
  pendingVideoTaskId: string | null;
  /** An experience candidate was staged for the card's task since the page was loaded. */
  staged: boolean;
  /** The card's results were copied within the last moments. */
  copied: boolean;
}

const STEP_MARKS: Record<StepState, string> = { done: '✓', failed: '✕', running: '', waiting: '', skipped: '–' };
export const SKIPPED_STEP_TEXT = '本次任务未执行此步骤';

export function StepList(props: { steps: ReadonlyArray<{ title: string; description: string }>; states: StepState[] }) {
  return (
    <ol className="step-list">
      {props.steps.map((step, index) => {
        const state = props.states[index] ?? 'waiting';
        return (
          <li key={index} className={'step ' + state}>
            <span className="step-mark" aria-hidden="true">
              {STEP_MARKS[state]}
            </span>
            <span className="step-text">
              <strong>{step.title}</strong>
              <span>{state === 'skipped' ? SKIPPED_STEP_TEXT : step.description}</span>
            </span>
          </li>
        );
      })}
    </ol>
  );
}

export function FoldButton(props: { expanded: boolean; onClick: () => void }) {
  const label = props.expanded ? '收起任务过程' : '展开任务过程';
  return (
    <button type="button" className="card-fold" aria-expanded={props.expanded} onClick={props.onClick}>
      {label}
      <span className={'card-toggle' + (props.expanded ? ' rotated' : '')} aria-hidden="true">
        ▾
      </span>
    </button>
  );
}

function FolderButton(props: { onClick: () => void }) {
  return (
    <button type="button" className="icon-button folder-button" title="打开所在文件夹" aria-label="打开所在文件夹" onClick={props.onClick}>
      <svg className="icon" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true" focusable="false">
        <path d="M1.5 3.5a1 1 0 0 1 1-1h3l1.2 1.4h4.8a1 1 0 0 1 1 1v6.1a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1z" fill="none" stroke="currentColor" strokeWidth="1.2" />
      </svg>
    </button>
  );
}

function showsPreviewBand(card: TaskCard): boolean {
  return card.task.status === 'previewed' && card.kind !== 'visual';
}

function PreviewBand(props: { card: TaskCard; context: TaskCardContext }) {
  const { card, context } = props;
  const detail = previewDetailLine(card);
  const price = previewPriceText(card);
  const preview = card.kind === 'image' ? card.preview : null;
  const idle = context.runState === 'idle';
  const confirmsDesign = preview != null && (card.requiresConfirmation === true || context.executionMode === 'confirm');
  const confirmsVideo = !confirmsDesign && context.pendingVideoTaskId === card.id;
  return (
    <section className="design-preview-band">
      <header>
        <div>
          <strong>{card.title}</strong>
          {detail && <span className="preview-detail">{detail}</span>}
        </div>
        {price && <span className="preview-price">{price}</span>}
      </header>
      {preview?.acceptanceCriteria?.length ? (
        <ul className="acceptance-list">
          {preview.acceptanceCriteria.map((criterion, index) => (
            <li key={index}>
              <span className="check-icon" aria-hidden="true">
                ✓
              </span>
              {criterion}
            </li>
          ))}
        </ul>
      ) : null}
      <div className="preview-status">
        <span className="run-status previewed">等待确认</span>
        <span className="card-progress">0%</span>
      </div>
      {idle && (confirmsDesign || confirmsVideo) && (
        <div className="preview-actions">
          {confirmsDesign ? (
            <>
              <button type="button" className="primary" onClick={() => confirmDesign(card)}>
                确认并执行
              </button>
              <button type="button" onClick={() => cancelPreview(card)}>
                取消
              </button>
            </>
          ) : (
            <button type="button" className="primary" onClick={() => confirmPendingVideo(card)}>
              确认并执行
            </button>
          )}
        </div>
      )}
    </section>
  );
}

function ExecutionCard(props: { card: TaskCard }) {
  const { card } = props;
  const { status } = card.task;
  return (
    <section className={'execution-card design-execution' + (card.expanded ? '' : ' collapsed')}>
      <header>
        <strong className="card-title">{card.title}</strong>
        <span className={'run-status ' + status}>{taskStatusWord(card)}</span>
        <span className="card-progress">{progressText(card.task.progress)}</span>
        {card.kind === 'image' && status === 'running' && (
          <button
            type="button"
            className="icon-button card-cancel"
            title="取消任务"
            aria-label="取消任务"
            onClick={() => void cancelRunningDesign(card)}
          >
            ×
          </button>
        )}
        <FoldButton expanded={card.expanded} onClick={() => toggleTaskCard(card)} />
      </header>
      {card.interrupted && status === 'failed' && (
        <p className="card-note">{card.stoppedWithProgram ? CALL_INTERRUPTED_CARD_TEXT : INTERRUPTED_CARD_TEXT}</p>
      )}
      {card.recoversAfterRestart && isUnderWay(card.task) && (
        <p className="card-note">{card.kind === 'document' ? CORE_RESTARTED_TEXT : RECOVERS_AFTER_RESTART_TEXT}</p>
      )}
      {card.task.jobUnconfirmed === true && status !== 'completed' && <p className="card-note">{JOB_UNCONFIRMED_TEXT}</p>}
      {card.expanded && <StepList steps={stepPlanOf(card).steps} states={stepStates(card)} />}
    </section>
  );
}

function ResultButtons(props: { card: TaskCard; copied: boolean }) {
  const { card } = props;
  return (
    <div className="result-buttons">
      <button type="button" title="复制结果" onClick={() => copyCardResults(card)}>
        {props.copied ? '已复制' : '复制结果'}
      </button>
      <button type="button" title="引用结果" onClick={() => quoteCardResults(card)}>
        引用结果
      </button>
    </div>
  );
}

function ImageTile(props: { expertId: string; path: string; name: string; size: string }) {
  const { expertId, path } = props;
  return (
    <div className="result-tile">
      <button type="button" className="result-image" title="打开原图" onClick={() => void openResultFile(expertId, path)}>
        <img src={pageAssetUrl(path)} alt={props.name} loading="lazy" />
        <span className="tile-name">{props.name}</span>
        <span className="tile-meta">{props.size}</span>
      </button>
      <FolderButton onClick={() => void revealResultFile(expertId, path)} />
    </div>
  );
}

function attachmentSize(attachment: PageAttachment): string {
  const known = attachment.width != null && attachment.height != null;
  return (known ? `${attachment.width} × ${attachment.height} · ` : '') + kilobytesText(attachment.sizeBytes);
}

function ResultBands(props: { card: TaskCard; copied: boolean }) {
  const { card, copied } = props;
  const owner = card.ownerExpertId;
  if (card.report) {
    const { outputs, reportPath } = card.report;
    return (
      <section className="result-band">
        <header>
          <strong>结果验收通过</strong>
          <span>{outputs.length} 张图片 · 报告已保存</span>
        </header>
        <ResultButtons card={card} copied={copied} />
        <div className="result-tiles">
          {outputs.map((output) => (
            <ImageTile
              key={output.path}
              expertId={owner}
              path={output.path}
              name={output.filename}
              size={`${output.width} × ${output.height} · ${kilobytesText(output.sizeBytes)}`}
            />
          ))}
        </div>
        <button type="button" className="report-button" onClick={() => void showTaskReport(owner, reportPath)}>
          查看任务报告
        </button>
      </section>
    );
  }
  const images = (card.restoredAttachments ?? []).filter((attachment) => attachment.kind === 'image');
  if (images.length > 0) {
    return (
      <section className="result-band">
        <header>
          <strong>结果验收通过</strong>
          <span>{images.length} 张图片已保存</span>
        </header>
        <ResultButtons card={card} copied={copied} />
        <div className="result-tiles">
          {images.map((image) => (
            <ImageTile key={image.id} expertId={owner} path={image.path} name={image.name} size={attachmentSize(image)} />
          ))}
        </div>
      </section>
    );
  }
  const videos = card.kind === 'video' ? (card.outputPaths ?? []) : [];
  if (videos.length > 0) {
    return (
      <section className="result-band">
        <header>
          <strong>视频生成完成</strong>
          <span>{videos.length} 个视频已保存</span>
        </header>
        <ResultButtons card={card} copied={copied} />
        <div className="result-videos">
          {videos.map((path) => {
            const name = videoFileName(path);
            return (
              <div key={path} className="result-video">
                <video controls preload="metadata" src={pageAssetUrl(path)} />
                <div className="result-video-footer">
                  <button type="button" title="打开视频文件" onClick={() => void openResultFile(owner, path)}>
                    {name}
                  </button>
                  <FolderButton onClick={() => void revealResultFile(owner, path)} />
                </div>
              </div>
            );
          })}
        </div>
      </section>
    );
  }
  return null;
}

/** The files an interrupted task wrote before its page closed, which no reply carries. */
export function WrittenFiles(props: { expertId: string; files: readonly PageAttachment[] | undefined }) {
  const files = (props.files ?? []).filter((file) => file.kind === 'file');
  if (files.length === 0) return null;
  return (
    <section className="result-band" data-testid="written-files">
      <header>
        <strong>{WRITTEN_FILES_TEXT}</strong>
        <span>{files.length} 个文件</span>
      </header>
      <div className="result-files">
        {files.map((file) => (
          <div key={file.path} className="result-video-footer">
            <button type="button" title="打开文件" onClick={() => void openResultFile(props.expertId, file.path)}>
              {file.name}
            </button>
            <FolderButton onClick={() => void revealResultFile(props.expertId, file.path)} />
          </div>
        ))}
      </div>
    </section>
  );
}

export function TaskCardView(props: { card: TaskCard; context: TaskCardContext }) {
  const { card, context } = props;
  return (
    <div className="visual-task-turn" data-testid="task-card">
      {showsPreviewBand(card) ? <PreviewBand card={card} context={context} /> : <ExecutionCard card={card} />}
      <ResultBands card={card} copied={context.copied} />
      {card.interrupted && <WrittenFiles expertId={card.ownerExpertId} files={card.restoredAttachments} />}
      {card.task.status === 'completed' && context.staged && <ResultFeedback taskId={card.id} />}
    </div>
  );
}
