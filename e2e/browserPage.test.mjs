// The page in a plain browser on the headless host, as its user meets it: the browser sign-in opens the
// service's login page in a tab of this browser; a reply's file opens in this browser, shown or
// downloaded, through a route that answers only with the page's token and only for files below the
// workspaces; what a browser cannot do (show a folder) is said at once; and a program that stops under
// an open page is said at once, in a tab the browser had frozen too, as is another program at its address.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { expectToolOn, signInByPassword, startBrowser, startCore, stopAll, typeAndSend } from "./core.mjs";

const EMAIL = "browser.seller@example.com";
const PASSWORD = "password-2026";
const FILE_NOT_OPENED = "无法在浏览器中打开该文件：它已移动或删除，或不在Nuvra管理的工作区中。";

let cloud;
let core;
let browser;
let page;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "浏览器店主");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  // The stand-in's login page has a certificate only the program trusts.
  browser = await startBrowser({ ignoreHTTPSErrors: true });
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1350, height: 900 });
  await page.goto(core.url);
});

after(async () => {
  await stopAll({ browser, core, cloud });
});

const byTestId = (id, on = page) => on.locator(`[data-testid="${id}"]`);
const dataRoot = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant");
const workspaces = () => path.join(dataRoot(), "workspaces");
const sql = (query) => JSON.parse(execFileSync("sqlite3", ["-json", path.join(dataRoot(), "data/nuvra.db"), query], { encoding: "utf8" }) || "[]");
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const token = () => new URL(core.url).searchParams.get("token");

// GET (or HEAD) of a path of the program's address, as any program on this machine may send it.
function get(target, { method = "GET", withToken = true } = {}) {
  const url = new URL(target, core.origin);
  if (withToken) url.searchParams.set("token", token());
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    request.on("error", reject);
    request.end();
  });
}

const openRoute = (file) => "/open/" + encodeURIComponent(file);

test("在浏览器中登录 opens the service's login page in a new tab, and signing in there signs this page in", { timeout: 120_000 }, async () => {
  await byTestId("sign-in-screen").waitFor({ timeout: 20_000 });
  await byTestId("agreement-check").check();
  const tab = browser.context.waitForEvent("page");
  await page.getByRole("button", { name: "在浏览器中登录" }).click();
  const login = await tab;
  await login.waitForURL(new RegExp("^" + cloud.origin + "/desktop-login\\?ticket=dlt_"));
  // Only once the login page is open does this page say so.
  await page.getByText("已在新标签页打开登录页面，登录完成后本页会自动继续。").waitFor();
  assert.equal(await page.getByText("已在浏览器打开登录页面").count(), 0);

  await login.getByLabel("邮箱").fill(EMAIL);
  await login.getByLabel("密码").fill("wrong-password");
  await login.getByRole("button", { name: "登录" }).click();
  await login.getByText("邮箱或密码错误").waitFor();
  await login.getByLabel("邮箱").fill(EMAIL);
  await login.getByLabel("密码").fill(PASSWORD);
  await login.getByRole("button", { name: "登录" }).click();
  await login.getByText("登录成功，请回到电脑端继续。").waitFor();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  assert.equal(await byTestId("account-name").textContent(), "浏览器店主");
  await login.close();
});

test("a reply's file chip opens its file in this browser; its folder button says at once that a browser cannot", { timeout: 180_000 }, async () => {
  await page.getByRole("button", { name: "文档处理专家" }).first().click();
  await byTestId("composer-input").waitFor();
  await expectToolOn(page, "Word 文档");
  const replies = byTestId("assistant-message").filter({ hasText: "文件已制作完成：" });
  await typeAndSend(page, "帮我写一份商品上架说明 Word 文档");
  const reply = replies.first();
  await reply.waitFor({ timeout: 120_000 });
  const [file] = sql("SELECT name, local_path AS path FROM attachments WHERE name LIKE '%.docx'");

  // Downloaded under its own name, byte for byte. (The tab that turns into a download closes, and the
  // download is the page's that opened it.)
  const opened = page.waitForEvent("download");
  const chip = reply.locator(".media-file");
  await chip.getByRole("button", { name: file.name }).click();
  const download = await opened;
  assert.equal(download.suggestedFilename(), file.name);
  assert.equal(sha256(readFileSync(await download.path())), sha256(readFileSync(file.path)));

  await chip.getByRole("button", { name: "打开所在文件夹" }).click();
  const errorLine = byTestId("turn-error");
  await errorLine.waitFor();
  assert.equal(await errorLine.textContent(), "无法打开所在文件夹：浏览器中无法打开电脑上的文件夹；文件可以直接点击打开或下载。");
  assert.equal(core.stderrLines.filter((line) => line.startsWith("[opener] reveal")).length, 0);
});

test("the file route answers only with the token, only below the workspaces, never through a link, and never as a page of its origin", { timeout: 60_000 }, async () => {
  const folder = path.join(workspaces(), "e2e-open");
  mkdirSync(folder, { recursive: true });
  const notes = path.join(folder, "说明 #1.txt");
  writeFileSync(notes, "店铺说明");
  const html = path.join(folder, "页面.html");
  writeFileSync(html, "<script>fetch('/ipc/get_experts')</script>");
  const pdf = path.join(folder, "画册.pdf");
  writeFileSync(pdf, "%PDF-1.4\n%%EOF\n");
  const outside = path.join(folder, "外面.txt");
  symlinkSync(path.join(dataRoot(), "data/nuvra.db"), outside);
  const fifo = path.join(folder, "管道.txt");
  execFileSync("mkfifo", [fifo]);

  const shown = await get(openRoute(notes));
  assert.equal(shown.status, 200);
  assert.equal(shown.body.toString(), "店铺说明");
  assert.equal(shown.headers["content-type"], "text/plain; charset=utf-8");
  const fallback = [...Buffer.from("说明 #1.txt")].map((byte) => (byte < 0x80 ? String.fromCharCode(byte) : "_")).join("");
  assert.equal(shown.headers["content-disposition"], `inline; filename="${fallback}"; filename*=UTF-8''${encodeURIComponent("说明 #1.txt")}`);
  assert.equal(shown.headers["content-security-policy"], "sandbox");
  assert.equal(shown.headers["referrer-policy"], "no-referrer");
  assert.equal(shown.headers["x-content-type-options"], "nosniff");

  // A web page is downloaded, never shown on the program's origin.
  const page = await get(openRoute(html));
  assert.equal(page.status, 200);
  assert.match(page.headers["content-disposition"], /^attachment; /);
  assert.equal(page.headers["content-type"], "application/octet-stream");
  assert.equal(page.headers["content-security-policy"], "sandbox");
  // A PDF is shown by the browser's viewer, which runs in no sandbox.
  const shownPdf = await get(openRoute(pdf));
  assert.equal(shownPdf.headers["content-type"], "application/pdf");
  assert.equal(shownPdf.headers["content-security-policy"], undefined);

  for (const refused of [
    openRoute(path.join(dataRoot(), "data/nuvra.db")),
    openRoute(path.join(workspaces(), "..", "data", "nuvra.db")),
    openRoute(workspaces()),
    openRoute(outside),
    openRoute(fifo),
    openRoute(path.join(folder, "没有.txt")),
    openRoute("relative/说明.txt"),
    "/open/%zz",
  ]) {
    const answer = await get(refused);
    assert.ok(answer.status === 404 || answer.status === 400, `${refused}: ${answer.status}`);
    assert.equal(answer.body.toString(), FILE_NOT_OPENED, refused);
  }
  assert.equal((await get(openRoute(notes), { withToken: false })).status, 401);
  const wrongToken = await get(openRoute(notes) + "?token=" + "0".repeat(64), { withToken: false });
  assert.equal(wrongToken.status, 401);
});

test("a program that stops under an open page is said at once, with what to do, also in a tab the browser froze", { timeout: 120_000 }, async () => {
  const frozen = await browser.context.newPage();
  await frozen.goto(core.url);
  await byTestId("auth-gate", frozen).waitFor({ state: "detached", timeout: 20_000 });
  const cdp = await browser.context.newCDPSession(frozen);
  await cdp.send("Page.setWebLifecycleState", { state: "frozen" });
  await signInOr(page);
  assert.equal(await byTestId("core-link-banner").count(), 0);

  const stopped = Date.now();
  assert.deepEqual(await core.stop(), { code: 0, signal: null });
  const banner = byTestId("core-link-banner");
  await banner.getByText("Orvane电商助手程序已停止运行，本页面暂时无法使用。请重新启动程序，程序恢复后本页会提示刷新。").waitFor({ timeout: 15_000 });
  console.log(`the page said the program stopped ${Date.now() - stopped} ms after SIGTERM`);
  assert.equal(await byTestId("account-row").locator(".account-status").textContent(), "程序未在运行");

  // Sending says so too, and keeps the account.
  await byTestId("composer-input").fill("还在吗");
  await byTestId("composer-input").press("Enter");
  await byTestId("turn-error").getByText("Orvane电商助手程序没有响应，可能已停止运行。请重新启动程序后刷新本页面。").waitFor({ timeout: 10_000 });
  assert.equal(await byTestId("auth-gate").count(), 0);

  await cdp.send("Page.setWebLifecycleState", { state: "active" });
  await byTestId("core-link-banner", frozen).waitFor({ timeout: 15_000 });
  await frozen.close();

  // Another program at the same address (on another data root) does not take this page's token: the
  // page says its address is no longer valid, and where to find the program's.
  const other = await startCore(["--listen", new URL(core.origin).host]);
  try {
    await banner
      .getByText(
        "本页面的访问密钥已失效：程序已换用新的访问密钥，或此地址上运行的是另一个程序。请打开程序启动时给出的页面地址（以 NUVRA_HEADLESS_URL= 开头的那一行），并更新书签。",
      )
      .waitFor({ timeout: 15_000 });
  } finally {
    assert.deepEqual(await other.stop(), { code: 0, signal: null });
  }
});

// The first test signed this page in; when it is run alone, the password form does.
async function signInOr(shown) {
  if ((await byTestId("auth-gate", shown).count()) > 0) await signInByPassword(shown, EMAIL, PASSWORD);
}
