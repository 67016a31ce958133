// A card shows what the program holds of its task. The only tab of a turn crashes as the turn's work ends
// (a deck whose reply is stored, a reverse analysis whose results the program fetched) and the page is
// opened again at once, with the default lease, so the crashed page still holds the turn for a while:
// the new tab shows the end the program holds from the start and keeps it, never running again and never
// failed, says nothing of another page (the crashed one is gone), and the next message goes at once.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { CHAT_PATH } from "./cloud.mjs";
import { typeAndSend, until } from "./core.mjs";
import { DECK, VISUAL, crash, open, startHeldTurn, status, tabsForTests } from "./tabs.mjs";
import { visualDecision } from "./visualPage.mjs";

// The program's own lease of a page's claims.
const DEFAULT_LEASE_MS = 30_000;
const TURNED_AWAY = "该员工正在另一个页面处理消息，本页面显示其进度，完成后可继续发送。";
const REVERSE = "视频反推分析";

const tabs = tabsForTests("tabs.ended@example.com", DEFAULT_LEASE_MS);

const cards = (tab) => tab.locator('[data-testid="task-card"]');

// What the tab shows of the card and its composer, looked at again and again until `done` settles: the
// card's states, whether a step showed failed, and whether the line of a turn run elsewhere stood.
async function watched(tab, card, done) {
  const seen = { states: new Set(), failedStep: false, elsewhere: false };
  let over = false;
  const result = done.finally(() => (over = true));
  while (!over) {
    for (const state of await card.locator(".run-status").allTextContents()) seen.states.add(state.trim());
    if (await card.locator("li.step.failed").count()) seen.failedStep = true;
    if (await tab.getByText(TURNED_AWAY).count()) seen.elsewhere = true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { ...seen, value: await result };
}

// Holds every call of the tab named `command` whose body `matches`: it never reaches the program, as if
// the tab died as it sent it. Resolves once one was held.
function holdCalls(tab, command, matches) {
  let held;
  const reached = new Promise((resolve) => (held = resolve));
  void tab.route(`**/ipc/${command}?*`, (route) => {
    if (matches(route.request().postData() ?? "")) held();
    else void route.continue();
  });
  return reached;
}

// A follow-up the expert answers in words: it goes at once, as the stand-in is asked.
async function followUpGoes(tab, replies) {
  const asked = (await tabs.cloud.chatRequests()).length;
  for (const reply of replies) await tabs.cloud.queueModelReply(reply);
  await typeAndSend(tab, "好的，谢谢");
  await tabs.cloud.requested(CHAT_PATH, asked + 1);
  return Date.now();
}

test("a deck whose only tab crashes as its reply is stored is shown completed in the page opened at once, and the next message goes at once", { timeout: 360_000 }, async () => {
  const decks = tabs.workspaceFiles(".pptx").length;
  const a = await tabs.openTab();
  // The card stored completed never reaches the program: the tab dies with it.
  const finalCardHeld = holdCalls(a.tab, "save_internal_task_snapshot", (body) => body.includes('\\"status\\":\\"completed\\"'));
  await startHeldTurn(tabs, a.tab, DECK, "deck-end");
  const [{ taskId }] = tabs.sql("SELECT task_id AS taskId FROM messages WHERE role = 'user' ORDER BY created_at_ms DESC LIMIT 1");
  await tabs.cloud.release("deck-end");
  await finalCardHeld;
  await until(tabs.core, () => tabs.sql(`SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND task_id = '${taskId}'`)[0].n === 1, "the deck's reply", 120_000);
  await crash(tabs.browser.context, a.tab);
  const crashedAt = Date.now();

  const b = await tabs.openTab();
  await open(b.tab, DECK.expert);
  await status(cards(b.tab).last(), "已完成").waitFor({ timeout: 30_000 });
  const card = cards(b.tab).nth((await cards(b.tab).count()) - 1);
  const decision = JSON.stringify({ route: "chat", ready: true, format: null, sourceAttachmentNames: [], documentTitle: null, confidence: 0.9, reply: null });
  const shown = await watched(b.tab, card, followUpGoes(b.tab, [decision, "不客气。"]));
  assert.deepEqual([...shown.states], ["已完成"], "completed from the opening on");
  assert.equal(shown.elsewhere, false, "no line of a turn run on another page");
  assert.ok(shown.value - crashedAt < DEFAULT_LEASE_MS, "the follow-up went before the crashed tab's lease could run out");
  assert.equal(tabs.workspaceFiles(".pptx").length, decks + 1, "one deck");
  assert.equal(tabs.sql(`SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND task_id = '${taskId}'`)[0].n, 1, "one reply");
  await b.tab.close();
});

test("a reverse analysis whose only tab dies once the program fetched its results is never shown failed, and ends with one reply and one job", { timeout: 300_000 }, async () => {
  const a = await tabs.openTab();
  await open(a.tab, VISUAL);
  const video = path.join(mkdtempSync(path.join(tmpdir(), "nuvra-e2e-ended-")), "连衣裙试穿.mp4");
  execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "color=c=teal:s=64x64:d=1", "-pix_fmt", "yuv420p", video]);
  await a.tab.locator('[data-testid="file-picker"]').setInputFiles([video]);
  await a.tab.locator('[data-testid="staged-attachment"]').first().waitFor();
  await tabs.cloud.queueModelReply(visualDecision({ route: "video_reverse" }, { operation: "video_reverse", sourceVideoName: "连衣裙试穿.mp4" }));
  // The results reach the program, which keeps them; their answer never reaches the tab, which dies.
  let fetched;
  const resultsFetched = new Promise((resolve) => (fetched = resolve));
  await a.tab.route("**/ipc/get_canvas_job_results?*", async (route) => {
    await route.fetch();
    fetched();
  });
  await typeAndSend(a.tab, "反推一下连衣裙试穿.mp4的拍法");
  await resultsFetched;
  await crash(tabs.browser.context, a.tab);

  const b = await tabs.openTab();
  await open(b.tab, VISUAL);
  const card = cards(b.tab).filter({ has: b.tab.locator(".card-title", { hasText: REVERSE }) }).last();
  const [{ taskId }] = tabs.sql("SELECT local_task_id AS taskId FROM canvas_job_links WHERE intent = 'video_reverse' ORDER BY created_at_ms DESC LIMIT 1");
  const replies = () => tabs.sql(`SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND task_id = '${taskId}'`)[0].n;
  const shown = await watched(b.tab, card, (async () => {
    await status(card, "已完成").waitFor({ timeout: 120_000 });
    await until(tabs.core, () => replies() === 1, "the analysis' reply", 120_000);
    await b.tab.getByText("手持杯子走出门口").last().waitFor({ timeout: 30_000 });
  })());
  assert.ok(!shown.states.has("执行失败"), `never failed: ${[...shown.states]}`);
  assert.equal(shown.failedStep, false, "no step shown failed");
  assert.equal(replies(), 1, "one reply");
  const jobs = (await tabs.cloud.call("GET", "/__control/requests")).body.requests.filter((request) => request.method === "POST" && request.path === "/api/v1/canvas/jobs");
  assert.equal(jobs.length, 1, "one job");
  await b.tab.close();
});
