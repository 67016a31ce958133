// Several tabs on one conversation, against the real core and the local cloud stand-in: the program, the
// browser with its real habits (the back-forward cache, throttled timers of background tabs), and what
// the tests read of each tab and of the store.

import { after, before, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";
import { CHAT_PATH, startLocalCloud } from "./cloud.mjs";
import { BROWSER_HABITS, openSignedInPage, startBrowser, startCore, stopAll, typeAndSend } from "./core.mjs";
import { visualDecision } from "./visualPage.mjs";

export const VISUAL = "电商美工专家";
export const DOCUMENT = "文档处理专家";
export const COPYWRITER = "自媒体文案专家";
export const LEGAL = "电商法律专家";
export const INTERRUPTED = "页面关闭时任务已中断，可重新发送。";
export const IMAGES = "/v1/images/generations";
const POSTER = "Nuvra海报设计";
export const SCRIPT = { expert: COPYWRITER, request: "写一个连衣裙的抖音短视频脚本", title: "短视频脚本创作" };
export const DECK = { expert: DOCUMENT, request: "做一份连衣裙新品发布会PPT" };
export const CONTRACT = { expert: LEGAL, request: "帮我起草一份采购合同 Word 文档" };
// What the program answers a call made under a claim another page took over since.
const TAKEN_OVER = "another page has taken this task over: ";
// The command a request of the page calls (whatever its query), or undefined for any other request.
const commandOf = (url) => /\/ipc\/([a-z_]+)$/.exec(new URL(url).pathname)?.[1];
// What a tab must never write for a turn that another page runs.
const WRITES = ["save_internal_task_snapshot", "record_experience_task_outcome", "save_message", "advance_legal_task", "complete_legal_task"];

export const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The program with a claim lease of `leaseMs` (and `env`), the stand-in with an account, and a browser; the
// account signed in once and the copywriter's tools switched on. Answers the parts and `stop()`.
export async function startTabs(email, leaseMs, env = {}) {
  const cloud = await startLocalCloud();
  await cloud.register(email, "password-2026", "多标签测试");
  const core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin, NUVRA_DEV_TASK_CLAIM_LEASE_MS: String(leaseMs), ...env });
  const browser = await startBrowser(BROWSER_HABITS);
  // Every test opens fresh tabs; a busy machine may take a while to load each.
  browser.context.setDefaultNavigationTimeout(90_000);
  const first = await openSignedInPage(browser, core, email, "password-2026", { width: 1350, height: 900 });
  const invoke = (name, args) => first.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);
  for (const toolId of ["nuvra.copywriter.short_video", "office.docx.generate"]) {
    await invoke("set_tool_grant", { expertId: "copywriter", toolId, enabled: true });
  }
  for (const expertId of ["visual", "copywriter"]) await invoke("set_execution_mode", { expertId, mode: "auto" });
  await first.close();

  const dataRoot = path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant");
  const sql = (query) => JSON.parse(execFileSync("sqlite3", ["-json", path.join(dataRoot, "data/nuvra.db"), query], { encoding: "utf8" }) || "[]");
  // The names of the files under the workspaces that end with `extension`, one entry per file; with
  // `folder`, only those below a folder of that name (a task's).
  const workspaceFiles = (extension, folder = undefined) =>
    readdirSync(path.join(dataRoot, "workspaces"), { recursive: true })
      .filter((name) => name.endsWith(extension) && (folder === undefined || name.split(path.sep).slice(0, -1).includes(folder)))
      .map((name) => path.basename(name))
      .sort();
  return {
    cloud,
    core,
    browser,
    sql,
    workspaceFiles,
    // A tab of the program, signed in (the core keeps the session), with the commands it sends recorded
    // (and those the program refused because the tab's claim was taken over). `url`: another way to the
    // program (a proxy's).
    async openTab(url = core.url) {
      const tab = await browser.context.newPage();
      await tab.setViewportSize({ width: 1350, height: 900 });
      const sent = [];
      const refused = [];
      tab.on("request", (request) => {
        const name = commandOf(request.url());
        if (name) sent.push({ name, args: request.postDataJSON() });
      });
      tab.on("response", async (response) => {
        const name = commandOf(response.url());
        if (!name) return;
        const answer = await response.json().catch(() => null);
        if (typeof answer?.error === "string" && answer.error.startsWith(TAKEN_OVER)) refused.push(name);
      });
      await tab.goto(url);
      await tab.locator('[data-testid="auth-gate"]').waitFor({ state: "detached", timeout: 20_000 });
      return {
        tab,
        sent,
        writes: () => sent.filter((call) => WRITES.includes(call.name)),
        // The commands the program refused because another page had taken their task over.
        refused,
        // The outcomes the tab recorded, as "<outcome>" per call.
        outcomes: () => sent.filter((call) => call.name === "record_experience_task_outcome").map((call) => call.args.outcome),
      };
    },
    // The idempotency keys of the model calls the stand-in was asked, in order: a call made twice shows twice.
    chatKeys: async () => (await cloud.chatRequests()).map((call) => call.task_id),
    stop: () => stopAll({ browser, core, cloud }),
  };
}

// The parts of startTabs for the tests of one file: started before them, stopped after them; each test
// starts with the stand-in's replies and holds reset.
export function tabsForTests(email, leaseMs, env = {}) {
  const tabs = {};
  before(async () => {
    Object.assign(tabs, await startTabs(email, leaseMs, env));
  });
  after(async () => {
    await tabs.stop?.();
  });
  beforeEach(async () => {
    await tabs.cloud.call("POST", "/__control/reset", {});
  });
  return tabs;
}

export async function open(tab, expert) {
  await tab.getByRole("button", { name: expert }).first().click();
  await tab.locator('[data-testid="composer-input"]').waitFor();
}

export const cardTitled = (tab, title) =>
  tab.locator('[data-testid="task-card"]').filter({ has: tab.locator(".card-title", { hasText: title }) }).last();
export const lastCard = (tab, testId = "task-card") => tab.locator(`[data-testid="${testId}"]`).last();
export const scriptCard = (tab) => cardTitled(tab, SCRIPT.title);
export const status = (card, text) => card.locator(".run-status", { hasText: text });

// Tab A starts a turn whose second model call (its body) the stand-in holds under `hold`.
export async function startHeldTurn(tabs, tab, { expert, request }, hold) {
  await open(tab, expert);
  await tabs.cloud.queueReply({ method: "POST", path: CHAT_PATH, passThrough: true });
  await tabs.cloud.holdReply(CHAT_PATH, hold);
  await typeAndSend(tab, request);
  await tabs.cloud.requested(CHAT_PATH, 2);
}

// Tab A asks for a poster of `subject` (自动执行), whose paid request the stand-in holds under `hold`, and
// tab B opens it and shows it running. Answers the tabs and their cards.
export async function watchedDesign(tabs, subject, hold) {
  const a = await tabs.openTab();
  await open(a.tab, VISUAL);
  await tabs.cloud.queueModelReply(
    visualDecision({ route: "direct_image" }, { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: `${subject}上新海报`, count: 1, aspectRatio: "1:1" }),
  );
  await tabs.cloud.holdReply(IMAGES, hold);
  await typeAndSend(a.tab, `做一张${subject}上新海报`);
  await tabs.cloud.requested(IMAGES);
  const running = cardTitled(a.tab, POSTER);
  await status(running, "正在执行").waitFor({ timeout: 60_000 });
  const b = await tabs.openTab();
  const watched = cardTitled(b.tab, POSTER);
  await watchesRunning(b.tab, VISUAL, watched);
  return { a, b, running, watched };
}

// Tab A runs the turn with its body held under `hold`; `watchers` more tabs open it and show it running.
// Answers the tabs, A first.
export async function watchedTurn(tabs, turn, hold, cardOf, watchers = 1) {
  const a = await tabs.openTab();
  await startHeldTurn(tabs, a.tab, turn, hold);
  await status(cardOf(a.tab), "正在执行").waitFor({ timeout: 60_000 });
  const others = [];
  for (let count = 0; count < watchers; count++) others.push(await tabs.openTab());
  for (const other of others) await watchesRunning(other.tab, turn.expert, cardOf(other.tab));
  return [a, ...others];
}

// A tab opens the turn another runs and, over a few rounds of its follow-up, shows it running.
export async function watchesRunning(tab, expert, card) {
  await open(tab, expert);
  await status(card, "正在执行").waitFor({ timeout: 30_000 });
  await settle(4000);
  assert.equal(await status(card, "正在执行").count(), 1, "the tab shows the turn still running");
  assert.equal(await card.locator(".card-note").count(), 0);
}

// Stops the tab's main thread, as a debugger or a long task does; answers the function that lets it go on.
export async function pauseTab(context, tab) {
  const session = await context.newCDPSession(tab);
  await session.send("Debugger.enable");
  let stopped;
  const paused = new Promise((resolve, reject) => {
    session.once("Debugger.paused", resolve);
    stopped = setTimeout(() => reject(new Error("the tab did not stop within 60 s")), 60_000);
  });
  await session.send("Debugger.pause");
  // A page that runs nothing stops at its next timer or event.
  await paused.finally(() => clearTimeout(stopped));
  return async () => {
    await session.send("Debugger.resume");
    await session.send("Debugger.disable");
    await session.detach();
  };
}

// Stops the tab's timers, as a browser all but stops those of a background tab, while the rest of it
// runs: answers from the program still come in and carry its work on. The page's clocks stand still too,
// and stay so until the tab is closed.
export async function stopTimers(context, tab) {
  const session = await context.newCDPSession(tab);
  await session.send("Emulation.setVirtualTimePolicy", { policy: "pause" });
}

// Ends a tab the way a crash does: no page event runs, so nothing is released or handed over.
export async function crash(context, tab) {
  const session = await context.newCDPSession(tab);
  const crashed = tab.waitForEvent("crash", { timeout: 30_000 });
  // The call never answers: the page it went to is gone.
  session.send("Page.crash").catch(() => undefined);
  await crashed;
  await tab.close().catch(() => undefined);
}

// How many pictures the stand-in was asked to generate.
export async function generations(tabs) {
  const answer = await tabs.cloud.call("GET", "/__control/requests");
  return answer.body.requests.filter((request) => request.path === IMAGES).length;
}

// The image charges of the account's usage records, as the program reads them from the cloud for the
// tab, by what each charge was for.
export async function imageCharges(tab) {
  const usage = await tab.evaluate(() => window.__NUVRA__.invoke("get_cloud_data", { kind: "usage", limit: 100 }));
  return usage.items.filter((item) => item.kind === "image_generation").map((item) => item.task_id);
}

// Binds the designer to the loopback bot `botId` (a Feishu bot, its folder made under `loopback`) and
// reloads the tab, which reads the bindings when it loads. Answers the bot's folder.
export async function bindVisualBot(tab, loopback, botId) {
  const bot = path.join(loopback, "feishu", botId);
  mkdirSync(path.join(bot, "inbox"), { recursive: true });
  await tab.evaluate((request) => window.__NUVRA__.invoke("save_channel_binding", { request }), {
    expertId: "visual", channel: "feishu", externalBotId: botId, displayName: "美工机器人", secret: `${botId}-secret`,
  });
  await tab.reload();
  await tab.locator('[data-testid="composer-input"]').waitFor({ timeout: 30_000 });
  return bot;
}

// A message dropped into the loopback bot's inbox; answers the outbox file its answer goes to.
export function dropBotMessage(bot, messageId, text) {
  mkdirSync(path.join(bot, "inbox"), { recursive: true });
  const message = path.join(bot, "inbox", `${messageId}.json`);
  // Written aside and renamed into place: the bot takes any *.json it sees, whole or not.
  writeFileSync(`${message}.part`, JSON.stringify({ messageId, senderId: "owner", text, media: [] }));
  renameSync(`${message}.part`, message);
  return path.join(bot, "outbox", `${messageId}.json`);
}
