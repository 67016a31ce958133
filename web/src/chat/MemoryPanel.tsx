import { accountDisplayName } from '../account/texts';
import type { PageExpert } from '../experts/types';
import { CloseButton, Modal } from '../layout/SidebarDialogs';
import { clearMemories, deleteMemory, memoryTimeText } from '../state/memory';
import { page } from '../state/pageState';
import { useStore } from '../state/store';

// The local memories of the signed-in user with the shown expert.
export function MemoryPanel(props: { expert: PageExpert }) {
  const memory = useStore(page, (state) => state.memory);
  const account = useStore(page, (state) => state.account);
  const title = props.expert.name + '的本地记忆';
  const { items, loading, error } = memory;
  return (
    <Modal className="memory-modal" label={title}>
      <CloseButton />
      <h2>{title}</h2>
      <p>
        {accountDisplayName(account)} · {items.length} 条
      </p>
      {loading && items.length === 0 ? (
        <p className="empty-note">正在读取...</p>
      ) : items.length === 0 ? (
        <p className="empty-note">暂无记忆</p>
      ) : (
        <ul className="memory-list" data-testid="memory-list">
          {items.map((item) => (
            <li key={item.id} className="memory-item">
              <div>
                <p>{item.memory ?? item.text ?? ''}</p>
                <time>{memoryTimeText(item.createdAt)}</time>
              </div>
              <button
                type="button"
                className="icon-button"
                title="删除记忆"
                aria-label="删除记忆"
                disabled={loading}
                onClick={() => void deleteMemory(item.id)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" className="danger" disabled={loading || items.length === 0} onClick={() => void clearMemories()}>
          清空当前分身记忆
        </button>
      </div>
    </Modal>
  );
}
