import { openSignIn, signOut } from '../account/session';
import {
  activeConsumption,
  activeMembership,
  balanceCredits,
  consumptionExpiryText,
  consumptionStateText,
  isTeamScope,
  scopeLabel,
  teamConsumptionBlockText,
  teamRoleLabel,
  usageBar,
  usageBreakdownRows,
  usageFigures,
  type CloudAccountOverview,
} from '../account/texts';
import { page, setView } from '../state/pageState';
import { coreLinkStatusLine } from '../state/coreLink';
import { useStore } from '../state/store';

const POINTS = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 4 });
const AMOUNT = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 2 });

export function formatPoints(value: number): string {
  return POINTS.format(value);
}

export function formatAmount(value: number | null | undefined): string {
  return AMOUNT.format(typeof value === 'number' && Number.isFinite(value) ? value : 0);
}

export function scopeLine(account: CloudAccountOverview | null): string {
  if (!isTeamScope(account)) return scopeLabel(account);
  const team = account?.team?.team;
  return `团队账户 · ${team?.name || '团队'} · ${teamRoleLabel(team?.role)}`;
}

function periodEndText(account: CloudAccountOverview | null): string {
  const expires = activeMembership(account)?.expires_at;
  const time = expires ? Date.parse(expires) : Number.NaN;
  return Number.isFinite(time) ? new Date(time).toLocaleDateString('zh-CN') : '--';
}

// The cloud usage section: storage and traffic meters, then the end of the membership period.
export function CloudUsage(props: { account: CloudAccountOverview | null }) {
  const figures = usageFigures(props.account);
  const meters = [
    { label: '云盘空间', bar: usageBar('云盘空间', figures.storageUsed, figures.storageLimit) },
    { label: '月度云盘流量', bar: usageBar('月度云盘流量', figures.trafficUsed, figures.trafficLimit) },
  ];
  return (
    <>
      <div className="section-head">
        <strong>云端用量</strong>
        <span>按服务端统计</span>
      </div>
      <div className="usage-meters">
        {meters.map(({ label, bar }) => (
          <div className="usage-meter" key={label}>
            <div className="usage-meter-head">
              <span>{label}</span>
              <span>{bar.percentText}</span>
            </div>
            <div className="usage-track" role="progressbar" aria-label={bar.ariaLabel} aria-valuenow={Math.round(bar.share)}>
              <span style={{ width: `${bar.share}%` }} />
            </div>
            <span className="usage-figures">{bar.figures}</span>
          </div>
        ))}
      </div>
      <p className="period-end">本周期结束 {periodEndText(props.account)}</p>
    </>
  );
}

export function AccountPopover() {
  const account = useStore(page, (state) => state.account);
  const connected = useStore(page, (state) => state.cloudConnected);
  const program = useStore(page, (state) => coreLinkStatusLine(state.coreLink));
  const close = () => page.set({ accountPopoverOpen: false });
  const membership = activeMembership(account);
  const consumption = activeConsumption(account);
  const block = account ? teamConsumptionBlockText(account.consumption ?? null) : '';
  const expiry = consumptionExpiryText(account?.consumption ?? null);
  const figures = usageFigures(account);
  const breakdown = usageBreakdownRows(account);
  const team = isTeamScope(account);
  return (
    <div className="account-popover" role="dialog" aria-label="账户中心" data-testid="account-popover">
      <div className="popover-head">
        <div>
          <strong>账户中心</strong>
          <span>Nuvra AI 云端账户</span>
        </div>
        <button type="button" title="关闭" aria-label="关闭" onClick={close}>
          ×
        </button>
      </div>
      <div className={'login-status' + (account && connected && !program ? ' online' : '')}>
        <span>登录状态</span>
        <strong>{program ? (account ? '已登录 · ' : '') + program : account ? '已登录 · 服务连接正常' : '当前未登录'}</strong>
      </div>
      {!account ? (
        <button type="button" className="primary" onClick={openSignIn}>
          登录Nuvra账户
        </button>
      ) : (
        <>
          <div className="balance-card">
            <span>账户余额</span>
            <strong data-testid="account-balance">
              {formatPoints(balanceCredits(account))}
              <small>点</small>
            </strong>
            <span className="plan-name">{membership?.plan_name || '当前未开通会员'}</span>
            <span className="scope-line">{scopeLine(account)}</span>
            <span className="consumption-line">消费状态：{consumptionStateText(consumption)}</span>
            {block && <span className="consumption-block">{block}</span>}
            {expiry && <span className="consumption-expiry">到期时间：{expiry}</span>}
          </div>
          <dl className="account-figures">
            <div>
              <dt>累计已用</dt>
              <dd data-testid="account-total-used">{team ? '按团队共享' : `${formatAmount(figures.totalUsed)} 点`}</dd>
            </div>
            <div>
              <dt>会员内含额度</dt>
              <dd>{formatAmount(membership?.included_credits)} 点</dd>
            </div>
          </dl>
          {breakdown.length > 0 && (
            <div className="usage-breakdown">
              <div className="section-head">
                <strong>模型用量细分</strong>
                <span>按累计扣费占比</span>
              </div>
              {breakdown.map((row, index) => (
                <div className="breakdown-row" key={`${row.label}-${index}`}>
                  <span>{row.label}</span>
                  <span>{row.amountText}</span>
                  <span className="usage-track">
                    <span style={{ width: `${row.width}%` }} />
                  </span>
                </div>
              ))}
            </div>
          )}
          <CloudUsage account={account} />
          <div className="popover-actions">
            <button type="button" onClick={() => page.set({ accountPopoverOpen: false, dialog: 'usage' })}>
              <strong>查看完整用量</strong>
              <span>打开详细积分使用进度</span>
            </button>
            <button type="button" onClick={() => page.set({ accountPopoverOpen: false, dialog: 'recharge' })}>
              充值
            </button>
            {(account.team?.team || !team) && (
              <button type="button" onClick={() => page.set({ accountPopoverOpen: false, dialog: 'team', teamError: '' })}>
                {account.team?.team ? '设置子账号' : '创建团队'}
              </button>
            )}
            <button
              type="button"
              onClick={() => {
                close();
                setView('settings');
              }}
            >
              设置
            </button>
            <button type="button" className="danger" onClick={signOut}>
              退出登录
            </button>
          </div>
        </>
      )}
    </div>
  );
}
