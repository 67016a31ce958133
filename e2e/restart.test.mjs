// The program started again on the same data root keeps its page's address, token included: a tab left
// open through the restart asks for a reload that works, and a bookmark of the address opens the page as
// before, whether the program ended with a signal it handles or was killed. A new token made on request
// turns the old address away, and the page says in Chinese what to do.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { saveScreenshot, signInByPassword, startBrowser, startCoreAt, stopAll, typeAndSend } from "./core.mjs";

const EMAIL = "restart.seller@example.com";
const PASSWORD = "password-2026";
const STOPPED = "Orvane电商助手程序已停止运行，本页面暂时无法使用。请重新启动程序，程序恢复后本页会提示刷新。";
const RESTARTED = "Orvane电商助手程序已重新启动，请刷新本页面后继续。";
const REFUSED =
  "本页面的访问密钥已失效：程序已换用新的访问密钥，或此地址上运行的是另一个程序。请打开程序启动时给出的页面地址（以 NUVRA_HEADLESS_URL= 开头的那一行），并更新书签。";

let cloud;
let home;
let core;
let browser;
let bookmark;

const byTestId = (tab, id) => tab.locator(`[data-testid="${id}"]`);
const env = () => ({ NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
// The program again on the same data root, at the address of the last run.
const restart = (flags = []) => startCoreAt(home, ["--listen", new URL(bookmark).host, ...flags], env());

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
  // Signed in once the page has checked its session: by the program's, else with the password form.
  await open.locator('[data-testid="sign-in-screen"], [data-testid="assistant-shell"]:not([inert])').first().waitFor({ timeout: 20_000 });
  if (await byTestId(open, "sign-in-screen").count()) await signInByPassword(open, EMAIL, PASSWORD);
  await byTestId(open, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });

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
