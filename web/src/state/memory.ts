// The memory panel: the local memories the memory service keeps for the signed-in user and the shown
// expert, listed, deleted one by one, or cleared.
import { invokeCommand, isDesktopShell } from '../bridge';
import { commandErrorText } from '../bridge/errorText';
import { openSignIn } from '../account/session';
import { page, type MemoryEntry } from './pageState';

// The user the memory service files memories under: the signed-in user's id, else e-mail.
function memoryUserId(): string {
  const user = page.get().account?.user;
  return user?.id || user?.email || '';
}

function setMemory(patch: Partial<ReturnType<typeof page.get>['memory']>): void {
  page.set((state) => ({ memory: { ...state.memory, ...patch } }));
}

// The entries of a `get_memories` answer; anything without an id cannot be deleted and is left out.
export function memoryEntries(answer: unknown): MemoryEntry[] {
  const results = (answer as { results?: unknown } | null)?.results;
  if (!Array.isArray(results)) return [];
  const entries: MemoryEntry[] = [];
  for (const item of results) {
    if (!item || typeof item !== 'object') continue;
    const record = item as Record<string, unknown>;
    const id = record.id;
    if (typeof id !== 'string' && typeof id !== 'number') continue;
    entries.push({
      id: String(id),
      memory: typeof record.memory === 'string' ? record.memory : undefined,
      text: typeof record.text === 'string' ? record.text : undefined,
      createdAt:
        typeof record.createdAt === 'string'
          ? record.createdAt
          : typeof record.created_at === 'string'
            ? record.created_at
            : undefined,
    });
  }
  return entries;
}

// The time under a memory: its creation time in the zh-CN locale, else "本地记录".
export function memoryTimeText(createdAt: string | undefined): string {
  if (!createdAt) return '本地记录';
  const time = new Date(createdAt);
  return Number.isNaN(time.getTime()) ? '本地记录' : time.toLocaleString('zh-CN');
}

export function openMemoryPanel(): void {
  const state = page.get();
  if (!state.account) {
    openSignIn();
    return;
  }
  const expertId = state.activeExpertId;
  page.set({ dialog: 'memory', memory: { items: [], loading: true, error: '' } });
  if (!isDesktopShell()) {
    // Outside the desktop shell there is no memory service: nothing is stored.
    setMemory({ loading: false });
    return;
  }
  invokeCommand('get_memories', { userId: memoryUserId(), expertId }).then(
    (answer) => setMemory({ items: memoryEntries(answer), loading: false }),
    (error: unknown) => setMemory({ loading: false, error: commandErrorText(error) }),
  );
}

export async function deleteMemory(memoryId: string): Promise<void> {
  const expertId = page.get().activeExpertId;
  setMemory({ loading: true, error: '' });
  try {
    if (isDesktopShell()) await invokeCommand('delete_memory', { userId: memoryUserId(), expertId, memoryId });
    page.set((state) => ({
      memory: { ...state.memory, items: state.memory.items.filter((item) => item.id !== memoryId) },
    }));
  } catch (error) {
    setMemory({ error: commandErrorText(error) });
  } finally {
    setMemory({ loading: false });
  }
}

export async function clearMemories(): Promise<void> {
  const state = page.get();
  if (state.memory.items.length === 0) return;
  setMemory({ loading: true, error: '' });
  try {
    if (isDesktopShell()) {
      await invokeCommand('clear_memories', { userId: memoryUserId(), expertId: state.activeExpertId });
    }
    setMemory({ items: [] });
  } catch (error) {
    setMemory({ error: commandErrorText(error) });
  } finally {
    setMemory({ loading: false });
  }
}
