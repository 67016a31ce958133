// The README's "try it" requests of this expert, as a newcomer sends them.

// Each step: { name, run(context) }, where context holds page, core, cloud, byTestId, dataRoot,
// openExpert(name) and send(text).

import assert from "node:assert/strict";
import path from "node:path";
import { expectToolOn, newestFile, saveScreenshot, settled } from "../core.mjs";
import { unzipTest, worksheets, zipEntry } from "../officeFiles.mjs";

// The task ids of the model calls made since `before` calls had been made.
async function callsSince(cloud, before) {
  return (await cloud.chatRequests()).slice(before).map((call) => String(call.task_id));
}

export const steps = [
  {
    // README: in 电商法律专家 send the request; "Word 文档" in the composer's 工具 menu is on already.
    name: "the legal expert drafts a purchase contract as a Word file",
    async run({ page, cloud, dataRoot, openExpert, send }) {
      await openExpert("电商法律专家");
      await expectToolOn(page, "Word 文档");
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
      await settled(reply);
      await saveScreenshot(page, "newcomer-legal-contract");
    },
  },
  {
    // README: in 电商财税咨询 send the request; "Excel 表格" in the composer's 工具 menu is on already.
    name: "the finance expert makes this month's profit table as an Excel file whose totals add up",
    async run({ page, cloud, dataRoot, openExpert, send }) {
      await openExpert("电商财税咨询");
      await expectToolOn(page, "Excel 表格");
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
      await settled(reply);
      await saveScreenshot(page, "newcomer-finance-profit-table");
    },
  },
];
