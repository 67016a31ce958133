import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import type { CloudAccountOverview } from '../account/texts';
import { channelTurnClaim } from '../chat/claims';
import { saveChatMessage } from '../chat/send';
import { forgetConversations } from '../experts/experts';
import { DEFAULT_EXPERTS } from '../experts/templates';
import { initialPageState, page, setAccount } from '../state/pageState';
import { settingsRead } from '../state/settingsFixture';
import type { PageExpert } from '../experts/types';
import { bindableExperts, saveBinding } from './binding';
import { closeCollector, openCollector } from './collector';
import { drainTick, resetChannelDrain, SYNC_FAILED_TEXT } from './drain';
import { shortSourceLine } from './labels';
import { ChannelTurnQueue, QUEUE_FULL_TEXT, QUEUE_TIMEOUT_TEXT, TURN_FAILED_TEXT } from './queue';
import {
  ACCOUNT_SWITCHED_TEXT,
  channelPrompt,
  runChannelTurn,
  TOO_MANY_MEDIA_TEXT,
  TURN_CUT_TEXT,
  type ChannelEvent,
} from './turn';

const ACCOUNT: CloudAccountOverview = { user: { id: 'user-1', email: 'shop@example.com' } };

// A turn that runs until released.
function gate() {
  let release: () => void = () => undefined;
  const done = new Promise<void>((resolve) => (release = resolve));
  return { done, release };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the bot turn queue', () => {
  test('limits below 1 are refused', () => {
    expect(() => new ChannelTurnQueue({ running: 0, held: 24, waitMs: 1 })).toThrow('Invalid channel queue limits');
    expect(() => new ChannelTurnQueue({ running: 3, held: 24, waitMs: 0 })).toThrow('Invalid channel queue limits');
  });

  test('a 25th message while 3 run and 21 wait is refused at once without running', async () => {
    const queue = new ChannelTurnQueue();
    const held = gate();
    let started = 0;
    const refusals: string[] = [];
    for (let i = 0; i < 25; ++i)
      queue.enqueue(`expert-${i % 3}`, () => ((started += 1), held.done), (text) => refusals.push(text));
    expect(queue.size).toEqual({ running: 3, waiting: 21 });
    expect(started).toBe(3);
    expect(refusals).toEqual([QUEUE_FULL_TEXT]);
    held.release();
    await expect.poll(() => started).toBe(24);
  });

  test('one expert runs one turn at a time; another expert that comes later runs beside it', async () => {
    const queue = new ChannelTurnQueue();
    const order: string[] = [];
    const gates = [gate(), gate(), gate(), gate()];
    gates.forEach((turnGate, index) =>
      queue.enqueue('legal', () => (order.push(`legal-${index}`), turnGate.done), () => undefined),
    );
    queue.enqueue('finance', async () => void order.push('finance'), () => undefined);
    expect(order).toEqual(['legal-0', 'finance']);
    for (const [index, turnGate] of gates.entries()) {
      turnGate.release();
      await expect.poll(() => order.length).toBe(Math.min(index + 3, 5));
    }
    expect(order).toEqual(['legal-0', 'finance', 'legal-1', 'legal-2', 'legal-3']);
  });

  test('a message that waited more than 10 minutes is refused when its turn comes; a failing turn too', async () => {
    let now = 0;
    const queue = new ChannelTurnQueue({ running: 1, held: 24, waitMs: 600_000 }, () => now);
    const first = gate();
    const refusals: string[] = [];
    let ranLate = false;
    queue.enqueue('a', () => first.done, (text) => refusals.push(text));
    queue.enqueue('b', async () => void (ranLate = true), (text) => refusals.push(text));
    queue.enqueue('c', () => Promise.reject(new Error('boom')), (text) => refusals.push(text));
    now = 600_001;
    queue.enqueue('d', async () => undefined, () => undefined);
    first.release();
    await expect.poll(() => refusals).toEqual([QUEUE_TIMEOUT_TEXT, QUEUE_TIMEOUT_TEXT]);
    expect(ranLate).toBe(false);

    const failing = new ChannelTurnQueue();
    failing.enqueue('a', () => Promise.reject(new Error('boom')), (text) => refusals.push(text));
    await expect.poll(() => refusals.at(-1)).toBe(TURN_FAILED_TEXT);
  });
});

describe('texts', () => {
  test('a message without text gets a prompt that counts its files', () => {
    expect(channelPrompt('dingtalk', '', 2)).toBe('[来自钉钉]\n用户通过渠道发送了 2 个附件。');
    expect(channelPrompt('feishu', '', 0)).toBe('[来自飞书]\n用户发送了一条空消息。');
    expect(channelPrompt('slack', '你好', 0)).toBe('[来自外部渠道]\n你好');
  });

  test('a copied bot message starts with the short source line', () => {
    expect(shortSourceLine('[来自飞书机器人 · 店铺助手]\n在吗')).toBe('[来自飞书]\n在吗');
    expect(shortSourceLine('[来自dingtalk]\n在吗')).toBe('[来自钉钉]\n在吗');
    expect(shortSourceLine('[来自钉钉]\n在吗')).toBe('[来自钉钉]\n在吗');
    expect(shortSourceLine('[来自客户]\n在吗')).toBe('[来自客户]\n在吗');
  });
});

describe('a bot turn', () => {
  let bridge: FakeBridge;
  const replies = () => bridge.argsOf('reply_channel_message');
  const event = (payload: Record<string, unknown>): ChannelEvent => ({
    journalId: 11,
    generation: 4,
    expertId: 'legal',
    eventType: 'message.received',
    payload: { deliveryId: 'msg-1', channel: 'dingtalk', text: '', mediaPaths: [], ...payload },
  });

  beforeEach(() => {
    forgetConversations();
    resetChannelDrain();
    bridge = installFakeBridge({
      renew_task_claims: () => ({ leaseMs: 30_000, heldElsewhere: [] }),
      begin_channel_message: () => true,
      reply_channel_message: () => null,
      has_cloud_session: () => true,
      get_conversations: () => ({ items: [{ id: 'conversation-legal' }], nextCursor: null, hasMore: false }),
      get_messages: () => ({ items: [], nextCursor: null, hasMore: false }),
      save_message: () => null,
      stage_chat_attachments: (args) =>
        (args.paths as string[]).map((path) => ({ path, name: path.split('/').pop(), kind: 'image', mimeType: 'image/png', sizeBytes: 3 })),
      validate_employee_execution: () => null,
    });
    page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, ...settingsRead(DEFAULT_EXPERTS), activeExpertId: 'finance', sessionChecked: true });
    setAccount(ACCOUNT);
  });

  afterEach(() => bridge.remove());

  test('a message the claim does not return is left alone', async () => {
    bridge.handle('begin_channel_message', () => false);
    await runChannelTurn(event({ text: '在吗' }), page.get().identityEpoch);
    expect(replies()).toEqual([]);
  });

  test('a message whose turn another page holds is left to it; this page claims the turns it runs', async () => {
    bridge.handle('renew_task_claims', (args) => ({ leaseMs: 30_000, heldElsewhere: args.taskIds }));
    await runChannelTurn(event({ text: '在吗' }), page.get().identityEpoch);
    expect(bridge.argsOf('begin_channel_message')).toEqual([]);
    bridge.handle('renew_task_claims', () => ({ leaseMs: 30_000, heldElsewhere: [] }));
    await runChannelTurn(event({ text: '在吗', resume: 'stop' }), page.get().identityEpoch);
    expect(bridge.argsOf('renew_task_claims').at(-1)?.taskIds).toContain(channelTurnClaim(11));
    expect(bridge.argsOf('begin_channel_message')).toHaveLength(1);
  });

  test('a message whose earlier turn was cut after routing tells the sender, and runs nothing', async () => {
    await runChannelTurn(event({ text: '在吗', interruptions: 2, resume: 'stop' }), page.get().identityEpoch);
    expect(bridge.argsOf('validate_employee_execution')).toEqual([]);
    expect(replies().map((reply) => reply.text)).toEqual(['任务处理失败：' + TURN_CUT_TEXT]);
  });

  test('a message taken while the page signs in runs under the account signed in', async () => {
    setAccount(null, { authBusy: true });
    const envelopes: Record<string, unknown>[] = [];
    bridge.handle('validate_employee_execution', (args) => {
      envelopes.push(args.envelope as Record<string, unknown>);
      throw new Error('checked');
    });
    const turn = runChannelTurn(event({ text: '在吗' }), null);
    await settle();
    expect(envelopes).toEqual([]);
    setAccount(ACCOUNT, { authBusy: false });
    await turn;
    expect(envelopes.map((envelope) => envelope.accountId)).toEqual(['user-1']);
    expect(replies().map((reply) => reply.text)).toEqual(['任务处理失败：checked']);
  });

  test('eleven files are answered without reading them', async () => {
    const paths = Array.from({ length: 11 }, (_, i) => `/inbox/p${i}.png`);
    await runChannelTurn(event({ mediaPaths: paths }), page.get().identityEpoch);
    expect(bridge.argsOf('stage_chat_attachments')).toEqual([]);
    expect(replies()).toEqual([
      { expertId: 'legal', generation: 4, deliveryId: 'msg-1', text: '任务处理失败：' + TOO_MANY_MEDIA_TEXT, attachmentIds: [] },
    ]);
    // Nothing was collected, so the answer is kept in the conversation too.
    const saved = bridge.argsOf('save_message').map((args) => (args.message as { role: string; content: string }).role);
    expect(saved).toEqual(['assistant']);
  });

  test('a media error saves the message with its note and answers why', async () => {
    await runChannelTurn(event({ text: '看图', mediaError: '附件下载失败：a.png' }), page.get().identityEpoch);
    const saved = bridge.argsOf('save_message').map((args) => (args.message as { content: string }).content);
    expect(saved[0]).toBe('[来自钉钉]\n看图\n[附件接收失败，文件或图片尚未进入本地]');
    expect(replies()[0].text).toBe('任务处理失败：附件下载失败：a.png');
  });

  test('signing in as another user while the turn runs stops it', async () => {
    bridge.handle('validate_employee_execution', (args) => {
      const envelope = args.envelope as Record<string, unknown>;
      expect(envelope).toMatchObject({
        accountId: 'user-1',
        expertId: 'legal',
        template: 'legal',
        taskId: 'channel-msg-1',
        entryPoint: 'dingtalk',
        prompt: '[来自钉钉]\n用户通过渠道发送了 2 个附件。',
        history: [],
        attachments: [
          { name: 'a.png', kind: 'image' },
          { name: 'b.png', kind: 'image' },
        ],
      });
      setAccount({ user: { id: 'user-2' } });
      return null;
    });
    await runChannelTurn(event({ mediaPaths: ['/inbox/a.png', '/inbox/b.png'] }), page.get().identityEpoch);
    expect(replies().map((reply) => reply.text)).toEqual(['任务处理失败：' + ACCOUNT_SWITCHED_TEXT]);
  });

  test('signed out or an inactive expert: answered without a turn', async () => {
    setAccount(null);
    await runChannelTurn(event({ text: '在吗' }), page.get().identityEpoch);
    page.set({ experts: DEFAULT_EXPERTS.filter((expert) => expert.id !== 'legal') });
    await runChannelTurn(event({ text: '在吗' }), page.get().identityEpoch);
    expect(replies().map((reply) => reply.text)).toEqual([
      '请先在电脑端登录Nuvra账户后重新发送。',
      '电脑端员工尚未加载或已停用，本次未调用模型，请在电脑端检查。',
    ]);
    expect(bridge.argsOf('validate_employee_execution')).toEqual([]);
  });

  test('the reply is the last deliverable assistant message with the files of all of them', async () => {
    const collector = openCollector('legal');
    const file = { id: 'f', kind: 'file' as const, name: 'a.docx', path: '/w/a.docx', sizeBytes: 1, mimeType: '' };
    const image = { id: 'i', kind: 'image' as const, name: 'b.png', path: '/w/b.png', sizeBytes: 1, mimeType: '' };
    const text = await saveChatMessage('assistant', '合同已审查', { expertId: 'legal', attachments: [file] });
    await saveChatMessage('user', '用户的话', { expertId: 'legal' });
    await saveChatMessage('assistant', '内部记录', { expertId: 'legal', display: false });
    const result = await saveChatMessage('assistant', '图片结果', {
      expertId: 'legal',
      attachments: [image],
      display: false,
      channelDeliverable: true,
    });
    await saveChatMessage('assistant', '别的员工', { expertId: 'finance' });
    closeCollector('legal', collector);
    await saveChatMessage('assistant', '关闭之后', { expertId: 'legal' });
    expect(collector.text).toBe('图片结果');
    expect(collector.attachmentIds).toEqual([text.attachments[0].id, result.attachments[0].id]);
  });
});

describe('the drain loop', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    resetChannelDrain();
    bridge = installFakeBridge({
      get_channel_bindings: () => [
        { expertId: 'legal', channel: 'dingtalk', status: 'disconnected', lastError: null },
        { expertId: 'finance', channel: 'feishu', status: 'disconnected', lastError: null },
      ],
      drain_channel_events: () => [
        { journalId: null, generation: 1, expertId: 'legal', eventType: 'connection.ready', payload: {} },
        { journalId: null, generation: 1, expertId: 'finance', eventType: 'connection.error', payload: { message: '在此环境不可用' } },
        { journalId: null, generation: 1, expertId: 'legal', eventType: 'delivery.failed', payload: { deliveryId: 'd' } },
        { journalId: null, generation: 1, expertId: 'finance', eventType: 'message.skipped', payload: { message: '已跳过收件箱中的消息“x.json”：缺少messageId。' } },
      ],
      renew_task_claims: () => ({ leaseMs: 30_000, heldElsewhere: [] }),
    });
    page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS });
  });
  afterEach(() => bridge.remove());

  test('connection events mirror on the bindings; a failed tick marks every binding', async () => {
    await drainTick(10_000);
    expect(page.get().channelBindings).toEqual([
      { expertId: 'legal', channel: 'dingtalk', status: 'connected', lastError: '回复未确认送达：发送失败' },
      { expertId: 'finance', channel: 'feishu', status: 'error', lastError: '已跳过收件箱中的消息“x.json”：缺少messageId。' },
    ]);
    // Bindings are read again only after 5 seconds.
    await drainTick(12_000);
    expect(bridge.argsOf('get_channel_bindings')).toHaveLength(1);
    bridge.handle('drain_channel_events', () => Promise.reject(new Error('core gone')));
    await drainTick(13_000);
    expect(page.get().channelBindings.map((binding) => binding.lastError)).toEqual([SYNC_FAILED_TEXT, SYNC_FAILED_TEXT]);
  });

  test('a received message is queued once while in flight', async () => {
    const received = { journalId: 7, generation: 2, expertId: 'legal', eventType: 'message.received', payload: { deliveryId: 'm' } };
    bridge.handle('drain_channel_events', () => [received]);
    bridge.handle('begin_channel_message', () => new Promise(() => undefined));
    await drainTick(0);
    await drainTick(1_000);
    await settle();
    expect(bridge.argsOf('begin_channel_message')).toHaveLength(1);
  });
});

describe('the binding form', () => {
  const expert = (id: string, templateId: PageExpert['templateId'], lifecycle: PageExpert['lifecycle'] = 'active') =>
    ({ ...DEFAULT_EXPERTS.find((item) => item.templateId === templateId)!, id, lifecycle }) as PageExpert;
  const VISUAL = expert('visual', 'visual');

  test.each([
    ['only the shown expert without store managers', [VISUAL, expert('legal', 'legal')], VISUAL, ['visual']],
    [
      'the shown expert, then the active store managers',
      [expert('manager', 'manager'), VISUAL, expert('manager-2', 'manager', 'archived'), expert('manager-3', 'manager'), expert('manager-4', 'manager', 'deleted')],
      VISUAL,
      ['visual', 'manager', 'manager-3'],
    ],
  ] as const)('offers %s', (_, experts, shown, ids) => {
    expect(bindableExperts(experts, shown).map((item) => item.id)).toEqual(ids);
  });

  test('binding a store manager stores the expert first, then binds its bot under its own id', async () => {
    const bridge = installFakeBridge({
      save_expert: () => null,
      save_channel_binding: (args) => ({ ...(args.request as object), status: 'connecting', lastError: null }),
    });
    try {
      page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS });
      const manager = DEFAULT_EXPERTS.find((item) => item.id === 'manager')!;
      expect(await saveBinding(manager, 'dingtalk', { botId: ' shop-bot ', name: ' 店长机器人 ', secret: 's3' })).toBe('');
      expect(bridge.calls.map((call) => call.name)).toEqual(['save_expert', 'save_channel_binding']);
      expect(bridge.argsOf('save_expert')[0]!.expert).toMatchObject({ id: 'manager', avatarLabel: '/employee-avatars/store-manager.png?v=1', lifecycle: 'active' });
      expect(bridge.argsOf('save_channel_binding')[0]!.request).toEqual({
        expertId: 'manager',
        channel: 'dingtalk',
        externalBotId: 'shop-bot',
        displayName: '店长机器人',
        secret: 's3',
      });
      expect(page.get().channelBindings.map((binding) => [binding.expertId, binding.channel])).toEqual([['manager', 'dingtalk']]);
      bridge.handle('save_channel_binding', () => {
        throw new Error('bot id already bound');
      });
      expect(await saveBinding(manager, 'feishu', { botId: 'x', name: 'y', secret: 'z' })).toBe('绑定失败：bot id already bound');
    } finally {
      bridge.remove();
    }
  });
});
