import { accountIdentity, type CloudAccountOverview } from '../account/texts';
import { DEFAULT_EXPERIENCE_SETTINGS, type ExperienceSettings } from '../account/types';
import type { PageAttachment, PageMessage, QuotedMessage } from '../types/messages';
import { NO_CARDS, type CardRegisters, type DesignPreview } from '../types/cards';
import type { PageExpert } from '../experts/types';
import type { PendingVideo } from '../types/visual';
import { isDesktopShell } from '../bridge';
import { createStore } from './store';

export type View = 'home' | 'chat' | 'tasks' | 'knowledge' | 'logs' | 'cache' | 'settings';
export type ExecutionMode = 'auto' | 'confirm' | 'answer';
export type RunState = 'idle' | 'preview' | 'running';
export type ProbeState = 'idle' | 'blocked' | 'running' | 'ok' | 'failed';
export type ComposerMenu = 'skills' | 'tools' | 'knowledge' | 'bot' | null;
export type Dialog =
  | 'newConversation'
  | 'createExpert'
  | 'archive'
  | 'deleteExpert'
  | 'recharge'
  | 'team'
  | 'usage'
  | 'memory'
  | 'taskDetails'
  | 'library'
  | null;

// The run registers of one expert: they stay with the expert while another one is shown.
export interface ExpertRun {
  busy: boolean;
  runState: RunState;
  error: string;
}

export const IDLE_RUN: ExpertRun = { busy: false, runState: 'idle', error: '' };

export interface ChannelBinding {
  expertId: string;
  channel: string;
  externalBotId?: string;
  displayName?: string;
  status?: string;
  lastError?: string | null;
}

// One entry of the memory panel.
export interface MemoryEntry {
  id: string;
  memory?: string;
  text?: string;
  createdAt?: string;
}

// What a page in a browser knows of the program behind it: running; stopped (nothing answers at its
// address); started anew under another key, so that this page's address no longer reaches it; started
// anew at the same address, so that this page must be loaded again.
export type CoreLink = 'open' | 'stopped' | 'refused' | 'restarted';

export interface PageState {
  // Account (sign-in and session).
  account: CloudAccountOverview | null;
  sessionChecked: boolean;
  cloudConnected: boolean;
  // What a page in a browser knows of the program behind it (coreLink.ts); 'open' in the window.
  coreLink: CoreLink;
  authBusy: boolean;
  authError: string;
  signInOpen: boolean;
  browserSignInRunning: boolean;
  experienceSettings: ExperienceSettings;
  // The experience switch and its deletion in the settings view.
  experienceBusy: boolean;
  experienceError: string;
  experienceNotice: string;
  identity: string;
  identityEpoch: number;
  // A sign-in hand-off link that arrived while no browser sign-in of this page was waiting for it.
  pendingHandoffCode: string | null;

  // Experts and navigation.
  view: View;
  sidebarOpen: boolean;
  experts: PageExpert[];
  expertsLoaded: boolean;
  activeExpertId: string;
  designerProfile: { name?: string; role?: string; status?: string } | null;
  channelBindings: ChannelBinding[];
  rosterBusy: boolean;
  rosterError: string;
  deleteCandidate: PageExpert | null;
  createTemplate: string;
  createName: string;
  createError: string;
  createBusy: boolean;

  // Per-expert settings mirrored from the core, each expert's once it has been read.
  executionModes: Record<string, ExecutionMode>;
  modeMenuOpen: boolean;
  switches: Record<string, Record<string, boolean>>;
  knowledgeSettings: Record<string, boolean>;
  memorySettings: Record<string, boolean>;
  probe: ProbeState;

  // Chat.
  runs: Record<string, ExpertRun>;
  // Experts whose turn another page runs now: this page shows it and sends nothing to them meanwhile.
  turnsElsewhere: Record<string, true>;
  // The design preview each visual expert shows now, at most one per expert.
  designPreviews: Record<string, DesignPreview>;
  // The video decision each visual expert holds for the user's confirmation.
  pendingVideos: Record<string, PendingVideo>;
  cards: CardRegisters;
  messages: PageMessage[];
  openedExpertId: string | null;
  composerText: string;
  attachments: PageAttachment[];
  quote: QuotedMessage | null;
  dragActive: boolean;
  // Files are being saved or copied into the composer's drafts.
  staging: boolean;
  composerMenu: ComposerMenu;
  copiedMessageId: string | null;
  // Tasks whose experience candidate was staged since the page was loaded.
  stagedExperienceTasks: Record<string, true>;

  // Dialogs and popovers.
  dialog: Dialog;
  dialogBusy: boolean;
  dialogError: string;
  accountPopoverOpen: boolean;
  teamError: string;
  teamBusy: boolean;
  childPassword: string;
  memory: { items: MemoryEntry[]; loading: boolean; error: string };
}

export function initialPageState(): PageState {
  const desktop = isDesktopShell();
  return {
    account: null,
    sessionChecked: !desktop,
    cloudConnected: !desktop,
    coreLink: 'open',
    authBusy: false,
    authError: '',
    signInOpen: false,
    browserSignInRunning: false,
    experienceSettings: DEFAULT_EXPERIENCE_SETTINGS,
    experienceBusy: false,
    experienceError: '',
    experienceNotice: '',
    identity: '',
    identityEpoch: 0,
    pendingHandoffCode: null,

    view: 'chat',
    sidebarOpen: false,
    experts: [],
    expertsLoaded: false,
    activeExpertId: 'visual',
    designerProfile: null,
    channelBindings: [],
    rosterBusy: false,
    rosterError: '',
    deleteCandidate: null,
    createTemplate: 'visual',
    createName: '',
    createError: '',
    createBusy: false,

    executionModes: {},
    modeMenuOpen: false,
    switches: {},
    knowledgeSettings: {},
    memorySettings: {},
    probe: 'idle',

    runs: {},
    turnsElsewhere: {},
    designPreviews: {},
    pendingVideos: {},
    cards: NO_CARDS,
    messages: [],
    openedExpertId: null,
    composerText: '',
    attachments: [],
    quote: null,
    dragActive: false,
    staging: false,
    composerMenu: null,
    copiedMessageId: null,
    stagedExperienceTasks: {},

    dialog: null,
    dialogBusy: false,
    dialogError: '',
    accountPopoverOpen: false,
    teamError: '',
    teamBusy: false,
    childPassword: '',
    memory: { items: [], loading: false, error: '' },
  };
}

export const page = createStore<PageState>(initialPageState());

export function runOf(state: PageState, expertId: string): ExpertRun {
  return state.runs[expertId] ?? IDLE_RUN;
}

// Changes the run registers of one expert.
export function patchRun(expertId: string, patch: Partial<ExpertRun>): void {
  page.set((state) => ({ runs: { ...state.runs, [expertId]: { ...runOf(state, expertId), ...patch } } }));
}

// Whether another page runs a turn of the expert now.
export function setTurnElsewhere(expertId: string, elsewhere: boolean): void {
  if ((page.get().turnsElsewhere[expertId] === true) === elsewhere) return;
  page.set((state) => {
    const next = { ...state.turnsElsewhere };
    if (elsewhere) next[expertId] = true;
    else delete next[expertId];
    return { turnsElsewhere: next };
  });
}

// Sets the signed-in account; the identity epoch grows whenever the identity changes.
export function setAccount(account: CloudAccountOverview | null, extra: Partial<PageState> = {}): void {
  page.set((state) => {
    const identity = accountIdentity(account);
    return {
      account,
      identity,
      identityEpoch: identity === state.identity ? state.identityEpoch : state.identityEpoch + 1,
      ...extra,
    };
  });
}

export function setView(view: View): void {
  page.set({ view, sidebarOpen: false });
}
