// A messaging bot in the real page: the legal expert's DingTalk bot bound in the bot menu, a message
// with a picture put into the loopback bot's inbox, its turn answered into the bot's outbox, the
// message shown with its source line, and the bot unbound again.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { saveScreenshot, startBrowser, startCore } from "./core.mjs";

const EMAIL = "bot.owner@example.com";
const PASSWORD = "password-2026";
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
  await browser?.close();
  if (core) {
    const status = await core.stop();
    assert.deepEqual(status, { code: 0, signal: null }, core.stderrLines.join("\n"));
  }
  await cloud?.stop();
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
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1350, height: 860 });
  await page.goto(core.url);
  await byTestId(page, "sign-in-screen").waitFor();
  await page.getByRole("button", { name: "使用旧账号密码登录" }).click();
  await byTestId(page, "login-email").fill(EMAIL);
  await byTestId(page, "login-password").fill(PASSWORD);
  await byTestId(page, "agreement-check").check();
  await byTestId(page, "login-submit").click();
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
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

  // A message with a picture arrives at the bot.
  const bot = path.join(loopback, "dingtalk", "legal-bot");
  writeFileSync(path.join(bot, "inbox", "contract.png"), PNG);
  writeFileSync(
    path.join(bot, "inbox", "msg-1.json"),
    JSON.stringify({ messageId: "msg-1", senderId: "u-1", text: "请看看这份合同的截图", media: ["contract.png"] }),
  );
  const outbox = path.join(bot, "outbox", "msg-1.json");
  await waitForFile(outbox);
  const reply = JSON.parse(readFileSync(outbox, "utf8"));
  assert.equal(reply.deliveryId, "msg-1");
  assert.ok(reply.text.trim().length > 0, JSON.stringify(reply));

  // The bot's message is in the legal expert's conversation with its short source line.
  const message = byTestId(page, "user-message").filter({ hasText: "[来自钉钉]" });
  await message.first().waitFor({ timeout: 20_000 });
  assert.match(await message.first().locator(".message-text").textContent(), /^\[来自钉钉\]\s*请看看这份合同的截图/);
  await saveScreenshot(page, "channel-bot-message");

  // Unbinding stops the bot: the menu offers the channels again.
  await page.getByRole("button", { name: "钉钉机器人" }).click();
  await menu.getByRole("button", { name: "解绑机器人" }).click();
  await menu.getByRole("button", { name: /飞书机器人/ }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__NUVRA__.invoke("get_channel_bindings")), []);
  assert.ok(!core.stderrLines.some((line) => line.includes("dingtalk-secret-1")));
});
