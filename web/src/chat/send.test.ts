import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { CORE_BUSY_TEXT, CORE_KEY_REFUSED_TEXT, CORE_NOT_ANSWERING_TEXT } from '../bridge/errorText';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import type { CloudAccountOverview } from '../account/texts';
import { forgetConversations } from '../experts/experts';
import { DEFAULT_EXPERTS } from '../experts/templates';
import { initialPageState, page, runOf, setAccount } from '../state/pageState';
import { settingsRead } from '../state/settingsFixture';
import { startTaskClaims, turnClaimOf } from './claims';
import { saveChatMessage, sendMessage, STILL_RUNNING_TEXT, TURN_ELSEWHERE_TEXT } from './send';
import { runMessageOnlyTurn } from './turn/pending';
import type { PageAttachment, QuotedMessage } from '../types/messages';

const ACCOUNT: CloudAccountOverview = { user: { id: 'user-1', email: 'shop@example.com' } };
const LEGAL = DEFAULT_EXPERTS.find((expert) => expert.id === 'legal')!;
const MANAGER = DEFAULT_EXPERTS.find((expert) => expert.id === 'manager')!;
const FILE: PageAttachment = { id: 'draft-1', kind: 'file', name: '合同.docx', path: '/drafts/合同.docx', sizeBytes: 12, mimeType: '' };
const QUOTE: QuotedMessage = { messageId: 'm-0', roleLabel: '法律顾问', content: '建议修改第三条', attachments: [FILE] };

let bridge: FakeBridge;

beforeEach(() => {
  forgetConversations();
  bridge = installFakeBridge({
    has_cloud_session: () => true,
    get_conversations: () => ({ items: [{ id: 'conversation-legal' }], nextCursor: null, hasMore: false }),
    save_message: () => null,
    record_experience_task_outcome: () => true,
  });
  page.set({ ...initialPageState(), experts: DEFAULT_EXPERTS, ...settingsRead(DEFAULT_EXPERTS), activeExpertId: 'legal', openedExpertId: 'legal' });
  setAccount(ACCOUNT);
});

afterEach(() => bridge.remove());

const run = () => runOf(page.get(), 'legal');
const savedMessages = () => bridge.argsOf('save_message').map((args) => args.message as { content: string; taskId: string; attachments: unknown[] });

describe('the send entry', () => {
  test('a second send to an expert whose turn is running is refused and starts nothing', async () => {
    let release: (value: unknown) => void = () => undefined;
    bridge.handle('save_message', () => new Promise((resolve) => (release = resolve)));
    page.set({ composerText: '第一条' });
    const first = sendMessage();
    await expect.poll(() => bridge.argsOf('save_message').length).toBe(1);

    page.set({ composerText: '第二条' });
    await sendMessage();
    expect(run().error).toBe(STILL_RUNNING_TEXT);
    await expect(sendMessage({ source: 'channel', employee: LEGAL, prompt: '机器人消息' })).rejects.toThrow(STILL_RUNNING_TEXT);
    expect(page.get().composerText).toBe('第二条');

    release(null);
    await first;
    bridge.handle('save_message', () => null);
    expect(savedMessages().map((message) => message.content)).toEqual(['第一条']);
    // The lock is free again.
    await sendMessage();
    expect(savedMessages().map((message) => message.content)).toEqual(['第一条', '第二条']);
  });

  test('with a session, nothing to send does nothing at all', async () => {
    page.set({ composerText: '  \n ' });
    await sendMessage();
    expect(bridge.calls).toEqual([]);
    expect(run()).toEqual({ busy: false, runState: 'idle', error: '' });
  });

  test.each([
    ['no account', () => setAccount(null), '请先在电脑端登录Nuvra账户后重新发送。'],
    [
      'a team membership past its end',
      () => setAccount({ ...ACCOUNT, consumption: { allowed: true, membership_status: 'active', expires_at: '2020-01-01T00:00:00Z' } }),
      '当前使用团队账户，团队会员已过期，暂时无法执行。个人会员不会自动用于团队消费。',
    ],
    [
      'a team not allowed to consume',
      () => setAccount({ ...ACCOUNT, consumption: { allowed: false, membership_status: 'missing' } }),
      '当前使用团队账户，团队会员尚未开通，暂时无法执行。个人会员不会自动用于团队消费。',
    ],
  ])('%s is refused before anything is saved', async (_, arrange, text) => {
    arrange();
    page.set({ composerText: '请审查合同' });
    await sendMessage();
    expect(run().error).toBe(text);
    await expect(sendMessage({ source: 'channel', employee: LEGAL, prompt: '机器人消息' })).rejects.toThrow(text);
    expect(bridge.calls).toEqual([]);
    expect(page.get().composerText).toBe('请审查合同');
  });

  test('a session the core no longer holds signs the page out and opens the sign-in screen', async () => {
    bridge.handle('has_cloud_session', () => {
      throw new Error('keyring locked');
    });
    page.set({ composerText: '请审查合同' });
    await sendMessage();
    expect(run().error).toContain('登录状态已失效，请重新登录');
    expect(page.get().account).toBeNull();
    expect(page.get().signInOpen).toBe(true);
    expect(bridge.argsOf('save_message')).toEqual([]);
  });

  // With every tool off, a failure taken for a sign-out would name them all.
  test.each([
    ['no program answered', 'the core did not answer: Failed to fetch', CORE_NOT_ANSWERING_TEXT],
    ['the program refused the page\'s key', "this page does not hold the running program's token (it was replaced, or another program listens at this address): open the address the program printed when it started", CORE_KEY_REFUSED_TEXT],
    ['the program is ending', 'the application is shutting down', CORE_NOT_ANSWERING_TEXT],
    ['the program is busy', 'too many calls are waiting for their answers; try again once some have ended', CORE_BUSY_TEXT],
  ])('a session check that %s keeps the account and says only that', async (_name, failure, text) => {
    bridge.handle('has_cloud_session', () => {
      throw failure;
    });
    page.set({ composerText: '请审查合同', switches: { legal: { docx: false, xlsx: false, search: false } } });
    await sendMessage();
    expect(run().error).toBe(text);
    expect(page.get().account).not.toBeNull();
    expect(page.get().signInOpen).toBe(false);
    expect(bridge.argsOf('save_message')).toEqual([]);
  });

  test("the message-only turn keeps the user's message, with the quote and the default prompt", async () => {
    page.set({ composerText: '', attachments: [FILE], quote: QUOTE });
    await runMessageOnlyTurn(LEGAL);
    const [message] = savedMessages();
    expect(message!.content).toBe('【引用法律顾问：建议修改第三条（附件：合同.docx）】\n请查看我发送的附件。');
    expect(message!.taskId).toMatch(/^legal-answer-\d+$/);
    expect(message!.attachments).toHaveLength(1);
    expect(page.get()).toMatchObject({ attachments: [], quote: null, composerText: '' });
    expect(run()).toEqual({ busy: false, runState: 'idle', error: '' });
    expect(page.get().messages.map((item) => item.content)).toEqual([message!.content]);
  });
});

describe('a user message that cannot be saved', () => {
  test('gives the typed text back to the empty composer and keeps the files and the quote', async () => {
    bridge.handle('save_message', () => {
      throw new Error('database is locked');
    });
    page.set({ composerText: '  请审查合同\n第二段 ', attachments: [FILE], quote: QUOTE });
    await sendMessage();
    expect(page.get()).toMatchObject({ composerText: '  请审查合同\n第二段 ', attachments: [FILE], quote: QUOTE });
    expect(run()).toEqual({ busy: false, runState: 'idle', error: 'database is locked' });
    expect(bridge.argsOf('record_experience_task_outcome')).toEqual([
      { taskId: expect.stringMatching(/^legal-answer-/), outcome: 'failed', failureReason: 'execution_failed' },
    ]);
  });

  test('leaves text typed meanwhile alone', async () => {
    bridge.handle('save_message', () => {
      page.set({ composerText: '新的内容' });
      throw new Error('database is locked');
    });
    page.set({ composerText: '请审查合同' });
    await sendMessage();
    expect(page.get().composerText).toBe('新的内容');
  });

  test('fails a bot turn with the error and touches no composer', async () => {
    bridge.handle('save_message', () => {
      throw new Error('database is locked');
    });
    bridge.handle('get_messages', () => ({ items: [], nextCursor: null, hasMore: false }));
    await expect(sendMessage({ source: 'channel', employee: MANAGER, prompt: '机器人消息' })).rejects.toThrow('database is locked');
    expect(page.get().composerText).toBe('');
    expect(run().busy).toBe(false);
  });
});

test('a saved message dates its attachments in their order, so the store gives them back in it', async () => {
  const files = ['示例.pptx', '示例.html', '封面.png'].map((name, index) => ({ ...FILE, id: 'f' + index, name, path: '/ws/' + name }));
  await saveChatMessage('assistant', '文件已制作完成', { attachments: files, taskId: 'document-work-1', expertId: 'legal' });
  const record = bridge.argsOf('save_message')[0]!.message as { createdAtMs: number; attachments: { name: string; createdAtMs: number }[] };
  expect(record.attachments.map((row) => [row.name, row.createdAtMs - record.createdAtMs])).toEqual([
    ['示例.pptx', 0],
    ['示例.html', 1],
    ['封面.png', 2],
  ]);
});

describe('one turn per expert, across pages', () => {
  test('a send while another page runs a turn of the expert is refused in the core before anything is stored; the turn holds the claim from its start to its end', async () => {
    const claim = turnClaimOf('legal');
    let heldElsewhere = true;
    bridge.handle('renew_task_claims', (args) => ({ leaseMs: 30_000, heldElsewhere: heldElsewhere ? (args.taskIds as string[]).filter((id) => id === claim) : [] }));
    Object.assign(window, { addEventListener: () => undefined, removeEventListener: () => undefined });
    const stop = startTaskClaims();
    try {
      page.set({ composerText: '请审查合同' });
      await sendMessage();
      expect(run().error).toBe(TURN_ELSEWHERE_TEXT);
      expect(bridge.argsOf('save_message')).toEqual([]);
      expect(page.get().composerText).toBe('请审查合同');

      heldElsewhere = false;
      const from = bridge.calls.length;
      await sendMessage();
      expect(savedMessages().map((message) => message.content)).toEqual(['请审查合同']);
      const names = bridge.calls
        .slice(from)
        .map((call) => (call.name === 'renew_task_claims' && (call.args.taskIds as string[]).includes(claim) ? 'claimed' : call.name));
      expect(names.indexOf('claimed')).toBeGreaterThanOrEqual(0);
      expect(names.indexOf('claimed')).toBeLessThan(names.indexOf('save_message'));
      await vi.waitFor(() => expect(bridge.argsOf('renew_task_claims').at(-1)?.taskIds).toEqual([]));
    } finally {
      stop();
    }
  });
});
