// Reopening the visual designer's conversation against the real core and the local cloud stand-in: a
// pending confirmation comes back with its buttons and runs nothing by itself, a finished design comes
// back as a folded card with its picture, and a paid design cut off by a crash is resumed once and paid
// for once.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { legalDecision, startLocalCloud } from "./cloud.mjs";
import { saveScreenshot, signInByPassword, startBrowser, startCoreAt, stopAll } from "./core.mjs";
import { visualChat, visualDecision } from "./visualPage.mjs";

const EMAIL = "reopen.designer@example.com";
const PASSWORD = "password-2026";
const IMAGES = "/v1/images/generations";

let cloud;
let core;
let browser;
let page;
let home;

async function openPage() {
  await page.goto(core.url);
  await signInByPassword(page, EMAIL, PASSWORD);
}

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "恢复测试");
  home = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-reopen-"));
  core = await startCoreAt(home, [], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  browser = await startBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1350, height: 900 });
  await openPage();
});

after(async () => {
  await stopAll({ browser, core, cloud });
  rmSync(home, { recursive: true, force: true });
});

const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const database = () => path.join(home, "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db");
const sql = (query) => JSON.parse(execFileSync("sqlite3", ["-json", database(), query], { encoding: "utf8" }) || "[]");
const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function requests(route) {
  const answer = await cloud.call("GET", "/__control/requests");
  return answer.body.requests.filter((request) => request.path === route);
}

const posterDecision = (prompt) =>
  visualDecision({ route: "direct_image" }, { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt, count: 1, aspectRatio: "1:1" });
const { openVisual, setMode, send } = visualChat(() => page);

test("a preview waiting for confirmation comes back after a reload with its buttons, whatever the mode, and runs only when confirmed", { timeout: 240_000 }, async () => {
  await openVisual();
  await setMode("执行前确认");
  await cloud.queueModelReply(posterDecision("中秋月饼促销海报，暖色调"));
  await send("做一张中秋月饼促销海报");
  await page.locator(".design-preview-band .run-status", { hasText: "等待确认" }).waitFor({ timeout: 60_000 });
  // The band shows a moment before its confirmation is stored.
  for (let i = 0; i < 150 && sql("SELECT kind FROM visual_work_states").length === 0; i++) await settle(200);

  // Switching to mode auto is no answer to the confirmation.
  await setMode("自动执行");
  await page.reload();
  await openVisual();
  const band = page.locator(".design-preview-band").last();
  await band.getByRole("button", { name: "确认并执行" }).waitFor({ timeout: 30_000 });
  assert.ok(await band.getByRole("button", { name: "取消" }).isVisible());
  await settle(3000);
  assert.equal((await requests(IMAGES)).length, 0, "no picture is generated before the confirmation");
  assert.deepEqual(sql("SELECT kind FROM visual_work_states"), [{ kind: "image_confirmation" }]);

  await band.getByRole("button", { name: "确认并执行" }).click();
  await byTestId("task-card").last().locator(".result-band").getByText("结果验收通过").waitFor({ timeout: 120_000 });
  assert.equal((await requests(IMAGES)).length, 1);
});

test("a finished design comes back after a reload as a folded card with its picture", { timeout: 120_000 }, async () => {
  await page.reload();
  await openVisual();
  const card = byTestId("task-card").last();
  await card.locator(".result-band").getByText("1 张图片已保存").waitFor({ timeout: 30_000 });
  assert.equal(await card.locator(".execution-card.collapsed .run-status", { hasText: "已完成" }).count(), 1);
  assert.equal(await card.locator(".result-tiles img").count(), 1);
  assert.equal(await page.locator(".design-preview-band").count(), 0);
  await card.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "reopen-restored-design");
});

test("a legal consultation's card comes back after a reload from the core's task plan", { timeout: 120_000 }, async () => {
  await page.getByRole("button", { name: "电商法律专家" }).first().click();
  await byTestId("composer-input").waitFor();
  await cloud.queueModelReply(legalDecision({ route: "legal", searchQuery: "逾期交货 违约金" }));
  await cloud.queueModelReply("## 结论\n可以主张违约金 [K1]。\n\n## 法律依据\n合同约定 [K1]。\n\n## 分析\n核对期限。\n\n## 建议\n书面催告。\n\n## 风险提示\n过高可调整。");
  await send("供应商逾期交货，我能要求违约金吗？");
  await byTestId("legal-task-card").last().locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 60_000 });

  await page.reload();
  await page.getByRole("button", { name: "电商法律专家" }).first().click();
  const card = byTestId("legal-task-card").last();
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 30_000 });
  assert.equal(await card.locator(".card-title").textContent(), "法律咨询分析");
  assert.equal(await card.locator(".execution-card.collapsed").count(), 1, "a finished legal card comes back folded");
  assert.equal(await byTestId("legal-task-card").count(), 1);
});

test("a paid design cut off by a crash is resumed once after the restart and paid for once", { timeout: 300_000 }, async () => {
  await cloud.call("POST", "/__control/reset", {});
  await openVisual();
  await setMode("自动执行");
  // The cloud takes the request (and charges it) but answers only after the program is gone.
  await cloud.queueReply({ method: "POST", path: IMAGES, passThrough: true, delayMs: 20_000 });
  await cloud.queueModelReply(posterDecision("国庆家电促销海报，蓝色调"));
  await send("做一张国庆家电促销海报");

  let taskId;
  for (const deadline = Date.now() + 60_000; !taskId; await settle(200)) {
    assert.ok(Date.now() < deadline, "the design reaches the paid request and its card records the checkpoint");
    const [row] = sql("SELECT task_id AS taskId FROM messages WHERE kind = 'task_card' AND content LIKE '%国庆家电%' AND content LIKE '%direct_image_2%'");
    if (row && (await requests(IMAGES)).length === 1) taskId = row.taskId;
  }
  await core.kill();
  assert.deepEqual(sql(`SELECT status FROM tasks WHERE id = '${taskId}'`), [{ status: "running" }]);

  core = await startCoreAt(home, [], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  assert.deepEqual(sql(`SELECT status FROM tasks WHERE id = '${taskId}'`), [{ status: "queued" }]);
  await openPage();
  await openVisual();
  const card = byTestId("task-card").last();
  await card.locator(".result-band").getByText("结果验收通过").waitFor({ timeout: 120_000 });
  assert.deepEqual(sql(`SELECT status FROM tasks WHERE id = '${taskId}'`), [{ status: "completed" }]);
  const [hidden] = sql(`SELECT id FROM messages WHERE task_id = '${taskId}' AND kind = 'tool_result'`);
  assert.ok(hidden, "the recovered pictures are delivered into the conversation");

  // Opening again resumes nothing more.
  await page.reload();
  await openVisual();
  await byTestId("task-card").last().locator(".result-band").getByText("1 张图片已保存").waitFor({ timeout: 30_000 });
  const sent = await requests(IMAGES);
  assert.equal(sent.length, 2, "the cut-off request and the recovery's one");
  const key = (request) => request.headers.find(([name]) => name.toLowerCase() === "idempotency-key")?.[1];
  assert.equal(key(sent[0]), key(sent[1]));

  const { token } = await cloud.login(EMAIL, PASSWORD);
  const usage = await cloud.call("GET", "/api/cloud/usage?limit=100", undefined, token);
  const charges = usage.body.items.filter((item) => item.kind === "image_generation" && item.task_id === key(sent[0]));
  assert.equal(charges.length, 1, "the picture is charged once");
});
