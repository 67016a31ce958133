// Two tabs on one conversation, against the real core and the local cloud stand-in. Tab A runs a turn
// whose model reply the cloud holds; tab B opens the same conversation meanwhile. The turn stays A's:
// B shows it running and follows it to its end, and writes nothing of it (no snapshot, no outcome, no
// message). Only once A is gone (its claim lapsed, or handed to its own reload) is the work stopped.

import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { CHAT_PATH, startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, startBrowser, startCore, stopAll, typeAndSend } from "./core.mjs";
import { visualDecision } from "./visualPage.mjs";

const EMAIL = "tabs.seller@example.com";
const PASSWORD = "password-2026";
const VISUAL = "电商美工专家";
const DOCUMENT = "文档处理专家";
const COPYWRITER = "自媒体文案专家";
const INTERRUPTED = "页面关闭时任务已中断，可重新发送。";
const IMAGES = "/v1/images/generations";
const SCRIPT = { expert: COPYWRITER, request: "写一个连衣裙的抖音短视频脚本", title: "短视频脚本创作" };
// Long enough that a reload finishing before it shows the reload was not kept waiting for it.
const LEASE_MS = 20_000;
// What a second tab must never write for a turn that the first one runs.
const WRITES = ["save_internal_task_snapshot", "record_experience_task_outcome", "save_message"];

let cloud;
let core;
let browser;
let first;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "多标签测试");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin, NUVRA_DEV_TASK_CLAIM_LEASE_MS: String(LEASE_MS) });
  browser = await startBrowser();
  // Every test opens fresh tabs; a busy machine may take a while to load each.
  browser.context.setDefaultNavigationTimeout(90_000);
  first = await openSignedInPage(browser, core, EMAIL, PASSWORD, { width: 1350, height: 900 });
  for (const toolId of ["nuvra.copywriter.short_video", "office.docx.generate"]) {
    await first.evaluate(([expertId, id]) => window.__NUVRA__.invoke("set_tool_grant", { expertId, toolId: id, enabled: true }), ["copywriter", toolId]);
  }
  for (const expertId of ["visual", "copywriter"]) {
    await first.evaluate((id) => window.__NUVRA__.invoke("set_execution_mode", { expertId: id, mode: "auto" }), expertId);
  }
  await first.close();
});

after(async () => {
  await stopAll({ browser, core, cloud });
});

beforeEach(async () => {
  await cloud.call("POST", "/__control/reset", {});
});

const database = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db");
const sql = (query) => JSON.parse(execFileSync("sqlite3", ["-json", database(), query], { encoding: "utf8" }) || "[]");
const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A tab of the program, signed in (the core keeps the session), with the commands it sends recorded.
async function openTab() {
  const tab = await browser.context.newPage();
  await tab.setViewportSize({ width: 1350, height: 900 });
  const sent = [];
  tab.on("request", (request) => {
    const match = /\/ipc\/([a-z_]+)$/.exec(new URL(request.url()).pathname);
    if (match) sent.push({ name: match[1], args: request.postDataJSON() });
  });
  await tab.goto(core.url);
  await tab.locator('[data-testid="auth-gate"]').waitFor({ state: "detached", timeout: 20_000 });
  return { tab, sent, writes: () => sent.filter((call) => WRITES.includes(call.name)) };
}

async function open(tab, expert) {
  await tab.getByRole("button", { name: expert }).first().click();
  await tab.locator('[data-testid="composer-input"]').waitFor();
}

const cardTitled = (tab, title) => tab.locator('[data-testid="task-card"]').filter({ has: tab.locator(".card-title", { hasText: title }) }).last();
const status = (card, text) => card.locator(".run-status", { hasText: text });

// Tab A starts a turn whose second model call (its body) is held under `hold`.
async function startHeldTurn(tab, { expert, request }, hold) {
  await open(tab, expert);
  await cloud.queueReply({ method: "POST", path: CHAT_PATH, passThrough: true });
  await cloud.holdReply(CHAT_PATH, hold);
  await typeAndSend(tab, request);
  await cloud.requested(CHAT_PATH, 2);
}

// Tab B opens A's running turn and, over a few rounds of its follow-up, shows it running.
async function watchesRunning(b, expert, card) {
  await open(b.tab, expert);
  await status(card, "正在执行").waitFor({ timeout: 30_000 });
  await settle(4000);
  assert.equal(await status(card, "正在执行").count(), 1, "the second tab shows the turn still running");
  assert.equal(await card.locator(".card-note").count(), 0);
}

test("copywriting: a second tab follows the first tab's script to its end and writes nothing of it", { timeout: 180_000 }, async () => {
  const a = await openTab();
  await startHeldTurn(a.tab, SCRIPT, "script");
  await status(cardTitled(a.tab, SCRIPT.title), "正在执行").waitFor({ timeout: 60_000 });

  const b = await openTab();
  await watchesRunning(b, SCRIPT.expert, cardTitled(b.tab, SCRIPT.title));
  await cloud.release("script");
  await status(cardTitled(a.tab, SCRIPT.title), "已完成").waitFor({ timeout: 60_000 });
  await status(cardTitled(b.tab, SCRIPT.title), "已完成").waitFor({ timeout: 30_000 });
  assert.deepEqual(b.writes(), []);
  assert.equal(sql(`SELECT count(*) AS n FROM messages WHERE content LIKE '%"interrupted":true%'`)[0].n, 0);
  await a.tab.close();
  await b.tab.close();
});

test("deck: a second tab neither resumes nor fails the first tab's deck, which is made once", { timeout: 300_000 }, async () => {
  const a = await openTab();
  await startHeldTurn(a.tab, { expert: DOCUMENT, request: "做一份连衣裙新品发布会PPT" }, "deck");
  const running = a.tab.locator('[data-testid="task-card"]').last();
  await status(running, "正在执行").waitFor({ timeout: 60_000 });

  const b = await openTab();
  const watched = b.tab.locator('[data-testid="task-card"]').last();
  await watchesRunning(b, DOCUMENT, watched);
  const calls = (await cloud.call("GET", "/__control/requests")).body.requests.filter((request) => request.path === CHAT_PATH).length;
  assert.equal(calls, 2, "the second tab asks the model nothing");
  await cloud.release("deck");
  await status(running, "已完成").waitFor({ timeout: 240_000 });
  await status(watched, "已完成").waitFor({ timeout: 30_000 });
  assert.equal(sql("SELECT count(*) AS n FROM attachments WHERE name LIKE '%.pptx'")[0].n, 1, "one deck is made");
  assert.deepEqual(b.writes(), []);
  await a.tab.close();
  await b.tab.close();
});

test("design: the first tab delivers its pictures once; the second only shows them", { timeout: 240_000 }, async () => {
  const a = await openTab();
  await open(a.tab, VISUAL);
  await cloud.queueModelReply(
    visualDecision({ route: "direct_image" }, { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: "夏季连衣裙上新海报", count: 1, aspectRatio: "1:1" }),
  );
  await cloud.holdReply(IMAGES, "image");
  await typeAndSend(a.tab, "做一张夏季连衣裙上新海报");
  await cloud.requested(IMAGES);
  await status(cardTitled(a.tab, "Nuvra海报设计"), "正在执行").waitFor({ timeout: 60_000 });

  const b = await openTab();
  const watched = cardTitled(b.tab, "Nuvra海报设计");
  await watchesRunning(b, VISUAL, watched);
  await cloud.release("image");
  await status(cardTitled(a.tab, "Nuvra海报设计"), "已完成").waitFor({ timeout: 60_000 });
  await status(watched, "已完成").waitFor({ timeout: 30_000 });
  await settle(3000);
  const [delivered] = sql("SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND task_id LIKE 'design-%'");
  assert.equal(delivered.n, 1, "one delivery message");
  assert.deepEqual(b.writes(), []);
  await a.tab.close();
  await b.tab.close();
});

// Ends a tab the way a crash does: no page event runs, so nothing is released or handed over.
async function crash(tab) {
  const session = await browser.context.newCDPSession(tab);
  const crashed = tab.waitForEvent("crash", { timeout: 30_000 });
  // The call never answers: the page it went to is gone.
  session.send("Page.crash").catch(() => undefined);
  await crashed;
  await tab.close().catch(() => undefined);
}

test("a tab that dies without a word: the tab watching its turn fails it once the claim lapses", { timeout: 180_000 }, async () => {
  const a = await openTab();
  await startHeldTurn(a.tab, SCRIPT, "crashed");
  await status(cardTitled(a.tab, SCRIPT.title), "正在执行").waitFor({ timeout: 60_000 });
  const b = await openTab();
  const watched = cardTitled(b.tab, SCRIPT.title);
  await watchesRunning(b, SCRIPT.expert, watched);

  await crash(a.tab);
  await status(watched, "执行失败").waitFor({ timeout: LEASE_MS + 20_000 });
  assert.equal(await watched.locator(".card-note").textContent(), INTERRUPTED);
  await cloud.release("crashed");
  await b.tab.close();
});

// The reload carries on as the page it replaces: the old page's claim neither holds the card up nor lets
// the old page, on its way out, fail it without its note.
test("a reload is not kept waiting for the claim of the page it replaces", { timeout: 180_000 }, async () => {
  const a = await openTab();
  await startHeldTurn(a.tab, SCRIPT, "reloaded");
  await status(cardTitled(a.tab, SCRIPT.title), "正在执行").waitFor({ timeout: 60_000 });
  await a.tab.reload();
  await a.tab.locator('[data-testid="auth-gate"]').waitFor({ state: "detached", timeout: 20_000 });
  await open(a.tab, SCRIPT.expert);
  const card = cardTitled(a.tab, SCRIPT.title);
  await status(card, "执行失败").waitFor({ timeout: LEASE_MS / 2 });
  assert.equal(await card.locator(".card-note").textContent(), INTERRUPTED);
  await cloud.release("reloaded");
  await a.tab.close();
});
