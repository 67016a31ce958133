import type { PageExpert } from '../experts/types';
import { openMemoryPanel } from '../state/memory';
import { page } from '../state/pageState';
import { useStore, useStoreShallow } from '../state/store';
import { executionModeOf, probeSystemStatus, switchesOf, toggleKnowledge, toggleMemory, toggleToolSetting } from '../state/switches';
import { LibraryIcon } from '../library/LibraryPanel';
import { openLibraryItem, openLibraryPanel } from '../library/panel';
import { library } from '../library/state';
import { LatestTaskSection } from './cards/TaskDetails';
import { EXECUTION_MODES } from './Composer';

const KNOWLEDGE_LABELS: Partial<Record<PageExpert['templateId'], string>> = {
  legal: '法律知识库（',
  finance: '财务知识库（',
  manager: '经营知识库（',
  copywriter: '短视频脚本库 + 直播话术库（',
};

const PROBE_LABELS = {
  running: '正在自检',
  ok: '工具链路正常',
  blocked: '仅回答模式已禁用工具',
  failed: '自检失败',
  idle: '运行工具自检',
} as const;

// Two overlapping squares: "open in a panel". Drawn inline, since no font on either webview has a glyph
// for it that renders everywhere.
function OpenPanelIcon() {
  return (
    <svg className="icon" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true" focusable="false">
      <rect x="4.5" y="1.5" width="8" height="8" rx="1.5" fill="none" stroke="currentColor" strokeWidth="1.3" />
      <path d="M9.5 12.5h-6.5a1.5 1.5 0 0 1-1.5-1.5v-6.5" fill="none" stroke="currentColor" strokeWidth="1.3" />
    </svg>
  );
}

function ToolRow(props: { label: string; on: boolean; onToggle: () => void }) {
  return (
    <button type="button" className="tool-row" onClick={props.onToggle}>
      <span>{props.label}</span>
      <span className={'switch' + (props.on ? ' on' : '')} aria-hidden="true" />
    </button>
  );
}

// The right column of the chat view: tools, file library and the latest task.
export function Inspector(props: { expert: PageExpert }) {
  const { expert } = props;
  const s = useStoreShallow(page, (state) => switchesOf(state, expert.id));
  const probe = useStore(page, (state) => state.probe);
  const mode = useStore(page, (state) => executionModeOf(state, expert.id));
  const knowledge = KNOWLEDGE_LABELS[expert.templateId];
  const items = useStore(library, (state) => state.items);
  return (
    <aside className="inspector" data-testid="inspector">
      <section className="inspector-section">
        <h3>工具</h3>
        {knowledge && (
          <ToolRow label={`${knowledge}${s.knowledge ? '已连接' : '已停用'}）`} on={s.knowledge} onToggle={toggleKnowledge} />
        )}
        {expert.templateId === 'visual' && <ToolRow label="电商美工技能" on={s.canvas === true} onToggle={() => toggleToolSetting('canvas')} />}
        <ToolRow label="浏览器自动化" on={s.browser === true} onToggle={() => toggleToolSetting('browser')} />
        <ToolRow label="公开 API 读取" on={s.api === true} onToggle={() => toggleToolSetting('api')} />
        <ToolRow label="本地文件" on={s.files === true} onToggle={() => toggleToolSetting('files')} />
        <ToolRow label="数据分析" on={s.analysis === true} onToggle={() => toggleToolSetting('analysis')} />
        <ToolRow label="本地记忆" on={s.memory} onToggle={toggleMemory} />
        <div className="inspector-actions">
          <button type="button" onClick={openMemoryPanel}>
            管理记忆
          </button>
          <button type="button" disabled={probe === 'running'} onClick={probeSystemStatus}>
            {PROBE_LABELS[probe]}
          </button>
        </div>
      </section>
      <section className="inspector-section" data-testid="inspector-library">
        <h3>
          文件库
          <button type="button" title="打开文件库" aria-label="打开文件库" onClick={openLibraryPanel}>
            <OpenPanelIcon />
          </button>
        </h3>
        {items.length === 0 ? (
          <p className="muted">云端素材与本地文件统一归档</p>
        ) : (
          items.slice(0, 3).map((item) => (
            <button type="button" key={item.id} className="inspector-file" onClick={() => void openLibraryItem(item)}>
              <LibraryIcon category={item.category} />
              <span className="inspector-file-name">{item.name}</span>
              <span className="muted">{item.source === 'cloud' ? '云端' : '本地'}</span>
            </button>
          ))
        )}
        <button type="button" onClick={openLibraryPanel}>
          查看全部文件
        </button>
      </section>
      <section className="inspector-section">
        <h3>任务详情</h3>
        <LatestTaskSection expert={expert} modeLabel={EXECUTION_MODES.find((item) => item.mode === mode)?.label ?? ''} />
      </section>
    </aside>
  );
}
