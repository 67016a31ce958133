// The legal adviser's and the finance expert's turns against the real core and the local cloud stand-in:
// the routers' decisions and the answers are queued as model replies, everything else is the real thing.

import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { CONTRACT_BODY, CONTRACT_DECISION, legalDecision, startLocalCloud } from "./cloud.mjs";
import { newestFile, openSignedInPage, saveScreenshot, startBrowser, startCore, stopAll, switchOnTool, typeAndSend } from "./core.mjs";
import { zipEntry } from "./officeFiles.mjs";

const EMAIL = "legal.finance@example.com";
const PASSWORD = "password-2026";
const COMPACTION_PROMPT_START = "你是会话上下文压缩器。";

let cloud;
let core;
let browser;
let page;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "法务测试");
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

const financeDecision = (fields) => JSON.stringify({ needsContext: false, sourceType: "none", confidence: 0.9, ...fields });

async function openExpert(name) {
  await page.getByRole("button", { name }).first().click();
  await byTestId("composer-input").waitFor();
}

async function send(text) {
  const before = await byTestId("assistant-message").count();
  await typeAndSend(page, text);
  await byTestId("assistant-message").nth(before).waitFor({ timeout: 60_000 });
  return byTestId("assistant-message").nth(before);
}


function sql(query) {
  return execFileSync("sqlite3", ["-json", path.join(dataRoot(), "data/nuvra.db"), query], { encoding: "utf8" });
}

const invoke = (name, args) => page.evaluate(([command, payload]) => window.__NUVRA__.invoke(command, payload), [name, args]);

test("a legal chat decision is answered with its reply, without a task or a card", { timeout: 120_000 }, async () => {
  await openExpert("电商法律专家");
  await cloud.queueModelReply(legalDecision({ route: "chat", reply: "您好，我是法律顾问，这是普通问候的直接回复。" }));
  const reply = await send("你好");
  assert.equal((await reply.textContent()).includes("您好，我是法律顾问，这是普通问候的直接回复。"), true);
  assert.equal(await byTestId("legal-task-card").count(), 0);
  assert.equal((await cloud.chatRequests()).length, 1);
  assert.deepEqual(JSON.parse(sql("SELECT count(*) AS n FROM tasks WHERE id LIKE 'legal-answer-%'")), [{ n: 0 }]);
});

test("a legal consultation cites the knowledge base and completes its card", { timeout: 120_000 }, async () => {
  await openExpert("电商法律专家");
  await cloud.queueModelReply(legalDecision({ route: "legal", searchQuery: "逾期交货 违约金" }));
  await cloud.queueModelReply(
    "## 结论\n供应商逾期交货时，你可以主张违约责任 [K1]。\n\n## 法律依据\n合同约定的违约金条款可以适用 [K1]。\n\n" +
      "## 分析\n需要核对合同中的交货期限和违约金比例。\n\n## 建议\n先发书面催告，保留沟通记录。\n\n## 风险提示\n违约金过高时可能被调整。",
  );
  const reply = await send("供应商逾期交货，我能要求违约金吗？");
  const card = byTestId("legal-task-card").last();
  await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 30_000 });
  assert.equal(await card.locator(".card-title").textContent(), "法律咨询分析");

  const text = await reply.textContent();
  assert.ok(text.includes("引用来源"), text);
  // The cited-sources section shows each cited hit as a source card.
  assert.ok(text.includes("K1【本地云端替身】知识条目 1nuvra_local_cloud"), text);
  assert.ok(!text.includes("知识条目 2"), "only the cited hit is listed");

  const calls = await cloud.chatRequests();
  const final = calls.find((call) => String(call.task_id).endsWith(":final"));
  assert.ok(final, JSON.stringify(calls.map((call) => call.task_id)));
  const taskId = final.task_id.slice(0, -":final".length);
  const evidence = final.messages.find((message) => message.role === "system" && String(message.content).includes("正式法律知识库检索结果："));
  assert.ok(evidence, "the evidence message goes with the reasoning call");
  assert.ok(evidence.content.includes("[K1] 【本地云端替身】知识条目 1 | nuvra_local_cloud | 版本 local-1"));

  assert.equal((await invoke("get_legal_task", { taskId })).status, "completed");
  const audit = JSON.parse(sql(`SELECT tool_id, status FROM tool_calls WHERE step_id = '${taskId}-knowledge'`));
  assert.equal(audit.length, 1);
  assert.equal(audit[0].tool_id, "nuvra.knowledge_search");
  await card.scrollIntoViewIfNeeded();
  await saveScreenshot(page, "legal-consultation");
});

test("a legal contract draft becomes a Word file without its citation markers", { timeout: 120_000 }, async () => {
  await openExpert("电商法律专家");
  await switchOnTool(page, "Word 文档");
  await cloud.queueModelReply(CONTRACT_DECISION);
  await cloud.queueModelReply(CONTRACT_BODY + "\n\n## 风险提示\n违约金比例过高时可能被法院调整。");
  const reply = await send("帮我起草一份采购合同，要有逾期交货违约金条款");
  await reply.getByText(/文件已制作完成：/).waitFor({ timeout: 30_000 });
  assert.ok((await reply.textContent()).includes("采购合同.docx"));

  const docx = newestFile(path.join(dataRoot(), "workspaces"), ".docx");
  assert.ok(docx, "a DOCX in the workspaces directory");
  const xml = zipEntry(docx, "word/document.xml");
  assert.ok(xml.includes("甲方"), "the parties are in the document");
  assert.ok(xml.includes("第一条"), "the clauses are in the document");
  assert.ok(!/\[[KW]\d+\]/.test(xml), "no citation marker in the document");
  await saveScreenshot(page, "legal-contract-draft");
});

test("a finance Excel draft dividing without IFERROR is corrected once, then becomes a workbook", { timeout: 120_000 }, async () => {
  await openExpert("电商财税咨询");
  await switchOnTool(page, "Excel 表格");
  const table = (ratio) =>
    "# 报告正文\n## 原始数据\n| 月份 | 收入 | 成本 |\n| --- | --- | --- |\n| 1月 | 1000 | 600 |\n| 2月 | 1200 | 700 |\n\n" +
    "## 毛利分析\n| 月份 | 毛利 | 毛利率 |\n| --- | --- | --- |\n| 1月 | =原始数据!B2-原始数据!C2 | " + ratio("2") + " |\n| 2月 | =原始数据!B3-原始数据!C3 | " + ratio("3") + " |";
  await cloud.queueModelReply(financeDecision({ route: "finance_document", documentAction: "create", officeFormats: ["xlsx"], documentTitle: "毛利分析" }));
  await cloud.queueModelReply(table((row) => `=(原始数据!B${row}-原始数据!C${row})/原始数据!B${row}`));
  await cloud.queueModelReply(table((row) => `=IFERROR((原始数据!B${row}-原始数据!C${row})/原始数据!B${row},0)`));
  const reply = await send("把一二月的收入成本做成毛利分析 Excel");
  await reply.getByText(/文件已制作完成：/).waitFor({ timeout: 30_000 });

  const calls = await cloud.chatRequests();
  const corrections = calls.filter((call) => /:final-xlsx-correction-\d+$/.test(String(call.task_id)));
  assert.equal(corrections.length, 1);
  assert.ok(corrections[0].task_id.endsWith(":final-xlsx-correction-1"));
  assert.ok(String(corrections[0].messages[0].content).includes("上一次 Excel 草稿未通过执行层结构校验："));

  const xlsx = newestFile(path.join(dataRoot(), "workspaces"), ".xlsx");
  assert.ok(xlsx, "an XLSX in the workspaces directory");
  const names = [...zipEntry(xlsx, "xl/workbook.xml").matchAll(/<sheet [^>]*name="([^"]+)"/g)].map((match) => match[1]);
  assert.deepEqual(names, ["原始数据", "毛利分析"]);
});

test("a finance analysis reads the page the router named in the controlled browser", { timeout: 180_000 }, async () => {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end("<!doctype html><title>月度报表</title><body><h1>月度报表</h1><p>一月销售额 12000 元，成本 7000 元。</p></body>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const target = `http://127.0.0.1:${server.address().port}/report`;
  try {
    await openExpert("电商财税咨询");
    await cloud.queueModelReply(
      financeDecision({ route: "finance_analysis", sourceType: "browser", targetUrl: target, browserGoal: "读取一月销售额", analysisAction: "calculate" }),
    );
    await cloud.queueModelReply("## 结论\n一月毛利为 5000 元，毛利率约 41.7%。");
    const reply = await send("看看这个报表页面的一月毛利");
    assert.ok((await reply.textContent()).includes("一月毛利为 5000 元"));
    const card = byTestId("legal-task-card").last();
    await card.locator(".run-status", { hasText: "已完成" }).waitFor({ timeout: 30_000 });
    assert.equal(await card.locator(".card-title").textContent(), "财务数据分析");

    const calls = await cloud.chatRequests();
    const final = calls.find((call) => String(call.task_id).endsWith(":final"));
    const evidence = final.messages.find((message) => message.role === "system" && String(message.content).includes("用户指定网页的实际读取结果"));
    assert.ok(evidence.content.startsWith("用户指定网页的实际读取结果（目标：读取一月销售额）：\n"));
    assert.ok(evidence.content.includes("一月销售额 12000 元"), evidence.content);
    const taskId = final.task_id.slice(0, -":final".length);
    const steps = JSON.parse(sql(`SELECT step_id FROM tool_calls WHERE task_id = '${taskId}' AND tool_id = 'browser.execute' ORDER BY created_at_ms`));
    assert.deepEqual(steps.map((row) => row.step_id), [`${taskId}-browser-open`, `${taskId}-browser-read`]);
  } finally {
    server.close();
  }
});

test("a finance API source that the reader refuses fails the knowledge phase with the core's text", { timeout: 120_000 }, async () => {
  await openExpert("电商财税咨询");
  await cloud.queueModelReply(financeDecision({ route: "finance_consult", sourceType: "api", apiUrl: "https://127.0.0.1:9/ledger" }));
  const before = await byTestId("legal-task-card").count();
  await typeAndSend(page, "读一下这个接口的账目");
  const error = byTestId("turn-error");
  await error.waitFor({ timeout: 30_000 });
  const card = byTestId("legal-task-card").nth(before);
  await card.locator(".run-status", { hasText: "执行失败" }).waitFor({ timeout: 10_000 });
  assert.equal(await card.locator(".card-title").textContent(), "财务咨询");

  const calls = await cloud.chatRequests();
  assert.equal(calls.length, 1, "only the router asked the model");
  const audit = JSON.parse(sql("SELECT task_id, step_id, status FROM tool_calls WHERE tool_id = 'api.read'"));
  assert.equal(audit.length, 1);
  assert.ok(audit[0].step_id.endsWith("-api-read"));
  const task = await invoke("get_legal_task", { taskId: audit[0].task_id });
  assert.equal(task.status, "failed");
  assert.equal(task.steps.find((step) => step.phase === "knowledge").status, "failed");
});

// Last: every later turn of this expert would be compacted too.
test("a long conversation is compacted once and the router reads the summary first", { timeout: 180_000 }, async () => {
  await openExpert("电商财税咨询");
  const conversation = (await invoke("get_conversations", { expertId: "finance", cursor: null, limit: 20 })).items[0].id;
  const started = Date.now() - 60_000;
  for (let index = 0; index < 4; index++) {
    await invoke("save_message", {
      message: {
        id: `seeded-history-${index}`,
        conversationId: conversation,
        role: index % 2 ? "assistant" : "user",
        kind: "text",
        content: `第${index + 1}段历史：` + "店铺流水与成本记录。".repeat(4250),
        status: "sent",
        taskId: null,
        createdAtMs: started + index,
        attachments: [],
      },
    });
  }
  // The chat view reads the conversation again.
  await page.reload();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await openExpert("电商财税咨询");
  await byTestId("user-message").locator(".message-text", { hasText: "第3段历史" }).first().waitFor({ timeout: 20_000 });

  await cloud.queueModelReply("用户经营女装店铺，已提供一二月流水与成本记录。");
  await cloud.queueModelReply(financeDecision({ route: "chat", reply: "已收到，我会结合之前的流水继续分析。" }));
  await send("继续看看之前的数据");

  const calls = await cloud.chatRequests();
  const compactions = calls.filter((call) => String(call.task_id).endsWith(":context-compress"));
  assert.equal(compactions.length, 1);
  assert.ok(compactions[0].task_id.startsWith("legal-work-"));
  assert.ok(String(compactions[0].messages[0].content).startsWith(COMPACTION_PROMPT_START));
  const history = String(compactions[0].messages[1].content);
  assert.ok(history.includes("<conversation-history>") && history.includes("</conversation-history>"));

  // The router hands the history it was given to its model call as a JSON list after an introduction.
  const routing = calls.filter((call) => String(call.task_id).includes(":finance-route:"));
  assert.equal(routing.length, 1);
  const historyMessage = routing[0].messages.find((message) => String(message.content).includes("【会话上下文压缩摘要】"));
  assert.ok(historyMessage, "the router's call carries the summary");
  const entries = JSON.parse(historyMessage.content.slice(historyMessage.content.indexOf("[")));
  assert.equal(entries[0].content, "【会话上下文压缩摘要】\n用户经营女装店铺，已提供一二月流水与成本记录。");
  assert.ok(entries.slice(1).every((entry) => !entry.content.startsWith("第1段历史")), "summarised messages are not sent again");
});

test("memory keeps what the user said, not the page's routing note, and usage names its kinds in Chinese", { timeout: 120_000 }, async () => {
  await openExpert("电商法律专家");
  await cloud.queueModelReply(legalDecision({ route: "chat", reply: "可以在合同里约定逾期违约金，但不宜过高。" }));
  await send("合同里能约定逾期违约金吗");
  // The exchange is remembered beside the answer: the panel is opened again until it shows.
  const panel = page.getByRole("dialog", { name: /的本地记忆$/ });
  let text = "";
  for (const deadline = Date.now() + 20_000; !text.includes("合同里能约定逾期违约金吗"); ) {
    assert.ok(Date.now() < deadline, text);
    await page.getByRole("button", { name: "管理记忆" }).click();
    await panel.waitFor();
    await panel.getByText("正在读取...").waitFor({ state: "detached" });
    text = await panel.textContent();
    if (text.includes("合同里能约定逾期违约金吗")) break;
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  assert.ok(!/可用受控来源|current_user_agreement|执行 messages/.test(text), text);
  await saveScreenshot(page, "legal-memory-panel");
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });

  // One model call the stand-in charges (queued replies are free); the account read at start-up carries
  // the usage by kind.
  const session = await invoke("get_cloud_session", {});
  await invoke("run_cloud_chat", {
    userId: session.account.user.id,
    expertId: "legal",
    taskId: "usage-check",
    stepId: "usage-check-chat",
    request: { prompt: "用量检查", messages: null, taskId: "usage-check:chat", extraPayload: null },
    confirmed: false,
    memoryEnabled: false,
  });
  await page.reload();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await byTestId("account-row").click();
  const popover = byTestId("account-popover");
  await popover.waitFor();
  await popover.getByText("模型用量细分").waitFor().catch(async () => assert.fail(await popover.textContent()));
  const rows = await popover.locator(".breakdown-row").allTextContents();
  assert.ok(rows.some((row) => row.startsWith("模型调用")) && !rows.some((row) => /[a-z]+_[a-z]+/.test(row)), JSON.stringify(rows));
  await saveScreenshot(page, "account-usage-breakdown");
  await byTestId("account-row").click();
});

test("a contract longer than the legal expert takes: the composer says so, and sent anyway its refusal says by how much", { timeout: 120_000 }, async () => {
  await openExpert("电商法律专家");
  // 5,018 characters pasted for review; the router reads them with a line of the turn's own (59 more).
  const clauses = CONTRACT_BODY.replace(/\s+/g, "");
  const contract = "请审查以下合同：" + clauses.repeat(Math.ceil(5018 / clauses.length)).slice(0, 5018 - 8);
  assert.equal([...contract].length, 5018);
  await byTestId("composer-input").fill(contract);
  await byTestId("composer-length-note")
    .getByText("当前内容共 5,018 字，超出电商法律专家单次可处理的长度 1,077 字。请删减后再发送，或把长文本保存为文件后作为附件发送。", { exact: true })
    .waitFor();

  await typeAndSend(page, contract);
  await byTestId("turn-error")
    .getByText("本次请求共 5,018 字，超出电商法律专家单次可处理的长度 1,077 字，没有执行任何操作。请删减后重新发送，或把长文本保存为文件后作为附件发送。", { exact: true })
    .waitFor({ timeout: 60_000 });
  assert.equal(await byTestId("composer-length-note").count(), 0, "the note goes with the text");
  const [refusal] = JSON.parse(sql("SELECT error_code AS code FROM tool_calls WHERE expert_id = 'legal' ORDER BY created_at_ms DESC LIMIT 1"));
  assert.equal(refusal.code, "INVALID_ARGUMENT");
  const chats = (await cloud.call("GET", "/__control/requests")).body.requests.filter((request) => request.path.endsWith("/model-call/chat"));
  assert.equal(chats.length, 0, "no model call");
});
