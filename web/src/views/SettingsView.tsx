import { formatBytes } from '../account/texts';
import { ExperienceSettingRow } from '../experience/ExperienceSettingRow';
import { page, setView, type ComposerMenu } from '../state/pageState';
import { useStore } from '../state/store';
import { channelTitle, UpdateDialogs, useUpdateSettings } from '../settings/UpdateSettings';
import { openDataDirectory, sideViews } from './sideViews';

// The data root of this program on this system.
export const DATA_DIRECTORY_TEXT = '~/Library/Application Support/OrvaneEcommerceAssistant';

export function openChatMenu(menu: ComposerMenu): void {
  setView('chat');
  page.set({ composerMenu: menu, modeMenuOpen: false, accountPopoverOpen: false });
}

interface SettingsRowProps {
  title: string;
  detail: string;
  value: string;
  action: string;
  onAction?: () => void;
}

function SettingsRow(props: SettingsRowProps) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <strong>{props.title}</strong>
        <span className="muted">{props.detail}</span>
      </div>
      <span className="settings-row-value">{props.value}</span>
      <button type="button" disabled={!props.onAction} onClick={props.onAction}>
        {props.action}
      </button>
    </div>
  );
}

// "settings": the client update, the tool and skill entries, the data directory, local space, the
// experience upload and the update channel.
export function SettingsView() {
  const stats = useStore(sideViews, (state) => state.stats);
  const error = useStore(sideViews, (state) => state.settingsError);
  const updates = useUpdateSettings();
  const rows: SettingsRowProps[] = [
    {
      title: '客户端核心',
      detail: 'Nuvra AI 本地助手',
      value: '版本管理',
      action: '检查更新',
      onAction: updates.configRead ? () => updates.openDialog('update') : undefined,
    },
    { title: '工具执行器', detail: '浏览器、文件和数据处理模块', value: '当前员工', action: '管理', onAction: () => openChatMenu('tools') },
    { title: '技能包', detail: '员工 SOP 与业务技能', value: '当前员工', action: '管理', onAction: () => openChatMenu('skills') },
    { title: '本地数据目录', detail: DATA_DIRECTORY_TEXT, value: '受保护', action: '打开', onAction: () => void openDataDirectory() },
    {
      title: '本地空间',
      detail: '缓存自动管理与工作区占用',
      value: stats ? formatBytes(stats.cache.quotaBytes) : '--',
      action: '管理',
      onAction: () => setView('cache'),
    },
  ];
  return (
    <section className="workspace-view settings-workspace" data-testid="view-settings">
      <h2>设置</h2>
      <p className="muted">客户端、模块、数据和更新</p>
      <div className="settings-list">
        {rows.map((row) => (
          <SettingsRow key={row.title} {...row} />
        ))}
        <ExperienceSettingRow />
        <SettingsRow
          title="更新通道"
          detail="客户端、执行器和技能独立更新"
          value={channelTitle(updates.channel)}
          action="切换"
          onAction={() => updates.openDialog('channel')}
        />
      </div>
      {error && (
        <p className="storage-status error" role="alert">
          {error}
        </p>
      )}
      <UpdateDialogs settings={updates} />
    </section>
  );
}
