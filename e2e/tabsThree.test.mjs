// Three tabs on one conversation: A runs a turn, B and C show it, and A is closed mid-turn. Of B and C
// exactly one takes the turn over (a deck is resumed, a legal draft is stopped as interrupted), the other
// follows it; within a minute both end on the state the program holds, without a reload, and only the
// tab that took the turn over writes anything of it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { typeAndSend } from "./core.mjs";
import { CONTRACT, DECK, INTERRUPTED, lastCard, open, settle, status, tabsForTests, watchedTurn } from "./tabs.mjs";

const LEASE_MS = 5000;
const A_MINUTE = 60_000;

const tabs = tabsForTests("three.seller@example.com", LEASE_MS);

// A runs the turn with its body held; B and C open it and show it running.
async function threeTabs(turn, hold, testId) {
  const [a, b, c] = await watchedTurn(tabs, turn, hold, (tab) => lastCard(tab, testId), 2);
  return { a, b, c };
}

// Of the two tabs left, the one that wrote something of the turn; the other wrote nothing.
function onlyOneWrote(b, c) {
  const writers = [b, c].filter((tab) => tab.writes().length > 0);
  assert.equal(writers.length, 1, `one tab took the turn over: ${JSON.stringify([b.writes().map((call) => call.name), c.writes().map((call) => call.name)])}`);
  return writers[0];
}

test("a deck whose tab is closed is resumed by one of the two tabs left, and both end completed", { timeout: 360_000 }, async () => {
  const { a, b, c } = await threeTabs(DECK, "three-deck", "task-card");
  await a.tab.close();

  await Promise.any([b, c].map((tab) => status(lastCard(tab.tab), "已完成").waitFor({ timeout: 240_000 })));
  for (const tab of [b, c]) {
    await status(lastCard(tab.tab), "已完成").waitFor({ timeout: A_MINUTE });
    assert.equal(await lastCard(tab.tab).locator(".card-note").count(), 0);
  }
  const writer = onlyOneWrote(b, c);
  assert.deepEqual(writer.outcomes(), ["success"]);
  assert.equal(tabs.workspaceFiles(".pptx").length, 1, "one deck");
  assert.equal(tabs.sql(`SELECT count(*) AS n FROM messages WHERE content LIKE '%"interrupted":true%'`)[0].n, 0);
  await tabs.cloud.release("three-deck");
  await b.tab.close();
  await c.tab.close();
});

test("a legal draft whose tab is closed is stopped by one of the two tabs left, and both show it interrupted", { timeout: 240_000 }, async () => {
  const { a, b, c } = await threeTabs(CONTRACT, "three-contract", "legal-task-card");
  const [{ id: taskId }] = tabs.sql("SELECT id FROM tasks WHERE id LIKE 'legal-answer-%' ORDER BY created_at_ms DESC LIMIT 1");
  await a.tab.close();

  for (const tab of [b, c]) {
    const card = lastCard(tab.tab, "legal-task-card");
    await status(card, "执行失败").waitFor({ timeout: A_MINUTE });
    assert.equal(await card.locator(".card-note").textContent(), INTERRUPTED);
  }
  const writer = onlyOneWrote(b, c);
  assert.ok(writer.writes().some((call) => call.name === "advance_legal_task" && call.args.outcome === "fail"), "the task is failed in the program");
  assert.equal(tabs.sql(`SELECT status FROM tasks WHERE id = '${taskId}'`)[0].status, "failed");
  // The held body comes late and changes nothing.
  await tabs.cloud.release("three-contract");
  await settle(2 * LEASE_MS);
  for (const tab of [b, c]) assert.equal(await status(lastCard(tab.tab, "legal-task-card"), "执行失败").count(), 1);
  assert.equal(tabs.workspaceFiles(".docx").length, 0, "the late body makes no file");
  await b.tab.close();
  await c.tab.close();
});

test("a deck whose tab closed while the program wrote its files is completed with them in every tab", { timeout: 360_000 }, async () => {
  const decks = tabs.workspaceFiles(".pptx").length;
  const a = await tabs.openTab();
  await open(a.tab, DECK.expert);
  // The program writes the deck whole, but its answer never reaches the tab, which is closed.
  let written;
  const writtenWhole = new Promise((resolve) => (written = resolve));
  await a.tab.route("**/ipc/generate_document_presentation?**", async (route) => {
    await route.fetch();
    written();
  });
  await typeAndSend(a.tab, DECK.request);
  await status(lastCard(a.tab), "正在执行").waitFor({ timeout: A_MINUTE });
  const b = await tabs.openTab();
  await open(b.tab, DECK.expert);
  await writtenWhole;
  await a.tab.close();
  assert.equal(tabs.workspaceFiles(".pptx").length, decks + 1);

  await status(lastCard(b.tab), "已完成").waitFor({ timeout: A_MINUTE });
  const c = await tabs.openTab();
  await open(c.tab, DECK.expert);
  for (const tab of [b.tab, c.tab]) {
    await status(lastCard(tab), "已完成").waitFor({ timeout: A_MINUTE });
    const reply = tab.locator('[data-testid="assistant-message"]').last();
    await reply.getByText("已同时保存可反复修改的 HTML/CSS 源文件。").waitFor();
    const files = await reply.locator(".media-name").allTextContents();
    assert.deepEqual(files.map((name) => name.split(".").at(-1)), ["pptx", "html"], "the reply carries the deck and its source");
  }
  assert.deepEqual(b.outcomes(), ["success"]);
  assert.equal(tabs.workspaceFiles(".pptx").length, decks + 1, "the deck is not made again");
  assert.equal(tabs.sql(`SELECT count(*) AS n FROM messages WHERE content LIKE '%"interrupted":true%'`)[0].n, 0);
  const keys = await tabs.chatKeys();
  assert.deepEqual(keys, [...new Set(keys)], "no model call is made again");
  await b.tab.close();
  await c.tab.close();
});
