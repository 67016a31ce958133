import { useEffect, useRef } from 'react';
import { isDesktopShell } from '../bridge';
import { CloseButton, DISMISS, Modal, useEscapeDismiss } from '../layout/SidebarDialogs';
import { page } from '../state/pageState';
import { useStore } from '../state/store';
import { shortBytes } from '../reply/labels';
import type { FileCategory } from '../chat/inventory';
import {
  askToDelete,
  cancelDelete,
  confirmDelete,
  openLibraryItem,
  revealLibraryItem,
  selectedItems,
  toggleLibrarySelection,
  toggleSelectAllShown,
} from './panel';
import { allShownSelected, library, loadLibrary, shownItems, type CategoryFilter, type LibraryItem, type LibrarySource } from './state';

const SOURCES: Array<[LibrarySource, string]> = [
  ['all', '全部'],
  ['cloud', '云端'],
  ['local', '本地'],
];

export const CATEGORY_WORDS: Record<FileCategory, string> = {
  image: '图片',
  video: '视频',
  sheet: '表格',
  document: '文档',
  other: '其他',
};

const CATEGORIES: Array<[CategoryFilter, string]> = [['all', '全部'], ...(Object.entries(CATEGORY_WORDS) as Array<[FileCategory, string]>)];

// One glyph per category, drawn in the icon tile.
const CATEGORY_GLYPHS: Record<FileCategory, string> = { image: '图', video: '视', sheet: '表', document: '文', other: '件' };

export function LibraryIcon(props: { category: FileCategory }) {
  return (
    <span className={'library-icon ' + props.category} aria-hidden="true">
      {CATEGORY_GLYPHS[props.category]}
    </span>
  );
}

function timeText(ms: number): string {
  if (!ms) return '时间未知';
  return new Date(ms).toLocaleString('zh-CN', { hourCycle: 'h23' });
}

function ItemRow(props: { item: LibraryItem; selected: boolean; deleting: boolean }) {
  const { item } = props;
  return (
    <li className="library-item" data-testid="library-item">
      <input type="checkbox" title="选择文件" aria-label="选择文件" checked={props.selected} onChange={() => toggleLibrarySelection(item.id)} />
      <button type="button" className="library-open" title={'打开 ' + item.name} aria-label={'打开 ' + item.name} onClick={() => void openLibraryItem(item)}>
        <LibraryIcon category={item.category} />
        <span className="library-text">
          <strong>{item.name}</strong>
          <span>
            {CATEGORY_WORDS[item.category]} · {shortBytes(item.sizeBytes)}
          </span>
        </span>
      </button>
      <span className={'source-badge ' + item.source}>{item.source === 'cloud' ? '云端' : '本地'}</span>
      <time>{timeText(item.createdAt)}</time>
      {item.source === 'local' && (
        <button type="button" className="icon-button" title={`打开 ${item.name} 所在文件夹`} aria-label={`打开 ${item.name} 所在文件夹`} onClick={() => void revealLibraryItem(item)}>
          ⌂
        </button>
      )}
      <button
        type="button"
        className="icon-button danger"
        title={'删除 ' + item.name}
        aria-label={'删除 ' + item.name}
        disabled={props.deleting}
        onClick={() => askToDelete([item])}
      >
        ×
      </button>
    </li>
  );
}

function Segmented<T extends string>(props: { label: string; options: Array<[T, string]>; value: T; onChange: (value: T) => void }) {
  return (
    <div className="segmented" role="group" aria-label={props.label}>
      {props.options.map(([value, text]) => (
        <button key={value} type="button" className={props.value === value ? 'active' : ''} aria-pressed={props.value === value} onClick={() => props.onChange(value)}>
          {text}
        </button>
      ))}
    </div>
  );
}

// The question before anything is deleted; the core's deletion cannot be undone.
function DeleteConfirm(props: { count: number }) {
  const layer = useRef<HTMLDivElement>(null);
  useEscapeDismiss(layer);
  return (
    <div ref={layer} className="modal-layer library-confirm-layer">
      <div className="modal-card library-confirm" role="dialog" aria-modal="true" aria-label={`确认删除 ${props.count} 个文件？`}>
        <h2>确认删除 {props.count} 个文件？</h2>
        <p>将同时删除同名同内容的桌面副本和关联的云端素材。</p>
        <div className="modal-actions">
          <button type="button" onClick={cancelDelete} {...DISMISS}>
            取消
          </button>
          <button type="button" className="danger primary" onClick={() => void confirmDelete()}>
            确认删除
          </button>
        </div>
      </div>
    </div>
  );
}

export function LibraryPanel() {
  const state = useStore(library, (s) => s);
  const identity = useStore(page, (s) => s.identity);
  const { source, category, date } = state;
  const shown = shownItems(state);
  const selected = new Set(state.selected);

  // Read again when a filter or the signed-in user changes, and whenever the window comes back.
  useEffect(() => {
    void loadLibrary();
  }, [source, category, date, identity]);
  useEffect(() => {
    if (!isDesktopShell()) return undefined;
    const reload = () => {
      if (document.visibilityState === 'visible') void loadLibrary();
    };
    window.addEventListener('focus', reload);
    document.addEventListener('visibilitychange', reload);
    return () => {
      window.removeEventListener('focus', reload);
      document.removeEventListener('visibilitychange', reload);
    };
  }, []);

  return (
    <Modal className="library-modal" label="文件库">
      <CloseButton />
      <h2>文件库</h2>
      <p>当前账户云端素材与本地任务文件 · {state.items.length} 项</p>
      <div className="library-filters">
        <Segmented label="来源" options={SOURCES} value={source} onChange={(value) => library.set({ source: value })} />
        <input type="search" placeholder="搜索文件名" aria-label="搜索文件名" value={state.search} onChange={(event) => library.set({ search: event.target.value })} />
        <input type="date" aria-label="按日期查询" value={date} onChange={(event) => library.set({ date: event.target.value })} />
        <button type="button" disabled={state.loading} onClick={() => void loadLibrary()}>
          {state.loading ? '读取中' : '刷新'}
        </button>
      </div>
      <Segmented label="类别" options={CATEGORIES} value={category} onChange={(value) => library.set({ category: value })} />
      <div className="library-bulk">
        <button type="button" onClick={toggleSelectAllShown}>
          {allShownSelected(state) ? '取消全选' : '全选当前'}
        </button>
        <button type="button" className="danger" disabled={state.selected.length === 0 || state.deleting} onClick={() => askToDelete(selectedItems())}>
          删除 ({state.selected.length})
        </button>
      </div>
      {state.loading && state.items.length === 0 ? (
        <p className="empty-note">正在读取文件库...</p>
      ) : shown.length === 0 ? (
        <p className="empty-note">没有符合条件的文件</p>
      ) : (
        <ul className="library-list" data-testid="library-list">
          {shown.map((item) => (
            <ItemRow key={item.id} item={item} selected={selected.has(item.id)} deleting={state.deleting} />
          ))}
        </ul>
      )}
      {state.error && (
        <p className="form-error" role="alert" data-testid="library-error">
          {state.error}
        </p>
      )}
      {state.confirming && <DeleteConfirm count={state.confirming.length} />}
    </Modal>
  );
}
