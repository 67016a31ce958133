import { useEffect, useRef, useState, type FormEvent, type ReactNode, type RefObject } from 'react';
import { createChildAccount, createTeam, openCustomerConsole, setTeamMemberStatus } from '../account/session';
import {
  activeMembership,
  balanceCredits,
  consumptionExpiryText,
  consumptionStateText,
  isTeamScope,
  mayManageTeam,
  memberStatusLabel,
  membershipFeatures,
  monthlyUsageShare,
  rechargePoints,
  accountDisplayName,
  teamConsumptionBlockText,
  teamRoleLabel,
  usageFigures,
} from '../account/texts';
import { ExpertAvatar } from '../experts/Avatar';
import { createExpert, deleteExpert, restoreExpert, selectExpert } from '../experts/experts';
import { TEMPLATES, rosterOf } from '../experts/templates';
import type { TemplateId } from '../experts/types';
import { page, setView } from '../state/pageState';
import { useStore } from '../state/store';
import { CloudUsage, formatAmount, formatPoints, scopeLine } from './AccountPopover';

/** The control Escape presses in a dialog: its close button, or the one marked as its way out. */
export const DISMISS = { 'data-dismiss': '' };

/**
 * Escape closes the topmost dialog layer the way the user would: by pressing its enabled close or
 * dismissing button, so a dialog that is busy stays open.
 */
export function useEscapeDismiss(layer: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
      const element = layer.current;
      const layers = document.querySelectorAll('.modal-layer');
      if (!element || layers[layers.length - 1] !== element) return;
      const dismiss = element.querySelector<HTMLButtonElement>('.modal-close:not(:disabled), [data-dismiss]:not(:disabled)');
      if (!dismiss) return;
      event.preventDefault();
      dismiss.click();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [layer]);
}

export function Modal(props: {
  className: string;
  label: string;
  children: ReactNode;
  onOutside?: () => void;
  role?: 'dialog' | 'alertdialog';
}) {
  const layer = useRef<HTMLDivElement>(null);
  useEscapeDismiss(layer);
  return (
    <div
      ref={layer}
      className="modal-layer"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) props.onOutside?.();
      }}
    >
      <div className={'modal-card ' + props.className} role={props.role ?? 'dialog'} aria-modal="true" aria-label={props.label}>
        {props.children}
      </div>
    </div>
  );
}

const closeDialog = () => page.set({ dialog: null });

export function CloseButton(props: { onClick?: () => void }) {
  return (
    <button type="button" className="modal-close" title="关闭" aria-label="关闭" onClick={props.onClick ?? closeDialog}>
      ×
    </button>
  );
}

export function CreateExpertDialog() {
  const template = useStore(page, (state) => state.createTemplate) as TemplateId;
  const name = useStore(page, (state) => state.createName);
  const error = useStore(page, (state) => state.createError);
  const busy = useStore(page, (state) => state.createBusy);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void createExpert(template, name);
  };
  return (
    <Modal className="create-employee-modal" label="创建员工分身">
      <form onSubmit={submit}>
        <CloseButton />
        <h2>创建员工分身</h2>
        <p>选择专家角色，为这个员工保存独立的对话、记忆和工具设置。</p>
        <div role="radiogroup" aria-label="专家角色" className="template-grid">
          {TEMPLATES.filter((item) => item.id !== 'manager').map((item) => (
            <button
              key={item.id}
              type="button"
              role="radio"
              aria-checked={item.id === template}
              className={'template-option' + (item.id === template ? ' selected' : '')}
              onClick={() => page.set({ createTemplate: item.id, createName: item.defaultName })}
            >
              <ExpertAvatar src={item.avatar} fallback={item.fallback} size={40} />
              <strong>{item.label}</strong>
              <span>{item.role}</span>
              {item.id === template && <span className="check-mark">✓</span>}
            </button>
          ))}
        </div>
        <label className="field">
          <span>员工名称</span>
          <input
            autoFocus
            maxLength={30}
            value={name}
            onChange={(event) => page.set({ createName: event.target.value })}
          />
        </label>
        {error && <p className="form-error" role="alert">{error}</p>}
        <div className="modal-actions">
          <button type="button" disabled={busy} onClick={closeDialog}>
            取消
          </button>
          <button type="submit" className="primary" disabled={busy}>
            {busy ? '正在创建' : '创建员工'}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function ArchiveDialog() {
  const experts = useStore(page, (state) => state.experts);
  const busy = useStore(page, (state) => state.rosterBusy);
  const error = useStore(page, (state) => state.rosterError);
  const archived = rosterOf(experts).filter((expert) => expert.lifecycle === 'archived');
  return (
    <Modal className="archive-modal" label="归档员工">
      <CloseButton />
      <h2>归档员工</h2>
      <p>归档会保留该员工的历史对话、任务和记忆。</p>
      {archived.length === 0 ? (
        <p className="empty-note">暂无归档员工</p>
      ) : (
        <ul className="archive-list">
          {archived.map((expert) => (
            <li key={expert.id}>
              <ExpertAvatar src={expert.avatar} fallback={expert.avatarFallback} size={40} />
              <span className="archive-identity">
                <strong>{expert.name}</strong>
                <span>{expert.role}</span>
              </span>
              <button
                type="button"
                onClick={() => {
                  selectExpert(expert.id);
                  setView('chat');
                  closeDialog();
                }}
              >
                查看记录
              </button>
              <button type="button" title="恢复员工" disabled={busy} onClick={() => void restoreExpert(expert)}>
                恢复
              </button>
              <button
                type="button"
                className="danger"
                disabled={busy}
                onClick={() => page.set({ dialog: 'deleteExpert', rosterError: '', deleteCandidate: expert })}
              >
                删除员工
              </button>
            </li>
          ))}
        </ul>
      )}
      {error && <p className="form-error" role="alert">{error}</p>}
    </Modal>
  );
}

export function DeleteDialog() {
  const candidate = useStore(page, (state) => state.deleteCandidate);
  const busy = useStore(page, (state) => state.rosterBusy);
  const error = useStore(page, (state) => state.rosterError);
  if (!candidate) return null;
  const cancel = () => page.set({ dialog: null, deleteCandidate: null });
  return (
    <Modal className="delete-employee-modal" label="删除员工" role="alertdialog">
      <h2>永久删除“{candidate.name}”？</h2>
      <p>该员工的历史对话、任务、工具设置和全部本地记忆会永久删除，无法恢复。已生成并保存到文件库的正式文件不会删除。</p>
      {error && <p className="form-error" role="alert">{error}</p>}
      <div className="modal-actions">
        <button type="button" onClick={cancel} {...DISMISS}>
          取消
        </button>
        <button type="button" className="danger" disabled={busy} onClick={() => void deleteExpert(candidate)}>
          {busy ? '正在删除' : '永久删除'}
        </button>
      </div>
    </Modal>
  );
}

export function RechargeDialog() {
  const [amount, setAmount] = useState('50');
  const [error, setError] = useState('');
  return (
    <Modal className="recharge-modal" label="账户充值">
      <CloseButton />
      <h2>账户充值</h2>
      <p>充值点数可用于云端画布和模型调用</p>
      <div className="recharge-rate">
        <span>充值比例</span>
        <strong>1 元 = 1 点</strong>
      </div>
      <label className="field">
        <span>充值金额</span>
        <span className="amount-field">
          ¥
          <input type="number" min={1} value={amount} onChange={(event) => setAmount(event.target.value)} />
        </span>
      </label>
      <div className="amount-presets">
        {[10, 50, 100, 200].map((preset) => (
          <button
            key={preset}
            type="button"
            className={Number(amount) === preset ? 'active' : ''}
            onClick={() => setAmount(String(preset))}
          >
            ¥{preset}
          </button>
        ))}
      </div>
      <div className="recharge-expected">
        <span>预计到账</span>
        <strong>
          {formatPoints(rechargePoints(amount))} 点
        </strong>
      </div>
      {error && <p className="form-error" role="alert">{error}</p>}
      <button
        type="button"
        className="primary"
        onClick={() => void openCustomerConsole().then((failure) => setError(failure ?? ''))}
      >
        前往官网充值
      </button>
    </Modal>
  );
}

export function TeamDialog() {
  const account = useStore(page, (state) => state.account);
  const busy = useStore(page, (state) => state.teamBusy);
  const error = useStore(page, (state) => state.teamError);
  const password = useStore(page, (state) => state.childPassword);
  const [teamName, setTeamName] = useState('');
  const [email, setEmail] = useState('');
  const [name, setName] = useState('');
  const close = () => page.set({ dialog: null, childPassword: '' });
  const team = account?.team;
  const manage = mayManageTeam(account);
  const members = team?.members ?? [];
  const features = membershipFeatures(team?.membership);
  const limit = typeof features.child_account_limit === 'number' ? String(features.child_account_limit) : '--';
  const childCount = members.filter((member) => member.role !== 'owner').length;
  const consumption = team?.consumption ?? null;
  const block = teamConsumptionBlockText(consumption);
  const expiry = consumptionExpiryText(consumption);
  return (
    <Modal className="team-modal" label="团队与子账号" onOutside={close}>
      <CloseButton onClick={close} />
      <span className="eyebrow">团队会员</span>
      <h2>团队与子账号</h2>
      <p>共享团队会员、积分、云盘空间和周期流量。额度与权限由云端服务端统一控制。</p>
      {error && <p className="form-error" role="alert">{error}</p>}
      {team?.team ? (
        <>
          <div className="team-summary">
            <strong>{team.team.name || '团队'}</strong>
            <span>
              {teamRoleLabel(team.team.role)} · {team.membership?.plan_name || '未开通有效团队会员'}
            </span>
            <span className={'team-status' + (team.active ? ' active' : '')}>{team.active ? '已启用' : '未启用'}</span>
            <span>
              消费状态 {consumptionStateText(consumption)} {expiry}
            </span>
            {block && <p className="warning">{block}</p>}
          </div>
          {team.membership && manage && (
            <form
              className="child-form"
              onSubmit={(event) => {
                event.preventDefault();
                void createChildAccount(email, name, password).then((done) => {
                  if (done) {
                    setEmail('');
                    setName('');
                    page.set({ childPassword: '' });
                  }
                });
              }}
            >
              <strong>设置子账号</strong>
              <span>用户名必须使用邮箱，密码只提交一次且不会在列表中显示</span>
              <label className="field">
                <span>邮箱用户名</span>
                <input type="email" maxLength={320} placeholder="member@example.com" value={email} onChange={(e) => setEmail(e.target.value)} />
              </label>
              <label className="field">
                <span>显示名称（可选）</span>
                <input maxLength={128} placeholder="子账号名称" value={name} onChange={(e) => setName(e.target.value)} />
              </label>
              <label className="field">
                <span>初始密码</span>
                <input
                  type="password"
                  autoComplete="new-password"
                  minLength={8}
                  maxLength={128}
                  placeholder="至少 8 位"
                  value={password}
                  onChange={(e) => page.set({ childPassword: e.target.value })}
                />
              </label>
              <button type="submit" className="primary" disabled={busy}>
                {busy ? '正在设置' : '设置子账号'}
              </button>
            </form>
          )}
          <div className="member-list">
            <strong>
              成员列表 {childCount} / {limit} 个子账号
            </strong>
            {members.map((member, index) => (
              <div className="team-member" key={member.user_id ?? index}>
                <span>{member.name || member.email || '未命名成员'}</span>
                <span>
                  {member.email || '邮箱未知'} · {teamRoleLabel(member.role)}
                </span>
                <span className={'team-member-status ' + (member.status ?? '')}>{memberStatusLabel(member.status)}</span>
                {manage && member.role !== 'owner' && member.user_id && (
                  <span className="member-actions">
                    <button
                      type="button"
                      disabled={busy}
                      onClick={() =>
                        void setTeamMemberStatus(member.user_id!, member.status === 'suspended' ? 'active' : 'suspended')
                      }
                    >
                      {member.status === 'suspended' ? '恢复' : '停用'}
                    </button>
                    <button
                      type="button"
                      className="danger"
                      disabled={busy || member.status === 'removed'}
                      onClick={() => void setTeamMemberStatus(member.user_id!, 'removed')}
                    >
                      移除
                    </button>
                  </span>
                )}
              </div>
            ))}
          </div>
        </>
      ) : (
        <form
          className="team-create"
          onSubmit={(event) => {
            event.preventDefault();
            void createTeam(teamName).then((done) => done && setTeamName(''));
          }}
        >
          <strong>还没有团队</strong>
          <span>创建团队后，才能使用团队会员和子账号能力。</span>
          <label className="field">
            <span>团队名称</span>
            <input maxLength={128} placeholder="例如：宝汇电商团队" value={teamName} onChange={(e) => setTeamName(e.target.value)} />
          </label>
          <button type="submit" className="primary" disabled={busy}>
            {busy ? '正在创建' : '创建团队'}
          </button>
        </form>
      )}
    </Modal>
  );
}

export function UsageDialog() {
  const account = useStore(page, (state) => state.account);
  const team = isTeamScope(account);
  const figures = usageFigures(account);
  const share = monthlyUsageShare(account);
  const membership = activeMembership(account);
  return (
    <Modal className="usage-modal" label="积分使用进度" onOutside={closeDialog}>
      <CloseButton />
      <span className="eyebrow">账户用量</span>
      <h2>积分使用进度</h2>
      <dl className="usage-identity">
        <div>用户名 {accountDisplayName(account)}</div>
        <div>账户范围 {scopeLine(account)}</div>
        <div>当前会员 {membership?.plan_name || '未开通会员'}</div>
      </dl>
      <div className="usage-total">
        <span>累计已用</span>
        <strong>{team ? '按团队共享' : `${formatAmount(figures.totalUsed)} 点`}</strong>
        <span className="usage-track">
          <span style={{ width: `${team ? 0 : share}%` }} />
        </span>
      </div>
      <dl className="account-figures">
        <div>
          <dt>当前可用</dt>
          <dd>{formatPoints(balanceCredits(account))} 点</dd>
        </div>
        <div>
          <dt>会员内含额度</dt>
          <dd>{formatAmount(membership?.included_credits)} 点</dd>
        </div>
      </dl>
      <CloudUsage account={account} />
    </Modal>
  );
}
