import { describe, expect, test } from 'vitest';
import { installFakeBridge } from '../bridge/fakeBridge';
import { DEFAULT_EXPERTS } from '../experts/templates';
import { initialPageState, page } from './pageState';
import {
  expertExecutionMode,
  expertSwitches,
  loadSwitches,
  requireExpertSettings,
  SETTINGS_READ_FAILED_PREFIX,
  setExecutionMode,
  switchesFromGrants,
  toggleSwitch,
} from './switches';

describe('switches from tool grants', () => {
  test('without grant rows every capability is on, the Office and delete tools off, web search off for copywriters', () => {
    const visual = switchesFromGrants({ id: 'visual', templateId: 'visual' }, {});
    expect(visual).toMatchObject({ canvas: true, search: true, browser: true, files: true, docx: false, xlsx: false, deleteFiles: false, poster: true });
    const copywriter = switchesFromGrants({ id: 'copywriter', templateId: 'copywriter' }, {});
    expect(copywriter).toMatchObject({ search: false, hotTopics: true, docx: false });
    expect(copywriter.poster).toBeUndefined();
  });

  test('with grant rows a switch is on only when every one of its tools is granted', () => {
    const grants = { 'nuvra.canvas_job': true, 'filesystem.read': true, 'filesystem.write': false, 'office.docx.generate': true };
    const visual = switchesFromGrants({ id: 'visual-2', templateId: 'visual' }, grants);
    // A visual expert's canvas switch also needs the design tool.
    expect(visual).toMatchObject({ canvas: false, files: false, docx: true, browser: false });
    const legal = switchesFromGrants({ id: 'legal', templateId: 'legal' }, grants);
    expect(legal.canvas).toBe(true);
  });

  test('store operations and product selection count an absent grant as on; a copywriter never has web search', () => {
    const manager = switchesFromGrants({ id: 'manager', templateId: 'manager' }, { 'nuvra.store_manager.operations': false, 'api.read': true });
    expect(manager).toMatchObject({ storeOperations: false, productSelection: true, douStore: false });
    const copywriter = switchesFromGrants({ id: 'copywriter-1', templateId: 'copywriter' }, { 'nuvra.web_search': true });
    expect(copywriter.search).toBe(false);
  });
});

describe('a switch turned while the switches load', () => {
  test('keeps the user choice over the answer of the read that was under way', async () => {
    let answer: (grants: Record<string, boolean>) => void = () => undefined;
    const bridge = installFakeBridge({
      get_execution_mode: () => 'auto',
      get_granted_tools: () => new Promise((resolve) => (answer = resolve)),
      set_tool_grant: () => null,
    });
    try {
      const finance = DEFAULT_EXPERTS.find((expert) => expert.id === 'finance')!;
      page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, activeExpertId: 'finance', openedExpertId: 'finance' });
      const loading = loadSwitches(finance);
      await new Promise((resolve) => setTimeout(resolve, 0));
      toggleSwitch('xlsx');
      answer({ 'office.xlsx.generate': false, 'office.docx.generate': true });
      await loading;
      expect(page.get().switches.finance).toMatchObject({ xlsx: true, docx: true });
      expect(bridge.argsOf('set_tool_grant')).toContainEqual(expect.objectContaining({ expertId: 'finance', enabled: true }));
    } finally {
      bridge.remove();
    }
  });
});

describe('a switch turned before the expert list is read', () => {
  const LEGAL = DEFAULT_EXPERTS.find((expert) => expert.id === 'legal')!;
  test.each([
    ['Word, off by default', 'docx', {}, ['office.docx.generate']],
    ['the file tools, on by default but refused in the core', 'files', { 'filesystem.read': false, 'filesystem.write': false }, ['filesystem.read', 'filesystem.write']],
  ] as const)('%s: the row shown off is turned on, written for the shown expert and kept by the read that follows', async (_, key, stored, toolIds) => {
    const grants: Record<string, boolean> = { ...stored };
    const bridge = installFakeBridge({
      get_execution_mode: () => 'auto',
      get_granted_tools: () => ({ ...grants }),
      set_tool_grant: (args) => {
        grants[args.toolId as string] = args.enabled as boolean;
        return null;
      },
    });
    try {
      page.set({ ...initialPageState(), activeExpertId: 'legal' });
      expect(expertSwitches('legal')[key]).toBe(false);
      toggleSwitch(key);
      expect(expertSwitches('legal')[key]).toBe(true);
      await loadSwitches(LEGAL);
      expect(expertSwitches('legal')[key]).toBe(true);
      expect(bridge.argsOf('set_tool_grant')).toEqual(toolIds.map((toolId) => ({ expertId: 'legal', toolId, enabled: true })));
    } finally {
      bridge.remove();
    }
  });
});

describe('switch writes', () => {
  test('two quick turns of one switch reach the core one after another, so the last turn is the one kept', async () => {
    const answers: Array<() => void> = [];
    const bridge = installFakeBridge({
      set_tool_grant: () => new Promise((resolve) => answers.push(() => resolve(null))),
    });
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    try {
      page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, activeExpertId: 'finance', openedExpertId: 'finance' });
      toggleSwitch('xlsx');
      toggleSwitch('xlsx');
      await settle();
      expect(bridge.argsOf('set_tool_grant')).toHaveLength(1);
      answers[0]!();
      await settle();
      answers[1]!();
      expect(bridge.argsOf('set_tool_grant').map((args) => args.enabled)).toEqual([true, false]);
      expect(page.get().switches.finance?.xlsx).toBe(false);
    } finally {
      for (const answer of answers) answer();
      bridge.remove();
    }
  });
});

describe('each expert\'s own settings', () => {
  const LEGAL = DEFAULT_EXPERTS.find((expert) => expert.id === 'legal')!;
  const MANAGER = DEFAULT_EXPERTS.find((expert) => expert.id === 'manager')!;

  test('an expert whose grants were never read has every switch off, not the defaults', () => {
    page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, switches: { visual: switchesFromGrants(DEFAULT_EXPERTS[0]!, null) } });
    expect(expertSwitches('visual')).toMatchObject({ files: true, poster: true });
    expect(expertSwitches('manager')).toMatchObject({ files: false, browser: false, douStore: false, docx: false });
    expect(() => expertExecutionMode('manager')).toThrow('员工的工具设置和执行模式尚未读取，本次未执行。');
  });

  test.each([
    ['a store manager never shown', MANAGER, { 'office.docx.generate': true }, 'confirm', { docx: true, douStore: false }],
    ['an expert not shown since the page loaded', LEGAL, {}, 'answer', { docx: false, search: true }],
  ] as const)('%s: its own mode and grants are read once, whichever expert is shown', async (_, expert, grants, mode, switches) => {
    const bridge = installFakeBridge({
      get_execution_mode: (args) => (args.expertId === expert.id ? mode : 'auto'),
      get_granted_tools: (args) => (args.expertId === expert.id ? grants : {}),
    });
    try {
      page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, activeExpertId: 'visual', executionModes: { visual: 'auto' } });
      await Promise.all([requireExpertSettings(expert), requireExpertSettings(expert)]);
      await requireExpertSettings(expert);
      expect(bridge.argsOf('get_granted_tools')).toEqual([{ expertId: expert.id }]);
      expect(expertExecutionMode(expert.id)).toBe(mode);
      expect(expertSwitches(expert.id)).toMatchObject(switches);
      expect(page.get().executionModes.visual).toBe('auto');
    } finally {
      bridge.remove();
    }
  });

  test('a failed read fails the turn and leaves nothing assumed; the next turn reads again', async () => {
    const bridge = installFakeBridge({
      get_execution_mode: () => 'confirm',
      get_granted_tools: () => {
        throw new Error('database is locked');
      },
    });
    try {
      page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS });
      await expect(requireExpertSettings(LEGAL)).rejects.toThrow(SETTINGS_READ_FAILED_PREFIX);
      expect(page.get().switches.legal).toBeUndefined();
      bridge.handle('get_granted_tools', () => ({ 'office.docx.generate': true }));
      await requireExpertSettings(LEGAL);
      expect(expertSwitches('legal').docx).toBe(true);
      expect(bridge.argsOf('get_granted_tools')).toHaveLength(2);
    } finally {
      bridge.remove();
    }
  });

  test('a mode chosen while the shown expert\'s settings load is kept over the read\'s older answer', async () => {
    let answer: (mode: string) => void = () => undefined;
    const bridge = installFakeBridge({
      get_execution_mode: () => new Promise((resolve) => (answer = resolve)),
      get_granted_tools: () => ({}),
      set_execution_mode: () => null,
    });
    try {
      page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, activeExpertId: 'legal', openedExpertId: 'legal' });
      const loading = loadSwitches(LEGAL);
      await new Promise((resolve) => setTimeout(resolve, 0));
      setExecutionMode('confirm');
      answer('auto');
      await loading;
      expect(expertExecutionMode('legal')).toBe('confirm');
    } finally {
      bridge.remove();
    }
  });
});
