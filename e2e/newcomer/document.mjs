// The README's "try it" requests of this expert, as a newcomer sends them.

// Each step: { name, run(context) }, where context holds page, core, cloud, byTestId, dataRoot,
// openExpert(name) and send(text).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { expectToolOn, newestFile, saveScreenshot } from "../core.mjs";
import { onePagePdf } from "../pdf.mjs";
import { unzipTest, worksheets, zipEntries, zipEntry } from "../officeFiles.mjs";

const EXPERT = "文档处理专家";
const FILES_READY = "文件已制作完成：";
const DECK_READY = "已同时保存可反复修改的 HTML/CSS 源文件。";
const CANNED = "本地云端替身";

// Sends a request and resolves to the first expert message after it that holds `hasText`.
async function sendAndWait({ byTestId, send }, text, hasText, timeout = 120_000) {
  const replies = byTestId("assistant-message").filter({ hasText });
  const before = await replies.count();
  await send(text, timeout);
  const reply = replies.nth(before);
  await reply.waitFor({ timeout });
  return reply;
}

export const steps = [
  {
    name: "document expert: two attached PDFs are merged into one",
    async run(context) {
      const { page, byTestId, dataRoot, openExpert } = context;
      await openExpert(EXPERT);
      const folder = mkdtempSync(path.join(tmpdir(), "nuvra-newcomer-pdfs-"));
      try {
        const files = [
          ["报价单A.pdf", "Quote A"],
          ["报价单B.pdf", "Quote B"],
        ].map(([name, label]) => {
          const file = path.join(folder, name);
          writeFileSync(file, onePagePdf(label));
          return file;
        });
        await byTestId("file-picker").setInputFiles(files);
        await byTestId("staged-attachment").nth(1).waitFor();
      } finally {
        rmSync(folder, { recursive: true, force: true });
      }
      const reply = await sendAndWait(context, "把这两个PDF合并成一个", FILES_READY);

      const merged = newestFile(path.join(dataRoot, "workspaces", "document-pdf"), ".pdf");
      assert.ok((await reply.textContent()).includes(path.basename(merged)), merged);
      execFileSync("qpdf", ["--check", merged]);
      assert.equal(execFileSync("qpdf", ["--show-npages", merged], { encoding: "utf8" }).trim(), "2");
      const text = execFileSync("qpdf", ["--qdf", "--object-streams=disable", merged, "-"], { encoding: "latin1" });
      assert.ok(text.includes("Quote A") && text.includes("Quote B"), "both pages are in the merged PDF");
      await reply.scrollIntoViewIfNeeded();
      await saveScreenshot(page, "newcomer-document-merge");
    },
  },
  {
    name: "document expert: a Word document, the Word tool being on for a fresh account",
    async run(context) {
      const { page, dataRoot, openExpert } = context;
      await openExpert(EXPERT);
      await expectToolOn(page, "Word 文档");
      const reply = await sendAndWait(context, "帮我写一份商品上架说明 Word 文档", FILES_READY);

      const docx = newestFile(path.join(dataRoot, "workspaces"), ".docx");
      assert.ok((await reply.textContent()).includes(path.basename(docx)), docx);
      unzipTest(docx);
      const xml = zipEntry(docx, "word/document.xml");
      assert.ok(xml.includes(CANNED) && xml.includes("检查表"), "the canned body is in the document");
      await reply.scrollIntoViewIfNeeded();
      await saveScreenshot(page, "newcomer-document-word");
    },
  },
  {
    name: "document expert: an Excel workbook whose totals add up, the Excel tool being on for a fresh account",
    async run(context) {
      const { page, dataRoot, openExpert } = context;
      await openExpert(EXPERT);
      await expectToolOn(page, "Excel 表格");
      const reply = await sendAndWait(context, "做一张商品库存 Excel 表格", FILES_READY);

      const xlsx = newestFile(path.join(dataRoot, "workspaces"), ".xlsx");
      assert.ok((await reply.textContent()).includes(path.basename(xlsx)), xlsx);
      unzipTest(xlsx);
      const sheet = Object.values(worksheets(xlsx)).find((cells) => Object.values(cells).some((cell) => cell.formula?.startsWith("SUM(")));
      assert.ok(sheet, "a worksheet with totals");
      const value = (ref) => sheet[ref]?.value ?? null;
      // The last row holds the totals; each column it totals is the sum of the rows above it.
      const last = Math.max(...Object.entries(sheet).filter(([, cell]) => cell.value !== null).map(([ref]) => Number(/\d+/.exec(ref)[0])));
      const totalled = ["C", "D"].filter((column) => sheet[column + last]?.formula);
      assert.deepEqual(totalled, ["C", "D"], "the quantities and the amounts have totals");
      for (const column of totalled) {
        let sum = 0;
        for (let row = 2; row < last; row++) sum += value(column + row) ?? 0;
        assert.ok(sum > 0, column);
        assert.equal(value(column + last), sum, `total of column ${column}`);
      }
      for (let row = 2; row < last; row++) assert.equal(value("D" + row), value("B" + row) * value("C" + row), `amount of row ${row}`);
      await reply.scrollIntoViewIfNeeded();
      await saveScreenshot(page, "newcomer-document-excel");
    },
  },
  {
    name: "document expert: a short deck made through the presentation pipeline",
    async run(context) {
      const { page, cloud, dataRoot, openExpert } = context;
      await openExpert(EXPERT);
      const reply = await sendAndWait(context, "做一个新品发布 PPT", DECK_READY, 180_000);

      const pptx = newestFile(path.join(dataRoot, "workspaces", "document-presentations"), ".pptx");
      assert.ok((await reply.textContent()).includes(path.basename(pptx)), pptx);
      unzipTest(pptx);
      const slides = zipEntries(pptx).filter((entry) => /^ppt\/slides\/slide\d+\.xml$/.test(entry));
      assert.equal(slides.length, 3);
      assert.ok(zipEntry(pptx, "ppt/slides/slide1.xml").includes(CANNED), "the cover says the content is canned");
      // The content plan came first, then the deck, which the page's measurement accepted as it was.
      const purposes = (await cloud.chatRequests()).map((call) => String(call.task_id).split(":").at(-1));
      const plan = purposes.lastIndexOf("ppt-content-plan");
      assert.ok(plan >= 0 && purposes.indexOf("ppt-html", plan) > plan, purposes.join(", "));
      assert.ok(!purposes.slice(plan).some((purpose) => purpose.startsWith("ppt-html-")), purposes.join(", "));
      await reply.scrollIntoViewIfNeeded();
      await saveScreenshot(page, "newcomer-document-deck");
    },
  },
];
