// The README's "try it" requests of this expert, as a newcomer sends them.

// Each step: { name, run(context) }, where context holds page, core, cloud, byTestId, dataRoot, loopback,
// openExpert(name) and send(text).

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";
import { newestFileUnder, saveScreenshot } from "../core.mjs";
import { unzipTest, zipEntry } from "../officeFiles.mjs";

const COPYWRITER = "自媒体文案专家";
const STORE_MANAGER = "电商店长专家";
const SCRIPT_REQUEST = "帮我写一个防晒霜的短视频脚本，做成 Word 文档";
const BOT_ID = "newcomer-manager-bot";
const BOT_NAME = "店长机器人";
const SHOP_QUESTION = "帮我看看店铺最近的经营情况";

async function waitForFile(file, core, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (!existsSync(file)) {
    if (Date.now() > deadline) throw new Error(`${file} did not appear:\n${core.stderrLines.slice(-40).join("\n")}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export const steps = [
  {
    name: "copywriter: a short-video script on the page, laid out as a Word file on the desktop",
    async run({ page, core, byTestId, dataRoot, openExpert, send }) {
      await openExpert(COPYWRITER);
      const reply = await send(SCRIPT_REQUEST);
      const card = byTestId("task-card").last();
      await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 120_000 });
      assert.equal(await card.locator(".card-title").textContent(), "短视频脚本创作");

      const text = await reply.textContent();
      assert.ok(text.includes("【本地云端替身】示例内容") && text.includes("点击下方链接，一起试试"), text);
      assert.ok(text.includes("短视频文案已排版并保存为 Word：短视频脚本"), text);

      // The file under the data root's workspaces, and its copy on the desktop.
      const isScript = (name) => name.startsWith("短视频脚本") && name.endsWith(".docx");
      for (const word of [newestFileUnder(path.join(dataRoot, "workspaces"), isScript), newestFileUnder(path.join(core.home, "Desktop"), isScript)]) {
        unzipTest(word);
        const documentXml = zipEntry(word, "word/document.xml");
        assert.ok(documentXml.includes("使用场景特写") && documentXml.includes("点击下方链接，一起试试"), `the script is in ${word}`);
      }
      await reply.scrollIntoViewIfNeeded();
      await saveScreenshot(page, "newcomer-copywriter-script");
    },
  },
  {
    // README: bind the store manager's DingTalk bot first, then make its folder and drop a message in.
    name: "store manager: its bot, bound in the bot menu before its folder exists, connects once the folder is made and answers into its outbox",
    async run({ page, core, loopback, openExpert }) {
      const bot = path.join(loopback, "dingtalk", BOT_ID);
      assert.ok(!existsSync(bot));

      // The store manager is never shown: any shown expert's bot menu offers it as the expert to bind.
      await openExpert(COPYWRITER);
      await page.getByRole("button", { name: "连接应用" }).click();
      const menu = page.getByRole("dialog", { name: "渠道机器人" });
      await menu.getByRole("radio", { name: STORE_MANAGER }).click();
      await menu.getByText(`${STORE_MANAGER}的渠道机器人`).waitFor();
      await menu.getByRole("button", { name: /钉钉机器人/ }).click();
      await menu.getByLabel("Client ID").fill(BOT_ID);
      await menu.getByLabel("机器人名称").fill(BOT_NAME);
      await menu.getByLabel("Client Secret").fill("dingtalk-secret-newcomer");
      await menu.getByRole("button", { name: "确认绑定" }).click();
      // Not connected yet, and the menu says why; so do the bindings the page reads again every 5 s.
      await menu.getByText(`${BOT_NAME} · 未连接`).waitFor({ timeout: 20_000 });
      await menu.locator(".bot-error", { hasText: "钉钉机器人不存在或不可用。" }).waitFor({ timeout: 20_000 });
      const bindings = await page.evaluate(() => window.__NUVRA__.invoke("get_channel_bindings"));
      const binding = bindings.find((item) => item.expertId === "manager");
      assert.deepEqual([binding.status, binding.lastError], ["error", "钉钉机器人不存在或不可用。"]);
      await saveScreenshot(page, "newcomer-store-manager-bot-waiting");

      // The folder and the message; the bot is retried on its own and connects without a new binding.
      mkdirSync(path.join(bot, "inbox"), { recursive: true });
      // Written aside and renamed into place: the bot takes any *.json it sees, whole or not.
      const message = path.join(bot, "inbox", "ask-1.json");
      writeFileSync(`${message}.part`, JSON.stringify({ messageId: "ask-1", senderId: "owner", text: SHOP_QUESTION, media: [] }));
      renameSync(`${message}.part`, message);
      await menu.getByText(`${BOT_NAME} · 已连接`).waitFor({ timeout: 30_000 });
      assert.equal(await menu.locator(".bot-error").count(), 0);
      await saveScreenshot(page, "newcomer-store-manager-bot");
      await menu.getByRole("button", { name: "关闭" }).click();

      const outbox = path.join(bot, "outbox", "ask-1.json");
      await waitForFile(outbox, core);
      const reply = JSON.parse(readFileSync(outbox, "utf8"));
      assert.equal(reply.deliveryId, "ask-1");
      // The router's chat answer, quoting the message as the bot turn gave it (after its source line).
      assert.ok(reply.text.startsWith("【本地云端替身】店长已收到你的问题：") && reply.text.includes(SHOP_QUESTION), reply.text);
    },
  },
];
