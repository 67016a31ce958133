import { describe, expect, it } from 'vitest';
import {
  accountInitial,
  balanceCredits,
  childAccountError,
  consumptionExpiryText,
  customerConsoleUrl,
  formatBytes,
  memberStatusLabel,
  rechargePoints,
  sessionEndedText,
  signedOutToolNote,
  teamConsumptionBlockText,
  teamIdFor,
  usageBar,
  usageBreakdownRows,
  usageFigures,
  type CloudAccountOverview,
} from './texts';

describe('signedOutToolNote', () => {
  const off = { docxEnabled: false, xlsxEnabled: false, searchEnabled: false };
  it.each([
    ['请先登录Nuvra账户。', off, 'Word 文档工具、Excel 表格工具、Nuvra网络搜索技能当前已关闭；同时请先登录Nuvra账户，AI 尚未完成本次语义意图识别，也未进入工具执行阶段。重新登录后，如任务需要对应能力，请先启用。'],
    ['登录状态已失效，请重新登录', { docxEnabled: true, xlsxEnabled: false, searchEnabled: true }, 'Excel 表格工具当前已关闭；同时登录状态已失效，请重新登录，AI 尚未完成本次语义意图识别，也未进入工具执行阶段。重新登录后，如任务需要对应能力，请先启用。'],
    ['登录状态已过期，请重新登录。', { docxEnabled: true, xlsxEnabled: true, searchEnabled: true }, '登录状态已过期，请重新登录。'],
    ['文件不存在或已被移动，请重新选择文件。', off, '文件不存在或已被移动，请重新选择文件。'],
  ])('%s', (text, switches, shown) => {
    expect(signedOutToolNote(text, switches)).toBe(shown);
  });
});

describe('sessionEndedText', () => {
  it('tells a replaced session from an expired one', () => {
    expect(sessionEndedText('replaced')).toBe('该账户已在另一台电脑登录，本机已自动退出。');
    expect(sessionEndedText('expired')).toBe('登录状态已过期，请重新登录。');
    expect(sessionEndedText(undefined)).toBe('登录状态已过期，请重新登录。');
  });
});

describe('teamConsumptionBlockText', () => {
  const now = Date.parse('2026-12-13T12:00:00Z');
  const block = (reason: string) => '当前使用团队账户，' + reason + '，暂时无法执行。个人会员不会自动用于团队消费。';
  it.each([
    [{ allowed: true, membership_status: 'active', expires_at: '2027-01-01T00:00:00Z' }, ''],
    [{ allowed: true, membership_status: 'active', expires_at: '2026-12-13T12:00:00Z' }, block('团队会员已过期')],
    [{ allowed: true, membership_status: 'active', expires_at: 'not a time' }, ''],
    [{ membership_status: 'missing' }, ''],
    [{ allowed: false, membership_status: 'expired' }, block('团队会员已过期')],
    [{ allowed: false, membership_status: 'missing' }, block('团队会员尚未开通')],
    [{ allowed: false, membership_status: 'inactive' }, block('团队会员未启用')],
    [{ allowed: false }, block('网站暂未允许当前账户消费')],
  ])('%j', (consumption, text) => {
    expect(teamConsumptionBlockText(consumption, now)).toBe(text);
  });
  it('has no text without a consumption record', () => {
    expect(teamConsumptionBlockText(null, now)).toBe('');
  });
});

describe('consumptionExpiryText', () => {
  it('shows Beijing time on a 24-hour clock', () => {
    expect(consumptionExpiryText({ expires_at: '2026-12-31T16:05:09Z' })).toBe('2027/01/01 00:05:09（北京时间）');
    expect(consumptionExpiryText({ expires_at: 'soon' })).toBe('');
    expect(consumptionExpiryText({})).toBe('');
  });
});

describe('account figures', () => {
  const team: CloudAccountOverview = {
    user: { id: 'u1', email: 'boss@example.com', name: '' },
    activeScope: { type: 'team', team_id: 't-9' },
    wallet: { balance_credits: 5 },
    usage: { storage: { bytes_used: 10, limit_bytes: 999 }, total_charged: 3 },
    team: {
      team: { id: 't-1', role: 'admin' },
      wallet: { balance_credits: 120.5 },
      membership: { plan_name: '团队版', features_json: '{"storage_bytes": 2048, "cloud_traffic_bytes": 4096}' },
      usage: { storage: { bytes_used: 1024 }, traffic: { bytes_used: 512, quota_bytes: 0 } },
    },
  };

  it('reads the team side in team scope', () => {
    expect(balanceCredits(team)).toBe(120.5);
    expect(teamIdFor(team)).toBe('t-9');
    expect(accountInitial(team)).toBe('B');
    expect(usageFigures(team)).toEqual({
      storageUsed: 1024,
      trafficUsed: 512,
      storageLimit: 2048,
      trafficLimit: 4096,
      totalUsed: null,
    });
    expect(usageBreakdownRows(team)).toEqual([]);
  });

  it('falls back to the personal usage limit and then to nothing', () => {
    const personal: CloudAccountOverview = {
      usage: {
        storage: { bytes_used: 1536, limit_bytes: 3072 },
        breakdown: [{ group: '图片', charged_amount: 1234.567, percentage: 130 }, {}],
      },
    };
    expect(usageFigures(personal)).toMatchObject({ storageLimit: 3072, trafficLimit: 0, totalUsed: 0 });
    expect(balanceCredits(personal)).toBe(0);
    expect(accountInitial(personal)).toBe('N');
    expect(usageBreakdownRows(personal)).toEqual([
      { label: '图片', amountText: '1,234.57 点 · 130.0%', width: 100 },
      { label: '其他', amountText: '0 点 · 0.0%', width: 0 },
    ]);
  });

  it.each([
    [{ label: 'model_call', group: 'model_call' }, '模型调用'],
    [{ group: 'image_generation' }, '图片生成'],
    [{ label: 'web_search' }, '网络搜索'],
    [{ label: 'future_kind' }, '其他'],
    [{ label: '对话模型' }, '对话模型'],
    [{ label: 'GPT-4o' }, 'GPT-4o'],
  ])('names the usage group %j', (item, label) => {
    expect(usageBreakdownRows({ usage: { breakdown: [{ ...item, charged_amount: 1, percentage: 10 }] } })[0]!.label).toBe(label);
  });

  it.each([
    [0, '0 B'],
    [-3, '0 B'],
    [Number.NaN, '0 B'],
    [1000, '1000 B'],
    [1536, '1.5 KB'],
    [20 * 1024 * 1024, '20 MB'],
    [3 * 1024 ** 4, '3.0 TB'],
    [5000 * 1024 ** 4, '5000 TB'],
  ])('formatBytes(%s)', (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });

  it('shows a bar without a limit as unknown', () => {
    expect(usageBar('云盘空间', 1536, 0)).toEqual({
      share: 0,
      figures: '1.5 KB / 服务端未返回上限',
      percentText: '--',
      ariaLabel: '云盘空间已使用 0%',
    });
    expect(usageBar('月度云盘流量', 3072, 2048)).toMatchObject({ share: 100, figures: '3.0 KB / 2.0 KB', percentText: '100.0%' });
  });

  it.each([
    ['abc', 0],
    ['-20', 0],
    ['88', 88],
    ['', 0],
  ])('rechargePoints(%s)', (text, points) => {
    expect(rechargePoints(text)).toBe(points);
  });

  it('words member statuses', () => {
    expect(['active', 'suspended', 'removed', 'pending', null].map(memberStatusLabel)).toEqual([
      '正常',
      '已停用',
      '已移除',
      'pending',
      '未知',
    ]);
  });
});

describe('customerConsoleUrl', () => {
  it.each([
    ['https://www.example.com', 'https://www.example.com/console'],
    ['https://www.example.com/', 'https://www.example.com/console'],
    ['http://www.example.com', null],
    ['https://user:pw@www.example.com', null],
    ['https://www.example.com/shop', null],
    ['https://www.example.com/?a=1', null],
    ['not a url', null],
  ])('%s', (origin, url) => {
    expect(customerConsoleUrl(origin)).toBe(url);
  });
});

describe('childAccountError', () => {
  it.each([
    [null, 'a@b.c', '12345678', '当前账户没有可管理的团队。'],
    ['t', '  ', '12345678', '子账号用户名必须是有效邮箱。'],
    ['t', 'name', '12345678', '子账号用户名必须是有效邮箱。'],
    ['t', 'a@b.c', '1234567', '子账号密码至少 8 位。'],
    ['t', 'a@b.c', '12345678', ''],
  ])('%s %s %s', (teamId, email, password, text) => {
    expect(childAccountError(teamId, email, password)).toBe(text);
  });
});
