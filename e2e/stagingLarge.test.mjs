// Files up to the composer's 100 MiB limit staged from the browser page under names of any script, and a
// staging cut off by leaving the page: no copy of it stays behind in the composer drafts.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, startBrowser, startCore, stopAll } from "./core.mjs";

const EMAIL = "staging.seller@example.com";
const PASSWORD = "password-2026";
const LIMIT = 104_857_600;

let cloud;
let core;
let browser;
let page;
let files;

before(async () => {
  files = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-staging-"));
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "画册店主");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  browser = await startBrowser();
  page = await openSignedInPage(browser, core, EMAIL, PASSWORD);
});

after(async () => {
  await stopAll({ browser, core, cloud });
  rmSync(files, { recursive: true, force: true });
});

const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const draftsDir = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant/workspaces/composer-drafts");
const drafts = () => (existsSync(draftsDir()) ? readdirSync(draftsDir()).sort() : []);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// A PDF of `size` bytes holding every byte value, so that a wrong encoding on the way shows.
function pdfOf(name, size) {
  const content = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1) content[i] = (i * 7919) % 256;
  content.write("%PDF-1.7\n", 0);
  const file = path.join(files, name);
  writeFileSync(file, content);
  return { file, digest: sha256(content) };
}

// The program's resident memory in bytes.
const resident = () => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${core.pid}/status`, "utf8"))[1]) * 1024;

async function removeStaged() {
  for (let count = await byTestId("staged-attachment").count(); count > 0; count -= 1) {
    await byTestId("staged-attachment").first().getByRole("button", { name: "移除附件" }).click();
  }
}

test("a 100 MiB PDF with a Chinese name, and a smaller one named with an emoji, are staged whole", { timeout: 300_000 }, async () => {
  for (const [name, size] of [
    ["产品画册-复制.pdf", LIMIT],
    ["🎉新品画册.pdf", 3 * 1024 * 1024 + 1],
  ]) {
    const { file, digest } = pdfOf(name, size);
    const before = drafts();
    const started = Date.now();
    await byTestId("file-picker").setInputFiles([file]);
    await byTestId("staged-attachment").filter({ hasText: name }).waitFor({ timeout: 240_000 });
    console.log(`${name} (${size} bytes) staged in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    const added = drafts().filter((draft) => !before.includes(draft));
    assert.equal(added.length, 1, `${name}: ${added}`);
    const staged = path.join(draftsDir(), added[0]);
    assert.equal(statSync(staged).size, size);
    assert.equal(sha256(readFileSync(staged)), digest, name);
    assert.equal(await byTestId("turn-error").count(), 0);
    await removeStaged();
    rmSync(file);
  }
});

test("leaving the page while a 100 MiB PDF is being staged leaves no copy of it", { timeout: 300_000 }, async () => {
  const { file } = pdfOf("产品画册-离开.pdf", LIMIT);
  const before = drafts();
  const held = resident();
  await byTestId("file-picker").setInputFiles([file]);
  // The page goes while the program stages the file: once it holds the call's whole body (4/3 of the file,
  // as Base64, and about 1/6 more for the sanitizer's shadow of it) and has decoded some of it. Going
  // earlier would cut the body on its way, and the call would never run.
  for (const deadline = Date.now() + 240_000; resident() - held < (LIMIT * 11) / 6; ) {
    assert.ok(Date.now() < deadline, "the staging call never reached the program");
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  await page.reload();
  await core.stderrLine((line) => line.startsWith("[staging] removed a draft that no page took: "), 240_000);
  assert.deepEqual(drafts(), before);
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  assert.equal(await byTestId("staged-attachment").count(), 0);
});
