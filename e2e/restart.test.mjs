// The program started again on the same data root keeps its page's address, token included: a tab left
// open through the restart asks for a reload that works, and a bookmark of the address opens the page as
// before, whether the program ended with a signal it handles or was killed. A new token made on request
// turns the old address away, and the page says in Chinese what to do. A tab left open through a quick
// restart in the middle of work names no other page and asks for nothing to be made anew: it says what
// became of its step and asks for the reload, after which the program's own run ends once; a paid run the
// program recovers is never shown failed, and work the stop cut says the program stopped, not the page.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { CHAT_PATH, CONTRACT_BODY, CONTRACT_DECISION, startLocalCloud } from "./cloud.mjs";
import {
  saveScreenshot,
  signInByPassword,
  signedInAsNeeded,
  startBrowser,
  startCoreAt,
  stopAll,
  switchOnTool,
  tabThroughQuickRestarts,
  typeAndSend,
  until,
} from "./core.mjs";
import { imageCharges } from "./tabs.mjs";
import { visualChat, visualDecision } from "./visualPage.mjs";

const EMAIL = "restart.seller@example.com";
const PASSWORD = "password-2026";
const STOPPED = "Orvane电商助手程序已停止运行，本页面暂时无法使用。请重新启动程序，程序恢复后本页会提示刷新。";
const RESTARTED = "Orvane电商助手程序已重新启动，请刷新本页面后继续。";
const REFUSED =
  "本页面的访问密钥已失效：程序已换用新的访问密钥，或此地址上运行的是另一个程序。请打开程序启动时给出的页面地址（以 NUVRA_HEADLESS_URL= 开头的那一行），并更新书签。";
// What a tab says of a step the program was running when it stopped: on the turn's error line, and on the card.
const STEP_STOPPED =
  "Orvane电商助手程序在执行这一步时停止运行，这一步没有完成；为避免重复执行，没有再次运行。请刷新本页面后查看结果。";
const CARD_STOPPED = "Orvane电商助手程序在执行这一步时停止运行，这一步没有完成，可重新发送。";
// What a tab of the program's earlier run must never say: that another page runs its work, or that a
// paid run's preview must be made anew.
const NO_SUCH_PAGE = "此任务已由另一个页面接手";
const NEW_PREVIEW = "请重新预览";
// What a tab of the program's earlier run must never show for a run the program recovers, and what it shows.
const FAILED = "执行失败";
const SNAPSHOT_FAILED = "任务记录保存失败";
const RECOVERS = "Orvane电商助手程序已重新启动，这项任务正在恢复，不会重复扣费；请刷新本页面后查看结果。";
// What a card of work the program's stop cut off must never say: that the page was closed.
const PAGE_CLOSED = "页面关闭时任务已中断";
const IMAGES = "/v1/images/generations";

let cloud;
let home;
let core;
let browser;
let bookmark;

const byTestId = (tab, id) => tab.locator(`[data-testid="${id}"]`);
const env = () => ({ NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
// The program again on the same data root, at the address of the last run.
const restart = (flags = []) => startCoreAt(home, ["--listen", new URL(bookmark).host, ...flags], env());
const database = () => path.join(home, "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db");
const sql = (query) => JSON.parse(execFileSync("sqlite3", ["-json", database(), query], { encoding: "utf8" }) || "[]");
const settle = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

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

// The page signed in and working: the account's name shows, and no banner stands over it. The program
// keeps the sign-in for every page of its run (in memory: a restart signs out).
async function signedIn(tab, { signIn = true } = {}) {
  if (signIn) await signInByPassword(tab, EMAIL, PASSWORD);
  await byTestId(tab, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  assert.equal(await byTestId(tab, "account-name").textContent(), "重启店主");
  assert.equal(await byTestId(tab, "core-link-banner").count(), 0);
}

test("a restart keeps the open tab and a bookmark of its address usable, after SIGTERM and after SIGKILL", { timeout: 240_000 }, async () => {
  const open = await browser.context.newPage();
  await open.goto(bookmark);
  await signedIn(open);

  for (const end of [() => core.stop(), () => core.kill()]) {
    await end();
    core = await restart();
    assert.equal(core.url, bookmark, "the same address, token included");
    // Whether or not the tab saw the program gone in between, it sees that it is another program now.
    const banner = byTestId(open, "core-link-banner");
    await banner.getByText(RESTARTED).waitFor({ timeout: 20_000 });
    await saveScreenshot(open, "restart-open-tab");
    await banner.getByRole("button", { name: "刷新页面" }).click();
    await signedIn(open);
  }

  const reopened = await browser.context.newPage();
  await reopened.goto(bookmark);
  await signedIn(reopened, { signIn: false });
  await reopened.close();
  await open.close();
});

test("a new token on request turns the old address away, saying in Chinese what to do", { timeout: 180_000 }, async () => {
  const open = await browser.context.newPage();
  await open.goto(bookmark);
  await signedInAsNeeded(open, EMAIL, PASSWORD);

  await core.stop();
  await byTestId(open, "core-link-banner").getByText(STOPPED).waitFor({ timeout: 15_000 });
  core = await restart(["--new-token"]);
  assert.notEqual(core.url, bookmark);
  assert.equal(new URL(core.url).origin, new URL(bookmark).origin);
  await byTestId(open, "core-link-banner").getByText(REFUSED).waitFor({ timeout: 20_000 });

  // The tab left open, signed in, says only that when it sends: no closed tools, no sign-in.
  await typeAndSend(open, "你好");
  await byTestId(open, "turn-error").getByText(REFUSED, { exact: true }).waitFor({ timeout: 15_000 });
  assert.equal(await byTestId(open, "sign-in-screen").count(), 0);
  assert.equal(await byTestId(open, "account-name").textContent(), "重启店主");

  // The bookmark opened afresh says the same, and signing in there says in Chinese why it cannot.
  const old = await browser.context.newPage();
  await old.goto(bookmark);
  await byTestId(old, "core-link-banner").getByText(REFUSED).waitFor({ timeout: 20_000 });
  await old.getByRole("button", { name: "使用旧账号密码登录" }).click();
  await byTestId(old, "login-email").fill(EMAIL);
  await byTestId(old, "login-password").fill(PASSWORD);
  await byTestId(old, "agreement-check").check();
  await byTestId(old, "login-submit").click();
  await byTestId(old, "login-error").getByText(REFUSED).waitFor({ timeout: 15_000 });
  await saveScreenshot(old, "restart-new-token-bookmark");
  assert.doesNotMatch(await old.locator("body").innerText(), /token/i);

  // The new address works.
  await old.goto(core.url);
  await signedIn(old);
  await old.close();
  await open.close();
});

// Kills the program, as a crash does, and starts it again at once on the same data root and address.
async function crashAndRestart() {
  await core.kill();
  core = await restart();
}

// Watches the tab for `ms`: answers those of `texts` it showed meanwhile.
async function shownOf(tab, texts, ms) {
  const seen = new Set();
  for (const deadline = Date.now() + ms; Date.now() < deadline; await settle(250)) {
    const body = await tab.locator("body").innerText();
    for (const text of texts) if (body.includes(text)) seen.add(text);
  }
  return [...seen];
}

// A tab left open through a quick restart while the program runs a paid design, confirmed on its card or
// run at once (自动执行): the program holds the design to recover it, so the tab never calls it failed, names
// no other page and asks for no new preview: its card says the program restarted and recovers the run,
// until the reload, after which the run is done once.
for (const [mode, subject] of [
  ["执行前确认", "重阳节礼盒"],
  ["自动执行", "国庆节连衣裙"],
]) {
  test(`a tab left open through a quick restart during a paid design (${mode}) never shows it failed; reloaded, it shows the design done once`, { timeout: 360_000 }, async (t) => {
    await cloud.call("POST", "/__control/reset", {});
    const tab = await tabThroughQuickRestarts(t, browser, core, EMAIL, PASSWORD);
    const charged = (await imageCharges(tab)).length;
    const { openVisual, setMode, send } = visualChat(() => tab);
    await openVisual();
    await setMode(mode);
    await cloud.queueModelReply(
      visualDecision({ route: "direct_image" }, { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: `${subject}促销海报`, count: 1, aspectRatio: "1:1" }),
    );
    // The cloud takes the paid request (and charges it) but answers only after the program is gone.
    const heldAtCloud = () => cloud.queueReply({ method: "POST", path: IMAGES, passThrough: true, delayMs: 30_000 });
    if (mode === "执行前确认") {
      await send(`做一张${subject}促销海报`);
      const band = tab.locator(".design-preview-band").last();
      await band.getByRole("button", { name: "确认并执行" }).waitFor({ timeout: 60_000 });
      await heldAtCloud();
      await band.getByRole("button", { name: "确认并执行" }).click();
    } else {
      await heldAtCloud();
      await send(`做一张${subject}促销海报`);
    }
    await cloud.requested(IMAGES);
    const running = () => sql("SELECT id FROM tasks WHERE status = 'running' AND checkpoint_json LIKE '%direct_image_2%'");
    await until(core, () => running().length === 1, "the paid run records its checkpoint");
    const [{ id: taskId }] = running();

    await crashAndRestart();
    const banner = byTestId(tab, "core-link-banner");
    await banner.getByText(RESTARTED).waitFor({ timeout: 30_000 });
    const card = byTestId(tab, "task-card").last();
    await card.locator(".card-note", { hasText: RECOVERS }).waitFor({ timeout: 60_000 });
    // Longer than the tab took to call the run failed, name another page or ask for a new preview.
    assert.deepEqual(await shownOf(tab, [FAILED, SNAPSHOT_FAILED, NO_SUCH_PAGE, NEW_PREVIEW], 20_000), []);
    assert.equal(await card.locator(".run-status", { hasText: "正在执行" }).count(), 1);
    assert.equal(await card.locator("li.step.failed").count(), 0, "no step is marked failed");
    await saveScreenshot(tab, `restart-quick-paid-design-${mode === "自动执行" ? "auto" : "confirm"}`);

    await banner.getByRole("button", { name: "刷新页面" }).click();
    await signedInAsNeeded(tab, EMAIL, PASSWORD);
    await openVisual();
    const done = byTestId(tab, "task-card").last();
    await done.locator(".result-band").getByText("结果验收通过").waitFor({ timeout: 120_000 });
    assert.equal(await done.locator(".run-status", { hasText: "已完成" }).count(), 1);
    assert.equal(await done.locator(".result-tiles img").count(), 1);
    assert.equal(await tab.getByRole("button", { name: "确认并执行" }).count(), 0, "nothing asks for a second confirmation");
    assert.deepEqual(await shownOf(tab, [FAILED, SNAPSHOT_FAILED, NO_SUCH_PAGE, NEW_PREVIEW], 2000), []);
    assert.deepEqual(sql(`SELECT status FROM tasks WHERE id = '${taskId}'`), [{ status: "completed" }]);
    const delivered = sql(`SELECT id FROM messages WHERE task_id = '${taskId}' AND role = 'assistant'`);
    assert.equal(delivered.length, 1, "one delivery");
    assert.deepEqual(sql(`SELECT count(*) AS n FROM attachments WHERE message_id = '${delivered[0].id}'`), [{ n: 1 }], "one picture");
    const sent = (await cloud.call("GET", "/__control/requests")).body.requests.filter((request) => request.path === IMAGES);
    const key = (request) => request.headers.find(([name]) => name.toLowerCase() === "idempotency-key")?.[1];
    assert.equal(new Set(sent.map(key)).size, 1, "the recovery asks again under the cut request's key");
    assert.equal((await imageCharges(tab)).length, charged + 1, "one charge");
  });
}

// A copywriter script whose writing model call a quick restart cuts: the page was never closed, and its
// card says that the program stopped while it ran, in the old tab and after the reload.
test("a copywriter script cut by a quick restart says the program stopped while it ran, never that the page was closed", { timeout: 300_000 }, async (t) => {
  await cloud.call("POST", "/__control/reset", {});
  const tab = await tabThroughQuickRestarts(t, browser, core, EMAIL, PASSWORD);
  const invoke = (name, args) => tab.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);
  for (const toolId of ["nuvra.copywriter.short_video", "office.docx.generate"]) await invoke("set_tool_grant", { expertId: "copywriter", toolId, enabled: true });
  await invoke("set_execution_mode", { expertId: "copywriter", mode: "auto" });
  await tab.reload();
  await signedInAsNeeded(tab, EMAIL, PASSWORD);
  const openCopywriter = async () => {
    await tab.getByRole("button", { name: "自媒体文案专家" }).first().click();
    await byTestId(tab, "composer-input").waitFor();
  };
  await openCopywriter();
  await cloud.queueReply({ method: "POST", path: CHAT_PATH, passThrough: true });
  await cloud.holdReply(CHAT_PATH, "script");
  t.after(() => cloud.release("script"));
  await typeAndSend(tab, "写一个连衣裙的抖音短视频脚本");
  await cloud.requested(CHAT_PATH, 2);
  const scriptCard = () => byTestId(tab, "task-card").filter({ has: tab.locator(".card-title", { hasText: "短视频脚本创作" }) }).last();
  await scriptCard().locator(".run-status", { hasText: "正在执行" }).waitFor({ timeout: 60_000 });

  await crashAndRestart();
  await byTestId(tab, "core-link-banner").getByText(RESTARTED).waitFor({ timeout: 30_000 });
  await scriptCard().locator(".run-status", { hasText: "执行失败" }).waitFor({ timeout: 60_000 });
  await scriptCard().locator(".card-note", { hasText: CARD_STOPPED }).waitFor({ timeout: 10_000 });

  await byTestId(tab, "core-link-banner").getByRole("button", { name: "刷新页面" }).click();
  await signedInAsNeeded(tab, EMAIL, PASSWORD);
  await openCopywriter();
  await scriptCard().locator(".run-status", { hasText: "执行失败" }).waitFor({ timeout: 30_000 });
  assert.equal(await scriptCard().locator(".card-note").textContent(), CARD_STOPPED);
  assert.deepEqual(await shownOf(tab, [PAGE_CLOSED], 2000), []);
  // The next opening says the same.
  await tab.reload();
  await signedInAsNeeded(tab, EMAIL, PASSWORD);
  await openCopywriter();
  await scriptCard().locator(".card-note", { hasText: CARD_STOPPED }).waitFor({ timeout: 30_000 });
});

// A document turn of the legal adviser and of the finance expert, whose drafting model call the stand-in
// holds under `hold`.
const LEGAL_DRAFT = {
  expert: "电商法律专家",
  tool: "Word 文档",
  decision: CONTRACT_DECISION,
  body: CONTRACT_BODY,
  request: "帮我起草一份采购合同 Word 文档",
};
const FINANCE_SHEET = {
  expert: "电商财税咨询",
  tool: "Excel 表格",
  decision: JSON.stringify({
    needsContext: false,
    sourceType: "none",
    confidence: 0.9,
    route: "finance_document",
    documentAction: "create",
    officeFormats: ["xlsx"],
    documentTitle: "毛利分析",
  }),
  body: "# 报告正文\n## 原始数据\n| 月份 | 收入 | 成本 |\n| --- | --- | --- |\n| 1月 | 1000 | 600 |",
  request: "把一月的收入成本做成毛利分析 Excel",
};

for (const [name, turn] of [
  ["legal draft", LEGAL_DRAFT],
  ["finance sheet", FINANCE_SHEET],
]) {
  test(`a ${name} whose model call a quick restart cuts says what became of it, on its card before and after a reload`, { timeout: 300_000 }, async (t) => {
    await cloud.call("POST", "/__control/reset", {});
    const tab = await tabThroughQuickRestarts(t, browser, core, EMAIL, PASSWORD);
    await tab.getByRole("button", { name: turn.expert }).first().click();
    await byTestId(tab, "composer-input").waitFor();
    await switchOnTool(tab, turn.tool);
    const hold = `draft-${name}`;
    await cloud.queueModelReply(turn.decision);
    await cloud.queueModelReply(turn.body, hold);
    t.after(() => cloud.release(hold));
    await typeAndSend(tab, turn.request);
    await cloud.requested(CHAT_PATH, 2);
    const card = byTestId(tab, "legal-task-card").last();
    await card.locator(".run-status", { hasText: "正在执行" }).waitFor({ timeout: 60_000 });

    await crashAndRestart();
    await card.locator(".run-status", { hasText: "执行失败" }).waitFor({ timeout: 60_000 });
    await card.locator(".card-note", { hasText: CARD_STOPPED }).waitFor({ timeout: 10_000 });
    await byTestId(tab, "turn-error").getByText(STEP_STOPPED).waitFor({ timeout: 10_000 });
    await byTestId(tab, "core-link-banner").getByText(RESTARTED).waitFor({ timeout: 30_000 });
    assert.deepEqual(await shownOf(tab, [NO_SUCH_PAGE], 3000), []);
    await saveScreenshot(tab, `restart-quick-${name.replace(" ", "-")}`);

    await byTestId(tab, "core-link-banner").getByRole("button", { name: "刷新页面" }).click();
    await signedInAsNeeded(tab, EMAIL, PASSWORD);
    await tab.getByRole("button", { name: turn.expert }).first().click();
    const restored = byTestId(tab, "legal-task-card").last();
    await restored.locator(".run-status", { hasText: "执行失败" }).waitFor({ timeout: 30_000 });
    assert.equal(await restored.locator(".card-note").textContent(), CARD_STOPPED);
  });
}
