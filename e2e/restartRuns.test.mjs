// A tab left open through a quick restart (the program killed and started again at once) while the program
// runs work that it goes on with once the page is loaded again: a video job the page follows, a deck whose
// model call the stop cut. The old tab never shows that work failed (no 执行失败, no step marked failed,
// and no sign-out, although the new run holds no session): its card says that the program restarted. After
// the reload the work ends once: the video downloaded from its one job, the deck made into one PPTX.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { CHAT_PATH, startLocalCloud } from "./cloud.mjs";
import {
  signedInAsNeeded,
  startBrowser,
  startCoreAt,
  stopAll,
  tabThroughQuickRestarts,
  typeAndSend,
  until,
} from "./core.mjs";
import { visualChat, visualDecision } from "./visualPage.mjs";

const EMAIL = "restart.runs@example.com";
const PASSWORD = "password-2026";
const RESTARTED = "Orvane电商助手程序已重新启动，请刷新本页面后继续。";
const RECOVERS = "Orvane电商助手程序已重新启动，这项任务正在恢复，不会重复扣费；请刷新本页面后查看结果。";
const FAILED = "执行失败";
const SIGNED_OUT = "登录状态已失效";
const STEP_CUT = "这一步没有完成";

let cloud;
let home;
let core;
let browser;
let bookmark;

const byTestId = (tab, id) => tab.locator(`[data-testid="${id}"]`);
const env = () => ({ NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
const database = () => path.join(home, "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db");
const sql = (query) => JSON.parse(execFileSync("sqlite3", ["-json", database(), query], { encoding: "utf8" }) || "[]");
const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "重启店主");
  home = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-home-"));
  core = await startCoreAt(home, [], env());
  bookmark = core.url;
  browser = await startBrowser();
});

after(async () => {
  await stopAll({ browser, core, cloud });
  rmSync(home, { recursive: true, force: true });
});

async function crashAndRestart() {
  await core.kill();
  core = await startCoreAt(home, ["--listen", new URL(bookmark).host], env());
}

// The card's run states, whether a step of it showed failed, and the texts of `texts` the tab showed,
// looked at for `ms` after the card shows `note`.
async function watchedAfterRestart(tab, card, note, texts, ms) {
  await byTestId(tab, "core-link-banner").getByText(RESTARTED).waitFor({ timeout: 30_000 });
  await card.locator(".card-note", { hasText: note }).waitFor({ timeout: 60_000 });
  const seen = { states: new Set(), failedStep: false, texts: new Set() };
  for (const deadline = Date.now() + ms; Date.now() < deadline; await settle(250)) {
    for (const state of await card.locator(".run-status").allTextContents()) seen.states.add(state.trim());
    if (await card.locator("li.step.failed").count()) seen.failedStep = true;
    const body = await tab.locator("body").innerText();
    for (const text of texts) if (body.includes(text)) seen.texts.add(text);
  }
  return { states: [...seen.states], failedStep: seen.failedStep, texts: [...seen.texts] };
}

async function reloaded(tab, expert) {
  await byTestId(tab, "core-link-banner").getByRole("button", { name: "刷新页面" }).click();
  await signedInAsNeeded(tab, EMAIL, PASSWORD);
  await tab.getByRole("button", { name: expert }).first().click();
  await byTestId(tab, "composer-input").waitFor();
}

test("a video job followed while the program restarts is never shown failed; reloaded, its one job is followed to the file", { timeout: 360_000 }, async (t) => {
  await cloud.call("POST", "/__control/reset", {});
  const tab = await tabThroughQuickRestarts(t, browser, core, EMAIL, PASSWORD);
  await tab.evaluate(() => window.__NUVRA__.invoke("set_execution_mode", { expertId: "visual", mode: "auto" }));
  const { openVisual, setSkill } = visualChat(() => tab);
  await openVisual();
  await setSkill("Nuvra H3 视频设计", true);
  await cloud.queueModelReply(visualDecision({ route: "direct_video" }, { operation: "video_generate", prompt: "连衣裙旋转展示", duration: 5 }));
  await typeAndSend(tab, "做一个连衣裙旋转展示视频");
  const links = () => sql("SELECT local_task_id AS taskId, job_id AS jobId FROM canvas_job_links WHERE intent = 'video_generate'");
  await until(core, () => links().length === 1, "the video's job is linked to its task", 60_000);
  const [{ taskId, jobId }] = links();
  // The job is followed: read once (queued; it runs from then on), then the program restarts.
  await cloud.requested(`/v1/videos/${jobId}`, 1, 60_000);
  const card = byTestId(tab, "task-card").filter({ has: tab.locator(".card-title", { hasText: "视频生成" }) }).last();
  await crashAndRestart();

  // Longer than the next two reads of the job, which the program's new run refuses (it holds no session).
  const shown = await watchedAfterRestart(tab, card, RECOVERS, [FAILED, SIGNED_OUT], 15_000);
  assert.deepEqual(shown.texts, [], "nothing failed, nobody signed out");
  assert.deepEqual(shown.states, ["正在执行"]);
  assert.equal(shown.failedStep, false, "no step shown failed");
  assert.equal(await byTestId(tab, "sign-in-screen").count(), 0, "the old tab stays signed in");

  await reloaded(tab, "电商美工专家");
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 120_000 });
  const replies = () => sql(`SELECT count(*) AS n FROM messages WHERE task_id = '${taskId}' AND content = '视频已生成并下载，共 1 个文件。'`)[0].n;
  await until(core, () => replies() >= 1, "the video's reply");
  assert.equal(replies(), 1);
  const requests = (await cloud.call("GET", "/__control/requests")).body.requests;
  assert.equal(requests.filter((request) => request.method === "POST" && request.path === "/v1/videos").length, 1, "one job");
});

test("a deck whose model call the program's restart cut is never shown failed in the old tab; reloaded, it is made once", { timeout: 420_000 }, async (t) => {
  await cloud.call("POST", "/__control/reset", {});
  const pptx = () => sql("SELECT count(*) AS n FROM attachments WHERE name LIKE '%.pptx'")[0].n;
  const decks = pptx();
  const tab = await tabThroughQuickRestarts(t, browser, core, EMAIL, PASSWORD);
  await tab.getByRole("button", { name: "文档处理专家" }).first().click();
  await byTestId(tab, "composer-input").waitFor();
  await cloud.queueReply({ method: "POST", path: CHAT_PATH, passThrough: true });
  await cloud.holdReply(CHAT_PATH, "restart-deck");
  t.after(() => cloud.release("restart-deck"));
  await typeAndSend(tab, "做一份连衣裙新品发布会PPT");
  await cloud.requested(CHAT_PATH, 2);
  const card = byTestId(tab, "task-card").last();
  await card.locator(".run-status", { hasText: "正在执行" }).waitFor({ timeout: 60_000 });
  await crashAndRestart();

  const shown = await watchedAfterRestart(tab, card, RESTARTED, [FAILED, STEP_CUT], 10_000);
  assert.deepEqual(shown.texts, [], "nothing failed");
  assert.deepEqual(shown.states, ["正在执行"]);
  assert.equal(shown.failedStep, false, "no step shown failed");

  await reloaded(tab, "文档处理专家");
  await byTestId(tab, "task-card").last().locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 240_000 });
  assert.equal(pptx(), decks + 1, "one deck");
});
