import { cloudStatusLine } from '../account/texts';
import { ExpertAvatar } from '../experts/Avatar';
import { archiveExpert, currentExpertOf, selectExpert } from '../experts/experts';
import { rosterOf, templateOf } from '../experts/templates';
import type { PageExpert } from '../experts/types';
import { page, setView, type PageState, type View } from '../state/pageState';
import { coreLinkStatusLine } from '../state/coreLink';
import { useStoreShallow } from '../state/store';
import { AccountPopover } from './AccountPopover';

const NAVIGATION: Array<[string, View]> = [
  ['工作台', 'home'],
  ['对话', 'chat'],
  ['自动化任务', 'tasks'],
  ['知识库', 'knowledge'],
];

// The roster entry as shown: the default visual expert carries the designer profile once it is read.
export function shownRosterEntry(expert: PageExpert, state: Pick<PageState, 'designerProfile'>): PageExpert {
  const profile = state.designerProfile;
  if (expert.id !== 'visual' || !profile) return expert;
  const status = profile.status === 'ready' ? 'online' : profile.status === 'busy' ? 'busy' : 'offline';
  return { ...expert, name: profile.name || expert.name, role: profile.role || expert.role, status };
}

function RosterRow(props: { expert: PageExpert; active: boolean; busy: boolean }) {
  const { expert } = props;
  return (
    <li className={'employee-item' + (props.active ? ' active' : '')} data-testid="employee-item">
      <button
        type="button"
        className="employee-select"
        aria-current={props.active ? 'true' : undefined}
        data-employee-id={expert.id}
        onClick={() => {
          selectExpert(expert.id);
          setView('chat');
        }}
      >
        <span className="employee-avatar-wrap">
          <ExpertAvatar src={expert.avatar} fallback={expert.avatarFallback} />
          <span className={'employee-status ' + expert.status} />
        </span>
        <span className="employee-text">
          <strong className="employee-name">{expert.name}</strong>
          <span className="employee-role">{expert.role}</span>
        </span>
      </button>
      <span className="employee-actions">
        <button type="button" title="归档员工" aria-label="归档员工" disabled={props.busy} onClick={() => void archiveExpert(expert)}>
          归档
        </button>
        <button
          type="button"
          title="删除员工"
          aria-label="删除员工"
          disabled={props.busy}
          onClick={() => page.set({ rosterError: '', deleteCandidate: expert, dialog: 'deleteExpert' })}
        >
          删除
        </button>
      </span>
    </li>
  );
}

// What the sidebar shows: navigation, the roster and the account row. What the chat reads (the composer's
// text, messages, runs) is not in it, so typing does not render the sidebar again.
export function sidebarSlice(state: PageState) {
  return {
    view: state.view,
    sidebarOpen: state.sidebarOpen,
    experts: state.experts,
    shownId: currentExpertOf(state).id,
    designerProfile: state.designerProfile,
    rosterBusy: state.rosterBusy,
    rosterError: state.rosterError,
    dialog: state.dialog,
    account: state.account,
    accountPopoverOpen: state.accountPopoverOpen,
    authBusy: state.authBusy,
    cloudConnected: state.cloudConnected,
    coreLink: state.coreLink,
  };
}

export function Sidebar() {
  const state = useStoreShallow(page, sidebarSlice);
  const roster = rosterOf(state.experts).map((expert) => shownRosterEntry(expert, state));
  const active = roster.filter((expert) => expert.lifecycle === 'active');
  const archived = roster.filter((expert) => expert.lifecycle === 'archived');
  const signedIn = state.account !== null;
  const user = state.account?.user;
  return (
    <>
      <aside className={'sidebar' + (state.sidebarOpen ? ' sidebar-open' : '')} data-testid="sidebar">
        <div className="brand-row">
          <span className="brand-icon" aria-hidden="true">N</span>
          <span className="brand-text">
            <strong>Nuvra AI 工作区</strong>
            <span>本地助手 V2.0</span>
          </span>
          <span className="brand-chevron" aria-hidden="true">⌄</span>
        </div>
        <div className="sidebar-search">
          <span>搜索</span>
          <kbd>Ctrl K</kbd>
        </div>
        <nav className="main-nav" aria-label="主导航">
          {NAVIGATION.map(([label, view]) => (
            <button
              key={view}
              type="button"
              className={'nav-button' + (state.view === view ? ' active' : '')}
              onClick={() => setView(view)}
            >
              {label}
            </button>
          ))}
        </nav>
        <div className="roster-heading">
          <span>员工分身</span>
          <button
            type="button"
            title="创建员工"
            onClick={() =>
              page.set({ dialog: 'createExpert', createTemplate: 'visual', createName: templateOf('visual').defaultName, createError: '' })
            }
          >
            创建员工
          </button>
        </div>
        <ul className="employee-list" data-testid="roster">
          {active.map((expert) => (
            <RosterRow key={expert.id} expert={expert} active={expert.id === state.shownId} busy={state.rosterBusy} />
          ))}
        </ul>
        {state.rosterError && state.dialog === null && (
          <p className="roster-error" role="alert">
            {state.rosterError}
          </p>
        )}
        <button type="button" className="archive-link" onClick={() => page.set({ rosterError: '', dialog: 'archive' })}>
          {archived.length ? `归档 ${archived.length}` : '归档'}
        </button>
        <div className="account-area">
          <button
            type="button"
            className="account-row"
            data-testid="account-row"
            onClick={() => page.set({ accountPopoverOpen: !state.accountPopoverOpen })}
          >
            <span className="account-avatar" aria-hidden="true">O</span>
            <span className="account-text">
              <strong data-testid="account-name">{signedIn ? user?.name || user?.email || 'Nuvra用户' : '未登录'}</strong>
              <span className="account-status">
                {cloudStatusLine({
                  busy: state.authBusy,
                  signedIn,
                  connected: state.cloudConnected,
                  program: coreLinkStatusLine(state.coreLink),
                })}
              </span>
            </span>
          </button>
          {state.accountPopoverOpen && <AccountPopover />}
        </div>
      </aside>
      {state.sidebarOpen && (
        <button type="button" className="scrim" aria-label="关闭菜单" onClick={() => page.set({ sidebarOpen: false })} />
      )}
    </>
  );
}
