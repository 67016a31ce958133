// The settings, local-space, knowledge and task hub views against the real core: the statistics count
// a seeded workspace, the quota lands in the cache policy, the cleanup preview opens, the data
// directory reaches the opener, and monitors survive a reload.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { saveScreenshot, signInByPassword, startBrowser, startCore, stopAll } from "./core.mjs";

const EMAIL = "side.views@example.com";
const PASSWORD = "password-2026";

let cloud;
let core;
let browser;

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "空间测试店主");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin });
  browser = await startBrowser();
});

after(() => stopAll({ browser, core, cloud }));

const dataRoot = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant");
const byTestId = (page, id) => page.locator(`[data-testid="${id}"]`);

async function waitForStderr(pattern, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  while (!core.stderrLines.some((line) => pattern.test(line))) {
    if (Date.now() > deadline) throw new Error(`no ${pattern} on the program's stderr`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test("settings, local space, logs and knowledge", { timeout: 180_000 }, async () => {
  const seeded = path.join(dataRoot(), "workspaces", "seeded-task");
  mkdirSync(seeded, { recursive: true });
  writeFileSync(path.join(seeded, "a.txt"), "a".repeat(3000));
  writeFileSync(path.join(seeded, "b.txt"), "b".repeat(2000));

  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1350, height: 900 });
  await page.goto(core.url);
  await signInByPassword(page, EMAIL, PASSWORD);

  // Settings, from the account popover.
  await byTestId(page, "account-row").click();
  await byTestId(page, "account-popover").getByRole("button", { name: "设置", exact: true }).click();
  const settings = byTestId(page, "view-settings");
  await settings.getByText("~/Library/Application Support/OrvaneEcommerceAssistant").waitFor();
  await settings.getByText("10 GB").waitFor();
  await settings.locator(".settings-row", { hasText: "本地数据目录" }).getByRole("button", { name: "打开" }).click();
  await waitForStderr(/\[opener\] open-path .*OrvaneEcommerceAssistant/);
  assert.equal(await settings.getByRole("alert").count(), 0);
  await saveScreenshot(page, "side-views-settings");

  // Local space: the seeded workspace is counted.
  await settings.locator(".settings-row", { hasText: "本地空间" }).getByRole("button", { name: "管理" }).click();
  const space = byTestId(page, "view-cache");
  await space.getByText("2 个文件 · 自动清理保护").waitFor();
  await space.getByText("4.9 KB", { exact: true }).waitFor();

  const field = space.getByLabel("本地空间上限");
  await field.fill("1");
  await space.getByRole("button", { name: "保存" }).click();
  await space.getByText("本地空间上限必须在 2 GB 到 100 GB 之间。").waitFor();
  await field.fill("2.4");
  await space.getByRole("button", { name: "保存" }).click();
  await space.getByText("本地空间自动管理上限已设为 2 GB。").waitFor();
  const policy = JSON.parse(readFileSync(path.join(dataRoot(), "config", "cache-policy.json"), "utf8"));
  assert.equal(policy.quotaBytes, 2147483648, JSON.stringify(policy));
  await space.getByText(/ \/ 2\.0 GB$/).waitFor();

  await space.getByRole("button", { name: "预览清理" }).click();
  const preview = space.getByRole("dialog", { name: "清理预览" });
  await preview.getByText(/项可回收缓存 · \d+ 项受保护/).waitFor();
  await saveScreenshot(page, "side-views-cleanup-preview");
  await preview.getByRole("button", { name: "取消" }).click();
  await preview.waitFor({ state: "detached" });

  // Knowledge, from the sidebar.
  await page.getByRole("button", { name: "知识库", exact: true }).first().click();
  const knowledge = byTestId(page, "view-knowledge");
  assert.equal(await knowledge.locator(".knowledge-band").count(), 6);
  await knowledge.getByText("1,187", { exact: true }).waitFor();
  await saveScreenshot(page, "side-views-knowledge");
});

test("task hub monitors are stored, kept over a reload and deleted", { timeout: 120_000 }, async () => {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1350, height: 900 });
  await page.goto(core.url);
  // The core keeps the session of the first test.
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await page.getByRole("button", { name: "自动化任务", exact: true }).click();
  const hub = byTestId(page, "view-tasks");
  const hotspot = byTestId(page, "hotspot-band");
  await hotspot.getByLabel("关键词或关键属性").fill("防晒");
  assert.equal(await hotspot.getByRole("button", { name: "添加监控" }).isDisabled(), true);
  await hotspot.getByRole("group", { name: "热点平台" }).getByRole("button", { name: "小红书" }).click();
  await hotspot.getByLabel("抓取间隔").selectOption("360");
  await hotspot.getByRole("button", { name: "添加监控" }).click();
  await hotspot.locator(".monitor-row").getByText("每 6 小时").waitFor();
  await hotspot.locator(".monitor-row").getByText("待接入").waitFor();
  const account = byTestId(page, "account-band");
  await account.getByLabel("账号名称或主页地址").fill("晨光官方");
  await account.getByRole("button", { name: "添加账号" }).click();
  await account.locator(".monitor-row").getByText("晨光官方").waitFor();
  await saveScreenshot(page, "side-views-task-hub");

  await page.reload();
  await page.getByRole("button", { name: "自动化任务", exact: true }).click();
  await hotspot.locator(".monitor-row").getByText("防晒").waitFor();
  await account.locator(".monitor-row").getByText("晨光官方").waitFor();
  await hub.getByRole("button", { name: "删除热点监控 防晒" }).click();
  await hub.getByText("还没有热点监控").waitFor();
  await page.reload();
  await page.getByRole("button", { name: "自动化任务", exact: true }).click();
  await hub.getByText("还没有热点监控").waitFor();
  await account.locator(".monitor-row").getByText("晨光官方").waitFor();
  await page.close();
});
