// A bot message to the designer whose page goes while the paid picture is being made. The program carries
// the design run on by itself; the page it offers the message to next (opened again, one that watched the
// design, one that shows another expert) follows that run to its end, or finds it ended, and answers the
// bot once with the picture the run made: one generation, one charge, one design, completed in every tab.

import { after, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { until } from "./core.mjs";
import { IMAGES, LEGAL, VISUAL, bindVisualBot, cardTitled, dropBotMessage, generations, imageCharges, open, settle, status, tabsForTests } from "./tabs.mjs";
import { visualDecision } from "./visualPage.mjs";

const LEASE_MS = 3000;
const POSTER = "Nuvra海报设计";
const loopback = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-bot-runs-"));
const tabs = tabsForTests("bot.runs@example.com", LEASE_MS, { NUVRA_CHANNEL_LOOPBACK: loopback, NUVRA_DEV_CHANNEL_RETRY_MS: "500" });
after(() => rmSync(loopback, { recursive: true, force: true }));

const posterDecision = (subject) =>
  visualDecision({ route: "direct_image" }, { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: `${subject}上新海报`, count: 1, aspectRatio: "1:1" });

// The designs made since `earlier` (the ids of those made before).
const designs = (earlier = []) =>
  tabs.sql("SELECT id, status FROM tasks WHERE id LIKE 'design-%' ORDER BY created_at_ms").filter((design) => !earlier.includes(design.id));

// Tab A, the only page, runs the bot's message `messageId` for a poster of `subject`, whose paid request
// the stand-in holds under `hold`; answers A, the bot's folder, the outbox file of the answer and the design.
async function heldBotDesign(botId, messageId, subject, hold) {
  const earlier = designs().map((design) => design.id);
  const a = await tabs.openTab();
  const bot = await bindVisualBot(a.tab, loopback, botId);
  await tabs.cloud.queueModelReply(posterDecision(subject));
  await tabs.cloud.holdReply(IMAGES, hold);
  const outbox = dropBotMessage(bot, messageId, `做一张${subject}上新海报`);
  await tabs.cloud.requested(IMAGES, 1, 90_000);
  const made = designs(earlier);
  assert.equal(made.length, 1, "the turn made one design");
  return { a, bot, outbox, earlier, taskId: made[0].id };
}

// Resolves once the tab has begun the bot's message as its own turn.
const takesTurnOver = (tab) =>
  until(tabs.core, () => tab.sent.some((call) => call.name === "begin_channel_message"), "a tab taking the bot's turn over", 60_000);

// The bot was answered once, with the run's one picture; the design ended once, made and charged once, and
// a tab opened now shows it completed with nothing left to write.
async function answeredOnce({ bot, outbox, earlier, taskId }, messageId) {
  for (const deadline = Date.now() + 120_000; !existsSync(outbox); await settle(250)) {
    assert.ok(Date.now() < deadline, `the bot was answered:\n${tabs.core.stderrLines.slice(-30).join("\n")}`);
  }
  await settle(3000);
  const reply = JSON.parse(readFileSync(outbox, "utf8"));
  assert.equal(reply.deliveryId, messageId);
  assert.equal(reply.text, "图片已生成并保存，共 1 张。");
  assert.deepEqual(readdirSync(path.join(bot, "outbox", messageId)), ["海报-1.png"], "the answer carries the picture");
  assert.deepEqual(readdirSync(path.join(bot, "outbox")).filter((name) => name.endsWith(".json")), [`${messageId}.json`]);
  assert.deepEqual(designs(earlier), [{ id: taskId, status: "completed" }], "one design, completed");
  assert.equal(await generations(tabs), 1, "one picture generated");
  assert.equal(tabs.sql(`SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND task_id = '${taskId}'`)[0].n, 1, "one delivery message");
  assert.deepEqual(tabs.workspaceFiles(".png", taskId), ["海报-1.png"], "one picture kept");

  const fresh = await tabs.openTab();
  await open(fresh.tab, VISUAL);
  await status(cardTitled(fresh.tab, POSTER), "已完成").waitFor({ timeout: 60_000 });
  assert.deepEqual((await imageCharges(fresh.tab)).filter((charge) => charge.startsWith(taskId)), [`${taskId}:image-batch`], "one charge");
  assert.deepEqual(await fresh.tab.evaluate(() => window.__NUVRA__.invoke("get_failed_channel_deliveries", { expertId: "visual" })), []);
  await settle(2000);
  assert.deepEqual(fresh.writes(), [], "a tab opened after the end writes nothing of it");
  await fresh.tab.evaluate(() => window.__NUVRA__.invoke("delete_channel_binding", { expertId: "visual" }));
  await fresh.tab.close();
}

test("a bot's paid picture whose page closes during the generation is followed and answered once by the page opened again", { timeout: 300_000 }, async () => {
  const run = await heldBotDesign("runs-bot", "runs-1", "冬季羽绒服", "bot-closed");
  await run.a.tab.close();

  const b = await tabs.openTab();
  await open(b.tab, VISUAL);
  await takesTurnOver(b);
  await status(cardTitled(b.tab, POSTER), "正在执行").waitFor({ timeout: 30_000 });
  await settle(1000);
  await tabs.cloud.release("bot-closed");
  await status(cardTitled(b.tab, POSTER), "已完成").waitFor({ timeout: 60_000 });
  await answeredOnce(run, "runs-1");
  await b.tab.close();
});

test("a bot's paid picture that the program finished while no page was open is answered once by the next page, showing another expert", { timeout: 300_000 }, async () => {
  const run = await heldBotDesign("ended-bot", "ended-1", "春季风衣", "bot-ended");
  await run.a.tab.close();
  await tabs.cloud.release("bot-ended");
  await until(tabs.core, () => designs(run.earlier)[0]?.status === "completed", "the program finishing the design alone", 60_000);

  const b = await tabs.openTab();
  await open(b.tab, LEGAL);
  await takesTurnOver(b);
  await answeredOnce(run, "ended-1");
  await b.tab.close();
});

test("a bot's paid picture whose page closes while one tab watches the design and another shows another expert is answered once, whichever takes the turn over", { timeout: 300_000 }, async () => {
  const run = await heldBotDesign("watched-bot", "watched-1", "夏季凉鞋", "bot-watched");
  const b = await tabs.openTab();
  await open(b.tab, VISUAL);
  await status(cardTitled(b.tab, POSTER), "正在执行").waitFor({ timeout: 30_000 });
  const c = await tabs.openTab();
  await open(c.tab, LEGAL);
  await run.a.tab.close();
  await until(tabs.core, () => [b, c].some((tab) => tab.sent.some((call) => call.name === "begin_channel_message")), "a tab taking the bot's turn over", 60_000);
  await settle(1000);
  await tabs.cloud.release("bot-watched");
  await answeredOnce(run, "watched-1");
  await status(cardTitled(b.tab, POSTER), "已完成").waitFor({ timeout: 30_000 });
  await b.tab.close();
  await c.tab.close();
});
