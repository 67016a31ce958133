// The document expert's turn against the real core and the local cloud stand-in: the router's decisions,
// content plans and decks are queued as model replies; the layout is measured in the real browser, the
// pictures come from the stand-in, and the core writes the PPTX, PDF and Word files.

import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { CHAT_PATH, startLocalCloud } from "./cloud.mjs";
import { onePagePdf } from "./pdf.mjs";
import { newestFile, openSignedInPage, saveScreenshot, shownAbove, startBrowser, startCore, stopAll, switchOnTool, typeAndSend } from "./core.mjs";
import { zipEntry } from "./officeFiles.mjs";

const EMAIL = "document.expert@example.com";
const PASSWORD = "password-2026";
const EXPERT_NAME = "文档处理专家";

let cloud;
let core;
let browser;
let page;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "文档测试");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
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
const invoke = (name, args) => page.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);

// The router's decision as its model answers it: every field of the decision, `fields` deciding.
const decision = (fields) =>
  JSON.stringify({
    route: "chat",
    ready: true,
    format: null,
    sourceAttachmentNames: [],
    documentTitle: null,
    saveToDesktop: false,
    pageRanges: [],
    rotationDegrees: null,
    instructions: null,
    confidence: 0.92,
    reply: null,
    routerModel: "gemini-3.8-flash",
    ...fields,
  });

async function openExpert() {
  await page.getByRole("button", { name: EXPERT_NAME }).first().click();
  await byTestId("composer-input").waitFor();
}

// Sends a message and waits for the next assistant message that holds `hasText`.
async function sendAndWait(text, hasText, timeout = 60_000) {
  const replies = byTestId("assistant-message").filter({ hasText });
  const before = await replies.count();
  await typeAndSend(page, text);
  const reply = replies.nth(before);
  await reply.waitFor({ timeout });
  return reply;
}

// Saves a user message of the document expert's conversation carrying the given files.
async function seedHistoryFiles(files) {
  const conversation = (await invoke("get_conversations", { expertId: "document", cursor: null, limit: 20 })).items[0].id;
  const now = Date.now();
  const messageId = `seeded-files-${now}`;
  await invoke("save_message", {
    message: {
      id: messageId,
      conversationId: conversation,
      role: "user",
      kind: "file",
      content: "这是两份报价单",
      status: "sent",
      taskId: null,
      createdAtMs: now - 1_000,
      attachments: files.map((file, index) => ({
        id: `${messageId}-${index}`,
        messageId,
        kind: "file",
        name: path.basename(file),
        mimeType: "application/pdf",
        sizeBytes: statSync(file).size,
        sourceUrl: null,
        assetId: null,
        objectKey: null,
        sourcePath: file,
        localPath: file,
        previewPath: null,
        thumbnailPath: null,
        sha256: null,
        cacheState: "cached",
        downloadStatus: "complete",
        loadPolicy: "full_on_demand",
        width: null,
        height: null,
        durationMs: null,
        pinned: false,
        createdAtMs: now,
        lastAccessedAtMs: now,
        checksumVerifiedAtMs: null,
      })),
    },
  });
  await page.reload();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await openExpert();
  await byTestId("user-message").filter({ hasText: "这是两份报价单" }).first().waitFor({ timeout: 20_000 });
}

test("a Word document is written through the Office flow", { timeout: 120_000 }, async () => {
  await openExpert();
  await switchOnTool(page, "Word 文档");
  await cloud.queueModelReply(
    decision({ route: "create", format: "docx", documentTitle: "新品上架流程", instructions: "写一份新品上架流程说明，分三步。" }),
  );
  await cloud.queueModelReply("# 文档正文\n# 新品上架流程\n## 第一步 选品\n确认货源与库存。\n## 第二步 拍摄\n完成主图与详情页拍摄。\n## 第三步 上架\n填写标题、价格并提交审核。");
  const reply = await sendAndWait("帮我写一份新品上架流程的 Word 文档", "文件已制作完成：");
  assert.ok((await reply.textContent()).includes("新品上架流程.docx"));
  const docx = newestFile(path.join(dataRoot(), "workspaces"), ".docx");
  const xml = zipEntry(docx, "word/document.xml");
  assert.ok(xml.includes("第二步 拍摄") && xml.includes("填写标题、价格并提交审核。"));
});

test("two PDFs from the history are merged into one two-page PDF attached to the reply", { timeout: 120_000 }, async () => {
  await openExpert();
  const folder = path.join(dataRoot(), "workspaces", "seeded-pdfs");
  mkdirSync(folder, { recursive: true });
  const first = path.join(folder, "报价单A.pdf");
  const second = path.join(folder, "报价单B.pdf");
  writeFileSync(first, onePagePdf("Quote A"));
  writeFileSync(second, onePagePdf("Quote B"));
  await seedHistoryFiles([first, second]);

  await cloud.queueModelReply(
    decision({ route: "merge_pdf", format: "pdf", sourceAttachmentNames: ["报价单B.pdf", "报价单A.pdf"], documentTitle: "报价单合并" }),
  );
  const reply = await sendAndWait("把这两份报价单合并成一个 PDF，B 在前", "文件已制作完成：");
  assert.ok((await reply.textContent()).includes("报价单合并"), await reply.textContent());

  const merged = newestFile(path.join(dataRoot(), "workspaces"), ".pdf");
  assert.ok(merged && !merged.includes("seeded-pdfs"), merged);
  const info = execFileSync("pdfinfo", [merged], { encoding: "utf8" });
  assert.match(info, /Pages:\s+2/);
  const text = execFileSync("qpdf", ["--qdf", "--object-streams=disable", merged, "-"], { encoding: "latin1" });
  assert.ok(text.indexOf("Quote B") < text.indexOf("Quote A"), "B comes first");
});

// ------------------------------------------------------------------------------------------ decks

const plan = JSON.stringify({
  presentationType: "经营复盘",
  audience: "店铺团队",
  objective: "对齐下季度重点",
  coreMessage: "复购带动增长，下季度主攻会员",
  storyline: ["增长来自复购", "下季度主攻会员"],
  slides: [
    { number: 1, role: "结论", title: "季度增长复盘与下一步行动计划", message: "复购带动增长", points: ["复购率提升"], evidence: [], visualIntent: "增长曲线示意", speakerNote: "" },
    { number: 2, role: "版式", title: "版式与字体", message: "多种形状", points: ["形状"], evidence: [], visualIntent: "形状", speakerNote: "" },
  ],
  review: { unsupportedClaims: [], repeatedIdeas: [], callToAction: "下周评审会员方案" },
});

const TITLE = "季度增长复盘与下一步行动计划";
const CSS = '.slide{background:#1f2329;font-family:"Noto Sans CJK SC",sans-serif;color:#ffffff}.t{position:absolute;margin:0;padding:0}';
const title = (width) =>
  `<h1 class="t" data-ppt-element="text" style="left:100px;top:80px;width:${width}px;height:60px;font-size:40px;line-height:60px;white-space:nowrap;font-weight:700">${TITLE}</h1>`;
const hero = { assetKey: "hero", sourceType: "generated", prompt: "蓝色背景上的上升增长曲线，简洁商务风", alt: "增长曲线", size: "1536x1024" };

function deck(slides, assets = []) {
  return JSON.stringify({ schemaVersion: "3.0", title: "季度复盘", css: CSS, assets, slides });
}

const firstDeck = deck([{ id: "slide-1", html: `<section class="slide">${title(300)}</section>` }]);
const repairedDeck = deck(
  [
    {
      id: "slide-1",
      html:
        `<section class="slide">${title(1000)}` +
        '<p class="t" data-ppt-element="text" style="left:100px;top:300px;width:700px;height:120px;font-size:28px;line-height:40px">复购客户贡献了 62% 的销售额，会员运营是下季度重点。</p>' +
        '<img data-ppt-element="image" data-asset-key="hero" alt="增长曲线" style="position:absolute;left:900px;top:300px;width:600px;height:400px;object-fit:contain"></section>',
    },
    {
      id: "slide-2",
      html:
        '<section class="slide">' +
        '<p class="t" data-ppt-element="text" style="left:1300px;top:40px;width:300.4px;height:60px;font-size:24px;line-height:60px">贴边文字</p>' +
        '<p class="t" data-ppt-element="text" style="left:100px;top:160px;width:600px;height:60px;font-size:32px;line-height:60px;font-family:&quot;Missing Song Font&quot;,serif">宋体回退示例</p>' +
        '<div data-ppt-element="shape" style="position:absolute;left:100px;top:300px;width:120px;height:120px;border-radius:50%;background:#3370ff"></div>' +
        '<div data-ppt-element="shape" style="position:absolute;left:300px;top:300px;width:200px;height:100px;border-radius:12px;background:#ff8800"></div>' +
        '<div data-ppt-element="shape" style="position:absolute;left:560px;top:300px;width:200px;height:100px;border-radius:16px 16px 0 0;background:#00aa66"></div>' +
        '<img data-ppt-element="image" data-asset-key="hero" alt="出血图片" style="position:absolute;left:-40px;top:500px;width:400px;height:300px;object-fit:cover">' +
        "</section>",
    },
  ],
  [hero],
);

test("a deck whose title overflows is repaired, illustrated, measured and saved beside its editable source", { timeout: 240_000 }, async () => {
  // The core checks a picture's place against the desktop folder, which a real session has.
  mkdirSync(path.join(core.home, "Desktop"), { recursive: true });
  await openExpert();
  await cloud.queueModelReply(decision({ route: "create", format: "pptx", documentTitle: "季度复盘", instructions: "做两页季度复盘 PPT" }));
  await cloud.queueModelReply(plan);
  await cloud.queueModelReply(firstDeck);
  await cloud.queueModelReply(repairedDeck);
  const reply = await sendAndWait("做一份两页的季度复盘 PPT", "已同时保存可反复修改的 HTML/CSS 源文件。", 180_000);
  assert.ok((await reply.textContent()).includes("季度复盘"), await reply.textContent());

  // The layout repair carried the measured overflow of the title.
  const calls = await cloud.chatRequests();
  const repair = calls.find((call) => String(call.task_id).endsWith(":ppt-html-layout-repair"));
  assert.ok(repair, JSON.stringify(calls.map((call) => call.task_id)));
  const payload = JSON.parse(repair.messages.find((message) => message.role === "user").content);
  const overflow = payload.layoutDiagnostics.find((issue) => issue.reason === "text_overflow");
  assert.ok(overflow, JSON.stringify(payload.layoutDiagnostics));
  assert.equal(overflow.slideId, "slide-1");
  assert.ok(overflow.requiredClientSize.width > 300, JSON.stringify(overflow));
  assert.equal(overflow.requiredClientSize.width, Math.ceil(overflow.scrollSize.width + 2));

  // The PPTX holds the title, the measured shapes and fonts.
  const pptx = newestFile(path.join(dataRoot(), "workspaces"), ".pptx");
  assert.ok(pptx, "a PPTX in the workspaces directory");
  const first = zipEntry(pptx, "ppt/slides/slide1.xml");
  assert.ok(first.includes(TITLE), "the title is on the first slide");
  assert.ok(first.includes("Noto Sans CJK SC"), "the title keeps its installed CJK font");
  const second = zipEntry(pptx, "ppt/slides/slide2.xml");
  for (const shape of ['prst="ellipse"', 'prst="roundRect"', 'prst="round2SameRect"']) assert.ok(second.includes(shape), shape);
  assert.ok(second.includes("Times New Roman") && second.includes("SimSun"), "an unavailable serif family falls back");
  const media = execFileSync("unzip", ["-l", pptx], { encoding: "utf8" });
  assert.match(media, /ppt\/media\//, "the generated picture is embedded");

  // The editable source carries the repaired deck, with its picture rebound to the stored attachment.
  const html = readFileSync(newestFile(path.join(dataRoot(), "workspaces", "document-presentations"), ".html"), "utf8");
  assert.ok(html.startsWith("<!doctype html>"));
  assert.ok(html.includes('<img data-ppt-element="image" data-asset-key="'), "the slide's picture is inline");
  assert.match(html, /src="data:image\/png;base64,/);
  const marker = /<!--NUVRA_PRESENTATION_SOURCE:([A-Za-z0-9+/=]+)-->/.exec(html);
  const source = JSON.parse(Buffer.from(marker[1], "base64").toString("utf8"));
  assert.equal(source.slides.length, 2);
  assert.ok(source.slides[0].html.includes("width:1000px"), "the repaired title");
  assert.equal(source.assets[0].sourceType, "reference_asset");
  assert.notEqual(source.assets[0].assetKey, "hero");

  const card = byTestId("task-card").last();
  await card.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "document-presentation");
});

test("editing the saved deck starts from its editable source and reuses its picture", { timeout: 180_000 }, async () => {
  await openExpert();
  const html = readFileSync(newestFile(path.join(dataRoot(), "workspaces", "document-presentations"), ".html"), "utf8");
  const saved = JSON.parse(Buffer.from(/<!--NUVRA_PRESENTATION_SOURCE:([A-Za-z0-9+/=]+)-->/.exec(html)[1], "base64").toString("utf8"));
  const key = saved.assets[0].assetKey;
  const edited = { ...saved, title: "季度复盘（修订）", slides: saved.slides.map((slide) => ({ ...slide, html: slide.html.replace("会员运营是下季度重点", "会员运营与复购券是下季度重点") })) };
  const requests = async () => (await cloud.call("GET", "/__control/requests")).body.requests;
  const pictures = (list) => list.filter((request) => request.path === "/v1/images/generations").length;
  const picturesBefore = pictures(await requests());

  await cloud.queueModelReply(
    decision({ route: "edit", format: "pptx", sourceAttachmentNames: ["季度复盘.pptx"], documentTitle: "季度复盘（修订）", instructions: "把重点改为会员运营与复购券" }),
  );
  await cloud.queueModelReply(plan);
  await cloud.queueModelReply(JSON.stringify(edited));
  await sendAndWait("把刚才的 PPT 重点改成会员运营与复购券", "已同时保存可反复修改的 HTML/CSS 源文件。", 120_000);

  const calls = await cloud.chatRequests();
  const deckCall = calls.filter((call) => String(call.task_id).endsWith(":ppt-html")).at(-1);
  const payload = JSON.parse(deckCall.messages.find((message) => message.role === "user").content);
  assert.equal(payload.previousDocument.slides.length, 2);
  assert.deepEqual(payload.availableVisualAssets.map((asset) => [asset.assetKey, asset.source]), [[key, "history"]]);
  assert.equal(pictures(await requests()), picturesBefore, "no picture was generated again");
  const pptx = newestFile(path.join(dataRoot(), "workspaces"), ".pptx");
  assert.ok(zipEntry(pptx, "ppt/slides/slide1.xml").includes("会员运营与复购券是下季度重点"));
  assert.match(execFileSync("unzip", ["-l", pptx], { encoding: "utf8" }), /ppt\/media\//);
});

async function reopen() {
  await page.reload();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await openExpert();
}

test("after a reload the deck's card comes back completed and folded", { timeout: 60_000 }, async () => {
  await reopen();
  const card = byTestId("task-card").filter({ hasText: "PowerPoint 修改" }).last();
  await card.locator("text=已完成").first().waitFor({ timeout: 20_000 });
  await card.getByRole("button", { name: /展开任务过程/ }).waitFor();
});

test("a document task left running is resumed once when its conversation is opened", { timeout: 120_000 }, async () => {
  await openExpert();
  const conversation = (await invoke("get_conversations", { expertId: "document", cursor: null, limit: 20 })).items[0].id;
  const taskId = `document-work-${Date.now() - 5_000}`;
  const messageId = `seeded-running-${taskId}`;
  await invoke("save_message", {
    message: { id: messageId, conversationId: conversation, role: "user", kind: "text", content: "整理一下会议纪要", status: "sent", taskId, createdAtMs: Date.now() - 5_000, attachments: [] },
  });
  const card = {
    schemaVersion: 1,
    marker: "nuvra.visual_task_snapshot",
    taskId,
    ownerExpertId: "document",
    anchorMessageId: messageId,
    kind: "document",
    title: "文档任务",
    rpaMode: null,
    videoMeta: null,
    requiresConfirmation: false,
    sourceImages: [],
    resultImages: [],
    frozenInput: null,
    task: { taskId, status: "running", progress: 5, currentStepId: "prepare-document" },
  };
  await invoke("save_internal_task_snapshot", {
    message: { id: "visual-task-snapshot-" + taskId, conversationId: conversation, role: "system", kind: "task_card", content: JSON.stringify(card), status: "sent", taskId, createdAtMs: Date.now() - 4_000, attachments: [] },
  });
  await cloud.queueModelReply(decision({ route: "clarify", ready: false, reply: "请把会议纪要文件发给我。" }));
  await reopen();
  await byTestId("assistant-message").filter({ hasText: "请把会议纪要文件发给我。" }).first().waitFor({ timeout: 60_000 });
  const routed = async () => (await cloud.chatRequests()).filter((call) => String(call.task_id).startsWith(taskId + ":")).length;
  assert.equal(await routed(), 1);
  // Opened again, the task is complete and nothing runs a second time.
  await reopen();
  await byTestId("assistant-message").filter({ hasText: "请把会议纪要文件发给我。" }).first().waitFor({ timeout: 20_000 });
  assert.equal(await byTestId("assistant-message").filter({ hasText: "请把会议纪要文件发给我。" }).count(), 1);
  assert.equal(await routed(), 1);
});

test("a deck that names a protocol-relative address goes back to the model before anything is fetched or generated", { timeout: 180_000 }, async () => {
  let fetched = 0;
  const server = http.createServer((request, response) => {
    fetched++;
    response.writeHead(404);
    response.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const host = `127.0.0.1:${server.address().port}`;
  const picture =
    '<img data-ppt-element="image" data-asset-key="hero" alt="增长曲线" style="position:absolute;left:900px;top:300px;width:600px;height:400px;object-fit:contain">';
  try {
    await openExpert();
    await cloud.queueModelReply(decision({ route: "create", format: "pptx", documentTitle: "远程地址", instructions: "一页" }));
    await cloud.queueModelReply(plan);
    await cloud.queueModelReply(
      deck(
        [
          {
            id: "slide-1",
            html:
              `<section class="slide" style="background-image:image-set('//${host}/bg.png' 1x)">${title(1000)}${picture}` +
              `<img src="//${host}/x.png" alt="" style="position:absolute;left:0;top:0;width:10px;height:10px"></section>`,
          },
        ],
        [hero],
      ),
    );
    await cloud.queueModelReply(deck([{ id: "slide-1", html: `<section class="slide">${title(1000)}${picture}</section>` }], [hero]));
    await sendAndWait("做一页 PPT", "已同时保存可反复修改的 HTML/CSS 源文件。", 150_000);
    assert.equal(fetched, 0, "no request reached the address in the deck");

    // The refused deck went to the schema repair with the refusal, and its picture was asked for only after that.
    const requests = (await cloud.call("GET", "/__control/requests")).body.requests;
    const repairAt = requests.findIndex((request) => request.path === CHAT_PATH && String(JSON.parse(request.body).task_id).endsWith(":ppt-html-repair"));
    assert.ok(repairAt >= 0, "the deck was sent back for repair");
    assert.ok(requests[repairAt].body.includes("PPT HTML/CSS 包含脚本、远程资源或其他不允许的内容。"), "the repair names the refusal");
    const pictures = requests.map((request, index) => (request.path === "/v1/images/generations" ? index : -1)).filter((index) => index >= 0);
    assert.equal(pictures.length, 1, "the repaired deck's one picture");
    assert.ok(pictures[0] > repairAt, "no picture before the repair");
  } finally {
    server.close();
  }
});

test("a chat-only answer leaves the card's file steps unticked and names its task and step in Chinese", { timeout: 120_000 }, async () => {
  await openExpert();
  await cloud.queueModelReply(decision({ route: "chat" }));
  await cloud.queueModelReply("在 Word 的“插入”菜单里选择“页眉”即可编辑页眉。");
  await sendAndWait("Word 的页眉在哪里设置？", "插入");
  const card = byTestId("task-card").last();
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 30_000 });
  await card.locator(".execution-card.collapsed").waitFor();
  await card.getByRole("button", { name: "展开任务过程" }).click();
  const steps = await card.locator("li.step").evaluateAll((items) => items.map((item) => item.className));
  assert.deepEqual(steps, ["step done", "step skipped", "step skipped", "step skipped", "step skipped"]);
  await card.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "document-chat-card");

  await page.getByRole("button", { name: "查看任务详情" }).click();
  const details = page.getByRole("dialog", { name: "任务详情" });
  const text = await details.textContent();
  assert.ok(text.includes("任务类型文档处理") && text.includes("当前步骤确认文档任务"), text);
  assert.ok(!text.includes("图片生成") && !/prepare-document|persist-document/.test(text), text);
  // Escape closes the dialog.
  await page.keyboard.press("Escape");
  await details.waitFor({ state: "detached" });
});

test("a file that is gone fails to open with its error line whole above the composer, in Chinese", { timeout: 60_000 }, async () => {
  await openExpert();
  const [file] = JSON.parse(
    execFileSync(
      "sqlite3",
      ["-json", path.join(dataRoot(), "data/nuvra.db"), "SELECT a.name, a.local_path AS path FROM attachments a JOIN messages m ON m.id = a.message_id WHERE a.kind = 'file' AND a.name LIKE '%.docx' ORDER BY a.created_at_ms DESC LIMIT 1"],
      { encoding: "utf8" },
    ) || "[]",
  );
  assert.ok(file, "the Word reply's file is stored");
  execFileSync("rm", ["-f", file.path]);
  const message = byTestId("assistant-message").filter({ hasText: file.name }).last();
  await message.scrollIntoViewIfNeeded();
  await message.locator(`button[title="打开文件"]`).click();
  const error = byTestId("turn-error");
  await error.waitFor({ timeout: 10_000 });
  const text = await error.textContent();
  assert.ok(text.startsWith("文件打开失败：") && !/[A-Za-z]{3,}/.test(text), text);
  await shownAbove(error, byTestId("composer"));
  await saveScreenshot(page, "document-open-failed");
});

// ------------------------------------------------------------------------------------ a program that stops

const CORE_NOT_ANSWERING = "Orvane电商助手程序没有响应，可能已停止运行。请重新启动程序后刷新本页面。";

// The texts the bridge and the program give a call that is not answered; none of them reaches a seller.
const TRANSPORT_WORDS = /the core|Failed to fetch|shutting down|no answer|status \d|token/;

// Reads the locator's text until it has stayed the same for a second: the failures of a turn whose program
// has gone come one after another (the turn's own, then the card's snapshot writes).
async function settledText(locator, timeoutMs = 30_000) {
  let last = null;
  let since = Date.now();
  for (const deadline = Date.now() + timeoutMs; Date.now() < deadline; ) {
    const text = await locator.textContent();
    if (text !== last) [last, since] = [text, Date.now()];
    else if (Date.now() - since >= 1_000) return text;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return last;
}

for (const signal of ["SIGINT", "SIGKILL"]) {
  test(`a deck whose program is stopped (${signal}) while it waits for its plan leaves only Chinese on its card and error line`, { timeout: 180_000 }, async () => {
    // A program and an account of its own: the file's program and session stay as they are.
    const email = `stopped.${signal.toLowerCase()}@example.com`;
    await cloud.register(email, PASSWORD, "停机测试");
    const own = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
    const ownPage = await openSignedInPage(browser, own, email, PASSWORD, { width: 1350, height: 900 });
    try {
      await ownPage.getByRole("button", { name: EXPERT_NAME }).first().click();
      await ownPage.locator('[data-testid="composer-input"]').waitFor();
      await cloud.queueModelReply(decision({ route: "create", format: "pptx", documentTitle: "停机复盘", instructions: "做一页 PPT" }));
      // The plan's model call is held: the turn is under way when the program stops.
      await cloud.holdReply(CHAT_PATH, "plan");
      await typeAndSend(ownPage, "做一页停机复盘 PPT");
      await cloud.requested(CHAT_PATH, 2);
      const card = ownPage.locator('[data-testid="task-card"]').last();
      await card.waitFor();
      // Every text the error line shows from now on, however briefly.
      await ownPage.evaluate(() => {
        window.errorLineTexts = [];
        new MutationObserver(() => {
          const text = document.querySelector('[data-testid="turn-error"]')?.textContent ?? "";
          if (text && window.errorLineTexts.at(-1) !== text) window.errorLineTexts.push(text);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      process.kill(own.pid, signal);
      await card.locator(".run-status", { hasText: "执行失败" }).waitFor({ timeout: 60_000 });
      const error = ownPage.locator('[data-testid="turn-error"]');
      await error.waitFor({ timeout: 30_000 });
      const shown = await settledText(error);
      assert.ok(shown.includes(CORE_NOT_ANSWERING), shown);
      const seen = await ownPage.evaluate(() => window.errorLineTexts);
      assert.ok(seen.length > 0 && seen.every((text) => !TRANSPORT_WORDS.test(text)), JSON.stringify(seen));
      const cardText = await card.textContent();
      assert.ok(!TRANSPORT_WORDS.test(cardText), cardText);
      await saveScreenshot(ownPage, `document-program-stopped-${signal}`);
    } finally {
      await ownPage.close();
      await cloud.release("plan").catch(() => undefined);
      await own.stop();
    }
  });
}
