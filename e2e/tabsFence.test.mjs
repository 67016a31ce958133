// A turn lost while its tab could not hear makes nothing more, paid work least of all. Tab A runs a turn
// through a proxy, its route call held at the stand-in; then A goes deaf (its timers stopped, its event
// stream cut) past its claim's lease, and another tab takes the turn over. When A's route answer comes
// back, A carries on as far as the program lets it: every task the turn would make is made under the
// turn's claim, which the program knows was taken over, so the priced design never starts. The same for a
// bot turn, which the program offers to the other tab and which is answered once, with one picture, also
// when that tab reads the conversation again while it runs the turn.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { CHAT_PATH } from "./cloud.mjs";
import { saveScreenshot, startStreamCutter } from "./core.mjs";
import { VISUAL, bindVisualBot, dropBotMessage, generations, lastCard, open, settle, status, stopTimers, tabsForTests } from "./tabs.mjs";
import { visualDecision } from "./visualPage.mjs";

const LEASE_MS = 3000;
const loopback = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-fence-bots-"));
const tabs = tabsForTests("fence.seller@example.com", LEASE_MS, { NUVRA_CHANNEL_LOOPBACK: loopback, NUVRA_DEV_CHANNEL_RETRY_MS: "500" });

const POSTER = { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: "中秋月饼促销海报，暖色调", count: 1, aspectRatio: "1:1" };

// Tab A through a proxy that can cut its event stream, closed when the test ends however it ends.
async function tabBehindProxy(t) {
  const proxy = await startStreamCutter(tabs.core);
  t.after(() => proxy.close());
  return { a: await tabs.openTab(proxy.url), proxy };
}

// Resolves once the tab has the program's answer to a call of `command`.
function answered(tab, command) {
  return tab.waitForResponse((response) => new URL(response.url()).pathname === `/ipc/${command}`, { timeout: 120_000 });
}

// A's turn once its route answer came back: whatever it went on to send, the paid run is not among it, and
// a preview it asked for was refused by the program.
async function stoppedByTheProgram(a, routed) {
  await routed;
  await settle(2 * LEASE_MS);
  assert.ok(!a.sent.some((call) => call.name === "run_ecommerce_design"), "the lost tab never asks for the paid run");
  assert.ok(!a.sent.some((call) => call.name === "preview_ecommerce_design") || a.refused.includes("preview_ecommerce_design"),
    `a preview the lost tab asked for is refused: ${a.refused}`);
}

test("a design turn lost while its tab slept through the route call runs no paid design", { timeout: 240_000 }, async (t) => {
  const tasks = () => tabs.sql("SELECT count(*) AS n FROM tasks")[0].n;
  const made = tasks();
  const { a, proxy } = await tabBehindProxy(t);
  await open(a.tab, VISUAL);
  await tabs.cloud.queueModelReply(visualDecision({ route: "direct_image" }, POSTER), "deaf-route");
  await a.tab.locator('[data-testid="composer-input"]').fill("帮我做一张中秋海报");
  await a.tab.locator('[data-testid="composer-input"]').press("Enter");
  await tabs.cloud.requested(CHAT_PATH, 1);
  await status(lastCard(a.tab), "正在执行").waitFor({ timeout: 60_000 });

  const b = await tabs.openTab();
  await open(b.tab, VISUAL);
  await stopTimers(tabs.browser.context, a.tab);
  proxy.cut();
  // The turn's page is gone as far as the program knows: the other tab takes it over and ends it.
  await status(lastCard(b.tab), "执行失败").waitFor({ timeout: 60_000 });

  const routed = answered(a.tab, "route_visual_agent");
  await tabs.cloud.release("deaf-route");
  await stoppedByTheProgram(a, routed);
  assert.equal(await generations(tabs), 0, "no picture is generated");
  assert.equal(tasks(), made, "no design task is made");
  assert.equal(await status(lastCard(b.tab), "执行失败").count(), 1, "the other tab still shows the turn ended");
  await saveScreenshot(b.tab, "fence-lost-design-watcher");
  await a.tab.close();
  await b.tab.close();
});

// A bot message whose turn tab A runs until its route call, held at the stand-in; then A goes deaf, and the
// program offers the message to tab B once A's claim has lapsed. `slowB(b)` runs before the offer.
async function botTurnOffered(t, messageId, hold, slowB = async () => undefined) {
  const { a, proxy } = await tabBehindProxy(t);
  const bot = await bindVisualBot(a.tab, loopback, `bot-${messageId}`);
  const generated = await generations(tabs);

  await tabs.cloud.queueModelReply(visualDecision({ route: "direct_image" }, POSTER), hold);
  const outbox = dropBotMessage(bot, messageId, "做一张中秋月饼促销海报");
  await tabs.cloud.requested(CHAT_PATH, 1, 90_000);
  const b = await tabs.openTab();
  await slowB(b);
  await stopTimers(tabs.browser.context, a.tab);
  proxy.cut();

  // B routes the message again and answers it.
  await tabs.cloud.queueModelReply(visualDecision({ route: "direct_image" }, POSTER));
  for (const deadline = Date.now() + 120_000; !existsSync(outbox); await settle(250)) {
    assert.ok(Date.now() < deadline, "the other tab answered the bot");
  }
  const reply = JSON.parse(readFileSync(outbox, "utf8"));
  assert.equal(await generations(tabs), generated + 1, `the tab it was offered to made one picture; the bot got ${JSON.stringify(reply)}`);
  assert.equal(reply.deliveryId, messageId);
  return { a, b, bot, generated, reply };
}

async function unbind(tab) {
  await tab.evaluate(() => window.__NUVRA__.invoke("delete_channel_binding", { expertId: "visual" }));
}

test("a bot turn lost while its tab slept through the route call is answered once, by the tab it was offered to", { timeout: 300_000 }, async (t) => {
  const { a, b, bot, generated } = await botTurnOffered(t, "fence-1", "deaf-bot-route");

  const routed = answered(a.tab, "route_visual_agent");
  await tabs.cloud.release("deaf-bot-route");
  await stoppedByTheProgram(a, routed);
  assert.equal(await generations(tabs), generated + 1, "the lost tab made none");
  assert.deepEqual(readdirSync(path.join(bot, "outbox")).filter((name) => name.endsWith(".json")), ["fence-1.json"]);
  await unbind(b.tab);
  await a.tab.close();
  await b.tab.close();
});

// The tab the message is offered to follows the conversation A ran it in, and reads it again once A has let
// go: here that reading is slow, so that the turn replaces its card by the design's meanwhile, and the
// paid run is slow, so that the turn is still under way when the reading ends. The reading leaves the
// turn's own work to it: the message is offered once and answered by that turn with its picture.
test("a bot turn offered to a tab that reads its conversation meanwhile is answered by that turn", { timeout: 300_000 }, async (t) => {
  const slow = (tab, command, ms) =>
    tab.route((url) => url.pathname === `/ipc/${command}`, async (route) => {
      await settle(ms);
      await route.continue();
    });
  const { a, b, reply } = await botTurnOffered(t, "fence-2", "deaf-bot-route-2", async (tab) => {
    await open(tab.tab, VISUAL);
    // The last read of a visual conversation's opening, and the paid run.
    await slow(tab.tab, "get_recoverable_canvas_jobs", 2500);
    await slow(tab.tab, "run_ecommerce_design", 4000);
  });
  assert.equal(reply.attachments.length, 1, "the answer carries the picture");
  const [row] = tabs.sql("SELECT payload_json FROM channel_event_journal WHERE payload_json LIKE '%\"fence-2\"%'");
  assert.equal(JSON.parse(row.payload_json).interruptions, 1, "the message was offered again once, when A went");
  assert.equal(await status(lastCard(b.tab), "执行失败").count(), 0, "the turn's card is not shown as failed");
  await saveScreenshot(b.tab, "fence-offered-turn-read-meanwhile");
  await unbind(b.tab);
  await a.tab.close();
  await b.tab.close();
  await tabs.cloud.release("deaf-bot-route-2");
});
