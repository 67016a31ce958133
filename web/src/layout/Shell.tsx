import { useEffect } from 'react';
import { AuthGate, HandoffConfirm } from '../account/SignInScreen';
import { TaskDetailsDialog } from '../chat/cards/TaskDetails';
import { ChatView } from '../chat/ChatView';
import { Inspector } from '../chat/Inspector';
import { MemoryPanel } from '../chat/MemoryPanel';
import { NewConversationDialog } from '../chat/NewConversationDialog';
import { currentExpertOf } from '../experts/experts';
import { LibraryPanel } from '../library/LibraryPanel';
import type { PageExpert } from '../experts/types';
import { page, type Dialog, type View } from '../state/pageState';
import { useStore } from '../state/store';
import { KnowledgeView } from '../views/KnowledgeView';
import { LocalSpaceView } from '../views/LocalSpaceView';
import { LogsView } from '../views/LogsView';
import { SettingsView } from '../views/SettingsView';
import { TaskHubView } from '../views/TaskHubView';
import { WorkbenchView } from '../views/WorkbenchView';
import { viewEntered } from '../views/sideViews';
import { CoreLinkBanner } from './CoreLinkBanner';
import { Sidebar } from './Sidebar';
import {
  ArchiveDialog,
  CreateExpertDialog,
  DeleteDialog,
  RechargeDialog,
  TeamDialog,
  UsageDialog,
} from './SidebarDialogs';

const VIEW_TITLES: Record<Exclude<View, 'chat'>, [string, string]> = {
  home: ['工作台', '任务、员工和本地运行状态'],
  tasks: ['任务中心', '查看任务、步骤和恢复状态'],
  knowledge: ['知识库', '当前可用的正式知识库'],
  logs: ['运行日志', '应用、任务和工具事件'],
  cache: ['本地空间', '缓存、工作区与磁盘状态'],
  settings: ['设置', '客户端、模块、更新和安全'],
};

export function chatTitle(expert: PageExpert): string {
  if (expert.templateId === 'visual') return '商品视觉任务';
  if (expert.templateId === 'legal') return '法律咨询';
  if (expert.templateId === 'finance') return '财务分析任务';
  return expert.name + '对话';
}

function StageHeader(props: { view: View; expert: PageExpert }) {
  const [title, description] =
    props.view === 'chat' ? [chatTitle(props.expert), props.expert.name] : VIEW_TITLES[props.view];
  return (
    <header className="stage-header">
      <button type="button" className="menu-button" title="打开菜单" onClick={() => page.set({ sidebarOpen: true })}>
        ☰
      </button>
      <div className="stage-title">
        <h1 data-testid="stage-title">{title}</h1>
        <span>{description}</span>
      </div>
      <div className="header-actions">
        {props.view === 'chat' && (
          <button type="button" title="置顶">
            置顶
          </button>
        )}
        <button type="button" className="primary new-task-button" onClick={() => page.set({ dialog: 'newConversation', dialogError: '' })}>
          新会话
        </button>
      </div>
    </header>
  );
}

function SideView(props: { view: Exclude<View, 'chat'> }) {
  switch (props.view) {
    case 'home':
      return <WorkbenchView />;
    case 'cache':
      return <LocalSpaceView />;
    case 'settings':
      return <SettingsView />;
    case 'logs':
      return <LogsView />;
    case 'knowledge':
      return <KnowledgeView />;
    case 'tasks':
      return <TaskHubView />;
    default: {
      const unrendered: never = props.view;
      return unrendered;
    }
  }
}

// Every dialog state has its renderer here: a state added without one fails the type check.
function OpenDialog(props: { dialog: Dialog; expert: PageExpert }) {
  const dialog = props.dialog;
  switch (dialog) {
    case null:
      return null;
    case 'newConversation':
      return <NewConversationDialog />;
    case 'memory':
      return <MemoryPanel expert={props.expert} />;
    case 'taskDetails':
      return <TaskDetailsDialog expert={props.expert} />;
    case 'library':
      return <LibraryPanel />;
    case 'createExpert':
      return <CreateExpertDialog />;
    case 'archive':
      return <ArchiveDialog />;
    case 'deleteExpert':
      return <DeleteDialog />;
    case 'recharge':
      return <RechargeDialog />;
    case 'team':
      return <TeamDialog />;
    case 'usage':
      return <UsageDialog />;
    default: {
      const unrendered: never = dialog;
      return unrendered;
    }
  }
}

export function Shell() {
  const view = useStore(page, (state) => state.view);
  const dialog = useStore(page, (state) => state.dialog);
  const sessionChecked = useStore(page, (state) => state.sessionChecked);
  const signedIn = useStore(page, (state) => state.account !== null);
  const expert = useStore(page, currentExpertOf);
  const locked = !sessionChecked || !signedIn;
  useEffect(() => viewEntered(view), [view]);
  const classes = ['assistant-shell'];
  if (view !== 'chat') classes.push('wide-stage');
  if (locked) classes.push('auth-locked');
  return (
    <>
      <div
        className={classes.join(' ')}
        aria-hidden={locked ? true : undefined}
        inert={locked}
        data-testid="assistant-shell"
      >
        <Sidebar />
        <main className={'main-stage' + (view === 'chat' ? ' chat-stage expert-chat-stage' : '')} data-testid="main-stage">
          <StageHeader view={view} expert={expert} />
          {view === 'chat' ? <ChatView expert={expert} /> : <SideView view={view} />}
        </main>
        {view === 'chat' && <Inspector expert={expert} />}
        <OpenDialog dialog={dialog} expert={expert} />
      </div>
      <AuthGate locked={locked} />
      <HandoffConfirm />
      <CoreLinkBanner />
    </>
  );
}
