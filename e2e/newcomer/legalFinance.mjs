// The README's "try it" requests of this expert, as a newcomer sends them.

// Each step: { name, run(context) }, where context holds page, core, cloud, byTestId, dataRoot,
// openExpert(name) and send(text).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { newestFile, saveScreenshot, switchOnTool } from "../core.mjs";

const unzipTest = (file) => execFileSync("unzip", ["-t", file], { encoding: "utf8" });
const zipEntry = (file, entry) => execFileSync("unzip", ["-p", file, entry], { encoding: "utf8" });

// A screenshot once the page's finite animations (a reply fading in) have ended.
async function screenshotWhenSettled(page, name) {
  await page.evaluate(() =>
    Promise.all(document.getAnimations().filter((animation) => animation.effect?.getTiming().iterations !== Infinity).map((animation) => animation.finished)),
  );
  await saveScreenshot(page, name);
}

// The task ids of the model calls made since `before` calls had been made.
async function callsSince(cloud, before) {
  return (await cloud.chatRequests()).slice(before).map((call) => String(call.task_id));
}

// Each worksheet of a workbook by its name: { cell reference: { value, formula } }, the values being the
// numbers stored in the file (a formula's stored result included).
function worksheets(file) {
  const rels = zipEntry(file, "xl/_rels/workbook.xml.rels");
  const targets = Object.fromEntries([...rels.matchAll(/<Relationship [^>]*?Id="([^"]+)"[^>]*?Target="([^"]+)"/g)].map((m) => [m[1], m[2]]));
  const sheets = {};
  for (const sheet of zipEntry(file, "xl/workbook.xml").matchAll(/<sheet [^>]*?name="([^"]+)"[^>]*?r:id="([^"]+)"/g)) {
    const xml = zipEntry(file, path.posix.join("xl", targets[sheet[2]].replace(/^\/?xl\//, "")));
    const cells = {};
    for (const cell of xml.matchAll(/<c r="([A-Z]+\d+)"([^>]*?)(?:\/>|>([\s\S]*?)<\/c>)/g)) {
      const inner = cell[3] ?? "";
      const value = /<v>([^<]*)<\/v>/.exec(inner)?.[1];
      cells[cell[1]] = { value: /t="s"/.test(cell[2]) || value === undefined ? null : Number(value), formula: /<f>([^<]*)<\/f>/.exec(inner)?.[1] ?? null };
    }
    sheets[sheet[1]] = cells;
  }
  return sheets;
}

export const steps = [
  {
    // README: in 电商法律专家, switch on "Word 文档" in the composer's 工具 menu, then send the request.
    name: "the legal expert drafts a purchase contract as a Word file",
    async run({ page, cloud, dataRoot, openExpert, send }) {
      await openExpert("电商法律专家");
      await switchOnTool(page, "Word 文档");
      const before = (await cloud.chatRequests()).length;
      const reply = await send("帮我起草一份采购合同 Word 文档");
      await reply.getByText(/文件已制作完成：/).waitFor({ timeout: 60_000 });
      assert.ok((await reply.textContent()).includes("采购合同.docx"), await reply.textContent());

      const calls = await callsSince(cloud, before);
      assert.equal(calls.length, 2, JSON.stringify(calls));
      assert.ok(calls[0].endsWith(":legal-route") && calls[1].endsWith(":final"), JSON.stringify(calls));

      const docx = newestFile(path.join(dataRoot, "workspaces"), ".docx");
      assert.equal(path.basename(docx), "采购合同.docx");
      unzipTest(docx);
      const xml = zipEntry(docx, "word/document.xml");
      for (const wanted of ["【本地云端替身】示例内容", "甲方", "乙方", "第一条", "第四条"]) assert.ok(xml.includes(wanted), wanted);
      assert.ok(!/\[[KW]\d+\]/.test(xml), "no citation marker in the document");
      assert.ok(!xml.includes("风险提示"), "the notes after the body stay out of the contract");
      await screenshotWhenSettled(page, "newcomer-legal-contract");
    },
  },
  {
    // README: in 电商财税咨询, switch on "Excel 表格" in the composer's 工具 menu, then send the request.
    name: "the finance expert makes this month's profit table as an Excel file whose totals add up",
    async run({ page, cloud, dataRoot, openExpert, send }) {
      await openExpert("电商财税咨询");
      await switchOnTool(page, "Excel 表格");
      const before = (await cloud.chatRequests()).length;
      const reply = await send("做一张本月利润表 Excel");
      await reply.getByText(/文件已制作完成：/).waitFor({ timeout: 60_000 });
      assert.ok((await reply.textContent()).includes("本月利润表.xlsx"), await reply.textContent());

      const calls = await callsSince(cloud, before);
      assert.equal(calls.length, 2, "no correction round: " + JSON.stringify(calls));
      assert.ok(calls[0].endsWith(":finance-route:initial") && calls[1].endsWith(":final"), JSON.stringify(calls));

      const xlsx = newestFile(path.join(dataRoot, "workspaces"), ".xlsx");
      assert.equal(path.basename(xlsx), "本月利润表.xlsx");
      unzipTest(xlsx);
      const sheets = worksheets(xlsx);
      assert.deepEqual(Object.keys(sheets), ["说明", "原始数据", "利润表"]);
      assert.ok(zipEntry(xlsx, "xl/sharedStrings.xml").includes("【本地云端替身】示例内容"));

      // Each total is a SUM formula whose stored result is the sum of the four weeks above it.
      const data = sheets["原始数据"];
      for (const column of ["B", "C", "D"]) {
        const weeks = [2, 3, 4, 5].map((row) => data[column + row].value);
        assert.ok(weeks.every((value) => value > 0), JSON.stringify(weeks));
        assert.equal(data[column + "6"].formula, `SUM(${column}2:${column}5)`);
        assert.equal(data[column + "6"].value, weeks.reduce((sum, value) => sum + value, 0), column);
      }
      const profit = sheets["利润表"];
      assert.deepEqual(["B2", "B3", "B4"].map((cell) => profit[cell].value), ["B6", "C6", "D6"].map((cell) => data[cell].value));
      assert.equal(profit.B5.value, profit.B2.value - profit.B3.value - profit.B4.value);
      assert.ok(profit.B5.value > 0);
      assert.ok(Math.abs(profit.B6.value - profit.B5.value / profit.B2.value) < 1e-9, "the margin");
      await screenshotWhenSettled(page, "newcomer-finance-profit-table");
    },
  },
];
