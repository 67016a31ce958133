// Experience collection against the real core and the local cloud stand-in: the settings view's switch
// claims the open collection window at once, the stand-in receives the case with its feedback, and the
// deletion empties both sides.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startLocalCloud } from "./cloud.mjs";
import { saveScreenshot, startBrowser, startCore } from "./core.mjs";

const EMAIL = "experience.owner@example.com";
const PASSWORD = "password-2026";
const TASK_ID = "legal-work-1765700000000";
const DRAFT = {
  scenario: "退款纠纷处理",
  problemSummary: "买家以商品瑕疵为由申请全额退款",
  goalSummary: "在平台规则内降低纠纷率",
  methodSteps: ["核对订单与聊天记录", "按平台规则给出部分退款方案"],
  applicability: "小件日用品店铺",
  platform: "抖音",
  industry: null,
  category: null,
  knowledgeCategories: ["售后"],
};

let cloud;
let core;
let browser;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "经验测试店主");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  if (core) {
    const status = await core.stop();
    assert.deepEqual(status, { code: 0, signal: null }, core.stderrLines.join("\n"));
  }
  await cloud?.stop();
});

const byTestId = (page, id) => page.locator(`[data-testid="${id}"]`);

async function received(method, pathPattern) {
  const answer = await cloud.call("GET", "/__control/requests");
  return answer.body.requests.filter((request) => request.method === method && pathPattern.test(request.path));
}

async function waitForRequest(method, pathPattern, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = await received(method, pathPattern);
    if (found.length > 0) return found;
    if (Date.now() > deadline) throw new Error(`no ${method} ${pathPattern} reached the stand-in`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

test("the switch uploads the finished case with its feedback, and the deletion removes it", { timeout: 120_000 }, async () => {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1350, height: 860 });
  await page.goto(core.url);
  await byTestId(page, "sign-in-screen").waitFor();
  await page.getByRole("button", { name: "使用旧账号密码登录" }).click();
  await byTestId(page, "login-email").fill(EMAIL);
  await byTestId(page, "login-password").fill(PASSWORD);
  await byTestId(page, "agreement-check").check();
  await byTestId(page, "login-submit").click();
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });

  // What a finished legal turn leaves behind: the staged case, its outcome and the user's "采纳". No
  // turn of the page stages a case yet, so the core is called the way the turn and its feedback widget do.
  await page.evaluate(
    async ({ taskId, draft }) => {
      const core = window.__NUVRA__;
      await core.invoke("stage_experience_candidate", {
        candidate: { taskId, userId: "u1", expertId: "legal", employeeRole: "legal", draft },
      });
      await core.invoke("record_experience_task_outcome", { taskId, outcome: "success", failureReason: null });
      await core.invoke("record_experience_feedback", { taskId, feedback: "accepted", revisionSummary: null });
    },
    { taskId: TASK_ID, draft: DRAFT },
  );
  const opened = await cloud.call("POST", "/__control/experience-window", { email: EMAIL });
  assert.equal(opened.status, 200, JSON.stringify(opened.body));

  // The settings view, reached from the account popover.
  await byTestId(page, "account-row").click();
  await byTestId(page, "account-popover").getByRole("button", { name: "设置", exact: true }).click();
  const row = byTestId(page, "experience-setting-row");
  const toggle = row.getByRole("switch", { name: "联网数据上传分析" });
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  assert.equal(await toggle.getAttribute("title"), "开启联网数据上传分析");

  // Switching on claims the window at once: the stand-in receives the case.
  await toggle.click();
  await page.waitForFunction(
    () => document.querySelector('[role="switch"]')?.getAttribute("aria-checked") === "true",
    null,
    { timeout: 20_000 },
  );
  assert.equal(await toggle.getAttribute("class"), "experience-switch active");
  assert.equal(await toggle.getAttribute("title"), "停止后续联网数据上传分析");
  const submitted = await waitForRequest("POST", new RegExp(`^/api/app/experience/windows/${opened.body.id}/cases$`));
  const body = JSON.parse(submitted[0].body);
  assert.equal(body.cases.length, 1);
  const [sent] = body.cases;
  assert.equal(sent.scenario, DRAFT.scenario);
  assert.equal(sent.feedback, "accepted");
  assert.equal(sent.outcome, "success");
  assert.deepEqual(sent.tools, ["nuvra.legal_route"]);
  assert.match(body.submission_key, /^[0-9a-f]{64}$/);
  await saveScreenshot(page, "experience-switch-on");

  // The deletion reaches the cloud, then the notice shows.
  await row.getByRole("button", { name: "删除" }).click();
  await row.locator(".experience-setting-notice").waitFor({ timeout: 20_000 });
  assert.equal(await row.locator(".experience-setting-notice").textContent(), "已删除本地与云端可关联经验数据");
  assert.equal((await received("DELETE", /^\/api\/app\/experience\/data$/)).length, 1);
  // Nothing of the case is left locally: its feedback finds no case any more.
  const kept = await page.evaluate(
    (taskId) => window.__NUVRA__.invoke("record_experience_feedback", { taskId, feedback: "rejected", revisionSummary: null }),
    TASK_ID,
  );
  assert.equal(kept, false);
  await saveScreenshot(page, "experience-data-deleted");
  await page.close();
});
