import { describe, expect, test } from 'vitest';
import { page } from '../state/pageState';
import { shallowKeeper } from '../state/store';
import { sidebarSlice } from './Sidebar';

describe('the sidebar subscription', () => {
  test('typing and chat changes keep the same slice, so the sidebar does not render again', () => {
    const keep = shallowKeeper<ReturnType<typeof sidebarSlice>>();
    const before = keep(sidebarSlice(page.get()));
    page.set({ composerText: '你好', messages: [], composerMenu: 'tools', dragActive: true });
    expect(keep(sidebarSlice(page.get()))).toBe(before);

    page.set({ rosterBusy: true });
    const busy = keep(sidebarSlice(page.get()));
    expect(busy).not.toBe(before);
    expect(busy.rosterBusy).toBe(true);

    page.set({ activeExpertId: 'legal' });
    expect(keep(sidebarSlice(page.get())).shownId).toBe('legal');
  });
});
