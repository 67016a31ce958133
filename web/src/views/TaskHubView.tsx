import type { ReactNode } from 'react';
import { setView } from '../state/pageState';
import { useStore } from '../state/store';
import {
  ACCOUNT_INTERVALS,
  ACCOUNT_PLATFORMS,
  addAccountMonitor,
  addHotspotMonitor,
  canAddHotspot,
  deleteAccountMonitor,
  deleteHotspotMonitor,
  editAccountDraft,
  editHotspotDraft,
  HOTSPOT_INTERVALS,
  HOTSPOT_PLATFORMS,
  intervalWords,
  taskHub,
  toggleHotspotPlatform,
} from './taskHub';

// One kind of monitor: its heading, the row that creates one (the controls given as children) and
// the list, or its empty state.
function MonitorBand(props: {
  testId: string;
  title: string;
  line: string;
  createTitle: string;
  createLine: string;
  empty: [string, string];
  rows: ReactNode[];
  children: ReactNode;
}) {
  return (
    <div className="monitor-band" data-testid={props.testId}>
      <div className="view-toolbar">
        <div className="settings-row-text">
          <strong>{props.title}</strong>
          <span className="muted">{props.line}</span>
        </div>
        <span className="knowledge-badge review">采集能力待接入</span>
      </div>
      <div className="monitor-create">
        <div className="settings-row-text">
          <strong>{props.createTitle}</strong>
          <span className="muted">{props.createLine}</span>
        </div>
        {props.children}
      </div>
      {props.rows.length > 0 ? (
        props.rows
      ) : (
        <div className="empty-state monitor-empty">
          <strong>{props.empty[0]}</strong>
          <span className="muted">{props.empty[1]}</span>
        </div>
      )}
    </div>
  );
}

function IntervalSelect(props: { label: string; value: string; values: string[]; onChange: (value: string) => void }) {
  return (
    <select aria-label={props.label} value={props.value} onChange={(event) => props.onChange(event.currentTarget.value)}>
      {props.values.map((value) => (
        <option key={value} value={value}>
          {intervalWords(value)}
        </option>
      ))}
    </select>
  );
}

function MonitorRow(props: { title: string; detail: string; interval: string; label: string; onDelete: () => void }) {
  return (
    <div className="monitor-row">
      <div className="settings-row-text">
        <strong>{props.title}</strong>
        <span className="muted">{props.detail}</span>
      </div>
      <span className="settings-row-value">{intervalWords(props.interval)}</span>
      <span className="knowledge-badge review">待接入</span>
      <button type="button" aria-label={props.label} title="删除监控" onClick={props.onDelete}>
        删除
      </button>
    </div>
  );
}

// "tasks": hot-topic and key-account monitors. They are only stored; nothing collects for them yet.
export function TaskHubView() {
  const settings = useStore(taskHub, (state) => state.settings);
  const hotspot = settings.hotspotDraft;
  const account = settings.accountDraft;
  return (
    <section className="workspace-view task-hub-workspace" data-testid="view-tasks">
      <div className="view-toolbar">
        <div>
          <h2>任务中心</h2>
          <p className="muted">热点与关键账号监控任务配置</p>
        </div>
        <button type="button" onClick={() => setView('logs')}>
          运行日志
        </button>
      </div>

      <MonitorBand
        testId="hotspot-band"
        title="平台热点追踪"
        line="每个监控条件单独一行，后续由 RPA 按计划启动采集"
        createTitle="新增热点监控"
        createLine="按关键词、品类、品牌或内容属性追踪热点变化"
        empty={['还没有热点监控', '添加后，每个条件会在这里单独列出']}
        rows={settings.hotspotMonitors.map((monitor) => (
          <MonitorRow
            key={monitor.id}
            title={monitor.query}
            detail={monitor.platforms.join(' · ')}
            interval={monitor.interval}
            label={'删除热点监控 ' + monitor.query}
            onDelete={() => deleteHotspotMonitor(monitor.id)}
          />
        ))}
      >
        <div className="platform-tabs" role="group" aria-label="热点平台">
          {HOTSPOT_PLATFORMS.map((platform) => (
            <button
              type="button"
              key={platform}
              className={hotspot.platforms.includes(platform) ? 'platform-tab active' : 'platform-tab'}
              aria-pressed={hotspot.platforms.includes(platform)}
              onClick={() => toggleHotspotPlatform(platform)}
            >
              {platform}
            </button>
          ))}
        </div>
        <input
          aria-label="关键词或关键属性"
          placeholder="例如：女装、防晒、轻薄、通勤"
          value={hotspot.query}
          onChange={(event) => editHotspotDraft({ query: event.currentTarget.value })}
        />
        <IntervalSelect
          label="抓取间隔"
          value={hotspot.interval}
          values={HOTSPOT_INTERVALS}
          onChange={(interval) => editHotspotDraft({ interval })}
        />
        <button type="button" className="primary" disabled={!canAddHotspot(hotspot)} onClick={addHotspotMonitor}>
          添加监控
        </button>
      </MonitorBand>

      <MonitorBand
        testId="account-band"
        title="关键账号视频追踪"
        line="每个账号单独一行，后续记录视频发布和播放量增长速度"
        createTitle="新增关键账号"
        createLine="支持抖音、小红书、快手和视频号"
        empty={['还没有关键账号', '添加后，每个账号会在这里单独列出']}
        rows={settings.accountMonitors.map((monitor) => (
          <MonitorRow
            key={monitor.id}
            title={monitor.account}
            detail={monitor.platform}
            interval={monitor.interval}
            label={'删除账号监控 ' + monitor.account}
            onDelete={() => deleteAccountMonitor(monitor.id)}
          />
        ))}
      >
        <select
          aria-label="平台"
          value={account.platform}
          onChange={(event) => editAccountDraft({ platform: event.currentTarget.value })}
        >
          {ACCOUNT_PLATFORMS.map((platform) => (
            <option key={platform} value={platform}>
              {platform}
            </option>
          ))}
        </select>
        <input
          aria-label="账号名称或主页地址"
          placeholder="输入账号名称或主页链接"
          value={account.account}
          onChange={(event) => editAccountDraft({ account: event.currentTarget.value })}
        />
        <IntervalSelect
          label="检查间隔"
          value={account.interval}
          values={ACCOUNT_INTERVALS}
          onChange={(interval) => editAccountDraft({ interval })}
        />
        <button type="button" className="primary" disabled={account.account.trim() === ''} onClick={addAccountMonitor}>
          添加账号
        </button>
      </MonitorBand>
    </section>
  );
}
