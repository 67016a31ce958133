// The visual designer's turn against the real core and the local cloud stand-in: the router's decisions
// are queued as model replies, the preview, the paid run and the images are the real thing.

import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, saveScreenshot, shownAbove, startBrowser, startCore, stopAll } from "./core.mjs";
import { visualChat, visualDecision as decision } from "./visualPage.mjs";

const EMAIL = "visual.designer@example.com";
const PASSWORD = "password-2026";

let cloud;
let core;
let browser;
let page;
// The video the controlled browser "captures" from a Douyin page: a real one-second MP4.
let captureFixture;

before(async () => {
  captureFixture = path.join(mkdtempSync(path.join(tmpdir(), "nuvra-e2e-capture-")), "探店原片.mp4");
  execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "color=c=orange:s=64x64:d=1", "-pix_fmt", "yuv420p", captureFixture]);
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "美工测试");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin, NUVRA_BROWSER_CAPTURE_FIXTURE: captureFixture });
  browser = await startBrowser();
  page = await openSignedInPage(browser, core, EMAIL, PASSWORD, { width: 1350, height: 900 });
});

after(async () => {
  await stopAll({ browser, core, cloud });
});

beforeEach(async () => {
  await cloud.call("POST", "/__control/reset", {});
});

const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const dataRoot = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant");
const sql = (query) => JSON.parse(execFileSync("sqlite3", ["-json", path.join(dataRoot(), "data/nuvra.db"), query], { encoding: "utf8" }) || "[]");

const queueModelReply = (text) => cloud.queueModelReply(text);

// A card reads "已完成" as soon as its work does; the hidden delivery message and the cleared work state
// come after it. Waits for the last of them.
async function workStateCleared(timeoutMs = 30_000) {
  await workStateIs([], "the work state is cleared once the results are delivered", timeoutMs);
}

// A confirmation band shows before its work state is stored; waits for the stored kinds to be `kinds`.
async function workStateIs(kinds, message, timeoutMs = 30_000) {
  const stored = () => sql("SELECT kind FROM visual_work_states").map((row) => row.kind);
  for (const deadline = Date.now() + timeoutMs; JSON.stringify(stored()) !== JSON.stringify(kinds); ) {
    assert.ok(Date.now() < deadline, `${message}: ${JSON.stringify(stored())}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const POSTER = { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: "中秋月饼促销海报，暖色调", count: 1, aspectRatio: "1:1" };

async function requests(pathPrefix) {
  const answer = await cloud.call("GET", "/__control/requests");
  return answer.body.requests.filter((request) => request.path.startsWith(pathPrefix));
}

const { openVisual, setMode, setSkill, send } = visualChat(() => page);

test("a chat decision is answered with its reply", { timeout: 120_000 }, async () => {
  await openVisual();
  const before = await byTestId("assistant-message").count();
  await queueModelReply(decision({ route: "chat", reply: "海报建议使用暖橙色与深红色搭配。" }));
  await send("中秋海报用什么颜色好");
  await byTestId("assistant-message").nth(before).waitFor({ timeout: 60_000 });
  assert.ok((await byTestId("assistant-message").nth(before).textContent()).includes("海报建议使用暖橙色与深红色搭配。"));
});

test("mode confirm: a poster stops at its priced preview; confirming runs it once and delivers verified images", { timeout: 240_000 }, async () => {
  await openVisual();
  await setMode("执行前确认");
  await queueModelReply(decision({ route: "direct_image" }, POSTER));
  await send("做一张中秋月饼促销海报");
  const band = page.locator(".design-preview-band").last();
  await band.locator(".run-status", { hasText: "等待确认" }).waitFor({ timeout: 60_000 });
  // The buttons come once the turn that made the preview has ended, a moment after its status.
  await band.getByRole("button", { name: "确认并执行" }).waitFor({ timeout: 30_000 });
  assert.ok(await band.getByRole("button", { name: "取消" }).isVisible());
  assert.equal((await requests("/v1/images/")).length, 0);
  await workStateIs(["image_confirmation"], "the confirmation is stored");

  await band.getByRole("button", { name: "确认并执行" }).click();
  const card = byTestId("task-card").last();
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 120_000 });
  await workStateCleared();
  assert.equal((await requests("/v1/images/generations")).length, 1);
  assert.deepEqual(sql("SELECT kind FROM visual_work_states"), []);
  const [hidden] = sql("SELECT id FROM messages WHERE content = '图片已生成并保存，共 1 张。' AND kind = 'tool_result'");
  assert.ok(hidden, "the hidden delivery message is stored");
  const files = sql(`SELECT local_path AS path, sha256 FROM attachments WHERE message_id = '${hidden.id}'`);
  assert.equal(files.length, 1);
  assert.equal(createHash("sha256").update(readFileSync(files[0].path)).digest("hex"), files[0].sha256);
  // The finished card folds to its result band with the verified picture.
  const result = card.locator(".result-band");
  await result.getByText("结果验收通过").waitFor({ timeout: 30_000 });
  assert.equal(await result.locator(".result-tiles > *").count(), 1);
  await result.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "visual-design-result");
});

// A detail set of five pictures, each with its own shot.
const DETAIL_SET = {
  operation: "detail_images",
  visualSkillId: "nuvra.visual.description_images",
  prompt: "保温杯详情页，五张竖图",
  count: 5,
  setType: "custom",
  shotPlan: ["核心卖点", "材质细节", "容量对比", "使用场景", "规格参数"].map((role) => ({
    role,
    title: role,
    prompt: `保温杯${role}展示`,
    acceptanceCriteria: `画面突出${role}`,
    factIds: [],
  })),
};

// The inspector's value of a row of its task details.
const taskDetail = (label) => byTestId("inspector").locator(".task-details > div", { hasText: label }).locator("dd");

// A cancelled card says so where it stood: no step it never ran is ticked, no progress it never made is
// claimed, and its price reads as an estimate nothing was charged for.
async function expectCancelledCard(card, stepCount, cost) {
  await card.locator(".run-status", { hasText: "已取消" }).waitFor({ timeout: 30_000 });
  assert.equal(await card.locator(".card-progress").textContent(), "0%");
  const steps = await card.locator("li.step").evaluateAll((items) => items.map((item) => item.className));
  assert.deepEqual(steps, Array(stepCount).fill("step skipped"));
  assert.equal(await taskDetail("任务状态").textContent(), "已取消");
  assert.equal(await taskDetail("预计费用").textContent(), cost);
}

for (const [name, route, request] of [
  ["a poster", "direct_image", POSTER],
  ["a detail set of five pictures", "description_images", DETAIL_SET],
]) {
  test(`cancelling the preview of ${name} sends no generation request, and its card says cancelled, before and after a reload`, { timeout: 120_000 }, async () => {
    await openVisual();
    await setMode("执行前确认");
    await queueModelReply(decision({ route }, request));
    await send("做这组图片");
    const band = page.locator(".design-preview-band").last();
    await band.getByRole("button", { name: "取消" }).waitFor({ timeout: 60_000 });
    const price = (await band.locator(".preview-price").textContent()).trim();
    await workStateIs(["image_confirmation"], "the confirmation is stored");
    const [{ task_id: taskId }] = sql("SELECT task_id FROM visual_work_states");
    assert.match(price, /^\d[\d.,]* 点$/);
    await band.getByRole("button", { name: "取消" }).click();
    await page.getByText("已取消本次图片生成，未提交正式任务，也未产生图片生成费用。").last().waitFor({ timeout: 30_000 });
    assert.equal((await requests("/v1/images/")).length, 0);
    assert.deepEqual(sql("SELECT kind FROM visual_work_states"), []);

    const card = byTestId("task-card").last();
    await card.locator(".run-status", { hasText: "已取消" }).waitFor({ timeout: 30_000 });
    const stepCount = await card.locator("li.step").count();
    assert.ok(stepCount >= 5, `the design's steps are shown (${stepCount})`);
    await expectCancelledCard(card, stepCount, `已取消，未扣费（原预计 ${price}）`);
    await card.scrollIntoViewIfNeeded();
    await saveScreenshot(page, `visual-cancelled-${route}`);

    // The stored snapshot says cancelled where the preview stood, and a reload shows the same card.
    const snapshot = async () => {
      const [row] = sql(`SELECT content FROM messages WHERE id = 'visual-task-snapshot-${taskId}'`);
      return row ? JSON.parse(row.content).task : null;
    };
    for (const deadline = Date.now() + 10_000; (await snapshot())?.status !== "cancelled"; ) {
      assert.ok(Date.now() < deadline, `the snapshot is stored cancelled: ${JSON.stringify(await snapshot())}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.equal((await snapshot()).progress, 0);
    await page.reload();
    await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
    await openVisual();
    await expectCancelledCard(byTestId("task-card").last(), stepCount, "已取消，未扣费");
  });
}

test("cancelling a running design ends its card cancelled where it stood, not failed", { timeout: 180_000 }, async () => {
  await openVisual();
  await setMode("自动执行");
  // The paid request is held: the design is running when it is cancelled.
  await cloud.holdReply("/v1/images/generations", "generation");
  await queueModelReply(decision({ route: "direct_image" }, POSTER));
  await send("做一张中秋月饼促销海报");
  await cloud.requested("/v1/images/generations", 1, 120_000);
  const card = byTestId("task-card").last();
  await card.getByRole("button", { name: "取消任务" }).click();
  await card.locator(".run-status", { hasText: "已取消" }).waitFor({ timeout: 30_000 });
  await cloud.release("generation");
  // The run ends with the designer's answer to the cancelled task; the card stays as the user left it.
  await byTestId("turn-error").getByText("图片任务已取消。", { exact: true }).waitFor({ timeout: 60_000 });
  assert.equal(await card.locator(".run-status").textContent(), "已取消");
  assert.notEqual(await card.locator(".card-progress").textContent(), "100%");
  const steps = await card.locator("li.step").evaluateAll((items) => items.map((item) => item.className));
  assert.deepEqual(steps.slice(-2), ["step skipped", "step skipped"], JSON.stringify(steps));
  assert.ok(steps.includes("step done"), JSON.stringify(steps));
  // The paid request had gone out: the cloud's account decides what it costs.
  assert.match(await taskDetail("预计费用").textContent(), /^已取消，以云端结算为准（原预计 \d[\d.,]* 点）$/);
});

test("mode auto: the same poster request runs at once", { timeout: 240_000 }, async () => {
  await openVisual();
  await setMode("自动执行");
  await queueModelReply(decision({ route: "direct_image" }, POSTER));
  await send("做一张中秋月饼促销海报");
  const card = byTestId("task-card").last();
  await card.locator(".result-band").getByText("结果验收通过").waitFor({ timeout: 120_000 });
  assert.equal((await requests("/v1/images/generations")).length, 1);
  assert.equal(await page.locator(".design-preview-band").count(), 0);
});

test("mode auto: a 2K poster at 1:1 is delivered at the largest square size the designer takes", { timeout: 240_000 }, async () => {
  await openVisual();
  await setMode("自动执行");
  await queueModelReply(decision({ route: "direct_image" }, { ...POSTER, resolution: "2K" }));
  const before = await byTestId("task-card").count();
  await send("做一张 2K 的方形中秋海报");
  const card = byTestId("task-card").nth(before);
  await card.locator(".result-band").getByText("结果验收通过").waitFor({ timeout: 120_000 });
  const generations = await requests("/v1/images/generations");
  assert.equal(generations.length, 1);
  assert.equal(JSON.parse(generations[0].body).size, "1024x1024");
  assert.equal(await byTestId("turn-error").count(), 0);
});

test("a chat answer leaves the visual skill step of its card unticked", { timeout: 120_000 }, async () => {
  await openVisual();
  await queueModelReply(decision({ route: "chat", reply: "主图建议留白三成。" }));
  const before = await byTestId("task-card").count();
  await send("主图留白多少合适");
  const card = byTestId("task-card").nth(before);
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 60_000 });
  const steps = await card.locator("li.step").evaluateAll((items) => items.map((item) => item.className));
  assert.deepEqual(steps, ["step done", "step done", "step done", "step skipped"]);
  await card.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "visual-chat-card");
});

test("a web search is answered with its summary", { timeout: 120_000 }, async () => {
  await openVisual();
  const before = await byTestId("assistant-message").count();
  await queueModelReply(decision({ route: "web_search", searchQuery: "2026 中秋海报 流行配色" }));
  await queueModelReply("今年中秋海报多用暖橙与深红配色。");
  await send("查一下今年中秋海报流行什么配色");
  await byTestId("assistant-message").nth(before).waitFor({ timeout: 60_000 });
  const text = await byTestId("assistant-message").nth(before).textContent();
  assert.ok(text.startsWith("搜索摘要"), text);
});

test("with the video skill off a direct video is refused and no video job is created", { timeout: 120_000 }, async () => {
  await openVisual();
  await setMode("自动执行");
  await setSkill("Nuvra H3 视频设计", false);

  await queueModelReply(decision({ route: "direct_video" }, { operation: "video_generate", prompt: "产品旋转展示", duration: 5 }));
  await send("做一个产品旋转视频");
  await page.getByText("Nuvra H3 视频设计技能已关闭，请在技能菜单中启用后重试。").waitFor({ timeout: 60_000 });
  assert.equal((await requests("/api/v1/canvas/jobs")).length + (await requests("/api/v1/video")).length, 0);
  assert.deepEqual(sql("SELECT count(*) AS n FROM canvas_job_links"), [{ n: 0 }]);
});

test("mode confirm: a video waits for its confirmation, then its cloud job is followed to the downloaded file", { timeout: 240_000 }, async () => {
  await openVisual();
  await setMode("执行前确认");
  // The refusal before left the skills menu open.
  await setSkill("Nuvra H3 视频设计", true);

  await queueModelReply(decision({ route: "direct_video" }, { operation: "video_generate", prompt: "产品旋转展示", duration: 5 }));
  await send("做一个产品旋转视频");
  const band = page.locator(".design-preview-band").last();
  await band.locator(".run-status", { hasText: "等待确认" }).waitFor({ timeout: 60_000 });
  await workStateIs(["video_confirmation"], "the confirmation is stored");
  assert.deepEqual(sql("SELECT count(*) AS n FROM canvas_job_links"), [{ n: 0 }]);
  await band.getByRole("button", { name: "确认并执行" }).click();
  await byTestId("task-card").last().locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 120_000 });
  await workStateCleared();
  assert.deepEqual(sql("SELECT count(*) AS n FROM canvas_job_links"), [{ n: 1 }]);
  const [hidden] = sql("SELECT id FROM messages WHERE content = '视频已生成并下载，共 1 个文件。'");
  assert.ok(hidden, "the hidden delivery message is stored");
  assert.deepEqual(sql("SELECT kind FROM visual_work_states"), []);
});

const sha256Of = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

test("a captured short video comes with its reply and a verified desktop copy, and is then reverse-analysed by name", { timeout: 240_000 }, async () => {
  await openVisual();
  await setMode("自动执行");
  await queueModelReply(
    decision({ route: "short_video_capture" }, { operation: "short_video_capture", videoUrl: "https://www.douyin.com/video/7300000000000000001", saveToDesktop: true }),
  );
  await send("把这个抖音视频抓下来 https://www.douyin.com/video/7300000000000000001");
  await page.getByText(/^已抓取抖音视频并保存到桌面：/).last().waitFor({ timeout: 60_000 });
  await byTestId("task-card").last().locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 30_000 });
  const [captured] = sql(
    "SELECT m.content, a.name, a.local_path AS path, a.mime_type FROM messages m JOIN attachments a ON a.message_id = m.id WHERE m.content LIKE '已抓取%' AND a.kind = 'video'",
  );
  assert.ok(captured, "the reply carries the captured video");
  assert.match(captured.name, /^short-video-\d+\.mp4$/);
  assert.equal(captured.mime_type, "video/mp4");
  assert.equal(sha256Of(captured.path), sha256Of(captureFixture));
  const desktopName = captured.content.slice("已抓取抖音视频并保存到桌面：".length);
  const desktopCopy = readdirSync(core.home, { recursive: true }).find((entry) => path.basename(entry) === desktopName && !entry.startsWith("Library"));
  assert.ok(desktopCopy, `a desktop copy named ${desktopName}`);
  assert.equal(sha256Of(path.join(core.home, desktopCopy)), sha256Of(captureFixture));

  // The captured video is now a video of the conversation; the router names it for a reverse analysis.
  await queueModelReply(decision({ route: "video_reverse" }, { operation: "video_reverse", sourceVideoName: captured.name }));
  await send(`反推一下 ${captured.name} 的拍法`);
  const card = byTestId("task-card").filter({ hasText: "视频反推分析" }).last();
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 120_000 });
  const uploads = await requests("/api/v1/canvas/uploads");
  assert.equal(uploads.length, 1);
  const jobs = (await requests("/api/v1/canvas/jobs")).filter((request) => request.method === "POST");
  assert.equal(jobs.length, 1);
  const job = JSON.parse(jobs[0].body);
  assert.equal(job.intent, "video_reverse");
  // The router reports the model it used.
  assert.deepEqual(job.options, { router_model: "gemini-3.8-flash", source_video_name: captured.name });
  const [link] = sql("SELECT local_task_id AS taskId, job_id AS jobId FROM canvas_job_links WHERE intent = 'video_reverse'");
  assert.ok(link, "the job is linked to the local task");
  const [answer] = sql(`SELECT content FROM messages WHERE task_id = '${link.taskId}' AND role = 'assistant'`);
  // The stand-in reports the sound as "succeeded", not transcribed: the picture analysis is shown with the note first.
  assert.ok(answer.content.startsWith("【结果说明】\n视频画面分析已完成，但没有获得可用的音频转写；口播与声音结论可能不完整。\n\n【内容分析】\n"), answer.content);
  assert.ok(answer.content.endsWith("【分镜脚本】\n1. 0-2s 杯身特写\n2. 2-6s 倒水并拧紧杯盖\n3. 6-8s 手持杯子走出门口"), answer.content);
  await page.getByText("手持杯子走出门口").last().waitFor();
  await card.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "visual-video-reverse");
});

// Refusals of the access gate reach the seller in Chinese.
const ENGLISH = /[A-Za-z]{4,}/;

test("mode answer-only: a turn is refused in Chinese", { timeout: 120_000 }, async () => {
  await openVisual();
  await setMode("仅回答");
  await send("做一张中秋海报");
  const error = byTestId("turn-error");
  await error.waitFor({ timeout: 60_000 });
  const text = await error.textContent();
  assert.ok(text.startsWith("当前员工处于“仅回答”模式") && !ENGLISH.test(text), text);
  await error.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "visual-answer-only-refused");
  await setMode("自动执行");
});

test("mode confirm: a capture, which runs unconfirmed, says in Chinese that it runs only in auto mode", { timeout: 120_000 }, async () => {
  await openVisual();
  await setMode("执行前确认");
  await queueModelReply(
    decision({ route: "short_video_capture" }, { operation: "short_video_capture", videoUrl: "https://www.douyin.com/video/7300000000000000002" }),
  );
  await send("抓一下这个抖音视频 https://www.douyin.com/video/7300000000000000002");
  const error = byTestId("turn-error");
  await error
    .filter({ hasText: "这一步只在“自动执行”模式下运行" })
    .waitFor({ timeout: 60_000 })
    .catch(async () => assert.fail(await error.textContent()));
  const text = await error.textContent();
  assert.ok(!ENGLISH.test(text), text);
  // The error line is brought into view whole, above the composer (the list scrolls smoothly).
  await shownAbove(error, byTestId("composer"));
  // However late the list's layout settles, the line is brought back: the item above it grows after it showed.
  const above = byTestId("message-stream").locator(":scope > .message-group").last();
  await above.evaluate((element) => (element.style.minHeight = `${element.getBoundingClientRect().height + 900}px`));
  try {
    await shownAbove(error, byTestId("composer"));
  } finally {
    await above.evaluate((element) => (element.style.minHeight = ""));
  }
  await saveScreenshot(page, "visual-confirm-capture-refused");
  await setMode("自动执行");
});
