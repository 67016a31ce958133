// The copywriter's turn against the real core and the local cloud stand-in: the router's decisions and
// the model's answers are queued as model replies; hot topics, pictures and files are the real thing.

import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { CHAT_PATH, startLocalCloud } from "./cloud.mjs";
import {
  newestFileUnder,
  openSignedInPage,
  saveScreenshot,
  sendComposerMessage,
  startBrowser,
  startCore,
  startStreamCutter,
  stopAll,
  typeAndSend,
} from "./core.mjs";

const EMAIL = "copywriter@example.com";
const PASSWORD = "password-2026";
const EXPERT = "自媒体文案专家";
const IMAGES_PATH = "/v1/images/generations";
const NOT_ANSWERING = "Orvane电商助手程序没有响应，可能已停止运行。请重新启动程序后刷新本页面。";

const DRAFT = {
  scenario: "护手霜种草",
  problemSummary: "冬季手部干燥",
  goalSummary: "写一篇小红书图文",
  methodSteps: ["写文案", "配图"],
  applicability: "个护店铺",
  platform: "小红书",
  industry: null,
  category: null,
  knowledgeCategories: [],
};

let cloud;
let core;
let browser;
let page;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "文案测试");
  // A capture copies the stand-in's sample video in place of a real download.
  const sampleVideo = path.join(path.dirname(process.env.NUVRA_LOCAL_CLOUD_CA), "sample-video.mp4");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin, NUVRA_BROWSER_CAPTURE_FIXTURE: sampleVideo });
  browser = await startBrowser();
  page = await openSignedInPage(browser, core, EMAIL, PASSWORD, { width: 1350, height: 900 });
  // The copywriter's skills as the skills menu grants them; the switches are read again on opening.
  const skills = ["nuvra.copywriter.xiaohongshu", "nuvra.visual.description_images", "nuvra.self_media.hot_topics"];
  const tools = ["nuvra.short_video_capture", "nuvra.video_reverse", "office.docx.generate"];
  for (const toolId of [...skills, "nuvra.copywriter.short_video", ...tools]) {
    await invoke("set_tool_grant", { expertId: "copywriter", toolId, enabled: true });
  }
  await invoke("set_execution_mode", { expertId: "copywriter", mode: "auto" });
  await page.getByRole("button", { name: "电商法律专家" }).first().click();
  await page.getByRole("button", { name: EXPERT }).first().click();
  await byTestId("composer-input").waitFor();
});

after(async () => {
  await stopAll({ browser, core, cloud });
});

beforeEach(async () => {
  await cloud.call("POST", "/__control/reset", {});
});

const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const dataRoot = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant");

const invoke = (name, args) => page.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);

// The copywriter router's decision as its model answers it.
const decision = (fields) => JSON.stringify({ ready: true, needsVision: false, confidence: 0.9, ...fields });

const send = (text) => sendComposerMessage(page, text);

async function requests(pathPrefix) {
  const answer = await cloud.call("GET", "/__control/requests");
  return answer.body.requests.filter((request) => request.path.startsWith(pathPrefix));
}

const NOTE = {
  title: "冬天手干救星",
  body: "通勤路上手总是干裂，这支护手霜吸收快、不黏腻，放在包里随时补涂。",
  topics: ["护手霜", "冬季护肤"],
};

async function queueNote(prompts) {
  await cloud.queueModelReply(
    decision({ route: "xiaohongshu_graphic_note", platform: "小红书", product: "护手霜", publishAfterCreation: false, experienceDraft: DRAFT }),
  );
  await cloud.queueModelReply("# 冬天手干救星\n通勤路上手总是干裂，这支护手霜吸收快、不黏腻。\n#护手霜 #冬季护肤");
  await cloud.queueModelReply(
    JSON.stringify({
      ...NOTE,
      imagePrompts: prompts,
      imageRoles: prompts.map((_, index) => (index === 0 ? "cover" : "content")),
    }),
  );
}

test("hot topics: the model's choice is shown with the cloud's own titles, in its order", { timeout: 120_000 }, async () => {
  await cloud.queueModelReply(decision({ route: "hot_topics", platform: "抖音", webSearchQuery: "护手霜", experienceDraft: DRAFT }));
  await cloud.queueModelReply(
    [
      "| T编号 | 原始话题 | 排名 | 热度分 | 相关性 | 可用于创作的切入点 | 风险 |",
      "|---|---|---|---|---|---|---|",
      "| T2 | 改写过的话题乙 | 2 | 200000 | 强相关 | 秋冬干燥场景 | 功效表述 |",
      "| T1 | 改写过的话题甲 | 1 | 300000 | 场景相关 | 通勤随身 | |",
      'TOPIC_SELECTION_JSON: ["T2","T1"]',
    ].join("\n"),
  );
  const reply = await send("帮我找抖音上护手霜相关的热点");
  const card = byTestId("task-card").last();
  await card.locator(".run-status", { hasText: "等待选择热点" }).waitFor({ timeout: 30_000 });
  assert.equal(await card.locator(".card-progress").textContent(), "75%");
  assert.equal(await card.locator(".card-title").textContent(), "热点查询");

  const text = await reply.textContent();
  assert.ok(text.includes("热点候选（来源：Nuvra网站抖音创作热门话题；"), text);
  const second = text.indexOf("【本地云端替身】护手霜话题 2");
  const first = text.indexOf("【本地云端替身】护手霜话题 1");
  assert.ok(second >= 0 && first > second, text);
  assert.ok(!text.includes("护手霜话题 3"), text);
  assert.ok(!text.includes("改写过的话题"), text);

  const [search] = await requests("/api/cloud/hot-topics/douyin/search");
  assert.equal(JSON.parse(search.body).direction, "护手霜");
  await saveScreenshot(page, "copywriter-hot-topics");
});

test("a Xiaohongshu note in the mode auto delivers its text file and three pictures", { timeout: 180_000 }, async () => {
  await queueNote(["封面：冬天手干救星", "内容：质地与吸收", "内容：随身补涂"]);
  const reply = await send("写一篇护手霜的小红书图文");
  const card = byTestId("task-card").last();
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 120_000 });
  assert.equal(await card.locator(".card-title").textContent(), "小红书图文内容包");

  const text = await reply.textContent();
  // The reply is the title, the body and the "#" topics; the topics line shows after the structured
  // rendering has taken its first "#" as a heading mark.
  assert.ok(text.includes("冬天手干救星") && text.includes("护手霜 #冬季护肤"), text);
  assert.deepEqual(await reply.locator(".media-file .media-name").allTextContents(), ["文案.txt"]);
  assert.equal(await reply.locator(".media-image").count(), 3);
  assert.equal((await requests(IMAGES_PATH)).length, 3);

  const note = readFileSync(newestFileUnder(dataRoot(), (name) => name === "文案.txt"), "utf8");
  assert.ok(note.includes("冬天手干救星") && note.includes("#护手霜") && note.includes("#冬季护肤"), note);
  await reply.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "copywriter-xiaohongshu-note");
});

test("two of five pictures failing: the reply says so, keeps what was made and asks for nothing twice", { timeout: 180_000 }, async () => {
  await queueNote(["封面", "内容一", "内容二", "内容三", "内容四"]);
  await cloud.queueReply({
    method: "POST",
    path: IMAGES_PATH,
    status: 500,
    body: { detail: { code: "UPSTREAM_FAILED", message: "图片上游失败" } },
    times: 2,
  });
  const reply = await send("写一篇护手霜的小红书图文，配五张图");
  const card = byTestId("task-card").last();
  await card.locator(".run-status", { hasText: "失败" }).waitFor({ timeout: 120_000 });

  const text = await reply.textContent();
  assert.ok(text.includes("图文交付未完成：配图 3/5 张成功，整套图片未完成，未发布；文案 TXT 已单独保存。"), text);
  assert.equal((text.match(/第 \d 张：/g) ?? []).length, 2, text);
  assert.ok(text.includes("文案 TXT 已保存并附在本条消息中，可下载使用。") && text.includes("未自动重新生图。"), text);
  assert.deepEqual(await reply.locator(".media-file .media-name").allTextContents(), ["文案.txt"]);
  assert.equal(await reply.locator(".media-image").count(), 3);

  const generations = await requests(IMAGES_PATH);
  assert.equal(generations.length, 5);
  const keys = generations.map((request) => request.headers.find(([name]) => name.toLowerCase() === "idempotency-key")?.[1]);
  assert.equal(new Set(keys).size, 5, JSON.stringify(keys));
});

test("a captured short video comes back attached, and its reverse analysis answers on its own card", { timeout: 400_000 }, async () => {
  await cloud.queueModelReply(decision({ route: "short_video_capture", videoUrl: "https://www.douyin.com/video/7300000000", experienceDraft: DRAFT }));
  const captured = await send("帮我抓取这个抖音视频 https://www.douyin.com/video/7300000000");
  await captured.locator(".media-video").waitFor({ timeout: 60_000 });
  assert.ok((await captured.textContent()).includes("已抓取抖音视频"), await captured.textContent());
  const name = (await captured.locator(".media-video .media-name").textContent()).trim();
  assert.ok(name.endsWith(".mp4"), name);

  await cloud.queueModelReply(decision({ route: "video_reverse", sourceVideoName: name, experienceDraft: DRAFT }));
  const analysed = await sendComposerMessage(page, "反推一下刚才这个视频的脚本");
  const card = byTestId("task-card").last();
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 120_000 });
  assert.equal(await card.locator(".card-title").textContent(), "视频反推分析");
  const text = await analysed.textContent();
  assert.ok(text.includes("分镜脚本") || text.includes("内容分析"), text);
  assert.equal((await requests("/api/v1/canvas/jobs")).filter((request) => request.method === "POST").length, 1);
});

test("a short-video script cites its knowledge and is saved as a Word file on the desktop", { timeout: 180_000 }, async () => {
  await cloud.queueModelReply(
    decision({
      route: "short_video_script",
      platform: "抖音",
      product: "护手霜",
      durationSeconds: 30,
      knowledgeScopes: ["short_video_scripts"],
      knowledgeQuery: "护手霜 短视频 开头",
      experienceDraft: DRAFT,
    }),
  );
  const script =
    "## 创意策略\n用通勤场景的干裂手部特写开场，三秒内给出保湿结果 [S1]。\n\n" +
    "## 主分镜脚本\n| 镜号 | 时间 | 画面与动作 | 口播 |\n|---|---|---|---|\n" +
    "| 1 | 0-3秒 | 干裂手背特写 | 冬天手干到起皮的看过来 |\n| 2 | 3-10秒 | 挤出护手霜涂抹 | 一抹就化开，不黏手 |\n";
  await cloud.queueModelReply(script);
  const reply = await send("写一个30秒的护手霜抖音短视频脚本");
  const card = byTestId("task-card").last();
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 120_000 });
  assert.equal(await card.locator(".card-title").textContent(), "短视频脚本创作");
  const text = await reply.textContent();
  assert.ok(text.includes("短视频文案已排版并保存为 Word：护手霜脚本"), text);

  const [search] = await requests("/api/app/knowledge/search");
  assert.deepEqual(
    (({ category, platform, top_k }) => ({ category, platform, top_k }))(JSON.parse(search.body)),
    { category: "short_video_scripts", platform: "douyin", top_k: 6 },
  );
  const word = newestFileUnder(path.join(core.home, "Desktop"), (name) => name.endsWith(".docx"));
  const documentXml = execFileSync("unzip", ["-p", word, "word/document.xml"], { encoding: "utf8" });
  assert.ok(documentXml.includes("干裂手背特写") && documentXml.includes("一抹就化开"), "the script is in the Word file");
});

test("with Word switched off a finished short-video script stays on screen, and the failed delivery follows it", { timeout: 180_000 }, async () => {
  // Word off in the tools menu.
  const composer = byTestId("composer");
  await composer.getByRole("button", { name: /^工具/ }).click();
  const word = page.getByRole("dialog", { name: "可用工具" }).getByRole("button", { name: /^Word 文档/ });
  if (((await word.getAttribute("class")) ?? "").includes("selected")) await word.click();
  await word.and(page.locator(":not(.selected)")).waitFor();
  await composer.getByRole("button", { name: /^工具/ }).click();

  await cloud.queueModelReply(decision({ route: "short_video_script", platform: "抖音", product: "护手霜", durationSeconds: 15, experienceDraft: DRAFT }));
  const script =
    "## 主分镜脚本\n| 镜号 | 时间 | 画面与动作 | 口播 |\n|---|---|---|---|\n" +
    "| 1 | 0-3秒 | 手背起皮特写 | 手干到起皮的姐妹看过来 |\n| 2 | 3-15秒 | 涂抹后手背光泽 | 十秒吸收，不黏手 |\n";
  await cloud.queueModelReply(script);
  const reply = await send("写一个15秒的护手霜抖音短视频脚本");
  const card = byTestId("task-card").last();
  await card.locator(".run-status", { hasText: "失败" }).waitFor({ timeout: 120_000 });
  const text = await reply.textContent();
  assert.ok(text.includes("手干到起皮的姐妹看过来") && text.includes("十秒吸收，不黏手"), text);
  assert.ok(text.includes("短视频素材交付未完成：短视频文案需要启用 Word 文档工具后才能保存。"), text);
  assert.ok(text.indexOf("十秒吸收") < text.indexOf("短视频素材交付未完成"), "the failure follows the script");
  await reply.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "copywriter-script-without-word");
});

test("a script whose final model call is cut on its way names the writing step, which its card marks failed", { timeout: 180_000 }, async (t) => {
  // A tab through a proxy: its writing call, held at the stand-in, is cut there and on every resend, and
  // its event stream is turned away, so that the tab finds no program (a call cut while the stream shows
  // the program alive is waited for instead).
  const proxy = await startStreamCutter(core);
  t.after(() => proxy.close());
  const tab = await browser.context.newPage();
  t.after(() => tab.close());
  await tab.setViewportSize({ width: 1350, height: 900 });
  await tab.goto(proxy.url);
  await tab.locator('[data-testid="auth-gate"]').waitFor({ state: "detached", timeout: 20_000 });
  await tab.getByRole("button", { name: EXPERT }).first().click();
  await cloud.queueModelReply(decision({ route: "short_video_script", platform: "抖音", product: "护手霜", durationSeconds: 15, experienceDraft: DRAFT }));
  await cloud.queueModelReply("## 主分镜脚本", "cut-script");
  await typeAndSend(tab, "写一个15秒的护手霜抖音短视频脚本");
  await cloud.requested(CHAT_PATH, 2);
  proxy.cutCalls("run_cloud_chat");
  proxy.cut();

  const card = tab.locator('[data-testid="task-card"]').last();
  await card.locator(".run-status", { hasText: "执行失败" }).waitFor({ timeout: 60_000 });
  assert.deepEqual(await card.locator(".step.failed strong").allTextContents(), ["生成专业文案"]);
  assert.ok((await card.locator(".step.done strong").allTextContents()).includes("核对知识与素材"));
  const failure = tab.locator('[data-testid="assistant-message"]').last();
  await failure.getByText("文案任务执行失败（文案生成阶段）：" + NOT_ANSWERING).waitFor({ timeout: 30_000 });
  await cloud.release("cut-script");
});
