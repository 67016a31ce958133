// The file library panel and the composer's attachments against the real core: local and cloud files,
// the filters, opening and revealing, deletion only after the user confirmed, and files staged from the
// picker, the clipboard and the browser page's drops, with the limit and the size checks refused before
// anything reaches the core.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, saveScreenshot, startBrowser, startCore, stopAll, typeAndSend } from "./core.mjs";

const EMAIL = "library.owner@example.com";
const PASSWORD = "password-2026";
const ASSETS_PATH = "/api/cloud/assets";
const CLOUD_URL = "https://cdn.example.com/assets/asset-1.png";
// A 1×1 PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

let cloud;
let core;
let browser;
let files;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "文件库店主");
  await cloud.queueReply({
    method: "GET",
    path: ASSETS_PATH,
    status: 200,
    body: {
      items: [
        {
          id: "asset-1",
          object_key: "users/1/2026/云端主图.png",
          type: "image",
          mime_type: "image/png",
          public_url: CLOUD_URL,
          size: 2048,
          created_at: new Date().toISOString(),
        },
      ],
    },
    times: 100,
  });
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  browser = await startBrowser();
  files = path.join(tmpdir(), `nuvra-e2e-library-${process.pid}`);
  mkdirSync(files, { recursive: true });
});

after(async () => {
  await stopAll({ browser, core, cloud });
  rmSync(files, { recursive: true, force: true });
});

const dataRoot = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant");
const draftsDir = () => path.join(dataRoot(), "workspaces", "composer-drafts");
const drafts = () => (existsSync(draftsDir()) ? readdirSync(draftsDir()).filter((name) => !name.endsWith(".part")) : []);
const byTestId = (page, id) => page.locator(`[data-testid="${id}"]`);

// A new page of the signed-in program (the core keeps the session of the first test) with the
// composer's file field, its staged attachments and its error line.
async function composerPage() {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1350, height: 860 });
  await page.goto(core.url);
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  return {
    page,
    picker: byTestId(page, "file-picker"),
    staged: page.locator('[data-testid="staged-attachment"]'),
    error: byTestId(page, "turn-error"),
  };
}

async function assetRequests() {
  const answer = await cloud.call("GET", "/__control/requests");
  return answer.body.requests.filter((request) => request.path === ASSETS_PATH);
}

test("the library lists local and cloud files, filters them, opens them and deletes only after a confirmation", { timeout: 180_000 }, async () => {
  const task = path.join(dataRoot(), "workspaces", "e2e-task");
  mkdirSync(task, { recursive: true });
  writeFileSync(path.join(task, "报价单.xlsx"), "sheet bytes");
  const notes = path.join(task, "说明.txt");
  writeFileSync(notes, "some notes");

  const page = await openSignedInPage(browser, core, EMAIL, PASSWORD);
  await byTestId(page, "inspector-library").getByRole("button", { name: "查看全部文件" }).click();
  const panel = page.getByRole("dialog", { name: "文件库" });
  const item = (name) => panel.locator('[data-testid="library-item"]', { hasText: name });
  await item("云端主图.png").waitFor();
  await item("报价单.xlsx").waitFor();
  await item("说明.txt").waitFor();
  assert.equal(await item("云端主图.png").locator(".source-badge").textContent(), "云端");
  assert.equal(await item("说明.txt").locator(".source-badge").textContent(), "本地");
  assert.match(await item("云端主图.png").textContent(), /图片 · 2\.0 KB/);
  const refresh = panel.getByRole("button", { name: "刷新" });
  await refresh.waitFor();

  // Category and search.
  const categories = panel.getByRole("group", { name: "类别" });
  await categories.getByRole("button", { name: "表格" }).click();
  await item("说明.txt").waitFor({ state: "detached" });
  assert.equal(await panel.locator('[data-testid="library-item"]').count(), 1);
  await categories.getByRole("button", { name: "全部" }).click();
  await panel.getByLabel("搜索文件名").fill("说明");
  await item("报价单.xlsx").waitFor({ state: "detached" });
  assert.equal(await panel.locator('[data-testid="library-item"]').count(), 1);
  await panel.getByLabel("搜索文件名").fill("");

  // "本地" reads the local library only: no cloud request.
  await item("云端主图.png").waitFor();
  await refresh.waitFor();
  const sources = panel.getByRole("group", { name: "来源" });
  const asked = (await assetRequests()).length;
  assert.ok(asked >= 1, "the cloud assets were read");
  await sources.getByRole("button", { name: "本地" }).click();
  await item("云端主图.png").waitFor({ state: "detached" });
  await refresh.waitFor();
  assert.equal((await assetRequests()).length, asked);

  // Opening, in this browser: a cloud file at its address and a local file by its path, each in a new
  // tab; its folder cannot be shown from a browser, which is said at once.
  await sources.getByRole("button", { name: "全部" }).click();
  await item("云端主图.png").waitFor();
  await browser.context.route(CLOUD_URL, (route) => route.fulfill({ contentType: "image/png", body: Buffer.from(PNG, "base64") }));
  const cloudTab = browser.context.waitForEvent("page");
  await panel.getByRole("button", { name: "打开 云端主图.png" }).click();
  await (await cloudTab).waitForURL(CLOUD_URL);
  await (await cloudTab).close();
  const localTab = browser.context.waitForEvent("page");
  await panel.getByRole("button", { name: "打开 说明.txt", exact: true }).click();
  const opened = await localTab;
  await opened.waitForLoadState();
  assert.equal(new URL(opened.url()).pathname, "/open/" + encodeURIComponent(notes));
  assert.equal(await opened.locator("body").textContent(), "some notes");
  await opened.close();
  await panel.getByRole("button", { name: "打开 说明.txt 所在文件夹" }).click();
  await byTestId(page, "library-error").getByText("无法打开所在文件夹：浏览器中无法打开电脑上的文件夹；文件可以直接点击打开或下载。").waitFor();
  assert.equal(core.stderrLines.filter((line) => line.startsWith("[opener] reveal ")).length, 0, "the program is not asked to show a folder");

  // Select all, then let go.
  await panel.getByRole("button", { name: "全选当前" }).click();
  await panel.getByRole("button", { name: "删除 (3)" }).waitFor();
  await panel.getByRole("button", { name: "取消全选" }).click();
  assert.equal(await panel.getByRole("button", { name: "删除 (0)" }).isDisabled(), true);

  // Declining the question deletes nothing.
  await panel.getByRole("button", { name: "删除 说明.txt" }).click();
  const confirm = page.getByRole("dialog", { name: "确认删除 1 个文件？" });
  await confirm.getByText("将同时删除同名同内容的桌面副本和关联的云端素材。").waitFor();
  await confirm.getByRole("button", { name: "取消" }).click();
  await confirm.waitFor({ state: "detached" });
  assert.ok(existsSync(notes));

  await panel.getByRole("button", { name: "删除 说明.txt" }).click();
  await confirm.waitFor();
  const shot = await saveScreenshot(page, "library-delete-confirm");
  await confirm.getByRole("button", { name: "确认删除" }).click();
  await item("说明.txt").waitFor({ state: "detached" });
  assert.equal(existsSync(notes), false);
  await item("报价单.xlsx").waitFor();
  assert.equal(await panel.locator('[data-testid="library-error"]').count(), 0);
  await saveScreenshot(page, "library-panel");
  assert.ok(existsSync(shot));

  // The inspector lists the first files.
  await panel.getByRole("button", { name: "关闭" }).click();
  await byTestId(page, "inspector-library").getByText("报价单.xlsx").waitFor();
  await page.close();
});

test("the composer stages picked and pasted files, and refuses the 11th and oversized files without a command", { timeout: 180_000 }, async () => {
  const { page, picker, staged, error } = await composerPage();
  const write = (name, content) => {
    const file = path.join(files, name);
    writeFileSync(file, content);
    return file;
  };

  await picker.setInputFiles([write("需求.txt", "第一版需求"), write("商品图.png", Buffer.from(PNG, "base64"))]);
  await staged.nth(1).waitFor();
  assert.deepEqual(await staged.locator(".attachment-name").allTextContents(), ["需求.txt"]);
  assert.equal(await staged.locator("img").getAttribute("alt"), "商品图.png");
  assert.equal(drafts().length, 2);

  // A pasted screenshot without a name, with the lines of a copied message's attachments.
  await page.evaluate((png) => {
    const bytes = Uint8Array.from(atob(png), (char) => char.charCodeAt(0));
    const data = new DataTransfer();
    data.items.add(new File([bytes], "", { type: "image/png" }));
    data.setData("text/plain", "看这张\n【附件：旧图.png】\n\n\n\n尺寸参考");
    const field = document.querySelector('[data-testid="composer-input"]');
    field.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, PNG);
  await staged.nth(2).waitFor();
  assert.equal(await byTestId(page, "composer-input").inputValue(), "看这张\n\n尺寸参考");
  assert.match(await staged.nth(2).getAttribute("title"), /^截图-\d+-1\.png$/);

  // Eight more: only seven fit.
  const more = Array.from({ length: 8 }, (_, index) => write(`附加-${index + 1}.txt`, `第 ${index + 1} 份`));
  await picker.setInputFiles(more);
  await staged.nth(9).waitFor();
  assert.equal(await staged.count(), 10);
  assert.equal(drafts().length, 10);
  assert.equal(await page.locator(".attachment-name", { hasText: "附加-8.txt" }).count(), 0);

  // Full: the button does not open the picker, and files given anyway are refused.
  await page.getByRole("button", { name: "附件 10" }).click();
  await error.getByText("每条消息最多添加 10 个附件", { exact: true }).waitFor();
  await picker.setInputFiles([write("多余.txt", "x")]);
  assert.equal(drafts().length, 10);
  await saveScreenshot(page, "library-composer-full");

  // Oversized files are refused before they are read: nothing reaches the drafts.
  await staged.first().getByRole("button", { name: "移除附件" }).click();
  assert.equal(await staged.count(), 9);
  const video = write("口播.mp4", "");
  truncateSync(video, 104_857_601);
  await picker.setInputFiles([video]);
  await error.getByText("添加附件失败：单个附件必须小于 100MB").waitFor();
  const image = write("大图.png", "");
  truncateSync(image, 20_971_521);
  await picker.setInputFiles([image]);
  await error.getByText("添加附件失败：图片必须小于 20MB").waitFor();
  assert.equal(drafts().length, 10);
  assert.equal(await staged.count(), 9);
  await page.close();
});

test("a picture in a format the composer does not send is refused by its format; programs and scripts keep their refusal", { timeout: 120_000 }, async () => {
  const { page, picker, staged, error } = await composerPage();
  const saves = [];
  page.on("request", (request) => {
    if (request.url().includes("/ipc/save_chat_attachment")) saves.push(request.url());
  });
  const write = (name, content) => {
    const file = path.join(files, name);
    writeFileSync(file, content);
    return file;
  };
  // A 1×1 BMP, and the first bytes of the other formats.
  const bmp = Buffer.from("Qk06AAAAAAAAADYAAAAoAAAAAQAAAAEAAAABABgAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAA/wAAAA==", "base64");
  const pictures = [
    ["product.bmp", bmp, "BMP"],
    ["扫描件.tiff", Buffer.from("II*\0"), "TIFF"],
    ["IMG_0001.HEIC", Buffer.from("\0\0\0\x18ftypheic"), "HEIC"],
    ["海报源文件.psd", Buffer.from("8BPS"), "PSD"],
    ["favicon.ico", Buffer.from([0, 0, 1, 0, 1, 0]), "ICO"],
    ["logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "SVG"],
  ];
  await picker.setInputFiles([
    ...pictures.map(([name, content]) => write(name, content)),
    write("installer.exe", "MZ"),
    write("setup.sh", "#!/bin/sh\n"),
    write("卖点.txt", "保温 12 小时"),
  ]);
  await staged.first().waitFor();
  const shown = await error.textContent();
  for (const [name, , format] of pictures) {
    assert.ok(shown.includes(`添加附件失败：不支持 ${format} 图片；仅支持 PNG、JPG 和 WebP 图片（${name}）`), shown);
  }
  assert.ok(shown.includes("添加附件失败：不支持该附件类型；禁止发送可执行文件和脚本（installer.exe、setup.sh）"), shown);
  assert.equal(shown.match(/可执行文件/g).length, 1, shown);
  assert.equal(saves.length, 1, "only the text file went to the core");
  assert.deepEqual(await staged.locator(".attachment-name").allTextContents(), ["卖点.txt"]);
  await saveScreenshot(page, "library-composer-picture-formats");
  await page.close();
});

test("in the browser page, pictures dropped on the composer are staged as picked ones are, with the same refusals, and sent", { timeout: 180_000 }, async () => {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1350, height: 860 });
  await page.goto(core.url);
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await page.getByRole("button", { name: "电商法律专家" }).first().click();
  const composer = byTestId(page, "composer");
  const staged = page.locator('[data-testid="staged-attachment"]');
  const before = drafts().length;

  // What a browser hands the page for files dragged in from the desktop.
  const dragged = (files) =>
    page.evaluateHandle((list) => {
      const data = new DataTransfer();
      for (const { name, type, base64, size } of list) {
        const bytes = base64 ? Uint8Array.from(atob(base64), (char) => char.charCodeAt(0)) : new Uint8Array(size);
        data.items.add(new File([bytes], name, { type }));
      }
      return data;
    }, files);

  // Dragged over the composer, it shows where to let go.
  const picture = await dragged([{ name: "拖入的商品图.png", type: "image/png", base64: PNG }]);
  await composer.dispatchEvent("dragenter", { dataTransfer: picture });
  await page.locator('[data-testid="composer"].drag-active').waitFor();

  // A picture over the core's limit is refused before it is read, as from the picker.
  await composer.dispatchEvent("drop", { dataTransfer: await dragged([{ name: "超大图.png", type: "image/png", size: 20_971_521 }]) });
  await byTestId(page, "turn-error").getByText("添加附件失败：图片必须小于 20MB").waitFor();
  assert.equal(await page.locator('[data-testid="composer"].drag-active').count(), 0);
  assert.equal(await staged.count(), 0);
  assert.equal(drafts().length, before);

  await composer.dispatchEvent("dragenter", { dataTransfer: picture });
  await composer.dispatchEvent("drop", { dataTransfer: picture });
  await staged.first().waitFor();
  assert.equal(await staged.locator("img").getAttribute("alt"), "拖入的商品图.png");
  assert.equal(drafts().length, before + 1);
  assert.equal(await byTestId(page, "turn-error").count(), 0);
  await saveScreenshot(page, "library-composer-dropped");

  // Sent with the message: the user's message shows the picture, and the composer is empty again.
  await typeAndSend(page, "请看看这张商品图");
  const sent = byTestId(page, "user-message").filter({ hasText: "请看看这张商品图" });
  await sent.locator('img[alt="拖入的商品图.png"]').waitFor({ timeout: 30_000 });
  assert.equal(await staged.count(), 0);
  await byTestId(page, "assistant-message").last().waitFor({ timeout: 60_000 });
  await page.close();
});

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
function statusKiB(pid, field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB$`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(match[1]);
}

// Drags real paths (folders too, which a script cannot build) from the desktop onto the composer, as
// Chromium hands them to the page.
async function dropPaths(page, paths) {
  const box = await byTestId(page, "composer").boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ["dragEnter", "dragOver", "drop"]) await cdp.send("Input.dispatchDragEvent", { type, ...at, data });
  await cdp.detach();
}

test("in the browser page a 20 MiB PDF is staged in seconds at a few times its size in memory, and SIGTERM during staging is honoured", { timeout: 240_000 }, async () => {
  // A program of its own, its peak memory measured without the sanitizer's quarantine: that keeps every
  // freed buffer for a while, so its peak counts all the memory ever asked for rather than what is held.
  const measured = await startCore([], {
    NUVRA_DEV_CLOUD_ORIGIN: cloud.origin,
    ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? "detect_leaks=1"}:quarantine_size_mb=0`,
  });
  try {
    // An account of its own: signing in elsewhere would end the other program's session.
    await cloud.register("library.staging@example.com", PASSWORD, "大文件店主");
    const page = await openSignedInPage(browser, measured, "library.staging@example.com", PASSWORD);
    const picker = byTestId(page, "file-picker");
    const staged = page.locator('[data-testid="staged-attachment"]');

    // Every byte value, so that a wrong encoding on the way shows.
    const size = 20 * 1024 * 1024;
    const content = Buffer.alloc(size);
    for (let i = 0; i < size; i += 1) content[i] = (i * 7919) % 256;
    content.write("%PDF-1.7\n", 0);
    const pdf = path.join(files, "产品画册.pdf");
    writeFileSync(pdf, content);
    const draftFolder = path.join(measured.home, "Library/Application Support/OrvaneEcommerceAssistant/workspaces/composer-drafts");
    const rssBefore = statusKiB(measured.pid, "VmRSS");
    writeFileSync(`/proc/${measured.pid}/clear_refs`, "5"); // the peak starts again from here
    const started = Date.now();
    await picker.setInputFiles([pdf]);
    await staged.first().waitFor({ timeout: 120_000 });
    const growth = (statusKiB(measured.pid, "VmHWM") - rssBefore) * 1024;
    console.log(`20 MiB PDF staged in ${((Date.now() - started) / 1000).toFixed(1)} s; peak RSS growth ${(growth / 1048576).toFixed(1)} MiB`);
    // The request as it arrived and the bytes decoded from it as it was read.
    assert.ok(growth < 6 * size, `peak RSS grew by ${growth} bytes for a file of ${size}`);
    const added = readdirSync(draftFolder).filter((name) => !name.endsWith(".part"));
    assert.equal(added.length, 1);
    const digest = (bytes) => createHash("sha256").update(bytes).digest("hex");
    assert.equal(digest(readFileSync(path.join(draftFolder, added[0]))), digest(content));

    // The same file again, and SIGTERM once its bytes are on their way: the program ends within its grace.
    await staged.first().getByRole("button", { name: "移除附件" }).click();
    const sent = page.waitForRequest((request) => request.url().includes("/ipc/save_chat_attachment"));
    await picker.setInputFiles([pdf]);
    await sent;
    const asked = Date.now();
    const status = await measured.stop();
    const took = Date.now() - asked;
    assert.ok(took < 10_000, `the program took ${took} ms to end`);
    assert.equal(status.code, 0, JSON.stringify(status));
    await page.close();
  } finally {
    await measured.stop().catch(() => undefined);
  }
});

test("in the browser page folders, empty files, other kinds and files over the limit are named and the rest staged", { timeout: 240_000 }, async () => {
  const { page, staged, error } = await composerPage();
  const saves = [];
  page.on("request", (request) => {
    if (request.url().includes("/ipc/save_chat_attachment")) saves.push(request.url());
  });

  // A folder, an empty file and a .zip dropped with a text file: each refused by name before any of it
  // is read or sent, and the text file staged.
  const folder = path.join(files, "商品资料");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "inside.txt"), "x");
  const zip = path.join(files, "素材.zip");
  writeFileSync(zip, "");
  truncateSync(zip, 5 * 1024 * 1024);
  const empty = path.join(files, "空白.pdf");
  writeFileSync(empty, "");
  const note = path.join(files, "备注.txt");
  writeFileSync(note, "发货前检查包装");
  await dropPaths(page, [folder, empty, zip, note]);
  await staged.first().waitFor();
  await error.getByText("添加附件失败：仅支持拖入文件，不支持文件夹（商品资料）").waitFor();
  const shown = await error.textContent();
  assert.ok(shown.includes("添加附件失败：文件为空（空白.pdf）"), shown);
  assert.ok(shown.includes("添加附件失败：不支持该附件类型；禁止发送可执行文件和脚本（素材.zip）"), shown);
  assert.equal(saves.length, 1, "only the text file went to the core");
  assert.deepEqual(await staged.locator(".attachment-name").allTextContents(), ["备注.txt"]);

  // Ten more: nine fit, and the one left out is counted.
  const more = Array.from({ length: 10 }, (_, index) => {
    const file = path.join(files, `清单-${index + 1}.csv`);
    writeFileSync(file, `sku,qty\nA${index},1\n`);
    return file;
  });
  await dropPaths(page, more);
  await staged.nth(9).waitFor();
  await error.getByText("每条消息最多添加 10 个附件，另有 1 个文件未添加").waitFor();
  assert.equal(await staged.count(), 10);
  await saveScreenshot(page, "library-composer-refusals");
  await page.close();
});
