// Reloading the page around the moments a turn's result is made, against the real core and the local
// cloud stand-in: while a legal or finance body is written, just after a body reply came back (the core
// may still be writing the file), and the instant the reply is stored. Whatever the instant, the card
// ends failed-interrupted or completed, a second reload agrees, nothing is made twice, and a file that
// was written is named on the card or carried by the reply.

import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { CHAT_PATH, startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, saveScreenshot, startBrowser, startCore, stopAll, switchOnTool, typeAndSend, until } from "./core.mjs";

const EMAIL = "reload.reply@example.com";
const PASSWORD = "password-2026";
const LEGAL = "电商法律专家";
const FINANCE = "电商财税咨询";
const DOCUMENT = "文档处理专家";
const COPYWRITER = "自媒体文案专家";
const INTERRUPTED = "页面关闭时任务已中断，可重新发送。";

let cloud;
let core;
let browser;
let page;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "回复刷新测试");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  browser = await startBrowser();
  page = await openSignedInPage(browser, core, EMAIL, PASSWORD, { width: 1350, height: 900 });
  for (const toolId of ["nuvra.copywriter.short_video", "office.docx.generate"]) {
    await invoke("set_tool_grant", { expertId: "copywriter", toolId, enabled: true });
  }
  await invoke("set_execution_mode", { expertId: "copywriter", mode: "auto" });
  await page.reload();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await open(LEGAL);
  await switchOnTool(page, "Word 文档");
  await open(FINANCE);
  await switchOnTool(page, "Excel 表格");
});

after(async () => {
  await stopAll({ browser, core, cloud });
});

beforeEach(async () => {
  await cloud.call("POST", "/__control/reset", {});
});

const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const invoke = (name, args) => page.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);
const workspaces = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant/workspaces");
const sql = (query) =>
  JSON.parse(
    execFileSync("sqlite3", ["-json", path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db"), query], {
      encoding: "utf8",
    }) || "[]",
  );

async function open(expert) {
  await page.getByRole("button", { name: expert }).first().click();
  await byTestId("composer-input").waitFor();
}

async function reopen(expert) {
  await page.reload();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await open(expert);
}

// The files a task wrote: those under a folder of the workspace named after it.
function filesOf(taskId) {
  const found = [];
  const walk = (dir, inTask) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full, inTask || entry.name === taskId);
      else if (inTask && /\.(docx|xlsx|pptx|pdf|html)$/.test(entry.name)) found.push(entry.name);
    }
  };
  if (existsSync(workspaces())) walk(workspaces(), false);
  return found.sort();
}

// Reloads the page (and opens `expert` again) once the core has answered the first call of `command`
// whose arguments pass `wanted`: at once, before the page hears the answer (`delayMs` null), or
// `delayMs` after the page got it. Resolves to those arguments.
async function reloadAfter(expert, command, wanted, delayMs) {
  // The call's own address, whatever its query (the call's id and claims) says.
  const pattern = (url) => url.pathname === `/ipc/${command}`;
  let fired;
  const called = new Promise((resolve) => (fired = resolve));
  let done = false;
  await page.route(pattern, async (route) => {
    const args = JSON.parse(route.request().postData() || "{}");
    if (done || !wanted(args)) return route.continue();
    done = true;
    const response = await route.fetch();
    if (delayMs === null) return fired({ args, held: route });
    await route.fulfill({ response });
    await new Promise((resolve) => setTimeout(resolve, delayMs));
    fired({ args, held: null });
  });
  const { args, held } = await called;
  await reopen(expert);
  // The held answer goes nowhere: the page that asked is gone.
  await held?.abort().catch(() => undefined);
  await page.unroute(pattern);
  return args;
}

// The model calls made for a task so far.
const callsFor = async (taskId) => (await cloud.chatRequests()).filter((call) => String(call.task_id).startsWith(taskId + ":")).length;

// The newest card of a kind: a task card or a legal task card.
const newestCard = (testId) => byTestId(testId).last();

// After a reload the card has ended: completed with its reply carrying every file the task wrote, or
// failed as interrupted and naming each of them. Answers what it found.
async function endedWithItsFiles(testId, taskId) {
  const card = newestCard(testId);
  const status = card.locator(".run-status");
  await status.filter({ hasText: /已完成|执行失败/ }).waitFor({ timeout: 60_000 });
  const word = (await status.textContent()).trim();
  // The core may still finish the file the closed page asked for; the card takes it as it lands.
  for (const deadline = Date.now() + 20_000; ; await new Promise((resolve) => setTimeout(resolve, 200))) {
    const files = filesOf(taskId);
    const shown = word === "已完成" ? await page.locator('[data-testid="assistant-message"]').last().textContent() : await card.textContent();
    const missing = files.filter((name) => !shown.includes(name));
    if (missing.length === 0) break;
    assert.ok(Date.now() < deadline, `${word}: ${missing.join("、")} written but not on the card or in the reply`);
  }
  if (word === "执行失败") assert.equal(await card.locator(".card-note").textContent(), INTERRUPTED);
  assert.ok(filesOf(taskId).length <= 1, `one file at most: ${filesOf(taskId).join("、")}`);
  return word;
}

// Turns whose body is written by the second model call (the router's decision comes first). The body
// is held, the page reloaded while it is asked, the body given late: the card ends failed as interrupted,
// the core task with it, and a second reload shows the same.
for (const turn of [
  { expert: LEGAL, request: "帮我起草一份采购合同 Word 文档", prefix: "legal-answer-" },
  { expert: FINANCE, request: "做一张本月利润表 Excel", prefix: "finance-answer-" },
]) {
  test(`${turn.expert}: a reload while the body is written ends the task as interrupted, in the card and the core`, { timeout: 180_000 }, async () => {
    await open(turn.expert);
    await cloud.queueReply({ method: "POST", path: CHAT_PATH, passThrough: true });
    await cloud.holdReply(CHAT_PATH, "body");
    await typeAndSend(page, turn.request);
    await cloud.requested(CHAT_PATH, 2);
    await newestCard("legal-task-card").locator(".run-status", { hasText: "正在执行" }).waitFor({ timeout: 30_000 });
    const [{ id: taskId }] = sql(`SELECT id FROM tasks WHERE id LIKE '${turn.prefix}%' ORDER BY created_at_ms DESC LIMIT 1`);

    for (const round of [1, 2]) {
      await reopen(turn.expert);
      const card = newestCard("legal-task-card");
      await card.locator(".run-status", { hasText: "执行失败" }).waitFor({ timeout: 60_000 });
      assert.equal(await card.locator(".card-note").textContent(), INTERRUPTED);
      // The page shows the interruption and then stores it in the core: on a slow machine a moment later.
      await until(core, async () => (await invoke("get_legal_task", { taskId })).status === "failed", "the core task failing");
      if (round === 1) {
        await saveScreenshot(page, `reload-interrupted-${turn.prefix.slice(0, -1)}`);
        await cloud.release("body");
      }
    }
    assert.deepEqual(filesOf(taskId), [], "the late body makes no file");
  });
}

// Word turns reloaded just after their body reply came back, while the core writes the file; each
// instant once. The core's task is the card's.
for (const turn of [
  { expert: DOCUMENT, request: "写一份连衣裙拍摄清单的Word文档", body: "-office-body", delays: [0, 150], testId: "task-card" },
  { expert: COPYWRITER, request: "写一个连衣裙的抖音短视频脚本", body: "-write", delays: [100], testId: "task-card" },
  { expert: LEGAL, request: "帮我起草一份采购合同 Word 文档", body: "-reason", delays: [100], testId: "legal-task-card" },
]) {
  test(`${turn.expert}: a reload just after the body reply never leaves a file the card does not name`, { timeout: 300_000 }, async () => {
    for (const delay of turn.delays) {
      await open(turn.expert);
      const reload = reloadAfter(turn.expert, "run_cloud_chat", (args) => String(args.stepId ?? "").endsWith(turn.body), delay);
      await typeAndSend(page, turn.request);
      const { taskId } = await reload;
      const calls = await callsFor(taskId);
      const first = await endedWithItsFiles(turn.testId, taskId);
      await reopen(turn.expert);
      assert.equal(await endedWithItsFiles(turn.testId, taskId), first, "a second reload agrees");
      assert.equal(await callsFor(taskId), calls, "nothing is asked again");
    }
  });
}

// A deck whose reply was just stored: the card comes back completed under its own title, never run again.
test("document: a deck reloaded the instant its reply is stored is made once", { timeout: 300_000 }, async () => {
  for (let round = 1; round <= 2; round++) {
    await open(DOCUMENT);
    const reload = reloadAfter(
      DOCUMENT,
      "save_message",
      (args) => args.message?.role === "assistant" && args.message?.kind === "task_card" && String(args.message?.taskId).startsWith("document-work-"),
      null,
    );
    await typeAndSend(page, "做一份连衣裙新品发布会PPT");
    const { message } = await reload;
    const calls = await callsFor(message.taskId);
    const stored = () => JSON.parse(sql(`SELECT content FROM messages WHERE id = 'visual-task-snapshot-${message.taskId}'`)[0].content);
    const title = stored().title;
    assert.notEqual(title, "文档处理");
    for (const again of [1, 2]) {
      if (again === 2) await reopen(DOCUMENT);
      const card = newestCard("task-card");
      await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 30_000 });
      assert.equal(await card.locator(".card-title").textContent(), title, `round ${round}.${again}: the card keeps its own title`);
      assert.equal(await callsFor(message.taskId), calls, `round ${round}.${again}: the deck is not asked for again`);
    }
    assert.equal(filesOf(message.taskId).filter((name) => name.endsWith(".pptx")).length, 1, `round ${round}: one deck`);
    assert.equal(stored().task.status, "completed", "the stored snapshot is completed");
  }
});
