// The fixed status replies after file, shop-data and video work, and the list helpers the turns
// use to merge results.

export function mergeById<T extends { id: string }>(list: readonly T[], updates: readonly T[]): T[] {
  const byId = new Map<string, T>();
  for (const item of list) byId.set(item.id, item);
  for (const update of updates) byId.set(update.id, update);
  return Array.from(byId.values());
}

export function matchBySha256<W extends { sha256?: string | null }, A extends { sha256?: string | null }>(
  wanted: readonly W[],
  available: readonly A[],
): A[] {
  const byDigest = new Map<string, A>();
  for (const item of available) {
    if (item.sha256 && !byDigest.has(item.sha256)) byDigest.set(item.sha256, item);
  }
  const matched: A[] = [];
  for (const item of wanted) {
    const found = item.sha256 ? byDigest.get(item.sha256) : undefined;
    if (found) matched.push(found);
  }
  return matched;
}

/** The last segment of a path written with "/" or "\". */
export function lastPathSegment(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? path;
}

export interface ProducedFile {
  name?: string | null;
  desktopPath?: string | null;
}

export function officeFilesReadyText(files: readonly ProducedFile[], savedToDesktop: boolean): string {
  const names = files
    .map((file) => (file.desktopPath ? lastPathSegment(file.desktopPath) : '') || file.name || '')
    .join('、');
  return savedToDesktop
    ? '文件已制作完成并保存到桌面：' + names + '。附件如下。'
    : '文件已制作完成：' + names + '。已加入文件库，附件如下。';
}

export interface StoreDataSummary {
  shopName?: string | null;
  dataStatus?: string | null;
  transactionAmount?: { value?: string | number | null } | null;
  transactionOrders?: { value?: string | number | null } | null;
}

function figure(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') return '未读取到';
  return String(value);
}

export function storeDataSummaryText(summary: StoreDataSummary): string {
  const shop = summary.shopName ? '店铺：' + summary.shopName + '。' : '';
  if (summary.dataStatus === 'no_data') {
    return '已完成抖店经营数据采集。' + shop + '当天营业额和订单数量暂无可统计数据，平台当前显示为 0 或“-”。';
  }
  return (
    '已完成抖店经营数据采集。' +
    shop +
    '当天营业额：' +
    figure(summary.transactionAmount?.value) +
    '；订单数量：' +
    figure(summary.transactionOrders?.value) +
    '。'
  );
}

export interface VideoCapture {
  platform?: string | null;
  desktopPath?: string | null;
  title?: string | null;
}

export function videoCapturedText(capture: VideoCapture, fallbackTitle: string): string {
  const platform = capture.platform === 'douyin' ? '抖音' : '小红书';
  if (capture.desktopPath) return '已抓取' + platform + '视频并保存到桌面：' + lastPathSegment(capture.desktopPath);
  return '已抓取' + platform + '视频：' + (capture.title || fallbackTitle);
}
