// What the update panel shows, computed from its state: the status line, the busy rule, the buttons and
// the confirmation before a source tree is patched.

export type PackageType = 'client' | 'assistant-source' | 'website-source';

export const PACKAGE_TYPES: ReadonlyArray<{ value: PackageType; label: string }> = [
  { value: 'client', label: '客户端' },
  { value: 'assistant-source', label: '本地助手源码' },
  { value: 'website-source', label: '网站源码' },
];

export interface SourceFileChange {
  path: string;
  action: string;
}

export interface UpdateRelease {
  releaseId: string;
  version: string;
  source?: { files?: SourceFileChange[] } | null;
}

export interface UpdateCheckResult {
  currentVersion: string;
  configured: boolean;
  release: UpdateRelease | null;
}

export interface DownloadStatus {
  phase: string;
  received?: number;
  total?: number;
  error?: string | null;
}

export interface UpdateConfigView {
  enabled: boolean;
  schemaVersion: number;
  channel?: string;
}

export interface PanelView {
  packageType: PackageType;
  sourceRoot: string;
  release: UpdateRelease | null;
  downloaded: boolean;
  working: boolean;
  installing: boolean;
  polling: boolean;
  status: DownloadStatus | null;
  message: string;
}

export const ACTIVE_PHASES: ReadonlySet<string> = new Set([
  'claiming',
  'downloading',
  'verifying',
  'install-check',
  'unpacking',
  'inspecting',
  'installer-start',
  'restarting',
]);

export const TEXTS = {
  ready: '更新包已下载并校验。',
  retry: '更新失败，请重试同一版本。',
  notConfiguredContact: '尚未配置更新源，请联系发行方。',
  oldSchema: '旧协议不能自动安装。请由发行方配置 v2 更新源。',
  noUpdate: '暂无可用更新。',
  notConfigured: '尚未配置更新源。',
  clientNote: '更新将自动下载、安装并重新打开软件，不重启电脑。',
  unreadable: '无法读取',
} as const;

export function isSource(type: PackageType): boolean {
  return type !== 'client';
}

// Bytes as MiB with one decimal.
export function mib(bytes: number | undefined): string {
  return ((bytes ?? 0) / 1024 / 1024).toFixed(1);
}

export function statusLine(view: PanelView): string {
  const phase = view.status?.phase;
  const received = view.status?.received ?? 0;
  const total = view.status?.total ?? 0;
  if (phase === 'install-check') return '正在校验安装包…';
  if (phase === 'unpacking') return `正在解包校验：${received} / ${total} 个文件`;
  if (phase === 'inspecting') return `正在检查原程序：${received} / ${total} 个文件`;
  if (phase === 'installer-start') return '正在启动安装器并检查权限…';
  if (phase === 'restarting') return '准备完成，软件将自动关闭并重新打开…';
  if (view.installing) return '正在准备自动安装…';
  if (phase === 'claiming') return '正在领取云端更新包…';
  if (phase === 'downloading') return `正在下载：${mib(received)} / ${mib(total)} MiB`;
  if (phase === 'verifying') return '下载完成，正在校验签名包…';
  if (view.working) return '正在检查更新…';
  return view.message;
}

export function isBusy(view: Pick<PanelView, 'working' | 'polling' | 'status'>): boolean {
  return view.working || view.polling || ACTIVE_PHASES.has(view.status?.phase ?? '');
}

// What one download status changes in the panel.
export interface StatusEffect {
  downloaded?: true;
  message?: string;
  error?: string;
}

export function statusEffect(status: DownloadStatus): StatusEffect {
  const effect: StatusEffect = {};
  if (status.phase === 'ready' || status.phase === 'install-failed') effect.downloaded = true;
  if (status.phase === 'ready') effect.message = TEXTS.ready;
  if (status.phase === 'failed' || status.phase === 'install-failed') effect.error = status.error || TEXTS.retry;
  else if (ACTIVE_PHASES.has(status.phase)) effect.error = '';
  return effect;
}

export function checkMessage(result: UpdateCheckResult): string {
  if (result.release) return '可更新至 ' + result.release.version;
  return result.configured ? TEXTS.noUpdate : TEXTS.notConfigured;
}

export function confirmationText(sourceRoot: string, release: UpdateRelease): string {
  const files = release.source?.files ?? [];
  const count = (action: string) => files.filter((file) => file.action === action).length;
  return (
    '更新 ' +
    sourceRoot +
    '？新增 ' +
    count('add') +
    '、修改 ' +
    count('modify') +
    '、删除 ' +
    count('delete') +
    ' 个文件。客户自改冲突时停止。'
  );
}

export interface PanelButton {
  kind: 'check' | 'download' | 'install';
  label: string;
  primary: boolean;
  disabled: boolean;
}

export function panelButtons(view: PanelView): PanelButton[] {
  const busy = isBusy(view);
  const source = isSource(view.packageType);
  const buttons: PanelButton[] = [
    { kind: 'check', label: '检查更新', primary: false, disabled: busy || (source && !view.sourceRoot.trim()) },
  ];
  if (view.release && !view.downloaded)
    buttons.push({ kind: 'download', label: source ? '下载更新' : '立即更新', primary: false, disabled: busy });
  if (view.release && view.downloaded)
    buttons.push({ kind: 'install', label: source ? '确认更新源码' : '立即安装', primary: true, disabled: busy });
  return buttons;
}

// The progress bar shown under the status line, if any.
export function progressBar(status: DownloadStatus | null): { label: string; value: number; max: number } | null {
  if (!status) return null;
  const received = status.received ?? 0;
  const total = status.total ?? 0;
  if (status.phase === 'downloading') return { label: '更新包下载进度', value: received, max: total };
  if ((status.phase === 'unpacking' || status.phase === 'inspecting') && total > 0)
    return { label: '安装准备进度', value: received, max: total };
  return null;
}
