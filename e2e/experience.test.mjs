// Experience collection against the real core and the local cloud stand-in: a legal turn whose queued
// decision carries an experience draft stages a case, "采纳" in its feedback widget records the verdict,
// the settings view's switch claims the open collection window at once, the stand-in receives the case
// with its feedback, and the deletion empties both sides.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { legalDecision, startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, saveScreenshot, startBrowser, startCore, stopAll, typeAndSend } from "./core.mjs";

const EMAIL = "experience.owner@example.com";
const PASSWORD = "password-2026";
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
  await stopAll({ browser, core, cloud });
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

test("a legal turn's case is accepted, uploaded by the switch, and removed by the deletion", { timeout: 150_000 }, async () => {
  const page = await openSignedInPage(browser, core, EMAIL, PASSWORD);

  // A legal consultation whose routing decision carries the draft: the page stages the case.
  await page.getByRole("button", { name: "电商法律专家" }).first().click();
  await cloud.queueModelReply(legalDecision({ route: "legal", searchQuery: "退款纠纷 平台规则", experienceDraft: DRAFT }));
  await cloud.queueModelReply(
    "## 结论\n可以在平台规则内提出部分退款方案 [K1]。\n\n## 法律依据\n平台售后规则允许协商退款 [K1]。\n\n" +
      "## 分析\n需要核对瑕疵是否影响使用。\n\n## 建议\n保留聊天记录后提出部分退款。\n\n## 风险提示\n协商不成时买家可能申请平台介入。",
  );
  await typeAndSend(page, "买家说商品有瑕疵要全额退款，我该怎么处理？");
  const card = byTestId(page, "legal-task-card").last();
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 60_000 });
  const final = (await cloud.chatRequests()).find((call) => String(call.task_id).endsWith(":final"));
  assert.ok(final, "the answer was asked of the model");
  const taskId = final.task_id.slice(0, -":final".length);

  // "采纳" in the feedback widget under the completed card; the choice stays selected once the core kept it.
  // The card folds a second after it completes, which moves the widget up: it is opened after the fold, so
  // that the click does not land where the widget was.
  await card.locator(".execution-card.collapsed").waitFor({ timeout: 30_000 });
  const feedback = card.getByRole("region", { name: "结果反馈（用于深度学习，更聪明）" });
  await feedback.getByRole("button", { name: "结果反馈（用于深度学习，更聪明）" }).click();
  await feedback.getByRole("button", { name: "采纳", exact: true }).click();
  await feedback.locator("button.selected", { hasText: "采纳" }).waitFor({ timeout: 10_000 });
  await feedback.getByRole("status").getByText("已记录结果反馈。").waitFor();
  // "记录效果" says that the effect was kept.
  await feedback.getByRole("button", { name: "记录效果" }).click();
  await feedback.getByRole("status").getByText("已记录业务效果。").waitFor({ timeout: 10_000 });
  await card.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "experience-feedback-accepted");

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
  assert.equal(sent.problem_summary, DRAFT.problemSummary);
  assert.ok(sent.tools.includes("nuvra.legal_route"), JSON.stringify(sent.tools));
  assert.match(body.submission_key, /^[0-9a-f]{64}$/);
  await saveScreenshot(page, "experience-switch-on");

  // The deletion reaches the cloud, then the notice shows.
  await row.getByRole("button", { name: "删除" }).click();
  await page.getByRole("alertdialog", { name: "确认删除可关联经验数据？" }).getByRole("button", { name: "确认删除" }).click();
  await row.locator(".experience-setting-notice").waitFor({ timeout: 20_000 });
  assert.equal(await row.locator(".experience-setting-notice").textContent(), "已删除本地与云端可关联经验数据");
  assert.equal((await received("DELETE", /^\/api\/app\/experience\/data$/)).length, 1);
  // Nothing of the case is left locally: its feedback finds no case any more.
  const kept = await page.evaluate(
    (taskId) => window.__NUVRA__.invoke("record_experience_feedback", { taskId, feedback: "rejected", revisionSummary: null }),
    taskId,
  );
  assert.equal(kept, false);
  await saveScreenshot(page, "experience-data-deleted");
  await page.close();
});
