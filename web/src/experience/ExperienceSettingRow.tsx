import { useState } from 'react';
import { DISMISS, Modal } from '../layout/SidebarDialogs';
import { page } from '../state/pageState';
import { useStore } from '../state/store';
import { deleteExperienceData, toggleExperienceCollection } from './collection';

const TITLE = '联网数据上传分析';
const DELETE_QUESTION = '确认删除可关联经验数据？';

// The settings view's row of the experience upload: the switch and the deletion of the linkable data.
export function ExperienceSettingRow() {
  const enabled = useStore(page, (state) => state.experienceSettings.enabled);
  const busy = useStore(page, (state) => state.experienceBusy);
  const error = useStore(page, (state) => state.experienceError);
  const notice = useStore(page, (state) => state.experienceNotice);
  const signedIn = useStore(page, (state) => state.account !== null);
  const disabled = busy || !signedIn;
  // The deletion cannot be undone, so it is asked for first, as the library does.
  const [confirming, setConfirming] = useState(false);
  return (
    <div className="settings-row experience-setting-row" data-testid="experience-setting-row">
      <div className="settings-row-text">
        <strong>{TITLE}</strong>
        {error && <span className="experience-setting-error">{error}</span>}
        {notice && <span className="experience-setting-notice">{notice}</span>}
      </div>
      <button
        type="button"
        role="switch"
        aria-label={TITLE}
        aria-checked={enabled}
        className={enabled ? 'experience-switch active' : 'experience-switch'}
        title={enabled ? '停止后续联网数据上传分析' : '开启联网数据上传分析'}
        disabled={disabled}
        onClick={() => void toggleExperienceCollection()}
      >
        <span className="experience-switch-knob" />
      </button>
      <button
        type="button"
        className="experience-delete"
        title="删除可关联经验数据"
        disabled={disabled}
        onClick={() => setConfirming(true)}
      >
        删除
      </button>
      {confirming && (
        <Modal className="experience-delete-confirm" label={DELETE_QUESTION} role="alertdialog" onOutside={() => setConfirming(false)}>
          <h2>{DELETE_QUESTION}</h2>
          <p>将删除本地与云端可关联的经验数据，删除后无法恢复。</p>
          <div className="modal-actions">
            <button type="button" onClick={() => setConfirming(false)} {...DISMISS}>
              取消
            </button>
            <button
              type="button"
              className="danger primary"
              onClick={() => {
                setConfirming(false);
                void deleteExperienceData();
              }}
            >
              确认删除
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
