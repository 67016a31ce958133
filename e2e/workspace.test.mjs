// The workspace against the real core and the local cloud stand-in: signing in, the roster and the
// account, messages that outlive a reload, the end of a session, demo mode and the layout.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startLocalCloud } from "./cloud.mjs";
import { saveScreenshot, signInByPassword as signIn, startBrowser, startCore, stopAll } from "./core.mjs";

const EMAIL = "shop.owner@example.com";
const PASSWORD = "password-2026";
const NAME = "测试店主";
const ROSTER = ["电商美工专家", "电商法律专家", "电商财税咨询", "自媒体文案专家", "文档处理专家"];

let cloud;
let core;
let browser;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, NAME);
  // A paid plan with an end date, which the stand-in's free accounts do not have.
  await cloud.queueReply({
    method: "GET",
    path: "/api/cloud/billing/membership",
    status: 200,
    body: { membership: { plan_name: "专业版", included_credits: 300, expires_at: "2027-01-31T04:00:00Z" } },
    times: 100,
  });
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  browser = await startBrowser();
});

after(async () => {
  // The session watch that the last sign-in started is still running: SIGTERM must end the program anyway.
  await stopAll({ browser, core, cloud });
});

const byTestId = (page, id) => page.locator(`[data-testid="${id}"]`);

async function openPage(width = 1350) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 860 });
  await page.goto(core.url);
  return page;
}

async function signInByPassword(page) {
  // Without the agreement the form cannot be sent.
  await signIn(page, EMAIL, PASSWORD, (disabled) => assert.equal(disabled, true));
}

async function shellClasses(page) {
  return (await byTestId(page, "assistant-shell").getAttribute("class")).split(" ");
}

test("a password sign-in opens the workspace with the roster and the account figures", { timeout: 90_000 }, async () => {
  const page = await openPage();
  assert.ok((await shellClasses(page)).includes("auth-locked"));
  await signInByPassword(page);
  assert.ok(!(await shellClasses(page)).includes("auth-locked"));

  const names = await byTestId(page, "employee-item").locator(".employee-name").allTextContents();
  assert.deepEqual(names, ROSTER);
  assert.equal(await byTestId(page, "stage-title").textContent(), "商品视觉任务");
  assert.equal(await byTestId(page, "account-name").textContent(), NAME);

  await byTestId(page, "account-row").click();
  await byTestId(page, "account-popover").waitFor();
  assert.equal(await byTestId(page, "account-balance").textContent(), "1,000点");
  const popover = await byTestId(page, "account-popover").textContent();
  for (const text of ["已登录 · 服务连接正常", "专业版", "个人账户", "会员内含额度300 点", "本周期结束 2027/1/31"]) {
    assert.ok(popover.includes(text), `${text} in ${popover}`);
  }
  await page.getByRole("button", { name: "关闭" }).first().click();
  await page.close();
});

test("messages sent in a new conversation are still there after a reload", { timeout: 90_000 }, async () => {
  const page = await openPage();
  // The session of the earlier sign-in is restored at start-up.
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await page.getByRole("button", { name: "电商法律专家" }).click();
  assert.equal(await byTestId(page, "stage-title").textContent(), "法律咨询");

  await page.getByRole("button", { name: "新会话" }).click();
  await page.getByRole("button", { name: "确认新建" }).click();
  await page.getByRole("dialog", { name: "确认新建会话？" }).waitFor({ state: "detached" });

  const input = byTestId(page, "composer-input");
  assert.equal(await byTestId(page, "send-button").isDisabled(), true, "blank text cannot be sent");
  await input.fill("第一条：请审查这份采购合同的违约条款");
  await input.press("Enter");
  await byTestId(page, "user-message").nth(0).waitFor();
  await input.fill("第二条：\n付款期限是否合理？");
  await byTestId(page, "send-button").click();
  await byTestId(page, "user-message").nth(1).waitFor();
  assert.equal(await input.inputValue(), "");

  const expected = ["第一条：请审查这份采购合同的违约条款", "第二条：\n付款期限是否合理？"];
  const texts = async () => byTestId(page, "user-message").locator(".message-text").allTextContents();
  assert.deepEqual(await texts(), expected);

  await page.reload();
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  // The legal expert stays the shown one and its conversation is read back from the core.
  assert.equal(await byTestId(page, "stage-title").textContent(), "法律咨询");
  await byTestId(page, "user-message").nth(1).waitFor({ timeout: 15_000 });
  assert.deepEqual(await texts(), expected);
  await saveScreenshot(page, "legal-messages-after-reload");
  await page.close();
});

test("the memory panel lists, deletes and clears the expert's memories", { timeout: 90_000 }, async () => {
  const page = await openPage();
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await page.getByRole("button", { name: "电商法律专家" }).click();
  const panel = page.getByRole("dialog", { name: "电商法律专家的本地记忆" });
  const openPanel = async () => {
    await byTestId(page, "inspector").getByRole("button", { name: "管理记忆" }).click();
    await panel.waitFor();
  };
  await openPanel();
  // The legal turns of the earlier test may have been remembered: start from an empty memory.
  await panel.locator(".memory-item").or(panel.getByText("暂无记忆")).first().waitFor({ timeout: 15_000 });
  if ((await panel.locator(".memory-item").count()) > 0) await panel.getByRole("button", { name: "清空当前分身记忆" }).click();
  await panel.getByText("暂无记忆").waitFor({ timeout: 15_000 });
  assert.ok((await panel.textContent()).includes(`${NAME} · 0 条`));
  assert.equal(await panel.getByRole("button", { name: "清空当前分身记忆" }).isDisabled(), true);
  await panel.getByRole("button", { name: "关闭" }).click();

  // Two exchanges are remembered through the core directly.
  await page.evaluate(async () => {
    const session = await window.__NUVRA__.invoke("get_cloud_session");
    const userId = session.account.user.id || session.account.user.email;
    for (const prompt of ["请记住我的店铺主营女装，偏好简洁的主图风格", "以后合同审查请重点关注违约金上限条款"]) {
      await window.__NUVRA__.invoke("remember_employee_exchange", { userId, expertId: "legal", prompt, reply: "好的，已记住。" });
    }
  });
  await openPanel();
  const entries = panel.locator(".memory-item");
  await entries.nth(1).waitFor({ timeout: 15_000 });
  assert.ok((await panel.textContent()).includes(`${NAME} · 2 条`));
  await entries.nth(0).getByRole("button", { name: "删除记忆" }).click();
  await panel.getByText(`${NAME} · 1 条`).waitFor();
  await panel.getByRole("button", { name: "清空当前分身记忆" }).click();
  await panel.getByText("暂无记忆").waitFor();
  await panel.getByRole("button", { name: "关闭" }).click();

  // What was deleted stays deleted.
  await openPanel();
  await panel.getByText("暂无记忆").waitFor({ timeout: 15_000 });
  await page.close();
});

test("a session replaced on another computer locks the workspace with its text", { timeout: 90_000 }, async () => {
  const page = await openPage();
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  // The core's session watch hears the cloud replace the session and tells the page: once it has connected.
  await cloud.requested("/api/cloud/auth/desktop-session/events");
  await cloud.login(EMAIL, PASSWORD);
  await byTestId(page, "login-error").waitFor({ timeout: 30_000 });
  assert.equal(await byTestId(page, "login-error").textContent(), "该账户已在另一台电脑登录，本机已自动退出。");
  assert.ok((await shellClasses(page)).includes("auth-locked"));
  assert.equal(await byTestId(page, "account-name").textContent(), "未登录");
  await page.close();
});

test("the layout keeps its regions at the window widths of the desktop", { timeout: 90_000 }, async () => {
  const page = await openPage();
  await signInByPassword(page);
  const visible = async (id) => byTestId(page, id).isVisible();
  const expectations = [
    [980, false],
    [1350, true],
    [1600, true],
  ];
  for (const [width, inspector] of expectations) {
    await page.setViewportSize({ width, height: 860 });
    assert.equal(await visible("sidebar"), true, `sidebar at ${width}px`);
    assert.equal(await visible("main-stage"), true, `stage at ${width}px`);
    assert.equal(await visible("composer"), true, `composer at ${width}px`);
    assert.equal(await visible("inspector"), inspector, `inspector at ${width}px`);
    // All three boxes from one frame: the shell may still be easing out of its signed-out scale, and
    // boxes read one after another could come from different moments of that.
    const boxes = await page.evaluate(() => {
      const rect = (id) => document.querySelector(`[data-testid="${id}"]`)?.getBoundingClientRect().toJSON() ?? null;
      return { sidebar: rect("sidebar"), stage: rect("main-stage"), right: rect("inspector") };
    });
    const { sidebar, stage, right } = boxes;
    assert.ok(sidebar.x + sidebar.width <= stage.x + 1, `the stage is right of the sidebar at ${width}px`);
    if (inspector) {
      assert.ok(stage.x + stage.width <= right.x + 1, `the inspector is right of the stage at ${width}px`);
    }
  }
  // The bot menu's binding editor asks for the channel's own credential names and needs all three.
  await byTestId(page, "composer").getByRole("button", { name: "连接应用" }).click();
  const botMenu = page.getByRole("dialog", { name: "渠道机器人" });
  await botMenu.getByRole("button", { name: /钉钉机器人/ }).click();
  const confirm = botMenu.getByRole("button", { name: "确认绑定" });
  await botMenu.getByLabel("Client ID").fill("ding-app-1");
  await botMenu.getByLabel("Client Secret").fill("s3cret");
  assert.equal(await confirm.isDisabled(), true);
  await botMenu.getByLabel("机器人名称").fill("  ");
  assert.equal(await confirm.isDisabled(), true, "a blank name does not count");
  await botMenu.getByLabel("机器人名称").fill("店铺客服");
  assert.equal(await confirm.isDisabled(), false);
  await botMenu.getByRole("button", { name: "取消" }).click();
  await botMenu.getByRole("button", { name: /飞书机器人/ }).waitFor();
  await botMenu.getByRole("button", { name: "关闭" }).click();

  // Every view but the chat drops the inspector.
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "工作台" }).click();
  assert.ok((await shellClasses(page)).includes("wide-stage"));
  assert.equal(await byTestId(page, "inspector").count(), 0);
  assert.equal(await byTestId(page, "stage-title").textContent(), "工作台");
  await page.close();
});

test("in an ordinary browser the page runs in demo mode and sends no command", { timeout: 60_000 }, async () => {
  const page = await browser.context.newPage();
  const coreRequests = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith("/ipc/") || url.pathname === "/events") coreRequests.push(url.pathname);
  });
  await page.goto(core.origin + "/");
  assert.equal(await page.evaluate(() => typeof window.__NUVRA__), "undefined");
  await byTestId(page, "sign-in-screen").waitFor();
  assert.ok((await shellClasses(page)).includes("auth-locked"));

  await byTestId(page, "agreement-check").check();
  await page.getByRole("button", { name: "在浏览器中登录" }).click();
  assert.equal(await byTestId(page, "login-error").textContent(), "请在Nuvra桌面软件中登录");
  await page.getByRole("button", { name: "使用旧账号密码登录" }).click();
  await byTestId(page, "login-email").fill(EMAIL);
  await byTestId(page, "login-password").fill(PASSWORD);
  await byTestId(page, "agreement-check").check();
  await byTestId(page, "login-submit").click();
  assert.equal(await byTestId(page, "login-error").textContent(), "请在Nuvra桌面软件中登录");
  assert.ok((await shellClasses(page)).includes("auth-locked"));
  // The roster comes from the defaults and local storage.
  assert.equal(await byTestId(page, "employee-item").count(), ROSTER.length);
  assert.deepEqual(coreRequests, []);
  await page.close();
});
