// The update panel against the real core and the stand-in cloud: a signed source release is checked,
// claimed, downloaded, verified and applied to a source tree; a client release is downloaded and its
// install stops with the core's text as the alert.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { saveScreenshot, signInByPassword, startBrowser, startCore, stopAll } from "./core.mjs";

const EMAIL = "updates@example.com";
const PASSWORD = "password-2026";
const DISTRIBUTION = "dist-e2e";
const KEY_ID = "e2e-key";
const SEED = randomBytes(32).toString("base64");

let cloud;
let browser;
const cores = [];
const dirs = [];

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "更新测试店主");
  browser = await startBrowser();
});

after(async () => {
  for (const core of cores) await core.stop();
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  await stopAll({ browser, cloud });
});

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A ZIP archive of stored entries.
function zipOf(files) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const nameBytes = Buffer.from(name);
    // version, flags, method, time, date, CRC, sizes, name length, extra length
    const common = Buffer.alloc(26);
    common.writeUInt16LE(20, 0);
    common.writeUInt16LE(0x21, 8);
    common.writeUInt32LE(crc32(data), 10);
    common.writeUInt32LE(data.length, 14);
    common.writeUInt32LE(data.length, 18);
    common.writeUInt16LE(nameBytes.length, 22);
    const local = Buffer.concat([Buffer.from([0x50, 0x4b, 0x03, 0x04]), common, nameBytes, data]);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE((3 << 8) | 20, 4);
    common.copy(entry, 6);
    entry.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    entry.writeUInt32LE(offset, 42);
    central.push(Buffer.concat([entry, nameBytes]));
    locals.push(local);
    offset += local.length;
  }
  const directory = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(central.length, 8);
  end.writeUInt16LE(central.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

function release(fields) {
  return {
    schemaVersion: 2,
    distributionId: DISTRIBUTION,
    channel: "stable",
    platform: "windows",
    arch: "x64",
    packageName: "package.zip",
    restartRequired: false,
    ...fields,
  };
}

// Queues a signed offer with its package; answers the publisher's key.
async function offer(match, record, pkg) {
  const answer = await cloud.call("POST", "/__control/update-offers", {
    match,
    release: record,
    keyId: KEY_ID,
    seed: SEED,
    packages: { [record.releaseId]: pkg.toString("base64") },
  });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body.publicKey;
}

function writeUpdateConfig(core, publicKey) {
  const config = path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant/config");
  mkdirSync(config, { recursive: true });
  writeFileSync(
    path.join(config, "update.json"),
    JSON.stringify({
      schemaVersion: 2,
      enabled: true,
      manifestUrl: `${cloud.origin}/api/cloud/updates/v2/available`,
      channel: "stable",
      distributionId: DISTRIBUTION,
      autoInstall: false,
      trustedUpdateKeys: { [KEY_ID]: publicKey },
    }),
  );
}

// Waits for `locator`; a time-out reports what the dialog shows instead.
async function shown(dialog, locator) {
  try {
    await locator.waitFor();
  } catch (error) {
    throw new Error(`${error.message}\nThe dialog shows:\n${await dialog.innerText()}`);
  }
}

async function openUpdateDialog(core) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1350, height: 900 });
  await page.goto(core.url);
  await signInByPassword(page, EMAIL, PASSWORD);
  await page.locator('[data-testid="account-row"]').click();
  await page.locator('[data-testid="account-popover"]').getByRole("button", { name: "设置", exact: true }).click();
  const settings = page.locator('[data-testid="view-settings"]');
  await settings.locator(".settings-row", { hasText: "客户端核心" }).getByRole("button", { name: "检查更新" }).click();
  const dialog = page.getByRole("dialog", { name: "检查更新" });
  await dialog.getByText("版本更新").waitFor();
  return { page, dialog };
}

// While a release is on offer the panel reads the download status every second and disables its buttons
// while each read is in flight, so a click can land on a disabled button and do nothing. Clicks until
// `done` settles (a click that cannot happen, because the work has begun, is let go).
async function clickUntil(button, done) {
  let settled = false;
  const outcome = done.finally(() => {
    settled = true;
  });
  for (let attempt = 0; !settled && attempt < 20; attempt++) {
    await button.click({ timeout: 1_500 }).catch(() => undefined);
    await Promise.race([outcome.catch(() => undefined), new Promise((resolve) => setTimeout(resolve, 1_500))]);
  }
  return outcome;
}

test("a source release is downloaded, verified and applied to the tree", { timeout: 180_000 }, async () => {
  const core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  cores.push(core);
  const root = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-site-"));
  dirs.push(root);
  const oldMarker = JSON.stringify({ version: "1.4.0" });
  const newMarker = JSON.stringify({ version: "1.5.0" });
  writeFileSync(path.join(root, "nuvra-source-version.json"), oldMarker);
  writeFileSync(path.join(root, "index.html"), "<h1>old</h1>");
  writeFileSync(path.join(root, "retired.txt"), "bye");
  writeFileSync(path.join(root, "mine.txt"), "the customer's own file");
  const pkg = zipOf({ "nuvra-source-version.json": newMarker, "index.html": "<h1>new</h1>", "docs/added.txt": "hello" });
  const publicKey = await offer(
    { packageType: "website-source" },
    release({
      releaseId: "rel-site-150",
      product: "nuvra-cloud",
      packageType: "website-source",
      version: "1.5.0",
      minimumVersion: "1.4.0",
      source: {
        baseVersion: "1.4.0",
        files: [
          { path: "nuvra-source-version.json", action: "modify", baseSha256: sha256(oldMarker), sha256: sha256(newMarker) },
          { path: "index.html", action: "modify", baseSha256: sha256("<h1>old</h1>"), sha256: sha256("<h1>new</h1>") },
          { path: "docs/added.txt", action: "add", baseSha256: null, sha256: sha256("hello") },
          { path: "retired.txt", action: "delete", baseSha256: sha256("bye"), sha256: null },
        ],
      },
    }),
    pkg,
  );
  writeUpdateConfig(core, publicKey);

  const { page, dialog } = await openUpdateDialog(core);
  await dialog.getByLabel("更新对象").selectOption("website-source");
  await dialog.getByPlaceholder("源码目录路径").fill(root);
  await dialog.getByRole("button", { name: "检查更新" }).click();
  await dialog.getByText("可更新至 1.5.0").waitFor();
  await dialog.getByText("1.4.0", { exact: true }).waitFor();
  await clickUntil(dialog.getByRole("button", { name: "下载更新" }), dialog.getByText("更新包已下载并校验。").waitFor({ timeout: 60_000 }).catch(() => undefined));
  await shown(dialog, dialog.getByText("更新包已下载并校验。"));
  await saveScreenshot(page, "update-source-downloaded");

  const prompt = await clickUntil(dialog.getByRole("button", { name: "确认更新源码" }), page.waitForEvent("dialog", { timeout: 60_000 }));
  const asked = prompt.message();
  await prompt.accept();
  await shown(dialog, dialog.getByText(/^源码已更新至 1\.5\.0。仅处理清单内文件，原文件备份保留在 /));
  assert.equal(asked, `更新 ${root}？新增 1、修改 2、删除 1 个文件。客户自改冲突时停止。`);
  await dialog.getByText("1.5.0", { exact: true }).waitFor();
  await saveScreenshot(page, "update-source-applied");

  assert.equal(readFileSync(path.join(root, "index.html"), "utf8"), "<h1>new</h1>");
  assert.equal(readFileSync(path.join(root, "docs/added.txt"), "utf8"), "hello");
  assert.equal(readFileSync(path.join(root, "mine.txt"), "utf8"), "the customer's own file");
  assert.equal(existsSync(path.join(root, "retired.txt")), false);
  assert.equal(existsSync(path.join(root, ".nuvra-update-pending.json")), false);
  await page.close();
});

// The dev program (over 600 MB with its sanitizers) cannot travel in a package under the signed size
// ceiling, so its own directory stays without an inventory here: the install is prepared from the
// verified package and stops before anything is touched. The hand-over refusal itself is covered by the
// core's tests with an install root of its own.
test("a client release downloads, verifies and stops before touching the program", { timeout: 180_000 }, async () => {
  const core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  cores.push(core);
  const inventory = JSON.stringify({ version: "2.1.0", files: [{ path: "helper.txt", sha256: sha256("new helper") }] });
  const pkg = zipOf({ "helper.txt": "new helper", "nuvra-installed-files.json": inventory });
  const publicKey = await offer(
    { packageType: "client" },
    release({ releaseId: "rel-client-210", product: "nuvra-ai-assistant", packageType: "client", version: "2.1.0", minimumVersion: "2.0.0" }),
    pkg,
  );
  writeUpdateConfig(core, publicKey);

  const { page, dialog } = await openUpdateDialog(core);
  await dialog.getByText("客户端版本").waitFor();
  await dialog.getByRole("button", { name: "检查更新" }).click();
  await dialog.getByText("可更新至 2.1.0").waitFor();
  await dialog.getByText("更新将自动下载、安装并重新打开软件，不重启电脑。").waitFor();
  await clickUntil(dialog.getByRole("button", { name: "立即更新" }), dialog.getByRole("alert").waitFor({ timeout: 60_000 }).catch(() => undefined));
  await dialog.getByRole("alert").getByText("此旧版未包含程序文件清单，请先使用发行方提供的完整安装包。").waitFor();
  // The failed install marks the package as downloaded, so the install button is offered again.
  await dialog.getByRole("button", { name: "立即安装" }).waitFor();
  await saveScreenshot(page, "update-client-stopped");

  const staging = path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant/updates/staging/rel-client-210");
  assert.equal(readFileSync(path.join(staging, "package.zip")).equals(pkg), true);
  assert.equal(readdirSync(staging).some((name) => name.startsWith("attempt-")), false);
  await page.close();
});
