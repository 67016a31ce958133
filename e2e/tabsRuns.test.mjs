// A paid run that the program carries on by itself is the program's, whichever page drives its turn. Tab A
// asks for a poster whose paid request the stand-in holds, and goes (closed, or asleep past its lease) while
// the picture is made; the page that drives the turn next (a tab that watched it, or the page opened again
// in a new tab) takes the design over, follows the program's run to its end and delivers what it made once:
// every tab shows it completed, one picture generated, one charge. Tabs that lose a simultaneous confirmation show the run as
// the winner runs it, and their "being handled elsewhere" line goes when that run ends.

import { test } from "node:test";
import assert from "node:assert/strict";
import { startStreamCutter, typeAndSend, until } from "./core.mjs";
import { IMAGES, VISUAL, cardTitled, generations, imageCharges, open, pauseTab, settle, status, tabsForTests, watchedDesign, watchesRunning } from "./tabs.mjs";
import { visualDecision } from "./visualPage.mjs";

const LEASE_MS = 3000;
const POSTER = "Nuvra海报设计";
const ELSEWHERE = "该员工正在另一个页面处理消息，本页面显示其进度，完成后可继续发送。";
// How soon a tab shows what another tab or the program stored.
const SHOWN_MS = 10_000;

const tabs = tabsForTests("tabs.runs@example.com", LEASE_MS);

const posterDecision = (subject) =>
  visualDecision({ route: "direct_image" }, { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: `${subject}上新海报`, count: 1, aspectRatio: "1:1" });

// The newest design task of the store.
const newestDesign = () => tabs.sql("SELECT id FROM tasks WHERE id LIKE 'design-%' ORDER BY created_at_ms DESC LIMIT 1")[0].id;

// Resolves once the tab has asked the program for the task as its own (it takes the design over).
const takesOver = (tab, taskId) =>
  until(tabs.core, () => tab.sent.some((call) => call.name === "renew_task_claims" && call.args.taskIds.includes(taskId)), `a tab taking ${taskId} over`, 60_000);

// The design ended once: completed in the store, one delivery message, one picture made and charged once,
// and every tab given shows it completed (a tab opened now too).
async function deliveredOnce(taskId, shown) {
  const fresh = await tabs.openTab();
  await open(fresh.tab, VISUAL);
  for (const tab of [...shown, fresh.tab]) await status(cardTitled(tab, POSTER), "已完成").waitFor({ timeout: 60_000 });
  await settle(3000);
  assert.deepEqual(tabs.sql(`SELECT status FROM tasks WHERE id = '${taskId}'`), [{ status: "completed" }]);
  const deliveries = tabs.sql(`SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND task_id = '${taskId}'`)[0].n;
  assert.equal(deliveries, 1, "one delivery message");
  assert.equal(await generations(tabs), 1, "one picture generated");
  const charges = (await imageCharges(fresh.tab)).filter((charge) => charge.startsWith(taskId));
  assert.deepEqual(charges, [`${taskId}:image-batch`], "one charge");
  assert.deepEqual(tabs.workspaceFiles(".png", taskId), ["海报-1.png"], "one picture kept");
  assert.deepEqual(fresh.writes(), [], "a tab opened after the end writes nothing of it");
  await fresh.tab.close();
}

test("a paid picture whose tab closes during the generation is delivered once by the tab that watched it", { timeout: 300_000 }, async () => {
  const { a, b, watched } = await watchedDesign(tabs, "冬季羽绒服", "closed-watched");
  const taskId = newestDesign();
  await a.tab.close();
  await takesOver(b, taskId);
  await settle(1000);
  await tabs.cloud.release("closed-watched");
  await status(watched, "已完成").waitFor({ timeout: 60_000 });
  await deliveredOnce(taskId, [b.tab]);
  await b.tab.close();
});

test("a paid picture whose only tab closes during the generation is delivered once by the page opened again", { timeout: 300_000 }, async () => {
  const a = await tabs.openTab();
  await open(a.tab, VISUAL);
  await tabs.cloud.queueModelReply(posterDecision("春季风衣"));
  await tabs.cloud.holdReply(IMAGES, "closed-alone");
  await typeAndSend(a.tab, "做一张春季风衣上新海报");
  await tabs.cloud.requested(IMAGES);
  await status(cardTitled(a.tab, POSTER), "正在执行").waitFor({ timeout: 60_000 });
  const taskId = newestDesign();
  await a.tab.close();

  const b = await tabs.openTab();
  await open(b.tab, VISUAL);
  await takesOver(b, taskId);
  await status(cardTitled(b.tab, POSTER), "正在执行").waitFor({ timeout: SHOWN_MS });
  await settle(1000);
  await tabs.cloud.release("closed-alone");
  await deliveredOnce(taskId, [b.tab]);
  await b.tab.close();
});

test("a paid picture whose tab sleeps past its lease is delivered once by the tab that took it over; the sleeper, woken, calls nothing failed", { timeout: 300_000 }, async (t) => {
  // The sleeping tab reaches the program through a proxy that cuts its event stream: as far as the
  // program knows, its page is gone.
  const proxy = await startStreamCutter(tabs.core);
  t.after(() => proxy.close());
  const a = await tabs.openTab(proxy.url);
  await open(a.tab, VISUAL);
  await tabs.cloud.queueModelReply(posterDecision("秋季长裙"));
  await tabs.cloud.holdReply(IMAGES, "slept");
  await typeAndSend(a.tab, "做一张秋季长裙上新海报");
  await tabs.cloud.requested(IMAGES);
  const running = cardTitled(a.tab, POSTER);
  await status(running, "正在执行").waitFor({ timeout: 60_000 });
  const taskId = newestDesign();
  const b = await tabs.openTab();
  await watchesRunning(b.tab, VISUAL, cardTitled(b.tab, POSTER));
  const wake = await pauseTab(tabs.browser.context, a.tab);
  proxy.cut();
  await takesOver(b, taskId);
  await settle(1000);
  await tabs.cloud.release("slept");
  await status(cardTitled(b.tab, POSTER), "已完成").waitFor({ timeout: 60_000 });

  proxy.restore();
  await wake();
  await status(running, "已完成").waitFor({ timeout: 60_000 });
  await settle(5000);
  assert.deepEqual(await a.tab.locator('[data-testid="turn-error"]').allTextContents(), [], "the woken tab reports no failure");
  await deliveredOnce(taskId, [a.tab, b.tab]);
  await a.tab.close();
  await b.tab.close();
});

test("three tabs confirming one preview together: one run, the others show it running within seconds, then its end", { timeout: 300_000 }, async () => {
  const invoke = (tab, name, args) => tab.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);
  const a = await tabs.openTab();
  await invoke(a.tab, "set_execution_mode", { expertId: "visual", mode: "confirm" });
  try {
    await a.tab.reload();
    await a.tab.locator('[data-testid="auth-gate"]').waitFor({ state: "detached", timeout: 20_000 });
    await open(a.tab, VISUAL);
    await tabs.cloud.queueModelReply(posterDecision("夏季凉鞋"));
    await typeAndSend(a.tab, "做一张夏季凉鞋上新海报");
    const bandOf = (tab) => tab.locator(".design-preview-band").last();
    await bandOf(a.tab).getByRole("button", { name: "确认并执行" }).waitFor({ timeout: 60_000 });
    // The confirmation is stored a moment after the band shows.
    await until(tabs.core, () => tabs.sql("SELECT kind FROM visual_work_states").length > 0, "the stored confirmation");
    const b = await tabs.openTab();
    const c = await tabs.openTab();
    for (const tab of [b.tab, c.tab]) {
      await open(tab, VISUAL);
      await bandOf(tab).getByRole("button", { name: "确认并执行" }).waitFor({ timeout: 30_000 });
    }
    const taskId = tabs.sql("SELECT task_id FROM visual_work_states")[0].task_id;

    await tabs.cloud.holdReply(IMAGES, "confirmed-together");
    const all = [a, b, c];
    // Each tab presses its button at the same moment of the wall clock: a few milliseconds apart.
    const at = Date.now() + 1000;
    await Promise.all(
      all.map((tab) =>
        tab.tab.evaluate((when) => {
          const band = [...document.querySelectorAll(".design-preview-band")].at(-1);
          const button = [...band.querySelectorAll("button")].find((item) => item.textContent.trim() === "确认并执行");
          setTimeout(() => button.click(), when - Date.now());
        }, at),
      ),
    );
    await tabs.cloud.requested(IMAGES);
    const started = Date.now();
    for (const tab of all) await status(cardTitled(tab.tab, POSTER), "正在执行").waitFor({ timeout: SHOWN_MS });
    assert.ok(Date.now() - started < SHOWN_MS, "every tab shows the run within seconds");
    const losers = all.filter((tab) => !tab.sent.some((call) => call.name === "run_ecommerce_design"));
    assert.equal(losers.length, 2, "one tab runs it");
    // The tabs turned away say why while the run goes on.
    for (const tab of losers) await tab.tab.getByText(ELSEWHERE).first().waitFor({ timeout: SHOWN_MS });

    await tabs.cloud.release("confirmed-together");
    for (const tab of all) await status(cardTitled(tab.tab, POSTER), "已完成").waitFor({ timeout: 60_000 });
    // The tabs turned away say so no more once the run has ended, and may send again.
    for (const tab of all) {
      await tab.tab.getByText(ELSEWHERE).waitFor({ state: "detached", timeout: SHOWN_MS });
      await tab.tab.locator('[data-testid="composer-input"]').fill("再做一张");
      await tab.tab.locator('[data-testid="send-button"]:enabled').waitFor({ timeout: SHOWN_MS });
      await tab.tab.locator('[data-testid="composer-input"]').fill("");
    }
    await deliveredOnce(taskId, []);
    for (const tab of all) await tab.tab.close();
  } finally {
    const tab = await tabs.openTab();
    await invoke(tab.tab, "set_execution_mode", { expertId: "visual", mode: "auto" });
    await tab.tab.close();
  }
});
