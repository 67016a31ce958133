// Texts and figures of the signed-in account: pure functions over the account overview that the
// core passes through from the cloud (keys are the cloud's snake_case).

export interface ToolNoteSwitches {
  docxEnabled: boolean;
  xlsxEnabled: boolean;
  searchEnabled: boolean;
}

export interface ConsumptionState {
  allowed?: boolean | null;
  membership_status?: string | null;
  expires_at?: string | null;
}

export interface UsageMeter {
  bytes_used?: number | null;
  bytes_limit?: number | null;
  quota_bytes?: number | null;
  limit_bytes?: number | null;
}

export interface UsageBreakdownItem {
  label?: string | null;
  group?: string | null;
  charged_amount?: number | null;
  percentage?: number | null;
}

export interface AccountUsage {
  storage?: UsageMeter | null;
  traffic?: UsageMeter | null;
  total_charged?: number | null;
  breakdown?: UsageBreakdownItem[] | null;
}

export interface MembershipRecord {
  plan_name?: string | null;
  included_credits?: number | null;
  expires_at?: string | null;
  features?: Record<string, unknown> | null;
  features_json?: Record<string, unknown> | string | null;
}

export interface TeamMember {
  user_id?: string | null;
  email?: string | null;
  name?: string | null;
  role?: string | null;
  status?: string | null;
}

export interface CloudAccountOverview {
  user?: { id?: string | null; email?: string | null; name?: string | null } | null;
  activeScope?: { type?: string | null; team_id?: string | null } | null;
  wallet?: { balance_credits?: number | null } | null;
  membership?: { membership?: MembershipRecord | null } | null;
  usage?: AccountUsage | null;
  consumption?: ConsumptionState | null;
  team?: {
    team?: { id?: string | null; name?: string | null; role?: string | null } | null;
    wallet?: { balance_credits?: number | null } | null;
    membership?: MembershipRecord | null;
    usage?: AccountUsage | null;
    consumption?: ConsumptionState | null;
    members?: TeamMember[] | null;
    active?: boolean | null;
  } | null;
}

// The sign-in screen's note under the password form. The credentials live in the desktop's
// Secret Service keyring on this platform.
export const CREDENTIAL_STORE_NOTE = '登录凭据由系统密钥环安全存储，软件和聊天记录不会保存密码。';

export const SIGNED_OUT_TURN_TEXT = '请先登录Nuvra账户。';
export const CHANNEL_SIGNED_OUT_TEXT = '请先在电脑端登录Nuvra账户后重新发送。';
export const SESSION_INVALID_TEXT = '登录状态已失效，请重新登录。';
export const DESKTOP_ONLY_SIGN_IN_TEXT = '请在Nuvra桌面软件中登录';
export const BROWSER_SIGN_IN_TIMEOUT_TEXT = '浏览器登录已超时，请重新点击登录。';
export const FORGOT_PASSWORD_TEXT =
  '云端找回密码服务尚未上线，目前无法安全重置密码。该功能需要服务端邮件验证码和一次性重置令牌支持。';

/** True when a failure text says the cloud session is gone, so the account must sign in again. */
export function isSignedOutText(text: string): boolean {
  return text.includes('登录状态已失效') || text.includes('登录状态已过期');
}

export function signedOutToolNote(text: string, switches: ToolNoteSwitches): string {
  if (!text.includes('请先登录Nuvra账户') && !isSignedOutText(text)) return text;
  const closed: string[] = [];
  if (!switches.docxEnabled) closed.push('Word 文档工具');
  if (!switches.xlsxEnabled) closed.push('Excel 表格工具');
  if (!switches.searchEnabled) closed.push('Nuvra网络搜索技能');
  if (closed.length === 0) return text;
  const sentence = text.endsWith('。') ? text.slice(0, -1) : text;
  return (
    closed.join('、') +
    '当前已关闭；同时' +
    sentence +
    '，AI 尚未完成本次语义意图识别，也未进入工具执行阶段。重新登录后，如任务需要对应能力，请先启用。'
  );
}

export function sessionEndedText(reason: unknown): string {
  return reason === 'replaced' ? '该账户已在另一台电脑登录，本机已自动退出。' : '登录状态已过期，请重新登录。';
}

function parseTime(value: unknown): number | null {
  if (typeof value !== 'string' || value.trim() === '') return null;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

export function teamConsumptionBlockText(consumption: ConsumptionState | null | undefined, now: number = Date.now()): string {
  const state = consumption ?? {};
  const expiry = parseTime(state.expires_at);
  const lapsed = state.allowed === true && state.membership_status === 'active' && expiry !== null && expiry <= now;
  if (state.allowed !== false && !lapsed) return '';
  let reason: string;
  if (lapsed || state.membership_status === 'expired') reason = '团队会员已过期';
  else if (state.membership_status === 'missing') reason = '团队会员尚未开通';
  else if (state.membership_status === 'inactive') reason = '团队会员未启用';
  else reason = '网站暂未允许当前账户消费';
  return '当前使用团队账户，' + reason + '，暂时无法执行。个人会员不会自动用于团队消费。';
}

const BEIJING_TIME = new Intl.DateTimeFormat('zh-CN', {
  timeZone: 'Asia/Shanghai',
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});

export function consumptionExpiryText(consumption: ConsumptionState | null | undefined): string {
  const expiry = parseTime(consumption?.expires_at);
  if (expiry === null) return '';
  return BEIJING_TIME.format(new Date(expiry)) + '（北京时间）';
}

// ---- Derived figures of the account area ----

export function accountIdentity(account: CloudAccountOverview | null | undefined): string {
  return account?.user?.id || account?.user?.email || '';
}

export function accountDisplayName(account: CloudAccountOverview | null | undefined): string {
  return account?.user?.name || account?.user?.email || 'Nuvra用户';
}

export function accountInitial(account: CloudAccountOverview | null | undefined): string {
  const first = Array.from(accountDisplayName(account).trim())[0];
  return first ? first.toUpperCase() : '用';
}

export function isTeamScope(account: CloudAccountOverview | null | undefined): boolean {
  return account?.activeScope?.type === 'team' && Boolean(account.activeScope.team_id);
}

export function scopeLabel(account: CloudAccountOverview | null | undefined): string {
  return isTeamScope(account) ? '团队账户' : '个人账户';
}

export function teamRoleLabel(role: unknown): string {
  if (role === 'owner') return '主账号';
  if (role === 'admin') return '管理员';
  return '子账号';
}

export function mayManageTeam(account: CloudAccountOverview | null | undefined): boolean {
  const role = account?.team?.team?.role;
  return role === 'owner' || role === 'admin';
}

export function teamIdFor(account: CloudAccountOverview | null | undefined): string | null {
  return account?.activeScope?.team_id || account?.team?.team?.id || null;
}

function finiteNumber(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function balanceCredits(account: CloudAccountOverview | null | undefined): number {
  return finiteNumber(isTeamScope(account) ? account?.team?.wallet?.balance_credits : account?.wallet?.balance_credits);
}

export function activeMembership(account: CloudAccountOverview | null | undefined): MembershipRecord | null {
  return (isTeamScope(account) ? account?.team?.membership : account?.membership?.membership) ?? null;
}

export function activeUsage(account: CloudAccountOverview | null | undefined): AccountUsage | null {
  return (isTeamScope(account) ? account?.team?.usage : account?.usage) ?? null;
}

export function activeConsumption(account: CloudAccountOverview | null | undefined): ConsumptionState | null {
  return (isTeamScope(account) ? account?.team?.consumption : account?.consumption) ?? null;
}

/** The membership's feature map, whether the cloud sent it as an object or as JSON text. */
export function membershipFeatures(membership: MembershipRecord | null | undefined): Record<string, unknown> {
  if (!membership) return {};
  if (membership.features && typeof membership.features === 'object') return membership.features;
  const raw = membership.features_json;
  if (raw && typeof raw === 'object') return raw;
  if (typeof raw === 'string') {
    try {
      const parsed: unknown = JSON.parse(raw);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed as Record<string, unknown>;
    } catch {
      return {};
    }
  }
  return {};
}

function firstPositive(values: unknown[]): number {
  for (const value of values) {
    if (typeof value === 'number' && Number.isFinite(value) && value > 0) return value;
  }
  return 0;
}

export interface UsageFigures {
  storageUsed: number;
  trafficUsed: number;
  /** 0 means the server gave no limit. */
  storageLimit: number;
  trafficLimit: number;
  /** None in team scope, where usage is shared. */
  totalUsed: number | null;
}

export function usageFigures(account: CloudAccountOverview | null | undefined): UsageFigures {
  const usage = activeUsage(account);
  const features = membershipFeatures(activeMembership(account));
  const team = isTeamScope(account);
  const limit = (meter: UsageMeter | null | undefined, personal: UsageMeter | null | undefined, keys: string[]): number =>
    firstPositive([
      meter?.bytes_limit,
      meter?.quota_bytes,
      team ? undefined : personal?.limit_bytes,
      ...keys.map((key) => features[key]),
    ]);
  return {
    storageUsed: finiteNumber(usage?.storage?.bytes_used),
    trafficUsed: finiteNumber(usage?.traffic?.bytes_used),
    storageLimit: limit(usage?.storage, account?.usage?.storage, [
      'storage_bytes_limit',
      'storage_bytes',
      'storage_quota_bytes',
      'cloud_storage_bytes',
    ]),
    trafficLimit: limit(usage?.traffic, account?.usage?.traffic, [
      'traffic_bytes_limit',
      'traffic_bytes',
      'traffic_quota_bytes',
      'cloud_traffic_bytes',
    ]),
    totalUsed: team ? null : finiteNumber(account?.usage?.total_charged),
  };
}

export function consumptionStateText(consumption: ConsumptionState | null | undefined): string {
  if (consumption?.allowed === true) return '可消费';
  if (consumption?.allowed === false) return '暂不可消费';
  return '以服务端校验为准';
}

export function cloudStatusLine(state: { busy: boolean; signedIn: boolean; connected: boolean; program?: string | null }): string {
  // The program behind the page comes first: nothing of the cloud is known without it.
  if (state.program) return state.program;
  if (state.busy) return '正在连接云端';
  if (state.signedIn) return state.connected ? '云端服务已连接' : '安全连接恢复中，本地功能可用';
  return '点击登录账户';
}

/** Sizes in the account area: B, KB, MB, GB or TB in steps of 1024. */
export function formatBytes(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let unit = 0;
  let scaled = value;
  while (unit < units.length - 1 && scaled >= 1024) {
    scaled /= 1024;
    unit += 1;
  }
  const number = scaled >= 10 || unit === 0 ? Math.round(scaled).toString() : scaled.toFixed(1);
  return number + ' ' + units[unit];
}

export interface UsageBar {
  share: number;
  figures: string;
  percentText: string;
  ariaLabel: string;
}

export function usageBar(label: string, used: number, limit: number): UsageBar {
  const hasLimit = Number.isFinite(limit) && limit > 0;
  const share = hasLimit ? Math.min(100, Math.max(0, (used / limit) * 100)) : 0;
  return {
    share,
    figures: hasLimit ? formatBytes(used) + ' / ' + formatBytes(limit) : formatBytes(used) + ' / 服务端未返回上限',
    percentText: hasLimit ? share.toFixed(1) + '%' : '--',
    ariaLabel: label + '已使用 ' + (hasLimit ? share.toFixed(1) : '0') + '%',
  };
}

export interface BreakdownRow {
  label: string;
  amountText: string;
  width: number;
}

const AMOUNT_FORMAT = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 2 });

// The cloud names some usage groups only by their billing kind; the seller reads them in Chinese.
const USAGE_KIND_LABELS: Record<string, string> = {
  model_call: '模型调用',
  image_generation: '图片生成',
  image_edit: '图片编辑',
  web_search: '网络搜索',
  knowledge_search: '知识库检索',
  video_generation: '视频生成',
  video_reverse: '视频反推',
  canvas_job: '画布任务',
  hot_topics: '热点查询',
};

/** The label of a usage group: a billing kind in Chinese, any other snake_case kind as "其他". */
export function usageLabel(item: { label?: string | null; group?: string | null } | null | undefined): string {
  const text = (item?.label || item?.group || '').trim();
  if (Object.hasOwn(USAGE_KIND_LABELS, text)) return USAGE_KIND_LABELS[text]!;
  return text === '' || /^[a-z][a-z0-9]*(_[a-z0-9]+)+$/.test(text) ? '其他' : text;
}

export function usageBreakdownRows(account: CloudAccountOverview | null | undefined): BreakdownRow[] {
  if (isTeamScope(account)) return [];
  const items = account?.usage?.breakdown;
  if (!Array.isArray(items)) return [];
  return items.map((item) => {
    const percentage = finiteNumber(item?.percentage);
    return {
      label: usageLabel(item),
      amountText: AMOUNT_FORMAT.format(finiteNumber(item?.charged_amount)) + ' 点 · ' + percentage.toFixed(1) + '%',
      width: Math.min(100, Math.max(0, percentage)),
    };
  });
}

/** Share of the monthly credits already charged, for the usage dialog's bar (0 in team scope). */
export function monthlyUsageShare(account: CloudAccountOverview | null | undefined): number {
  if (isTeamScope(account)) return 0;
  const monthly = finiteNumber(membershipFeatures(activeMembership(account)).monthly_credits);
  if (monthly <= 0) return 0;
  return Math.min(100, Math.max(0, (finiteNumber(account?.usage?.total_charged) / monthly) * 100));
}

export function memberStatusLabel(status: unknown): string {
  if (status === 'active') return '正常';
  if (status === 'suspended') return '已停用';
  if (status === 'removed') return '已移除';
  if (typeof status === 'string' && status !== '') return status;
  return '未知';
}

/** Points expected from a recharge amount typed by the user: one point per yuan, never negative. */
export function rechargePoints(amountText: string): number {
  const amount = Number(amountText);
  return Number.isFinite(amount) ? Math.max(0, amount) : 0;
}

/**
 * The console address of the customer website, or null when the configured origin is not a plain
 * https origin (no credentials, path "/", no query or fragment).
 */
export function customerConsoleUrl(origin: string): string | null {
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') return null;
  if (url.pathname !== '/' || url.search !== '' || url.hash !== '') return null;
  return url.origin + '/console';
}

// ---- Team form checks ----

export function teamNameError(name: string): string {
  return name.trim() === '' ? '请输入团队名称。' : '';
}

export function childAccountError(teamId: string | null, email: string, password: string): string {
  if (!teamId) return '当前账户没有可管理的团队。';
  const trimmed = email.trim();
  if (trimmed === '' || !trimmed.includes('@')) return '子账号用户名必须是有效邮箱。';
  if (Array.from(password).length < 8) return '子账号密码至少 8 位。';
  return '';
}
