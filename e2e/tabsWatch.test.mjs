// A tab that has a conversation open while another tab works in it, against the real core and the local
// cloud stand-in: it shows each turn the other tab begins as it begins and follows it to its end, sends
// nothing to the expert meanwhile, and its cancel reaches the turn the other tab runs.

import { test } from "node:test";
import assert from "node:assert/strict";
import { saveScreenshot } from "./core.mjs";
import { CONTRACT, COPYWRITER, LEGAL, SCRIPT, cardTitled, imageCharges, lastCard, open, settle, startHeldTurn, status, tabsForTests, watchedDesign } from "./tabs.mjs";

const ELSEWHERE = "该员工正在另一个页面处理消息，本页面显示其进度，完成后可继续发送。";
const HELD_ELSEWHERE = "此任务已由另一个页面接手，本页面不再执行，只显示它的进度。";
// How soon a watching tab shows what the other tab stored.
const SHOWN_MS = 10_000;

const tabs = tabsForTests("tabs.watch@example.com", 20_000);

const byTestId = (tab, id) => tab.locator(`[data-testid="${id}"]`);

test("a tab with the conversation open shows the script another tab begins in it and follows it to its end, also below an earlier reply", { timeout: 360_000 }, async () => {
  const b = await tabs.openTab();
  await open(b.tab, COPYWRITER);
  const a = await tabs.openTab();
  for (const round of [1, 2]) {
    const replies = await byTestId(b.tab, "assistant-message").count();
    await startHeldTurn(tabs, a.tab, SCRIPT, `script-${round}`);
    // B shows the request and its card running within seconds, each card once.
    await byTestId(b.tab, "user-message").nth(round - 1).waitFor({ timeout: SHOWN_MS });
    const card = b.tab.locator('[data-testid="task-card"]').nth(round - 1);
    await status(card, "正在执行").waitFor({ timeout: SHOWN_MS });
    assert.equal(await b.tab.locator('[data-testid="task-card"]').count(), round);
    // Its composer sends nothing to the expert meanwhile, and says why.
    await byTestId(b.tab, "turn-elsewhere").getByText(ELSEWHERE, { exact: true }).waitFor({ timeout: SHOWN_MS });
    await byTestId(b.tab, "composer-input").fill("同时再写一个");
    assert.equal(await byTestId(b.tab, "send-button").isDisabled(), true);
    if (round === 2) await saveScreenshot(b.tab, "tabs-watching-a-turn");

    await tabs.cloud.release(`script-${round}`);
    await status(cardTitled(a.tab, SCRIPT.title), "已完成").waitFor({ timeout: 60_000 });
    await status(card, "已完成").waitFor({ timeout: SHOWN_MS });
    await byTestId(b.tab, "assistant-message").nth(replies).waitFor({ timeout: SHOWN_MS });
    // Once A's turn is over, B may send again.
    await byTestId(b.tab, "send-button").and(b.tab.locator(":enabled")).waitFor({ timeout: SHOWN_MS });
    assert.equal(await byTestId(b.tab, "turn-elsewhere").count(), 0);
    await byTestId(b.tab, "composer-input").fill("");
  }
  assert.deepEqual(b.writes(), []);
  assert.equal(tabs.sql("SELECT count(*) AS n FROM messages WHERE role = 'user'")[0].n, 2, "one message per turn");
  await a.tab.close();
  await b.tab.close();
});

// A legal card stands for a task of the program, which the turn makes after routing, not for a stored card.
test("a tab with the legal conversation open shows the contract draft another tab begins, its card as soon as it is made", { timeout: 240_000 }, async () => {
  const b = await tabs.openTab();
  await open(b.tab, LEGAL);
  const a = await tabs.openTab();
  await startHeldTurn(tabs, a.tab, CONTRACT, "contract");
  const card = lastCard(b.tab, "legal-task-card");
  await status(card, "正在执行").waitFor({ timeout: SHOWN_MS });
  await tabs.cloud.release("contract");
  await status(lastCard(a.tab, "legal-task-card"), "已完成").waitFor({ timeout: 120_000 });
  await status(card, "已完成").waitFor({ timeout: SHOWN_MS });
  await byTestId(b.tab, "assistant-message").first().waitFor({ timeout: SHOWN_MS });
  assert.deepEqual(b.writes(), []);
  await a.tab.close();
  await b.tab.close();
});


test("a cancel pressed in the tab that watches a paid design stops it: both tabs show it cancelled, nothing is delivered or kept", { timeout: 240_000 }, async () => {
  const { a, b, running, watched } = await watchedDesign(tabs, "秋季风衣", "paid");
  await watched.getByRole("button", { name: "取消任务" }).click();
  await status(watched, "已取消").waitFor({ timeout: SHOWN_MS });
  // The tab that runs it stops it as it stops its own cancel, before the paid request has answered.
  await status(running, "已取消").waitFor({ timeout: SHOWN_MS });
  await tabs.cloud.release("paid");
  await byTestId(a.tab, "turn-error").getByText("图片任务已取消。", { exact: true }).waitFor({ timeout: 60_000 });
  await settle(3000);
  for (const card of [running, watched]) assert.equal(await card.locator(".run-status").textContent(), "已取消");
  assert.equal(await b.tab.getByText(HELD_ELSEWHERE).count(), 0, "the watching tab's cancel is not refused");

  const [{ task_id: taskId }] = tabs.sql("SELECT task_id FROM messages WHERE id LIKE 'visual-task-snapshot-design-%'");
  assert.deepEqual(tabs.sql(`SELECT status FROM tasks WHERE id = '${taskId}'`), [{ status: "cancelled" }]);
  assert.match(tabs.sql(`SELECT content FROM messages WHERE id = 'visual-task-snapshot-${taskId}'`)[0].content, /"status":"cancelled"/);
  // Nothing delivered and no picture kept; the paid request had gone out, and the stand-in charged it once.
  assert.equal(tabs.sql(`SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND task_id = '${taskId}'`)[0].n, 0);
  assert.deepEqual(tabs.workspaceFiles(".png"), []);
  assert.deepEqual(await imageCharges(a.tab), [`${taskId}:image-batch`]);
  assert.deepEqual(b.writes(), []);
  await a.tab.close();
  await b.tab.close();
});
