// A messaging bot in the real page: the legal expert's DingTalk bot bound in the bot menu, a message
// with a picture put into the loopback bot's inbox, its turn answered into the bot's outbox, the
// message shown with its source line, and the bot unbound again. The legal router's decision and the
// answer of the bot's turn are queued as model replies in the local cloud stand-in.

import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { CONTRACT_BODY, CONTRACT_DECISION, legalDecision, startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, saveScreenshot, startBrowser, startCore, stopAll, switchOnTool } from "./core.mjs";
import { visualChat, visualDecision } from "./visualPage.mjs";

const EMAIL = "bot.owner@example.com";
const PASSWORD = "password-2026";
const CONCLUSION = "这份合同的违约条款基本完整，但交货期限需要写明具体日期 [K1]。";
const ANSWER =
  `## 结论\n${CONCLUSION}\n\n## 法律依据\n合同应当明确履行期限 [K1]。\n\n` +
  "## 分析\n截图中的交货条款只写了“尽快”。\n\n## 建议\n补充具体交货日期和逾期责任。\n\n## 风险提示\n期限不明时违约责任难以主张。";
// A 1×1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

let cloud;
let core;
let browser;
let loopback;

before(async () => {
  loopback = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-bots-"));
  mkdirSync(path.join(loopback, "dingtalk", "legal-bot", "inbox"), { recursive: true });
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "机器人店主");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin, NUVRA_CHANNEL_LOOPBACK: loopback });
  browser = await startBrowser();
});

after(async () => {
  await stopAll({ browser, core, cloud });
  if (loopback) rmSync(loopback, { recursive: true, force: true });
});

// The pages a test opens, closed after it whatever its outcome, so that no page of an earlier test
// drains a later test's bot messages.
const openPages = [];
afterEach(async () => {
  for (const page of openPages.splice(0)) await page.close();
});

const byTestId = (page, id) => page.locator(`[data-testid="${id}"]`);

async function waitForFile(file, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (!existsSync(file)) {
    if (Date.now() > deadline) throw new Error(`${file} did not appear:\n${core.stderrLines.join("\n")}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test("a bound bot's message with a picture is answered into its outbox, then the bot is unbound", { timeout: 150_000 }, async () => {
  const page = await openSignedInPage(browser, core, EMAIL, PASSWORD);
  openPages.push(page);
  await page.getByRole("button", { name: "电商法律专家" }).click();
  assert.equal(await byTestId(page, "stage-title").textContent(), "法律咨询");

  // Binding in the bot menu.
  await page.getByRole("button", { name: "连接应用" }).click();
  const menu = page.getByRole("dialog", { name: "渠道机器人" });
  await menu.getByRole("button", { name: /钉钉机器人/ }).click();
  await menu.getByLabel("Client ID").fill("legal-bot");
  await menu.getByLabel("机器人名称").fill("法务机器人");
  await menu.getByLabel("Client Secret").fill("dingtalk-secret-1");
  await menu.getByRole("button", { name: "确认绑定" }).click();
  await menu.getByText("法务机器人 · 已连接").waitFor({ timeout: 20_000 });
  await saveScreenshot(page, "channel-bot-bound");
  await menu.getByRole("button", { name: "关闭" }).click();

  // A message with a picture arrives at the bot; its turn is the legal expert's consultation.
  await cloud.queueModelReply(legalDecision({ route: "legal", searchQuery: "合同 审查" }));
  await cloud.queueModelReply(ANSWER);
  const bot = path.join(loopback, "dingtalk", "legal-bot");
  writeFileSync(path.join(bot, "inbox", "contract.png"), PNG);
  // Written aside and renamed into place: the bot takes any *.json it sees, whole or not.
  writeFileSync(
    path.join(bot, "inbox", "msg-1.json.part"),
    JSON.stringify({ messageId: "msg-1", senderId: "u-1", text: "请看看这份合同的截图", media: ["contract.png"] }),
  );
  renameSync(path.join(bot, "inbox", "msg-1.json.part"), path.join(bot, "inbox", "msg-1.json"));
  const outbox = path.join(bot, "outbox", "msg-1.json");
  await waitForFile(outbox);
  const reply = JSON.parse(readFileSync(outbox, "utf8"));
  assert.equal(reply.deliveryId, "msg-1");
  // The whole queued answer, followed by the sources it cites.
  assert.ok(reply.text.startsWith(ANSWER + "\n\n引用来源\n[K1] "), JSON.stringify(reply));
  const final = (await cloud.chatRequests()).find((call) => String(call.task_id).endsWith(":final"));
  assert.ok(final, "the bot's turn asked the model for its answer");

  // The bot's message is in the legal expert's conversation with its short source line.
  const message = byTestId(page, "user-message").filter({ hasText: "[来自钉钉]" });
  await message.first().waitFor({ timeout: 20_000 });
  assert.match(await message.first().locator(".message-text").textContent(), /^\[来自钉钉\]\s*请看看这份合同的截图/);
  await message.first().scrollIntoViewIfNeeded();
  await saveScreenshot(page, "channel-bot-message");

  // Unbinding stops the bot: the menu offers the channels again.
  await page.getByRole("button", { name: "钉钉机器人" }).click();
  await menu.getByRole("button", { name: "解绑机器人" }).click();
  await menu.getByRole("button", { name: /飞书机器人/ }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__NUVRA__.invoke("get_channel_bindings")), []);
  assert.ok(!core.stderrLines.some((line) => line.includes("dingtalk-secret-1")));
});

// --- each bot turn under its own expert's settings, whichever expert the desktop shows

// Another page of the same program: the core still holds the session, so it opens signed in.
async function openPage() {
  const page = await browser.context.newPage();
  openPages.push(page);
  await page.setViewportSize({ width: 1350, height: 860 });
  await page.goto(core.url);
  await byTestId(page, "stage-title").waitFor({ timeout: 30_000 });
  return page;
}

const invoke = (page, name, args) => page.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);
let sequence = 0;

// A loopback bot's folder; it must stand before the bot is bound, or the bot does not connect.
function botFolder(channel, botId) {
  const bot = path.join(loopback, channel, botId);
  mkdirSync(path.join(bot, "inbox"), { recursive: true });
  return bot;
}

// Drops one message into a loopback bot's inbox and resolves to the bot's answer with the files it carried.
async function botTurn(channel, botId, text, timeoutMs = 90_000) {
  const bot = botFolder(channel, botId);
  const messageId = `turn-${++sequence}`;
  const message = path.join(bot, "inbox", `${messageId}.json`);
  // Written aside and renamed into place: the bot takes any *.json it sees, whole or not.
  writeFileSync(`${message}.part`, JSON.stringify({ messageId, senderId: "owner", text, media: [] }));
  renameSync(`${message}.part`, message);
  const outbox = path.join(bot, "outbox", `${messageId}.json`);
  await waitForFile(outbox, timeoutMs);
  const folder = path.join(bot, "outbox", messageId);
  return { ...JSON.parse(readFileSync(outbox, "utf8")), files: existsSync(folder) ? readdirSync(folder) : [] };
}

// Binds a bot through the core, then reloads the page (which reads the bindings when it loads) with
// `shown` on screen, so that the page knows nothing yet of the bound expert's settings.
async function bindAndReload(page, expertId, channel, botId, shown) {
  botFolder(channel, botId);
  await invoke(page, "save_channel_binding", {
    request: { expertId, channel, externalBotId: botId, displayName: botId, secret: `${botId}-secret` },
  });
  await page.getByRole("button", { name: shown }).first().click();
  await byTestId(page, "composer-input").waitFor();
  await page.reload();
  await byTestId(page, "stage-title").waitFor({ timeout: 30_000 });
  assert.equal(await page.getByRole("button", { name: shown }).first().getAttribute("aria-current"), "true");
}

async function imageRequests() {
  const answer = await cloud.call("GET", "/__control/requests");
  return answer.body.requests.filter((request) => request.path.startsWith("/v1/images/"));
}

test("a bot message to the designer in 执行前确认, with another expert shown in 自动执行, stops at its priced preview until confirmed on the desktop", { timeout: 240_000 }, async () => {
  const page = await openPage();
  const { openVisual, setMode } = visualChat(() => page);
  await openVisual();
  await setMode("执行前确认");
  await page.getByRole("button", { name: "电商法律专家" }).first().click();
  await byTestId(page, "composer-input").waitFor();
  await setMode("自动执行");
  await bindAndReload(page, "visual", "feishu", "design-bot", "电商法律专家");

  const before = (await imageRequests()).length;
  await cloud.queueModelReply(
    visualDecision({ route: "direct_image" }, { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: "中秋月饼促销海报，暖色调", count: 1, aspectRatio: "1:1" }),
  );
  const reply = await botTurn("feishu", "design-bot", "做一张中秋月饼促销海报");
  assert.equal(reply.text, "图片方案已准备好，需要在电脑端确认后执行；当前尚未生成图片。");
  assert.equal((await imageRequests()).length, before, "nothing is generated before the confirmation");
  assert.equal(await page.getByRole("dialog").count(), 0, "the bot turn opened nothing on the desktop");

  // The priced preview waits on the designer's card; confirming it there pays once.
  await openVisual();
  const band = page.locator(".design-preview-band").last();
  await band.getByRole("button", { name: "确认并执行" }).waitFor({ timeout: 30_000 });
  await new Promise((resolve) => setTimeout(resolve, 2000));
  assert.equal((await imageRequests()).length, before);
  await band.getByRole("button", { name: "确认并执行" }).click();
  await byTestId(page, "task-card").last().locator(".result-band").getByText("结果验收通过").waitFor({ timeout: 120_000 });
  assert.equal((await imageRequests()).filter((request) => request.path === "/v1/images/generations").length, 1);
  await saveScreenshot(page, "channel-bot-confirmed-design");
});

test("a bot's Word request to the legal expert, whose Word is granted, delivers the file while the designer is shown", { timeout: 180_000 }, async () => {
  const page = await openPage();
  await page.getByRole("button", { name: "电商法律专家" }).first().click();
  await byTestId(page, "composer-input").waitFor();
  await switchOnTool(page, "Word 文档");
  await bindAndReload(page, "legal", "dingtalk", "legal-word-bot", "电商美工专家");

  await cloud.queueModelReply(CONTRACT_DECISION);
  await cloud.queueModelReply(CONTRACT_BODY);
  const reply = await botTurn("dingtalk", "legal-word-bot", "帮我起草一份采购合同");
  assert.match(reply.text, /^文件已制作完成：采购合同\.docx/, JSON.stringify(reply));
  assert.deepEqual(reply.files, ["采购合同.docx"]);
  assert.equal(await page.getByRole("dialog").count(), 0, "the bot turn opened nothing on the desktop");
  await invoke(page, "delete_channel_binding", { expertId: "legal" });
});

test("a store-manager expert bound to a bot from the page answers through that bot", { timeout: 150_000 }, async () => {
  const page = await openPage();
  await page.getByRole("button", { name: "电商财税咨询" }).first().click();
  await byTestId(page, "composer-input").waitFor();
  // The store manager stays out of the roster.
  assert.equal(await page.getByRole("button", { name: "电商店长专家" }).count(), 0);

  botFolder("dingtalk", "shop-bot");
  await page.getByRole("button", { name: "连接应用" }).click();
  const menu = page.getByRole("dialog", { name: "渠道机器人" });
  await menu.getByRole("radiogroup", { name: "绑定员工" }).getByRole("radio", { name: "电商店长专家" }).click();
  await menu.getByText("电商店长专家的渠道机器人").waitFor();
  await menu.getByRole("button", { name: /钉钉机器人/ }).click();
  await menu.getByLabel("Client ID").fill("shop-bot");
  await menu.getByLabel("机器人名称").fill("店长机器人");
  await menu.getByLabel("Client Secret").fill("dingtalk-secret-shop");
  await menu.getByRole("button", { name: "确认绑定" }).click();
  await menu.getByText("店长机器人 · 已连接").waitFor({ timeout: 20_000 });
  await saveScreenshot(page, "channel-bot-store-manager-bound");
  await menu.getByRole("button", { name: "关闭" }).click();
  const bindings = await invoke(page, "get_channel_bindings");
  assert.ok(bindings.some((binding) => binding.expertId === "manager" && binding.channel === "dingtalk"), JSON.stringify(bindings));

  await cloud.queueModelReply(JSON.stringify({ ready: true, needsVision: false, confidence: 0.9, route: "chat", reply: "你好，我是你的抖店店长助手。" }));
  const reply = await botTurn("dingtalk", "shop-bot", "你好");
  assert.equal(reply.text, "你好，我是你的抖店店长助手。");
});

// Waits until `check` holds for what `read` answers.
async function until(read, check, what, timeoutMs = 90_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (check(value)) return value;
    if (Date.now() > deadline) throw new Error(`${what} in time; last ${JSON.stringify(value)}:\n${core.stderrLines.join("\n")}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

test("a bot that loses its folder says why it is not connected, answers once the folder is back, and sends again a reply its outbox could not take", { timeout: 300_000 }, async () => {
  const page = await openPage();
  const bot = botFolder("dingtalk", "lost-bot");
  await invoke(page, "save_channel_binding", {
    request: { expertId: "manager", channel: "dingtalk", externalBotId: "lost-bot", displayName: "失联机器人", secret: "lost-bot-secret" },
  });
  await page.reload();
  await byTestId(page, "stage-title").waitFor({ timeout: 30_000 });
  await page.getByRole("button", { name: "连接应用" }).click();
  const menu = page.getByRole("dialog", { name: "渠道机器人" });
  await menu.getByRole("radiogroup", { name: "绑定员工" }).getByRole("radio", { name: "电商店长专家" }).click();
  await menu.getByText("失联机器人 · 已连接").waitFor({ timeout: 30_000 });

  // The folder goes while the bot runs: the menu says so and why, and the bot is retried on its own.
  rmSync(bot, { recursive: true, force: true });
  await menu.getByText("失联机器人 · 未连接").waitFor({ timeout: 20_000 });
  assert.match(await menu.locator(".bot-error").textContent(), /^钉钉机器人(无法读取收件箱：目录不存在|不存在或不可用)。$/);
  await saveScreenshot(page, "channel-bot-folder-lost");

  // Made again with only its inbox, a message already waiting: the bot connects and answers it.
  const chat = (reply) => JSON.stringify({ ready: true, needsVision: false, confidence: 0.9, route: "chat", reply });
  await cloud.queueModelReply(chat("文件夹恢复后，消息已处理。"));
  const answered = await botTurn("dingtalk", "lost-bot", "文件夹还在吗", 120_000);
  assert.equal(answered.text, "文件夹恢复后，消息已处理。");
  await menu.getByText("失联机器人 · 已连接").waitFor({ timeout: 20_000 });

  // An outbox that is a file: the reply cannot be written, the bot says so and the delivery fails; once
  // the outbox can be made again, the bot reconnects and the reply goes out without a resend by hand.
  rmSync(path.join(bot, "outbox"), { recursive: true, force: true });
  writeFileSync(path.join(bot, "outbox"), "not a folder");
  await cloud.queueModelReply(chat("发件箱恢复后补发的回复。"));
  writeFileSync(path.join(bot, "inbox", "blocked.json.part"), JSON.stringify({ messageId: "blocked", senderId: "owner", text: "库存怎么样", media: [] }));
  renameSync(path.join(bot, "inbox", "blocked.json.part"), path.join(bot, "inbox", "blocked.json"));
  await menu.getByText("失联机器人 · 未连接").waitFor({ timeout: 90_000 });
  // The reason is the bot's own or that of the reply it could not write, whichever came last.
  assert.match(await menu.locator(".bot-error").textContent(), /(无法写入发件箱|回复写入失败)：(路径不是文件夹|同名文件已存在)/);
  const failed = () => invoke(page, "get_failed_channel_deliveries", { expertId: "manager" });
  await until(failed, (list) => list.some((item) => item.deliveryId === "blocked"), "the failed delivery is not listed");
  rmSync(path.join(bot, "outbox"), { force: true });
  await waitForFile(path.join(bot, "outbox", "blocked.json"), 120_000);
  assert.equal(JSON.parse(readFileSync(path.join(bot, "outbox", "blocked.json"), "utf8")).text, "发件箱恢复后补发的回复。");
  await until(failed, (list) => !list.some((item) => item.deliveryId === "blocked"), "the resent delivery is still failed");
  await menu.getByText("失联机器人 · 已连接").waitFor({ timeout: 20_000 });
  await invoke(page, "delete_channel_binding", { expertId: "manager" });
});

test("two bots sent the same message id are both answered; a message a bot cannot read is named in its menu", { timeout: 240_000 }, async () => {
  const page = await openPage();
  const chat = (reply) => JSON.stringify({ ready: true, needsVision: false, confidence: 0.9, route: "chat", reply });
  for (const [expertId, botId] of [["manager", "twin-shop"], ["legal", "twin-legal"]]) {
    botFolder("dingtalk", botId);
    await invoke(page, "save_channel_binding", {
      request: { expertId, channel: "dingtalk", externalBotId: botId, displayName: botId, secret: `${botId}-secret` },
    });
  }
  await page.getByRole("button", { name: "电商法律专家" }).first().click();
  await byTestId(page, "composer-input").waitFor();
  await page.reload();
  await byTestId(page, "stage-title").waitFor({ timeout: 30_000 });

  // Message ids are the platform's, unique per bot at most: each bot's "shared-9" is its own message.
  const send = (botId, name, body) => {
    const inbox = path.join(botFolder("dingtalk", botId), "inbox");
    writeFileSync(path.join(inbox, `${name}.part`), body);
    renameSync(path.join(inbox, `${name}.part`), path.join(inbox, name));
  };
  const answer = async (botId) => {
    const outbox = path.join(loopback, "dingtalk", botId, "outbox", "shared-9.json");
    await waitForFile(outbox, 90_000);
    return JSON.parse(readFileSync(outbox, "utf8")).text;
  };
  const shared = JSON.stringify({ messageId: "shared-9", senderId: "owner", text: "在吗", media: [] });
  await cloud.queueModelReply(chat("店长在。"));
  send("twin-shop", "shared-9.json", shared);
  assert.equal(await answer("twin-shop"), "店长在。");
  await cloud.queueModelReply(legalDecision({ route: "chat", reply: "法务在。" }));
  send("twin-legal", "shared-9.json", shared);
  assert.equal(await answer("twin-legal"), "法务在。");

  send("twin-legal", "broken.json", "{not json");
  // The composer's bot button names the bound channel.
  await page.getByRole("button", { name: "钉钉机器人" }).click();
  const menu = page.getByRole("dialog", { name: "渠道机器人" });
  await menu.getByText("twin-legal · 已连接").waitFor({ timeout: 20_000 });
  await menu.locator(".bot-error").getByText("已跳过收件箱中的消息“broken.json”：内容不是有效的JSON。").waitFor({ timeout: 20_000 });
  await saveScreenshot(page, "channel-bot-skipped-message");
  for (const expertId of ["manager", "legal"]) await invoke(page, "delete_channel_binding", { expertId });
});
