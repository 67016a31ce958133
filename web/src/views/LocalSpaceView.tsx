import { formatBytes } from '../account/texts';
import { useStore } from '../state/store';
import {
  closeCleanupPreview,
  confirmCleanup,
  DEFAULT_QUOTA_BYTES,
  previewCleanup,
  saveQuota,
  setQuotaField,
  sideViews,
} from './sideViews';

const NONE = '--';

// "cache": the space the program uses on this disk, its cap and the cleaning of recyclable caches.
export function LocalSpaceView() {
  const stats = useStore(sideViews, (state) => state.stats);
  const quotaField = useStore(sideViews, (state) => state.quotaField);
  const preview = useStore(sideViews, (state) => state.preview);
  const working = useStore(sideViews, (state) => state.working);
  const error = useStore(sideViews, (state) => state.storageError);
  const notice = useStore(sideViews, (state) => state.storageNotice);

  const quota = stats?.cache.quotaBytes || DEFAULT_QUOTA_BYTES;
  const fill = stats ? Math.min(100, (stats.totalBytes / quota) * 100) : 0;
  const pressure = stats ? (stats.cache.pressure === 'normal' ? '空间正常' : '空间不足') : '等待统计';
  const rows: Array<[string, string, string]> = [
    ['可回收缓存', stats ? formatBytes(stats.cache.totalBytes) : NONE, '按 LRU 与 30 天策略管理'],
    ['工作区成果', stats ? formatBytes(stats.workspaceBytes) : NONE, (stats ? stats.workspaceFiles : 0) + ' 个文件 · 自动清理保护'],
    ['磁盘剩余', stats ? formatBytes(stats.cache.availableDiskBytes) : NONE, pressure],
  ];

  return (
    <section className="workspace-view storage-workspace" data-testid="view-cache">
      <div className="view-toolbar">
        <div>
          <h2>本地空间</h2>
          <p className="muted" data-testid="storage-total">
            {stats ? formatBytes(stats.totalBytes) + ' / ' + formatBytes(quota) : '正在读取本地空间'}
          </p>
        </div>
        <button type="button" disabled={working} onClick={() => void previewCleanup()}>
          预览清理
        </button>
      </div>
      {error && <p className="storage-status error">{error}</p>}
      {notice && <p className="storage-status success">{notice}</p>}
      <div className="quota-bar" aria-label={'本地空间已使用 ' + Math.round(fill) + '%'} role="img">
        <span className="quota-fill" style={{ width: fill + '%' }} />
      </div>
      <div className="storage-rows">
        {rows.map(([title, value, caption]) => (
          <div className="storage-row" key={title}>
            <strong>{title}</strong>
            <span className="storage-value">{value}</span>
            <span className="muted">{caption}</span>
          </div>
        ))}
      </div>
      <div className="storage-policy">
        <div>
          <strong>自动管理上限</strong>
          <span className="muted">达到上限后只清理可回收缓存，工作区成果不自动删除</span>
        </div>
        <label className="quota-input">
          <input
            type="number"
            min={2}
            max={100}
            aria-label="本地空间上限"
            value={Number.isFinite(quotaField) ? quotaField : ''}
            onChange={(event) => setQuotaField(event.currentTarget.valueAsNumber)}
          />
          GB
        </label>
        <button type="button" disabled={working} onClick={() => void saveQuota()}>
          保存
        </button>
      </div>
      {preview && (
        <div className="cleanup-preview" role="dialog" aria-label="清理预览">
          <strong>可释放 {formatBytes(preview.reclaimableBytes)}</strong>
          <span>
            {preview.removableEntries + ' 项可回收缓存 · ' + preview.protectedEntries + ' 项受保护'}
          </span>
          <div className="modal-actions">
            <button type="button" onClick={closeCleanupPreview}>
              取消
            </button>
            <button
              type="button"
              className="primary"
              disabled={working || preview.removableEntries <= 0}
              onClick={() => void confirmCleanup()}
            >
              确认清理
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
