// "logs": no log reader is wired to the page yet, so the view shows an empty state rather than sample
// events that never happened.
export function LogsView() {
  return (
    <section className="workspace-view logs-workspace" data-testid="view-logs">
      <div className="view-toolbar">
        <div>
          <h2>运行日志</h2>
          <p className="muted">应用、任务和工具事件</p>
        </div>
        <button type="button" disabled>
          打开日志目录
        </button>
      </div>
      <div className="log-filters">
        {['全部', '任务', '工具', '错误'].map((filter, index) => (
          <button type="button" key={filter} className={index === 0 ? 'log-filter active' : 'log-filter'} disabled>
            {filter}
          </button>
        ))}
      </div>
      <div className="empty-state log-empty">
        <strong>暂无运行日志</strong>
        <span className="muted">运行日志查看待接入。</span>
      </div>
    </section>
  );
}
