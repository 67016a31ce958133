import { balanceCredits, formatBytes } from '../account/texts';
import { formatPoints } from '../layout/AccountPopover';
import {
  connectDouStore,
  deleteStore,
  editStoreNote,
  pauseStore,
  resumeStore,
  shop,
  syncStoreByHand,
} from '../shop/douStore';
import { DOU_STORE_PLATFORM } from '../shop/stores';
import { page, setView, type View } from '../state/pageState';
import { readUpdateChannel, type StoreEntry } from '../state/settings';
import { useStore } from '../state/store';
import { sideViews } from './sideViews';
import { taskHub } from './taskHub';
import {
  channelLabel,
  NONE,
  runningEntries,
  serviceLine,
  shopBadge,
  storeCells,
  storeName,
  storeStatusTitle,
  storeStatusWord,
} from './workbench';

function StoreRow(props: { store: StoreEntry; switchOn: boolean }) {
  const store = props.store;
  const running = store.syncState === 'running';
  const paused = store.syncEnabled === false;
  const name = storeName(store);
  return (
    <tr data-testid="store-row">
      <td>
        <strong>{name}</strong>
        <span className="muted">{store.platform}</span>
      </td>
      {storeCells(store).map(([value, caption], index) => (
        <td key={index}>
          <strong>{value}</strong>
          <span className="muted">{caption}</span>
        </td>
      ))}
      <td>
        <span className={'store-status ' + (store.syncState ?? 'idle')} title={storeStatusTitle(store)}>
          {storeStatusWord(store)}
        </span>
      </td>
      <td>
        <div className="store-actions">
          {store.profileId && (
            <>
              <button
                type="button"
                aria-label={'立即同步 ' + name}
                disabled={running}
                onClick={() => void syncStoreByHand(store)}
              >
                立即同步
              </button>
              {paused ? (
                <button
                  type="button"
                  aria-label={'恢复自动同步 ' + name}
                  title={props.switchOn ? '恢复每小时同步' : '请先启用店长的Nuvra抖店经营'}
                  disabled={!props.switchOn}
                  onClick={() => resumeStore(store.id)}
                >
                  恢复
                </button>
              ) : (
                <button
                  type="button"
                  aria-label={'暂停自动同步 ' + name}
                  title="暂停每小时同步"
                  onClick={() => pauseStore(store.id)}
                >
                  暂停
                </button>
              )}
            </>
          )}
          <button
            type="button"
            aria-label={'删除店铺 ' + name}
            title={running ? '同步完成后可删除' : '删除店铺'}
            disabled={running}
            onClick={() => deleteStore(store.id)}
          >
            删除
          </button>
        </div>
      </td>
    </tr>
  );
}

function OverviewCard(props: { title: string; value: string; onOpen?: () => void }) {
  const body = (
    <>
      <span className="muted">{props.title}</span>
      <strong>{props.value}</strong>
    </>
  );
  return props.onOpen ? (
    <button type="button" className="overview-card" onClick={props.onOpen}>
      {body}
    </button>
  ) : (
    <div className="overview-card">{body}</div>
  );
}

// "home": the local state at a glance, the Dou Store shops with their read-only syncs, the syncs that
// run, wait or failed, and the entries to the other side views.
export function WorkbenchView() {
  const stores = useStore(taskHub, (state) => state.settings.stores);
  const note = useStore(taskHub, (state) => state.settings.storeDraft.name);
  const stats = useStore(sideViews, (state) => state.stats);
  const service = useStore(sideViews, (state) => state.service);
  const account = useStore(page, (state) => state.account);
  const switchOn = useStore(shop, (state) => state.douStoreOn);
  const connecting = useStore(shop, (state) => state.connecting);
  const connectError = useStore(shop, (state) => state.connectError);
  const syncNotice = useStore(shop, (state) => state.syncNotice);
  const noticeStore = syncNotice ? stores.find((store) => store.id === syncNotice.storeId) : undefined;

  const runningCount = stores.filter((store) => store.syncState === 'running').length;
  const entries = runningEntries(stores);
  const quota = stats ? formatBytes(stats.cache.quotaBytes) : '';
  const systemEntries: Array<[string, string, View]> = [
    ['知识库', '法律正式库已接入', 'knowledge'],
    ['运行日志', '日志查看待接入', 'logs'],
    ['本地空间', stats ? '自动管理上限 ' + quota : '正在读取', 'cache'],
    ['设置', channelLabel(readUpdateChannel()) + ' 更新通道', 'settings'],
  ];

  return (
    <section className="workspace-view workbench-workspace" data-testid="view-home">
      <div className="view-toolbar">
        <div>
          <h2>工作台</h2>
          <p className="muted" data-testid="service-line">
            {serviceLine(service, new Date())}
          </p>
        </div>
        <button type="button" className="primary" onClick={() => setView('chat')}>
          新建任务
        </button>
      </div>

      <div className="overview-cards">
        <OverviewCard title="执行中" value={String(runningCount)} />
        <OverviewCard title="今日完成" value={NONE} />
        <OverviewCard
          title="本地空间"
          value={stats ? formatBytes(stats.totalBytes) + ' / ' + quota : NONE}
          onOpen={() => setView('cache')}
        />
        <OverviewCard title="账户余额" value={formatPoints(balanceCredits(account))} />
      </div>

      <div className="workspace-columns">
        <div className="monitor-band shop-panel" data-testid="shop-panel">
          <div className="view-toolbar">
            <div className="settings-row-text">
              <strong>店铺经营数据</strong>
              <span className="muted">抖店订单、销售、商品与售后只读同步</span>
            </div>
            <span className={'knowledge-badge ' + (switchOn ? 'online' : 'review')}>{shopBadge(stores, switchOn)}</span>
          </div>
          <div className="monitor-create">
            <select aria-label="店铺平台" disabled value={DOU_STORE_PLATFORM}>
              <option value={DOU_STORE_PLATFORM}>{DOU_STORE_PLATFORM}</option>
            </select>
            <input
              aria-label="店铺备注（可选）"
              placeholder="连接后自动读取真实店铺名称"
              value={note}
              onChange={(event) => editStoreNote(event.currentTarget.value)}
            />
            <button
              type="button"
              className="primary"
              disabled={connecting || !switchOn}
              onClick={() => void connectDouStore()}
            >
              {connecting ? '正在连接' : '连接抖店'}
            </button>
          </div>
          {connectError && (
            <p className="storage-status error" role="alert">
              {connectError}
            </p>
          )}
          {stores.length === 0 ? (
            <div className="empty-state monitor-empty">
              <strong>还没有店铺</strong>
              <span className="muted">添加后将按店铺逐行展示经营数据</span>
            </div>
          ) : (
            <div className="store-table-wrap">
              <table className="store-table">
                <thead>
                  <tr>
                    {['店铺', '实时订单', '实时成交额', '热销商品', '较昨日', '状态'].map((title) => (
                      <th key={title}>{title}</th>
                    ))}
                    <th aria-label="操作" />
                  </tr>
                </thead>
                <tbody>
                  {stores.map((store) => (
                    <StoreRow key={store.id} store={store} switchOn={switchOn} />
                  ))}
                </tbody>
              </table>
            </div>
          )}
          {syncNotice && noticeStore && noticeStore.syncState !== 'running' && (
            <p
              className={'storage-status' + (syncNotice.failed ? ' error' : '')}
              role={syncNotice.failed ? 'alert' : 'status'}
              data-testid="sync-notice"
            >
              {storeName(noticeStore)}：{syncNotice.text}
            </p>
          )}
        </div>

        <div className="workbench-side">
          <div className="monitor-band" data-testid="running-panel">
            <div className="view-toolbar">
              <strong>运行中的任务</strong>
              <button type="button" onClick={() => setView('tasks')}>
                任务中心
              </button>
            </div>
            {entries.length === 0 ? (
              <div className="empty-state monitor-empty">
                <strong>暂无运行中的任务</strong>
                <span className="muted">连接抖店或到店长对话发起经营数据同步</span>
              </div>
            ) : (
              entries.map((entry) => (
                <div className="monitor-row" key={entry.id}>
                  <div className="settings-row-text">
                    <strong>{entry.name}</strong>
                    <span className="muted">{entry.line}</span>
                  </div>
                  <span className={'knowledge-badge ' + (entry.state === 'running' ? 'online' : 'review')}>
                    {entry.badge}
                  </span>
                </div>
              ))
            )}
          </div>

          <div className="monitor-band" data-testid="system-entries">
            <strong>系统入口</strong>
            {systemEntries.map(([title, line, view]) => (
              <button type="button" className="system-entry" key={title} onClick={() => setView(view)}>
                <strong>{title}</strong>
                <span className="muted">{line}</span>
              </button>
            ))}
          </div>
        </div>
      </div>
    </section>
  );
}
