import { useEffect, useState } from 'react';
import { invokeCommand, isDesktopShell } from '../bridge';
import { CloseButton, Modal } from '../layout/SidebarDialogs';
import { normalizeUpdateChannel, readUpdateChannel, writeUpdateChannel, type UpdateChannel } from '../state/settings';
import { sideViews } from '../views/sideViews';
import { UpdatePanel } from './UpdatePanel';

export type SettingsDialog = 'update' | 'channel' | null;

export interface UpdateSettings {
  channel: UpdateChannel;
  configRead: boolean;
  dialog: SettingsDialog;
  openDialog: (dialog: SettingsDialog) => void;
  chooseChannel: (channel: UpdateChannel) => void;
}

const CHANNELS: ReadonlyArray<{ value: UpdateChannel; title: string; detail: string }> = [
  { value: 'stable', title: 'Stable', detail: '稳定版，默认通道' },
  { value: 'preview', title: 'Preview', detail: '预览版，可能包含未完成能力' },
];

export function channelTitle(channel: UpdateChannel): string {
  return channel === 'preview' ? 'Preview' : 'Stable';
}

// The settings view's update channel and its two dialogs. The channel starts from local storage; in the
// desktop shell the update configuration is read once, and "检查更新" waits for that read.
export function useUpdateSettings(): UpdateSettings {
  const [channel, setChannel] = useState<UpdateChannel>(() => readUpdateChannel(undefined, null));
  const [configRead, setConfigRead] = useState(() => !isDesktopShell());
  const [dialog, setDialog] = useState<SettingsDialog>(null);

  useEffect(() => {
    if (!isDesktopShell()) return undefined;
    let live = true;
    invokeCommand<{ channel?: string }>('get_update_config')
      .then((config) => {
        if (!live) return;
        const chosen = readUpdateChannel(undefined, config?.channel ?? null);
        writeUpdateChannel(chosen);
        setChannel(chosen);
      })
      .catch(() => undefined)
      .finally(() => live && setConfigRead(true));
    return () => {
      live = false;
    };
  }, []);

  return {
    channel,
    configRead,
    dialog,
    openDialog: (next) => {
      sideViews.set({ settingsError: '' });
      setDialog(next);
    },
    chooseChannel: (next) => {
      const chosen = normalizeUpdateChannel(next);
      writeUpdateChannel(chosen);
      setChannel(chosen);
    },
  };
}

export function UpdateDialogs(props: { settings: UpdateSettings }) {
  const { dialog, channel } = props.settings;
  if (!dialog) return null;
  const close = () => props.settings.openDialog(null);
  const update = dialog === 'update';
  return (
    <Modal className="settings-modal" label={update ? '检查更新' : '更新通道'} onOutside={close}>
      <CloseButton onClick={close} />
      <h2>{update ? '版本更新' : '更新通道'}</h2>
      <p>{update ? 'Nuvra AI 本地助手' : '选择后续可用版本的接收通道'}</p>
      {update ? (
        <UpdatePanel channel={channel} />
      ) : (
        <>
          <div className="template-grid" role="radiogroup" aria-label="更新通道">
            {CHANNELS.map((option) => (
              <button
                key={option.value}
                type="button"
                role="radio"
                aria-checked={option.value === channel}
                className={'template-option' + (option.value === channel ? ' selected' : '')}
                onClick={() => props.settings.chooseChannel(option.value)}
              >
                <strong>{option.title}</strong>
                <span>{option.detail}</span>
                {option.value === channel && <span className="check-mark">✓</span>}
              </button>
            ))}
          </div>
          <p className="muted">通道偏好保存在本机。在线更新源接入前不会自动下载或替换客户端。</p>
          <div className="modal-actions">
            <button type="button" className="primary" onClick={close}>
              完成
            </button>
          </div>
        </>
      )}
    </Modal>
  );
}
