// The per-expert switches. Each mirrors tool grants of the core; the knowledge and memory switches
// also live in local storage. The page keeps the loaded values per expert in `switches`.

import { invokeCommand, invokeInOrder, isDesktopShell } from '../bridge';
import { SKILL_IDS, TOOL_IDS } from '../types/skills';
import { commandErrorText } from '../bridge/errorText';
import type { PageExpert, TemplateId } from '../experts/types';
import { currentExpertOf } from '../experts/experts';
import { page, patchRun, type ExecutionMode, type PageState } from './pageState';
import {
  knowledgeEnabled,
  memoryEnabled,
  memorySettingKey,
  memoryUserKey,
  migrateOfficeSettings,
  finishOfficeMigration,
  readExecutionMode,
  writeExecutionMode,
  writeKnowledgeSettings,
  writeMemorySettings,
} from './settings';

type Grants = Record<string, boolean>;

// An expert's grant writes and reads reach the core in the order the page makes them: the last turn of
// a switch wins, and a read answers after the writes made before it. So do its execution mode's.
function grantsKey(expertId: string): string {
  return 'tool-grants:' + expertId;
}

function modeKey(expertId: string): string {
  return 'execution-mode:' + expertId;
}

function writeGrant(expertId: string, toolId: string, enabled: boolean): Promise<unknown> {
  return invokeInOrder(grantsKey(expertId), 'set_tool_grant', { expertId, toolId, enabled });
}

interface SwitchRow {
  key: string;
  templates: TemplateId[] | 'all';
  toolIds: (expertId: string) => string[];
  // The value without any grant row, and the value from the grants otherwise.
  withoutRows: (template: TemplateId) => boolean;
  withRows: (grants: Grants, ids: string[], template: TemplateId) => boolean;
}

const ALL = 'all' as const;
const granted = (grants: Grants, ids: string[]) => ids.every((id) => grants[id] === true);
const grantedOrAbsent = (grants: Grants, ids: string[]) => ids.every((id) => grants[id] !== false);
const on = () => true;
const off = () => false;
const tools = (...ids: string[]) => () => ids;

export const SWITCH_ROWS: SwitchRow[] = [
  {
    key: 'canvas',
    templates: ALL,
    toolIds: (expertId) =>
      expertId === 'visual' || expertId.startsWith('visual-')
        ? ['nuvra.canvas_job', 'nuvra.ecommerce_design']
        : ['nuvra.canvas_job'],
    withoutRows: on,
    withRows: granted,
  },
  {
    key: 'search',
    templates: ALL,
    toolIds: tools('nuvra.web_search'),
    withoutRows: (template) => template !== 'copywriter',
    withRows: (grants, ids, template) => template !== 'copywriter' && granted(grants, ids),
  },
  { key: 'browser', templates: ALL, toolIds: tools('browser.execute'), withoutRows: on, withRows: granted },
  { key: 'api', templates: ALL, toolIds: tools('api.read'), withoutRows: on, withRows: granted },
  { key: 'files', templates: ALL, toolIds: tools('filesystem.read', 'filesystem.write'), withoutRows: on, withRows: granted },
  { key: 'analysis', templates: ALL, toolIds: tools('data.read', 'data.write'), withoutRows: on, withRows: granted },
  { key: 'docx', templates: ALL, toolIds: tools(TOOL_IDS.docx), withoutRows: off, withRows: granted },
  { key: 'xlsx', templates: ALL, toolIds: tools(TOOL_IDS.xlsx), withoutRows: off, withRows: granted },
  { key: 'deleteFiles', templates: ALL, toolIds: tools(TOOL_IDS.deleteFiles), withoutRows: off, withRows: granted },
  { key: 'shortVideo', templates: ['visual', 'manager', 'copywriter'], toolIds: tools(TOOL_IDS.shortVideoCapture), withoutRows: on, withRows: granted },
  { key: 'videoReverse', templates: ['visual', 'manager', 'copywriter'], toolIds: tools(TOOL_IDS.videoReverse), withoutRows: on, withRows: granted },
  { key: 'shortVideoScript', templates: ['copywriter'], toolIds: tools(SKILL_IDS.shortVideo), withoutRows: on, withRows: granted },
  { key: 'liveScript', templates: ['copywriter'], toolIds: tools(SKILL_IDS.liveScript), withoutRows: on, withRows: granted },
  { key: 'xiaohongshu', templates: ['copywriter'], toolIds: tools(SKILL_IDS.xiaohongshu), withoutRows: on, withRows: granted },
  { key: 'hotTopics', templates: ['copywriter'], toolIds: tools(SKILL_IDS.hotTopics), withoutRows: on, withRows: granted },
  { key: 'productImages', templates: ['visual'], toolIds: tools(SKILL_IDS.productImage), withoutRows: on, withRows: granted },
  { key: 'descriptionImages', templates: ['visual'], toolIds: tools(SKILL_IDS.descriptionImages), withoutRows: on, withRows: granted },
  { key: 'poster', templates: ['visual'], toolIds: tools(SKILL_IDS.poster), withoutRows: on, withRows: granted },
  { key: 'video', templates: ['visual'], toolIds: tools(SKILL_IDS.video), withoutRows: on, withRows: granted },
  { key: 'douStore', templates: ['manager'], toolIds: tools(SKILL_IDS.douStore), withoutRows: on, withRows: granted },
  { key: 'storeOperations', templates: ['manager'], toolIds: tools(SKILL_IDS.storeOperations), withoutRows: on, withRows: grantedOrAbsent },
  { key: 'productSelection', templates: ['manager'], toolIds: tools(SKILL_IDS.douyinSelection), withoutRows: on, withRows: grantedOrAbsent },
  { key: 'xiaohongshuAnalytics', templates: ['manager'], toolIds: tools(SKILL_IDS.xiaohongshuAnalytics), withoutRows: on, withRows: granted },
  { key: 'office', templates: ['document'], toolIds: tools(SKILL_IDS.office), withoutRows: on, withRows: granted },
  { key: 'presentation', templates: ['document'], toolIds: tools(SKILL_IDS.presentation), withoutRows: on, withRows: granted },
  { key: 'pdf', templates: ['document'], toolIds: tools(SKILL_IDS.pdf), withoutRows: on, withRows: granted },
];

export const KNOWLEDGE_TEMPLATES: TemplateId[] = ['legal', 'manager', 'finance', 'copywriter'];

function appliesTo(row: SwitchRow, template: TemplateId): boolean {
  return row.templates === ALL || row.templates.includes(template);
}

export function switchesFromGrants(expert: Pick<PageExpert, 'id' | 'templateId'>, grants: Grants | null): Record<string, boolean> {
  const hasRows = grants !== null && Object.keys(grants).length > 0;
  const values: Record<string, boolean> = {};
  for (const row of SWITCH_ROWS) {
    if (!appliesTo(row, expert.templateId)) continue;
    values[row.key] = hasRows
      ? row.withRows(grants, row.toolIds(expert.id), expert.templateId)
      : row.withoutRows(expert.templateId);
  }
  return values;
}

export function memoryKey(expertId: string): string {
  return memorySettingKey(memoryUserKey(page.get().account?.user), expertId);
}

export interface ExpertSwitchValues extends Record<string, boolean> {
  docx: boolean;
  xlsx: boolean;
  search: boolean;
  knowledge: boolean;
  memory: boolean;
}

// The switches of an expert as the turns and menus read them; a switch its template lacks reads off,
// and so does every switch of an expert whose grants have not been read yet.
export function expertSwitches(expertId: string): ExpertSwitchValues {
  return switchesOf(page.get(), expertId);
}

// The same, read from a given state: a selector for `useStoreShallow`.
export function switchesOf(state: PageState, expertId: string): ExpertSwitchValues {
  const expert = state.experts.find((item) => item.id === expertId) ?? { id: expertId, templateId: 'visual' as TemplateId };
  const loaded = state.switches[expertId] ?? {};
  const values: Record<string, boolean> = {};
  for (const row of SWITCH_ROWS) values[row.key] = appliesTo(row, expert.templateId) ? loaded[row.key] === true : false;
  return {
    ...values,
    docx: values.docx === true,
    xlsx: values.xlsx === true,
    search: values.search === true,
    knowledge: KNOWLEDGE_TEMPLATES.includes(expert.templateId) && knowledgeEnabled(state.knowledgeSettings, expertId),
    memory: memoryEnabled(state.memorySettings, memoryUserKey(state.account?.user), expertId),
  };
}

// The execution mode the page shows for an expert: "auto" until the core has answered for it.
export function executionModeOf(state: PageState, expertId: string): ExecutionMode {
  return state.executionModes[expertId] ?? 'auto';
}

export const SETTINGS_READ_FAILED_PREFIX = '读取员工的工具设置和执行模式失败：';
export const SETTINGS_UNREAD_TEXT = '员工的工具设置和执行模式尚未读取，本次未执行。';

// True once the expert's switches and execution mode are in the page.
function settingsKnown(state: PageState, expertId: string): boolean {
  return state.switches[expertId] !== undefined && state.executionModes[expertId] !== undefined;
}

// The execution mode a turn runs under: its own expert's, as read from the core. A turn reads it only
// after `requireExpertSettings`; an expert whose mode was never read is refused, never assumed.
export function expertExecutionMode(expertId: string): ExecutionMode {
  const mode = page.get().executionModes[expertId];
  if (mode === undefined) throw new Error(SETTINGS_UNREAD_TEXT);
  return mode;
}

// Switches the user turned, and the mode chosen, while an expert's settings were being read: the user's
// choice wins over the answer of that read, which may predate the write.
interface ChosenDuringLoad {
  switches: Record<string, boolean>;
  mode?: ExecutionMode;
}
const turnedDuringLoad = new Map<string, ChosenDuringLoad>();
// The read of each expert's settings under way; a second caller waits for it.
const reading = new Map<string, Promise<void>>();
let officeMigrated = false;

// Pushes the old Office settings into the tool grants, once; a failure leaves them for the next load,
// and that load sets no switches.
async function migrateOffice(): Promise<void> {
  if (officeMigrated) return;
  const map = migrateOfficeSettings();
  const writes: Promise<unknown>[] = [];
  for (const [expertId, formats] of Object.entries(map)) {
    writes.push(writeGrant(expertId, TOOL_IDS.docx, formats.docx));
    writes.push(writeGrant(expertId, TOOL_IDS.xlsx, formats.xlsx));
  }
  const results = await Promise.allSettled(writes);
  const failed = results.find((result): result is PromiseRejectedResult => result.status === 'rejected');
  if (failed) throw failed.reason;
  finishOfficeMigration();
  officeMigrated = true;
}

// Reads an expert's execution mode and tool grants into the page (desktop: from the core; demo: the
// stored mode and the switches' defaults). A failed read rejects and leaves the page's values as they were.
function readExpertSettings(expert: PageExpert): Promise<void> {
  const running = reading.get(expert.id);
  if (running) return running;
  const read = (isDesktopShell() ? readFromCore(expert) : readInDemo(expert)).finally(() => reading.delete(expert.id));
  reading.set(expert.id, read);
  return read;
}

async function readInDemo(expert: PageExpert): Promise<void> {
  page.set((state) => ({
    executionModes: { ...state.executionModes, [expert.id]: readExecutionMode(expert.id) },
    switches: { ...state.switches, [expert.id]: state.switches[expert.id] ?? switchesFromGrants(expert, null) },
  }));
}

async function readFromCore(expert: PageExpert): Promise<void> {
  const turned: ChosenDuringLoad = { switches: {} };
  turnedDuringLoad.set(expert.id, turned);
  try {
    await migrateOffice();
    const [mode, grants] = await Promise.all([
      invokeInOrder<ExecutionMode>(modeKey(expert.id), 'get_execution_mode', { expertId: expert.id }),
      invokeInOrder<Grants>(grantsKey(expert.id), 'get_granted_tools', { expertId: expert.id }),
    ]);
    const hasRows = grants !== null && Object.keys(grants ?? {}).length > 0;
    page.set((state) => ({
      executionModes: { ...state.executionModes, [expert.id]: turned.mode ?? mode },
      switches: { ...state.switches, [expert.id]: { ...switchesFromGrants(expert, grants ?? {}), ...turned.switches } },
    }));
    if (expert.templateId === 'copywriter' && hasRows) {
      const grant = (toolId: string, enabled: boolean) => void writeGrant(expert.id, toolId, enabled).catch(() => undefined);
      if (grants['nuvra.web_search'] === true) grant('nuvra.web_search', false);
      for (const toolId of ['nuvra.ecommerce_design', SKILL_IDS.descriptionImages, SKILL_IDS.hotTopics]) {
        if (!(toolId in grants)) grant(toolId, true);
      }
    }
  } finally {
    if (turnedDuringLoad.get(expert.id) === turned) turnedDuringLoad.delete(expert.id);
  }
}

// Loads the mode and the switches of the shown expert, afresh each time it is shown. A failed read
// leaves the switches as they were.
export async function loadSwitches(expert: PageExpert): Promise<void> {
  await readExpertSettings(expert).catch(() => undefined);
}

// What every turn reads before its work: its own expert's switches and execution mode, read from the
// core when this page does not know them yet (an expert reached only through its bot, or one not shown
// since the page loaded). A read that fails fails the turn; nothing is assumed in its place.
export async function requireExpertSettings(expert: PageExpert): Promise<void> {
  const running = reading.get(expert.id);
  if (running === undefined && settingsKnown(page.get(), expert.id)) return;
  try {
    await (running ?? readExpertSettings(expert));
  } catch (error) {
    throw new Error(SETTINGS_READ_FAILED_PREFIX + commandErrorText(error));
  }
  if (!settingsKnown(page.get(), expert.id)) throw new Error(SETTINGS_UNREAD_TEXT);
}

// The switches, the mode and the probe act on the expert the composer shows (while the expert list is
// still being read, an entry of the default roster). A turn sets the opposite of what the row shows: a
// switch whose grants are not read yet shows off, and is turned on.
export function toggleSwitch(key: string): void {
  const state = page.get();
  const expert = currentExpertOf(state);
  const row = SWITCH_ROWS.find((item) => item.key === key);
  if (!row || !appliesTo(row, expert.templateId)) return;
  const current = state.switches[expert.id] ?? switchesFromGrants(expert, null);
  const enabled = state.switches[expert.id]?.[key] !== true;
  page.set({ switches: { ...state.switches, [expert.id]: { ...current, [key]: enabled } } });
  const turned = turnedDuringLoad.get(expert.id);
  if (turned) turned.switches[key] = enabled;
  if (!isDesktopShell()) return;
  for (const toolId of row.toolIds(expert.id)) {
    void writeGrant(expert.id, toolId, enabled).catch(() => undefined);
  }
}

// One of the six tool settings of the shown expert (canvas, search, browser, api, files, analysis).
export type ToolSettingKey = 'canvas' | 'search' | 'browser' | 'api' | 'files' | 'analysis';

export function toggleToolSetting(key: ToolSettingKey): void {
  toggleSwitch(key);
}

export function toggleOfficeFormat(format: 'docx' | 'xlsx'): void {
  toggleSwitch(format);
}

export function toggleKnowledge(): void {
  const state = page.get();
  const expert = currentExpertOf(state);
  if (!KNOWLEDGE_TEMPLATES.includes(expert.templateId)) return;
  const enabled = !knowledgeEnabled(state.knowledgeSettings, expert.id);
  const knowledgeSettings = { ...state.knowledgeSettings, [expert.id]: enabled };
  page.set({ knowledgeSettings });
  writeKnowledgeSettings(knowledgeSettings);
  if (!isDesktopShell()) return;
  writeGrant(expert.id, 'nuvra.knowledge_search', enabled).catch(
    (error: unknown) => patchRun(expert.id, { error: commandErrorText(error) }),
  );
}

export function toggleMemory(): void {
  const state = page.get();
  const key = memoryKey(currentExpertOf(state).id);
  const memorySettings = { ...state.memorySettings, [key]: !(state.memorySettings[key] ?? true) };
  page.set({ memorySettings });
  writeMemorySettings(memorySettings);
}

export function setExecutionMode(mode: ExecutionMode): void {
  const expertId = currentExpertOf(page.get()).id;
  page.set((state) => ({ executionModes: { ...state.executionModes, [expertId]: mode }, modeMenuOpen: false }));
  const chosen = turnedDuringLoad.get(expertId);
  if (chosen) chosen.mode = mode;
  if (isDesktopShell()) {
    void invokeInOrder(modeKey(expertId), 'set_execution_mode', { expertId, mode }).catch(() => undefined);
  } else {
    writeExecutionMode(expertId, mode);
  }
}

export function probeSystemStatus(): void {
  const state = page.get();
  const expertId = currentExpertOf(state).id;
  if (executionModeOf(state, expertId) === 'answer') {
    page.set({ probe: 'blocked' });
    return;
  }
  page.set({ probe: 'running' });
  if (!isDesktopShell()) {
    setTimeout(() => page.set({ probe: 'ok' }), 250);
    return;
  }
  invokeCommand('run_system_status_tool', { expertId }).then(
    () => page.set({ probe: 'ok' }),
    () => page.set({ probe: 'failed' }),
  );
}
