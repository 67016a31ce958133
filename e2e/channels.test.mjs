// A messaging bot in the real page: the legal expert's DingTalk bot bound in the bot menu, a message
// with a picture put into the loopback bot's inbox, its turn answered into the bot's outbox, the
// message shown with its source line, and the bot unbound again. The legal router's decision and the
// answer of the bot's turn are queued as model replies in the local cloud stand-in.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { legalDecision, startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, saveScreenshot, startBrowser, startCore, stopAll } from "./core.mjs";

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
