// Reloading the page while a turn's work runs, against the real core and the local cloud stand-in. The
// cloud holds the reply the running stage waits for; the page is reloaded during that stage. Afterwards
// each card either carries on to its result, or fails saying that its work stopped with the page, and a
// second reload shows the same. A cloud job whose creation may have reached the cloud is never offered
// for a resend: it is followed to its end.

import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { CHAT_PATH, startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, saveScreenshot, startBrowser, startCore, stopAll, typeAndSend, until } from "./core.mjs";
import { visualChat, visualDecision } from "./visualPage.mjs";

const EMAIL = "reload.seller@example.com";
const PASSWORD = "password-2026";
const VISUAL = "电商美工专家";
const DOCUMENT = "文档处理专家";
const COPYWRITER = "自媒体文案专家";
const INTERRUPTED = "页面关闭时任务已中断，可重新发送。";
const IMAGES = "/v1/images/generations";

let cloud;
let core;
let browser;
let page;
let fixtures;

before(async () => {
  fixtures = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-reload-"));
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "刷新测试");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  browser = await startBrowser();
  page = await openSignedInPage(browser, core, EMAIL, PASSWORD, { width: 1350, height: 900 });
  for (const toolId of ["nuvra.copywriter.short_video", "office.docx.generate"]) {
    await invoke("set_tool_grant", { expertId: "copywriter", toolId, enabled: true });
  }
  for (const expertId of ["visual", "copywriter"]) await invoke("set_execution_mode", { expertId, mode: "auto" });
  // The modes and switches are read when the page loads.
  await page.reload();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
});

after(async () => {
  await stopAll({ browser, core, cloud });
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

beforeEach(async () => {
  await cloud.call("POST", "/__control/reset", {});
});

const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const invoke = (name, args) => page.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);
const database = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db");
const sql = (query) => JSON.parse(execFileSync("sqlite3", ["-json", database(), query], { encoding: "utf8" }) || "[]");
const { setSkill } = visualChat(() => page);

async function open(expert) {
  await page.getByRole("button", { name: expert }).first().click();
  await byTestId("composer-input").waitFor();
}

async function reopen(expert) {
  await page.reload();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await open(expert);
}

const cardTitled = (title) => byTestId("task-card").filter({ has: page.locator(".card-title", { hasText: title }) }).last();

async function running(title) {
  await cardTitled(title).locator(".run-status", { hasText: "正在执行" }).waitFor({ timeout: 60_000 });
}

// Waits until the card's snapshot is stored as interrupted, so that the next opening reads it.
async function storedInterrupted(title) {
  const query = `SELECT count(*) AS n FROM messages WHERE role = 'system' AND content LIKE '%"title":"${title}"%' AND content LIKE '%"interrupted":true%'`;
  for (const deadline = Date.now() + 20_000; sql(query)[0].n === 0; await new Promise((resolve) => setTimeout(resolve, 100))) {
    assert.ok(Date.now() < deadline, `the snapshot of ${title} is stored as interrupted`);
  }
}

// Reloads during the running stage: the card fails with the interrupted line. The held reply then comes
// late and changes nothing; a second reload shows the same card.
async function reloadFindsInterrupted(expert, title, hold, screenshot) {
  await reopen(expert);
  for (const round of [1, 2]) {
    const card = cardTitled(title);
    await card.locator(".run-status", { hasText: "执行失败" }).waitFor({ timeout: 30_000 });
    assert.equal(await card.locator(".card-note").textContent(), INTERRUPTED);
    assert.equal(await byTestId("task-card").locator(".run-status", { hasText: "正在执行" }).count(), 0, "no card is left running");
    if (round === 2) break;
    await storedInterrupted(title);
    if (screenshot) {
      await card.scrollIntoViewIfNeeded();
      await saveScreenshot(page, screenshot);
    }
    await cloud.release(hold);
    await reopen(expert);
  }
}

test("visual preparation: a reload while the router is asked fails the card as interrupted", { timeout: 180_000 }, async () => {
  await open(VISUAL);
  await cloud.holdReply(CHAT_PATH, "route");
  await typeAndSend(page, "给这款连衣裙做一套详情图");
  await cloud.requested(CHAT_PATH);
  await running("视觉任务准备");
  await reloadFindsInterrupted(VISUAL, "视觉任务准备", "route", "reload-interrupted-preparation");
});

test("image: a design the core runs on after a reload is followed to its pictures, paid once", { timeout: 240_000 }, async () => {
  await open(VISUAL);
  await cloud.queueModelReply(
    visualDecision({ route: "direct_image" }, { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: "夏季连衣裙上新海报", count: 1, aspectRatio: "1:1" }),
  );
  await cloud.holdReply(IMAGES, "image");
  await typeAndSend(page, "做一张夏季连衣裙上新海报");
  await cloud.requested(IMAGES);
  await running("Nuvra海报设计");

  await reopen(VISUAL);
  const card = cardTitled("Nuvra海报设计");
  await card.locator(".run-status", { hasText: "正在执行" }).waitFor({ timeout: 30_000 });
  assert.equal(await card.locator(".card-note").count(), 0);
  await cloud.release("image");
  await card.locator(".result-band").getByText("1 张图片已保存").waitFor({ timeout: 60_000 });
  assert.equal(await card.locator(".result-tiles img").count(), 1);

  await reopen(VISUAL);
  const again = cardTitled("Nuvra海报设计");
  await again.locator(".result-band").getByText("1 张图片已保存").waitFor({ timeout: 30_000 });
  assert.equal(await again.locator(".run-status", { hasText: "已完成" }).count(), 1);
  const answer = await cloud.call("GET", "/__control/requests");
  assert.equal(answer.body.requests.filter((request) => request.path === IMAGES).length, 1, "the picture is asked for once");
});

// The requests of a cloud job's creation and reads: every creation under one idempotency key, and every
// read of one job, so that the stand-in holds exactly one job.
async function oneJob(createPath, readPrefix) {
  const answer = await cloud.call("GET", "/__control/requests");
  const key = (request) => request.headers.find(([name]) => name.toLowerCase() === "idempotency-key")?.[1];
  const creations = answer.body.requests.filter((request) => request.method === "POST" && request.path === createPath);
  assert.ok(creations.length >= 1, "the job is created");
  assert.equal(new Set(creations.map(key)).size, 1, "every creation carries one idempotency key");
  const reads = answer.body.requests.filter((request) => request.method === "GET" && request.path.startsWith(readPrefix));
  assert.equal(new Set(reads.map((request) => request.path.slice(readPrefix.length).split("/")[0])).size, 1, "one job is read");
}

// Reloads (`reloads` times in a row) while the job's creation is held at the cloud: the card never says
// that the work may be sent again, and follows the one job to its end. The held creation then comes, late.
async function reloadFollowsJob(title, hold, reloads) {
  for (let round = 0; round < reloads; round++) await reopen(VISUAL);
  const card = cardTitled(title);
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 90_000 });
  assert.equal(await card.getByText(INTERRUPTED).count(), 0, "the card offers no resend");
  await cloud.release(hold);
  await reopen(VISUAL);
  await cardTitled(title).locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 30_000 });
  assert.equal(await cardTitled(title).getByText(INTERRUPTED).count(), 0);
  assert.equal(await byTestId("task-card").locator(".run-status", { hasText: "正在执行" }).count(), 0);
  const interrupted = `SELECT count(*) AS n FROM messages WHERE role = 'system' AND content LIKE '%"title":"${title}"%' AND content LIKE '%"interrupted":true%'`;
  assert.equal(sql(interrupted)[0].n, 0, "no snapshot ever stored the card as interrupted");
}

test("video: a reload while the job is created follows that one job to the downloaded file", { timeout: 240_000 }, async () => {
  await open(VISUAL);
  await setSkill("Nuvra H3 视频设计", true);
  await cloud.queueModelReply(visualDecision({ route: "direct_video" }, { operation: "video_generate", prompt: "连衣裙旋转展示", duration: 5 }));
  await cloud.holdReply("/v1/videos", "video");
  await typeAndSend(page, "做一个连衣裙旋转展示视频");
  await cloud.requested("/v1/videos");
  await running("视频生成");
  await reloadFollowsJob("视频生成", "video", 1);
  await oneJob("/v1/videos", "/v1/videos/");
  const [link] = sql("SELECT local_task_id AS taskId FROM canvas_job_links WHERE intent = 'video_generate'");
  // The card may show the end a moment before its reply is stored.
  const replies = () => sql(`SELECT count(*) AS n FROM messages WHERE task_id = '${link.taskId}' AND content = '视频已生成并下载，共 1 个文件。'`)[0].n;
  await until(core, () => replies() >= 1, "the video's reply");
  assert.equal(replies(), 1);
});

test("video in mode confirm: confirmed, then reloaded twice in a row while the job is created, it is followed to its file", { timeout: 240_000 }, async () => {
  await invoke("set_execution_mode", { expertId: "visual", mode: "confirm" });
  try {
    await reopen(VISUAL);
    await setSkill("Nuvra H3 视频设计", true);
    await cloud.queueModelReply(visualDecision({ route: "direct_video" }, { operation: "video_generate", prompt: "连衣裙细节展示", duration: 5 }));
    await typeAndSend(page, "做一个连衣裙细节展示视频");
    const band = page.locator(".design-preview-band").last();
    await band.getByRole("button", { name: "确认并执行" }).waitFor({ timeout: 60_000 });
    await cloud.holdReply("/v1/videos", "confirmed-video");
    await band.getByRole("button", { name: "确认并执行" }).click();
    await cloud.requested("/v1/videos");
    await reloadFollowsJob("视频生成", "confirmed-video", 2);
    assert.equal(await page.getByRole("button", { name: "确认并执行" }).count(), 0, "nothing asks for a second confirmation");
    await oneJob("/v1/videos", "/v1/videos/");
  } finally {
    await invoke("set_execution_mode", { expertId: "visual", mode: "auto" });
  }
});

// Asks for the reverse analysis of a video staged in the composer (`name`, a second of `colour`) while the
// cloud holds its `held` request, and waits until that request has come and the card runs.
async function reverseHeldAt(name, colour, held, hold) {
  await open(VISUAL);
  const video = path.join(fixtures, name);
  execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", `color=c=${colour}:s=64x64:d=1`, "-pix_fmt", "yuv420p", video]);
  await byTestId("file-picker").setInputFiles([video]);
  await byTestId("staged-attachment").first().waitFor();
  await cloud.queueModelReply(visualDecision({ route: "video_reverse" }, { operation: "video_reverse", sourceVideoName: name }));
  await cloud.holdReply(held, hold);
  await typeAndSend(page, `反推一下${name}的拍法`);
  await cloud.requested(held);
  await running("视频反推分析");
}

test("reverse analysis: a reload while the job is created follows that one job to its reply", { timeout: 240_000 }, async () => {
  await reverseHeldAt("连衣裙上身.mp4", "teal", "/api/v1/canvas/jobs", "reverse-job");
  await reloadFollowsJob("视频反推分析", "reverse-job", 1);
  await page.getByText("手持杯子走出门口").last().waitFor();
  await oneJob("/api/v1/canvas/jobs", "/api/v1/canvas/jobs/");
  assert.equal((await cloud.call("GET", "/__control/requests")).body.requests.filter((request) => request.path === "/api/v1/canvas/uploads").length, 1, "the video is uploaded once");
});

test("reverse analysis: a reload while the video is uploaded fails the card as interrupted", { timeout: 180_000 }, async () => {
  await reverseHeldAt("连衣裙口播.mp4", "pink", "/api/v1/canvas/uploads", "upload");
  await reloadFindsInterrupted(VISUAL, "视频反推分析", "upload");
});

// Turns whose body comes from a model call after the routing call: the second call is held.
for (const turn of [
  { kind: "office", stage: "the Word body is written", expert: DOCUMENT, request: "写一份连衣裙拍摄清单的Word文档", title: "Word 文档生成" },
  {
    kind: "copywriting",
    stage: "the script is written",
    expert: COPYWRITER,
    request: "写一个连衣裙的抖音短视频脚本",
    title: "短视频脚本创作",
    screenshot: "reload-interrupted-script",
  },
]) {
  test(`${turn.kind}: a reload while ${turn.stage} fails the card as interrupted`, { timeout: 180_000 }, async () => {
    await open(turn.expert);
    await cloud.queueReply({ method: "POST", path: CHAT_PATH, passThrough: true });
    await cloud.holdReply(CHAT_PATH, turn.kind);
    await typeAndSend(page, turn.request);
    await cloud.requested(CHAT_PATH, 2);
    await running(turn.title);
    await reloadFindsInterrupted(turn.expert, turn.title, turn.kind, turn.screenshot);
  });
}

test("document: a deck reloaded mid-run is resumed to its file, once", { timeout: 300_000 }, async () => {
  await open(DOCUMENT);
  await cloud.queueReply({ method: "POST", path: CHAT_PATH, passThrough: true });
  await cloud.holdReply(CHAT_PATH, "deck");
  await typeAndSend(page, "做一份连衣裙新品发布会PPT");
  await cloud.requested(CHAT_PATH, 2);
  const card = byTestId("task-card").last();
  await card.locator(".run-status", { hasText: "正在执行" }).waitFor({ timeout: 60_000 });

  await reopen(DOCUMENT);
  const resumed = byTestId("task-card").last();
  await resumed.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 240_000 });
  assert.equal(await resumed.locator(".card-note").count(), 0);
  const [deck] = sql("SELECT count(*) AS n FROM attachments WHERE name LIKE '%.pptx'");
  assert.equal(deck.n, 1, "one deck is made");
  await cloud.release("deck");

  await reopen(DOCUMENT);
  await byTestId("task-card").last().locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 30_000 });
  assert.equal(await byTestId("task-card").locator(".run-status", { hasText: "正在执行" }).count(), 0);
});
