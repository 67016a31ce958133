import { invokeCommand, isDesktopShell } from '../bridge';
import { transportErrorText } from '../bridge/errorText';
import { createConversation, currentExpert, pendingConversationLookup } from '../experts/experts';
import { toStored } from '../experts/templates';
import type { PageExpert } from '../experts/types';
import { page, patchRun, setView } from '../state/pageState';
import { useStore } from '../state/store';
import { DISMISS, Modal } from '../layout/SidebarDialogs';
import { clearFoldTimers, forgetExpertCards } from './cards/registers';
import { forgetSavedMessages } from './send';
import type { CursorPage } from '../types/messages';

// Makes sure the expert's conversation exists; an existing one is left as it is.
async function ensureConversation(expert: PageExpert): Promise<string> {
  await pendingConversationLookup(expert.id)?.catch(() => undefined);
  await invokeCommand('save_expert', { expert: toStored(expert) });
  const found = await invokeCommand<CursorPage<{ id: string }>>('get_conversations', {
    expertId: expert.id,
    cursor: null,
    limit: 1,
  });
  return found.items[0]?.id ?? (await createConversation(expert));
}

function resetChat(expert: PageExpert, conversationId: string | null): void {
  if (conversationId) forgetSavedMessages(conversationId);
  forgetExpertCards(expert.id);
  clearFoldTimers();
  page.set({ composerText: '', messages: [], quote: null, attachments: [], dragActive: false });
  patchRun(expert.id, { busy: false, runState: 'idle', error: '' });
}

export function NewConversationDialog() {
  const busy = useStore(page, (state) => state.dialogBusy);
  const error = useStore(page, (state) => state.dialogError);
  const close = () => page.set({ dialog: null, dialogError: '' });
  const confirm = async () => {
    const expert = currentExpert();
    setView('chat');
    if (!isDesktopShell()) {
      resetChat(expert, null);
      close();
      return;
    }
    page.set({ dialogBusy: true, dialogError: '' });
    try {
      const conversationId = await ensureConversation(expert);
      resetChat(expert, conversationId);
      close();
    } catch (failure) {
      page.set({ dialogError: '新建会话失败：' + transportErrorText(failure) });
    } finally {
      page.set({ dialogBusy: false });
    }
  };
  return (
    <Modal className="new-conversation-modal" label="确认新建会话？">
      <h2>确认新建会话？</h2>
      <p>新会话会清空当前员工分身的历史对话界面。如需保留当前对话，可以先新建员工分身。</p>
      {error && <p className="form-error" role="alert">{error}</p>}
      <div className="modal-actions">
        <button type="button" disabled={busy} onClick={close} {...DISMISS}>
          取消
        </button>
        <button type="button" className="primary" disabled={busy} onClick={() => void confirm()}>
          {busy ? '正在创建' : '确认新建'}
        </button>
      </div>
    </Modal>
  );
}
