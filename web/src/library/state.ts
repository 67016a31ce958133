// The file library panel's state and its loading: the core's local library together with the account's
// cloud assets, newest first.

import { invokeCommand, isDesktopShell } from '../bridge';
import { commandErrorText, transportErrorText } from '../bridge/errorText';
import { cloudTarget, libraryTarget, listCloudAssets, type FileCategory, type FileTarget, type LocalLibraryItem } from '../chat/inventory';
import { page } from '../state/pageState';
import { createStore } from '../state/store';
import { dayText } from '../reply/labels';

export type LibrarySource = 'all' | 'cloud' | 'local';
export type CategoryFilter = 'all' | FileCategory;

// One listed file: a library item ("attachment:" ids are chat attachments) or "cloud:" and an asset id.
export interface LibraryItem extends FileTarget {
  createdAt: number;
}

export interface LibraryState {
  items: LibraryItem[];
  loading: boolean;
  error: string;
  source: LibrarySource;
  category: CategoryFilter;
  // A local day as "YYYY-MM-DD", or empty.
  date: string;
  search: string;
  selected: string[];
  deleting: boolean;
  // The items a delete button asked for, waiting for the user's answer.
  confirming: LibraryItem[] | null;
}

export function initialLibraryState(): LibraryState {
  return {
    items: [],
    loading: false,
    error: '',
    source: 'all',
    category: 'all',
    date: '',
    search: '',
    selected: [],
    deleting: false,
    confirming: null,
  };
}

export const library = createStore<LibraryState>(initialLibraryState());

export function isShown(item: LibraryItem, state: Pick<LibraryState, 'source' | 'category' | 'date' | 'search'>): boolean {
  const search = state.search.trim().toLowerCase();
  return (
    (state.source === 'all' || state.source === item.source) &&
    (state.category === 'all' || state.category === item.category) &&
    (state.date === '' || dayText(item.createdAt) === state.date) &&
    (search === '' || item.name.toLowerCase().includes(search))
  );
}

export function shownItems(state: LibraryState): LibraryItem[] {
  return state.items.filter((item) => isShown(item, state));
}

// True when something is shown and every shown item is selected.
export function allShownSelected(state: LibraryState): boolean {
  const shown = shownItems(state);
  const selected = new Set(state.selected);
  return shown.length > 0 && shown.every((item) => selected.has(item.id));
}

// Each load has a number; an answer that arrives after a newer load started is dropped.
let generation = 0;

function listed(target: FileTarget): LibraryItem {
  return { ...target, createdAt: target.createdAt ?? 0 };
}

async function cloudItems(state: LibraryState): Promise<LibraryItem[]> {
  const type = state.category === 'image' || state.category === 'video' ? state.category : null;
  const assets = await listCloudAssets(type, state.date || null);
  return assets.map((asset) => listed(cloudTarget(asset)));
}

// Reads the library (desktop shell only). A cloud failure keeps the local items; a local failure shows
// its text and keeps the list as it was. `keepError` leaves a shown error in place (the reload after
// a deletion that went wrong).
export async function loadLibrary(options: { keepError?: boolean } = {}): Promise<void> {
  if (!isDesktopShell()) return;
  const mine = ++generation;
  library.set(options.keepError ? { loading: true } : { loading: true, error: '' });
  const filters = library.get();
  try {
    const local = await invokeCommand<LocalLibraryItem[] | null>('get_local_file_library', { limit: 1000 });
    let items = (local ?? []).map((item) => listed(libraryTarget(item)));
    let error = '';
    if (page.get().account !== null && filters.source !== 'local') {
      try {
        items = items.concat(await cloudItems(filters));
      } catch (failure) {
        error = '云端文件读取失败：' + commandErrorText(failure);
      }
    }
    if (mine !== generation) return;
    items.sort((a, b) => b.createdAt - a.createdAt);
    const ids = new Set(items.map((item) => item.id));
    library.set((state) => ({
      items,
      selected: state.selected.filter((id) => ids.has(id)),
      ...(error || !options.keepError ? { error } : {}),
    }));
  } catch (failure) {
    if (mine === generation) library.set({ error: '本地文件读取失败：' + transportErrorText(failure) });
  } finally {
    if (mine === generation) library.set({ loading: false });
  }
}
