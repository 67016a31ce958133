// What the file library panel does: opening, selecting, opening and revealing files, and deleting
// them after the user confirmed.

import { invokeCommand, isDesktopShell, openExternalUrl, openLocalPath, requireFileManager } from '../bridge';
import { commandErrorText, osErrorText } from '../bridge/errorText';
import { openAttachmentFile } from '../chat/cards/actions';
import { deleteLibraryItems } from '../chat/library';
import { page } from '../state/pageState';
import { allShownSelected, library, shownItems, type LibraryItem } from './state';

// The panel reads the library as it opens.
export function openLibraryPanel(): void {
  page.set({ dialog: 'library' });
}

export function toggleLibrarySelection(id: string): void {
  library.set((state) => ({
    selected: state.selected.includes(id) ? state.selected.filter((item) => item !== id) : [...state.selected, id],
  }));
}

// Selects every shown item, or, when all of them are selected already, deselects them.
export function toggleSelectAllShown(): void {
  library.set((state) => {
    const shown = shownItems(state).map((item) => item.id);
    if (allShownSelected(state)) return { selected: state.selected.filter((id) => !shown.includes(id)) };
    return { selected: [...new Set([...state.selected, ...shown])] };
  });
}

export async function openLibraryItem(item: LibraryItem): Promise<void> {
  try {
    if (item.source === 'cloud' && item.url) await openExternalUrl(item.url);
    else if (item.path && item.id.startsWith('attachment:')) await openAttachmentFile(item.resourceId, item.path);
    else if (item.path) await openLocalPath(item.path);
  } catch (error) {
    library.set({ error: '文件打开失败：' + osErrorText(commandErrorText(error)) });
  }
}

export async function revealLibraryItem(item: LibraryItem): Promise<void> {
  if (item.source !== 'local' || !isDesktopShell()) return;
  try {
    requireFileManager();
    await invokeCommand('reveal_file_library_item', { itemId: item.id });
  } catch (error) {
    library.set({ error: '无法打开所在文件夹：' + osErrorText(commandErrorText(error)) });
  }
}

// A delete button asks first: the core also removes the same file on the desktop and the cloud assets,
// and nothing brings them back.
export function askToDelete(items: LibraryItem[]): void {
  if (items.length > 0) library.set({ confirming: items });
}

export function cancelDelete(): void {
  library.set({ confirming: null });
}

export async function confirmDelete(): Promise<void> {
  const items = library.get().confirming ?? [];
  library.set({ confirming: null });
  await deleteLibraryItems(items);
}

// The selected items as they are listed.
export function selectedItems(): LibraryItem[] {
  const state = library.get();
  const selected = new Set(state.selected);
  return state.items.filter((item) => selected.has(item.id));
}
