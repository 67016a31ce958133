// The store manager in the real page. Its turns have no desktop entry: each message is put into the
// inbox of the manager's loopback DingTalk bot, runs as a bot turn in the page, and its answer is read
// from the bot's outbox. The router's decisions and the model's answers are queued in the local cloud
// stand-in.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { CHAT_PATH, startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, saveScreenshot, startBrowser, startCore, startStreamCutter, stopAll, until as untilCore } from "./core.mjs";

const EMAIL = "shop.manager@example.com";
const PASSWORD = "password-2026";
const BOT_ID = "shop-bot";
const COUPON = "dou_store:/ffa/marketing/coupon/home";
// A page's claims lapse after this long without a renewal (the program's development setting): a bot
// turn whose page went away is offered to the next page this long after it was taken.
const LEASE_MS = 3000;
const LOGIN_PATH = "/api/cloud/auth/login";

let cloud;
let core;
let browser;
let page;
let loopback;
let fixture;
let sequence = 0;

// The store router's decision as its model answers it.
const decision = (fields) => JSON.stringify({ ready: true, needsVision: false, confidence: 0.9, ...fields });

const couponDecision = decision({
  route: "browser_automation",
  automationScope: "store_account",
  automationGoal: "创建全店满减券",
  platform: "dou_store",
  storeCapabilityId: COUPON,
  requiresConfirmation: true,
  storeAction: {
    type: "store_coupon",
    activityName: "双12满减",
    startAt: "2026-12-12 00:00",
    endAt: "2026-12-13 00:00",
    thresholdYuan: 199,
    reductionYuan: 20,
    issueQuantity: 1000,
  },
});

const dataRoot = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant");
const sql = (query) => JSON.parse(execFileSync("sqlite3", ["-json", path.join(dataRoot(), "data/nuvra.db"), query], { encoding: "utf8" }) || "[]");
const invoke = (name, args) => page.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);
const bot = () => path.join(loopback, "dingtalk", BOT_ID);

before(async () => {
  loopback = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-shop-bot-"));
  // The controlled browser's answers for the shop and Xiaohongshu operations, rewritten by each test.
  fixture = path.join(loopback, "platform-fixture.json");
  writeFileSync(fixture, "{}");
  mkdirSync(path.join(loopback, "dingtalk", BOT_ID, "inbox"), { recursive: true });
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "抖店店主");
  core = await startCore([], {
    NUVRA_DEV_CLOUD_ORIGIN: cloud.origin,
    NUVRA_CHANNEL_LOOPBACK: loopback,
    NUVRA_BROWSER_PLATFORM_FIXTURE: fixture,
    NUVRA_DEV_TASK_CLAIM_LEASE_MS: String(LEASE_MS),
  });
  browser = await startBrowser();
  page = await openSignedInPage(browser, core, EMAIL, PASSWORD);
  // The store manager is not in the roster, so it is stored and its bot bound through the core directly.
  await invoke("save_expert", {
    expert: {
      id: "manager",
      name: "电商店长专家",
      role: "店铺经营、运营增长与风险统筹",
      description: "负责跨平台经营分析、商品与库存管理、活动内容运营、平台规则、风险排查和任务统筹。",
      avatarLabel: "/employee-avatars/store-manager.png?v=1",
      status: "ready",
      lifecycle: "active",
    },
  });
  await invoke("save_channel_binding", {
    request: { expertId: "manager", channel: "dingtalk", externalBotId: BOT_ID, displayName: "店长机器人", secret: "dingtalk-secret-shop" },
  });
  // The page reads the bindings when it loads; it drains the bots' messages while one exists.
  await page.reload();
  await page.locator('[data-testid="stage-title"]').waitFor({ timeout: 30_000 });
});

after(async () => {
  await stopAll({ browser, core, cloud });
  if (loopback) rmSync(loopback, { recursive: true, force: true });
});

// Drops one bot message into the inbox; resolves to its id.
function sendBotMessage(text) {
  const messageId = `shop-${++sequence}`;
  // Written aside and renamed into place: the bot takes any *.json it sees, whole or not.
  const message = path.join(bot(), "inbox", `${messageId}.json`);
  writeFileSync(`${message}.part`, JSON.stringify({ messageId, senderId: "owner", text, media: [] }));
  renameSync(`${message}.part`, message);
  return messageId;
}

// The bot's answer to a message once it is in the outbox, with the task id of its turn.
async function botAnswer(messageId, timeoutMs = 45_000) {
  const outbox = path.join(bot(), "outbox", `${messageId}.json`);
  const deadline = Date.now() + timeoutMs;
  while (!existsSync(outbox)) {
    if (Date.now() > deadline) throw new Error(`no answer to ${messageId}:\n${core.stderrLines.slice(-40).join("\n")}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { ...JSON.parse(readFileSync(outbox, "utf8")), taskId: `channel-${messageId}` };
}

// Sends one bot message and resolves to the bot's answer, with the task id of its turn.
const botTurn = (text, timeoutMs) => botAnswer(sendBotMessage(text), timeoutMs);

// Waits until `check` holds.
const until = (check, what, timeoutMs) => untilCore(core, check, what, timeoutMs);

// `promise`, or a failure naming `what` with the program's last lines once `timeoutMs` has passed.
async function within(promise, what, timeoutMs = 45_000) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not happen:\n${core.stderrLines.slice(-40).join("\n")}`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

const journalState = (messageId) =>
  sql(`SELECT state FROM channel_event_journal WHERE json_extract(payload_json, '$.deliveryId') = '${messageId}'`)[0]?.state;

test("a chat message to the store manager's bot is answered with the router's reply", { timeout: 120_000 }, async () => {
  await cloud.queueModelReply(decision({ route: "chat", reply: "你好，我是你的抖店店长助手。" }));
  const reply = await botTurn("你好");
  assert.equal(reply.text, "你好，我是你的抖店店长助手。");
  const [route] = (await cloud.chatRequests()).slice(-1);
  // The router was given the capability catalog, every entry with its risk tier.
  const catalog = JSON.stringify(route);
  assert.ok(catalog.includes("rpaCapabilities") && catalog.includes("confirmation_required"), catalog.slice(0, 400));
});

test("an analysis routes twice, cites the platform rules it was given and names its module in the final call", { timeout: 150_000 }, async () => {
  const before = (await cloud.chatRequests()).length;
  await cloud.queueModelReply(decision({ route: "business_analysis", analysisGoal: "诊断客单价偏低的原因" }));
  await cloud.queueModelReply(
    decision({
      route: "business_analysis",
      analysisGoal: "诊断客单价偏低的原因",
      operationsModule: "business_diagnosis",
      knowledgeScopes: ["platform_rules"],
      knowledgeQuery: "客单价 满减",
    }),
  );
  await cloud.queueModelReply("## 结论\n客单价偏低，满减门槛应贴近主力价格带 [P1]。");
  const reply = await botTurn("帮我分析一下店铺客单价为什么低");
  assert.ok(reply.text.startsWith("## 结论\n客单价偏低，满减门槛应贴近主力价格带 [P1]。\n\n引用来源\n[P1] "), reply.text);
  assert.match(reply.text, /\[P1\] .*｜nuvra_local_cloud｜https:\/\/knowledge\.local\.invalid\/platform_rules\/1/);
  const calls = (await cloud.chatRequests()).slice(before);
  assert.equal(calls.length, 3, "two routing calls and the final answer");
  const final = calls[2];
  assert.ok(String(final.task_id).endsWith(":final"), JSON.stringify(final).slice(0, 300));
  assert.ok(JSON.stringify(final).includes("执行层已校验本次运营模块：经营诊断（business_diagnosis）"));
  const knowledge = sql(`SELECT status FROM tool_calls WHERE step_id = '${reply.taskId}-knowledge-platform_rules'`);
  assert.deepEqual(knowledge, [{ status: "completed" }]);
});

test("a declined coupon leaves the shop untouched", { timeout: 120_000 }, async () => {
  // No dialog handler: the page's confirmation dialog is dismissed.
  await cloud.queueModelReply(couponDecision);
  const reply = await botTurn("给全店建一个满199减20的优惠券");
  assert.equal(reply.text, "已取消“创建全店优惠券”，抖店没有发生修改。");
  assert.deepEqual(sql(`SELECT step_id FROM tool_calls WHERE task_id = '${reply.taskId}' AND tool_id = 'browser.execute'`), []);
});

test("a public page is opened in the store manager's own browser profile", { timeout: 120_000 }, async () => {
  // A page of the program's own host that loads nothing else: the controlled browser's start is work
  // enough for one turn on a busy machine.
  const address = core.origin + "/file-icons/excel.svg";
  await cloud.queueModelReply(
    decision({ route: "browser_automation", automationScope: "public_web", automationGoal: "打开页面查看", targetUrl: address }),
  );
  // The turn starts the controlled browser, a Chromium of its own: on a busy machine that alone takes a while.
  const reply = await botTurn("打开这个网页看看 " + address, 90_000);
  assert.equal(reply.text, "已打开网页：" + address);
  const rows = sql(`SELECT input_json FROM tool_calls WHERE task_id = '${reply.taskId}' AND tool_id = 'browser.execute'`);
  assert.equal(rows.length, 1);
  assert.equal(JSON.parse(rows[0].input_json).profileId, "manager-public-manager");
});

// ---------------------------------------------------------------- shop and Xiaohongshu readings

function platformReplies(replies) {
  writeFileSync(fixture, JSON.stringify(replies));
}

function filesNamed(folder, name) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name === name) found.push(full);
    }
  };
  walk(folder);
  return found;
}

const notes = (count) =>
  Array.from({ length: count }, (_, index) => ({
    rank: index + 1,
    title: index === 0 ? "秋冬|通勤穿搭" : `笔记${index + 1}`,
    publishedAt: "2026-12-0" + (index % 9 + 1),
    status: "已发布",
    views: 1000 + index,
    likes: 10 + index,
    comments: index === 1 ? "" : 3,
    favorites: 5,
    shares: 1,
  }));

test("three Xiaohongshu notes become a desktop sheet; eleven make none", { timeout: 150_000 }, async () => {
  await invoke("set_tool_grant", { expertId: "manager", toolId: "office.xlsx.generate", enabled: true });
  const xiaohongshu = decision({ route: "browser_automation", automationScope: "store_account", automationGoal: "汇总笔记数据", platform: "xiaohongshu" });
  platformReplies({
    collect_xiaohongshu_notes: { status: "collected", notes: notes(3), noteCount: 3, collectedAt: "2026-12-14 09:00", sourceUrl: "https://creator.xiaohongshu.com/new/note-manager" },
  });
  await cloud.queueModelReply(xiaohongshu);
  const reply = await botTurn("把我小红书前10篇笔记的数据做成表");
  assert.equal(reply.text, "文件已制作完成并保存到桌面：小红书前10篇笔记数据汇总.xlsx。附件如下。");
  const sheets = filesNamed(core.home, "小红书前10篇笔记数据汇总.xlsx");
  assert.ok(sheets.length >= 1, "the sheet was written");
  const desktop = sheets.find((file) => file.includes(`${path.sep}Desktop${path.sep}`));
  assert.ok(desktop, sheets.join("\n"));
  const strings = execFileSync("unzip", ["-p", desktop, "xl/sharedStrings.xml"], { encoding: "utf8" });
  assert.ok(strings.includes("秋冬｜通勤穿搭"), strings.slice(0, 500));
  assert.ok(strings.includes("页面未提供"));

  platformReplies({ collect_xiaohongshu_notes: { status: "collected", notes: notes(11), noteCount: 11 } });
  await cloud.queueModelReply(xiaohongshu);
  const refused = await botTurn("再汇总一次");
  assert.equal(refused.text, "任务处理失败：小红书笔记采集数量不一致，本次没有创建汇总表。");
  assert.equal(filesNamed(core.home, "小红书前10篇笔记数据汇总.xlsx").length, sheets.length, "no further sheet");
});

test("a confirmed coupon is written once", { timeout: 120_000 }, async () => {
  platformReplies({ execute_dou_store_write_action: { status: "completed", verified: true, activityName: "双12满减" } });
  const dialogs = [];
  page.once("dialog", (dialog) => {
    dialogs.push(dialog.message());
    void dialog.accept();
  });
  await cloud.queueModelReply(couponDecision);
  const reply = await botTurn("给全店建一个满199减20的优惠券");
  assert.equal(reply.text, "抖店营销活动“双12满减”已创建并获得平台确认。");
  assert.deepEqual(dialogs, ["确认在抖店执行“创建全店优惠券”？\n\n活动：双12满减\n满 199 元减 20 元\n时间：2026-12-12 00:00 至 2026-12-13 00:00"]);
  const writes = sql(`SELECT step_id, status FROM tool_calls WHERE task_id = '${reply.taskId}' AND tool_id = 'browser.execute'`);
  assert.deepEqual(writes, [{ step_id: `${reply.taskId}-dou-store-write`, status: "completed" }]);
});

test("a full snapshot is answered, recorded on the shop of the expert's profile and shown on the workbench", { timeout: 150_000 }, async () => {
  platformReplies({
    collect_dou_store_readonly: {
      status: "collected",
      runId: "dou-store-manual-e2e",
      shopName: "晨光女装旗舰店",
      collectedAt: "2026-12-14T09:00:00Z",
      period: "今日",
      sourceUrl: "https://fxg.jinritemai.com/ffa/mshop/homepage/index",
      transactionAmount: { value: "12,800.50", comparison: "+12%" },
      transactionOrders: { value: 86, comparison: "-3%" },
      productExposure: { value: 5200 },
      productClicks: { value: 410 },
      refundAmount: { value: "320.00" },
      bestProduct: "羊毛大衣",
    },
  });
  await cloud.queueModelReply(
    decision({ route: "browser_automation", automationScope: "store_account", automationGoal: "同步经营数据", platform: "dou_store", storeCapabilityId: "dou_store:full_snapshot" }),
  );
  const reply = await botTurn("同步一下今天的店铺数据");
  assert.equal(reply.text, "已完成抖店经营数据采集。店铺：晨光女装旗舰店。当天营业额：12,800.50；订单数量：86。");
  const [row] = sql(`SELECT input_json, status FROM tool_calls WHERE step_id = '${reply.taskId}-dou-store-readonly'`);
  const profileId = JSON.parse(row.input_json).profileId;
  assert.match(profileId, /^store-[0-9a-f]{36}$/);
  // The final snapshot is written just after the reply shows: waited for, not read at once.
  const snapshotStatus = () => {
    const [card] = sql(`SELECT content FROM messages WHERE id = 'rpa-task-snapshot-${reply.taskId}'`);
    return card ? JSON.parse(card.content).task.status : null;
  };
  for (const deadline = Date.now() + 10_000; snapshotStatus() !== "completed" && Date.now() < deadline; ) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(snapshotStatus(), "completed");
  const stores = await page.evaluate(() => JSON.parse(localStorage.getItem("nuvra.taskHubSettings")).stores);
  assert.deepEqual(
    stores.map((store) => [store.name, store.profileId, store.authorizationStatus]),
    [["晨光女装旗舰店", profileId, "connected"]],
  );
  // The workbench shows the shop the store manager recorded.
  await page.getByRole("button", { name: "工作台", exact: true }).click();
  await page.locator('[data-testid="store-row"]').filter({ hasText: "晨光女装旗舰店" }).waitFor({ timeout: 20_000 });
  await saveScreenshot(page, "store-manager-workbench-shop");
});

// ---------------------------------------------------------------- turns cut by a reload, sign-in

test("a bot turn cut by a reload while its model call is held is run again by the next page", { timeout: 150_000 }, async () => {
  const asked = (await cloud.chatRequests()).length;
  await cloud.holdReply(CHAT_PATH, "cut-route");
  await cloud.queueModelReply(decision({ route: "chat", reply: "刷新之后仍然回答。" }));
  const messageId = sendBotMessage("店铺最近怎么样");
  await until(async () => (await cloud.chatRequests()).length > asked, "the held route call");
  await page.reload();
  await page.locator('[data-testid="stage-title"]').waitFor({ timeout: 30_000 });
  await cloud.release("cut-route");
  const reply = await botAnswer(messageId, 60_000);
  assert.equal(reply.text, "刷新之后仍然回答。");
  await until(() => sql(`SELECT status FROM channel_message_deliveries WHERE delivery_id = '${messageId}'`)[0]?.status === "completed", "the delivery completed");
  assert.equal(journalState(messageId), "consumed");
});

test("a bot turn whose page could not hear past the lease is run again by another page, and answered once with that run's answer", { timeout: 180_000 }, async () => {
  const proxy = await startStreamCutter(core);
  // The only page open when the message comes is a tab that reaches the program through a proxy.
  await page.goto("about:blank");
  const deaf = await browser.context.newPage();
  // What told the first page that the turn is no longer its own: a write the program refused, or a
  // renewal of its claims answering the turn lost (a page woken late may renew before it writes).
  const refused = [];
  deaf.on("response", async (response) => {
    const answer = await response.json().catch(() => null);
    const command = new URL(response.url()).pathname;
    if (typeof answer?.error === "string" && answer.error.startsWith("another page has taken this task over: ")) refused.push(command);
    if (command.endsWith("/renew_task_claims") && answer?.value?.lost?.some((id) => id.startsWith("channel-turn-"))) refused.push(command);
  });
  try {
    await deaf.goto(proxy.url);
    await deaf.locator('[data-testid="stage-title"]').waitFor({ timeout: 30_000 });
    const asked = (await cloud.chatRequests()).length;
    await cloud.queueModelReply(decision({ route: "chat", reply: "没听到消息的页面的回答。" }), "deaf-route");
    await cloud.queueModelReply(decision({ route: "chat", reply: "接手的页面的回答。" }), "second-route");
    const messageId = sendBotMessage("今天的订单多吗");
    await until(async () => (await cloud.chatRequests()).length > asked, "the route call of the first page");
    // It goes deaf: its timers stop and its event stream is cut.
    const session = await browser.context.newCDPSession(deaf);
    await session.send("Emulation.setVirtualTimePolicy", { policy: "pause" });
    proxy.cut();

    // Another page comes: a lease after the turn was taken, the program offers it again, and it runs.
    await page.goto(core.url);
    await page.locator('[data-testid="stage-title"]').waitFor({ timeout: 30_000 });
    await until(async () => (await cloud.chatRequests()).length > asked + 1, "the turn run again", 60_000);
    // The first page's answer comes back first: the program refuses what it writes for the turn, or
    // tells it the turn is lost before it writes, and the page, told so, writes nothing more of it.
    await cloud.release("deaf-route");
    await until(() => refused.length > 0, "the first page told the turn is no longer its own");
    await cloud.release("second-route");
    const reply = await botAnswer(messageId, 60_000);
    assert.equal(reply.text, "接手的页面的回答。");
    await until(() => sql(`SELECT status FROM channel_message_deliveries WHERE delivery_id = '${messageId}'`)[0]?.status === "completed", "the delivery completed");
    const answers = sql(`SELECT content FROM messages WHERE task_id = '${reply.taskId}' AND role = 'assistant'`).map((row) => row.content);
    assert.deepEqual(answers, ["接手的页面的回答。"]);
  } finally {
    await deaf.close();
    await proxy.close();
  }
});

test("a bot turn reloaded with its shop write waiting for confirmation is declined or asked again, and answered", { timeout: 150_000 }, async () => {
  await cloud.queueModelReply(couponDecision);
  await cloud.queueModelReply(couponDecision);
  // The first confirmation stays open: the page is reloaded under it.
  const first = new Promise((resolve) => page.once("dialog", resolve));
  const messageId = sendBotMessage("给全店建一个满199减20的优惠券");
  await within(first, "the first confirmation");
  // As the page goes the browser closes its dialog, declined: the leaving page may still answer with the
  // refusal; when it is gone first, the next page runs the turn again and asks again (declined here).
  const asked = [];
  const askAgain = (dialog) => {
    asked.push(dialog.message());
    void dialog.dismiss();
  };
  page.on("dialog", askAgain);
  try {
    await page.reload();
    const reply = await botAnswer(messageId, 90_000);
    assert.equal(reply.text, "已取消“创建全店优惠券”，抖店没有发生修改。");
    assert.ok(asked.every((text) => text.startsWith("确认在抖店执行“创建全店优惠券”？")), JSON.stringify(asked));
    assert.deepEqual(sql(`SELECT step_id FROM tool_calls WHERE task_id = '${reply.taskId}' AND tool_id = 'browser.execute'`), []);
  } finally {
    page.off("dialog", askAgain);
  }
  // The decision queued for a second run is not left for the next test when the leaving page answered.
  await cloud.call("POST", "/__control/reset");
});

test("a bot message taken while the page signs in is run under the account signed in", { timeout: 150_000 }, async () => {
  await invoke("cloud_logout", {});
  await page.reload();
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
  await byTestId("sign-in-screen").waitFor({ timeout: 30_000 });
  await page.getByRole("button", { name: "使用旧账号密码登录" }).click();
  await byTestId("login-email").fill(EMAIL);
  await byTestId("login-password").fill(PASSWORD);
  await byTestId("agreement-check").check();
  const signIns = (await cloud.call("GET", "/__control/requests")).body.requests.filter((request) => request.path === LOGIN_PATH).length;
  await cloud.holdReply(LOGIN_PATH, "sign-in");
  await byTestId("login-submit").click();
  await cloud.requested(LOGIN_PATH, signIns + 1);
  await cloud.queueModelReply(decision({ route: "chat", reply: "登录中收到的消息也已回答。" }));
  const messageId = sendBotMessage("在吗");
  await until(() => journalState(messageId) === "consumed", "the message taken");
  await cloud.release("sign-in");
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 30_000 });
  const reply = await botAnswer(messageId);
  assert.equal(reply.text, "登录中收到的消息也已回答。");
});
