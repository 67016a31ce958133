// The side views against the real core: the statistics count a seeded workspace, the quota lands in
// the cache policy, the cleanup preview opens, the data directory is refused at once (a browser cannot
// show a folder), monitors survive a reload, and the workbench connects a Dou Store shop and syncs it
// through the browser sidecar, whose shop answers come from its platform fixture.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { saveScreenshot, signInByPassword, startBrowser, startCore, stopAll } from "./core.mjs";

const EMAIL = "side.views@example.com";
const PASSWORD = "password-2026";

let cloud;
let core;
let browser;
const fixtureDir = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-platform-"));
const platformFixture = path.join(fixtureDir, "platform.json");
const answerShopWith = (reply) =>
  writeFileSync(platformFixture, JSON.stringify({ collect_dou_store_readonly: reply }));

before(async () => {
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "空间测试店主");
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin, NUVRA_BROWSER_PLATFORM_FIXTURE: platformFixture });
  browser = await startBrowser();
});

after(async () => {
  await stopAll({ browser, core, cloud });
  rmSync(fixtureDir, { recursive: true, force: true });
});

const dataRoot = () => path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant");
const byTestId = (page, id) => page.locator(`[data-testid="${id}"]`);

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
  // A browser cannot show a folder of the computer: said at once, and the program is not asked.
  await settings.locator(".settings-row", { hasText: "本地数据目录" }).getByRole("button", { name: "打开" }).click();
  await settings.getByRole("alert").getByText("浏览器中无法打开电脑上的文件夹；文件可以直接点击打开或下载。").waitFor();
  assert.equal(core.stderrLines.filter((line) => line.startsWith("[opener] ")).length, 0);
  await saveScreenshot(page, "side-views-settings");

  // Deleting the experience data asks first, as the library does; Escape leaves it.
  const experience = byTestId(page, "experience-setting-row");
  const ask = page.getByRole("alertdialog", { name: "确认删除可关联经验数据？" });
  await experience.getByRole("button", { name: "删除", exact: true }).click();
  await ask.waitFor();
  await page.keyboard.press("Escape");
  await ask.waitFor({ state: "detached" });
  assert.equal(await experience.locator(".experience-setting-notice").count(), 0);
  await experience.getByRole("button", { name: "删除", exact: true }).click();
  await ask.getByRole("button", { name: "确认删除" }).click();
  await experience.getByText("已删除本地与云端可关联经验数据").waitFor();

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

const snapshot = (orders, sales) => ({
  status: "collected",
  runId: "fixture-run",
  shopName: "晨光女装旗舰店",
  collectedAt: "2026-12-14T09:29:00+08:00",
  period: "今日",
  sourceUrl: "https://fxg.jinritemai.com/ffa/mshop/homepage/index",
  dataStatus: "available",
  transactionAmount: { value: sales, comparison: "+12.5%" },
  transactionOrders: { value: orders, comparison: "-3%" },
  productExposure: { value: 5200, comparison: "+1%" },
  productClicks: { value: 640, comparison: "+2%" },
  refundAmount: { value: "120.00", comparison: "0%" },
  bestProduct: "冰丝防晒衣",
  orders: { paid: orders },
  products: { onSale: 12 },
  afterSales: { pending: 1 },
  menuCatalog: [],
});

const sql = (query) =>
  JSON.parse(execFileSync("sqlite3", ["-json", path.join(dataRoot(), "data/nuvra.db"), query], { encoding: "utf8" }) || "[]");

test("workbench: a Dou Store shop connected, waiting for its login, paused, resumed and switched off", { timeout: 180_000 }, async () => {
  answerShopWith(snapshot(86, "12,800.50"));
  const page = await browser.context.newPage();
  await page.clock.install();
  await page.setViewportSize({ width: 1350, height: 900 });
  await page.goto(core.url);
  await byTestId(page, "auth-gate").waitFor({ state: "detached", timeout: 20_000 });
  await page.getByRole("button", { name: "工作台", exact: true }).click();
  const home = byTestId(page, "view-home");
  await home.getByText(/^\d{4}-\d{2}-\d{2} · 本地服务正常$/).waitFor();
  await home.getByText("还没有店铺").waitFor();
  await home.getByText("日志查看待接入").waitFor();

  // A first connection that fails: the row says the name was not read, and nothing of it is English.
  writeFileSync(platformFixture, JSON.stringify({}));
  await home.getByRole("button", { name: "连接抖店" }).click();
  const failed = home.locator("tr", { hasText: "失败" });
  await failed.waitFor();
  assert.ok((await failed.textContent()).includes("抖店名称未读取"), await failed.textContent());
  assert.ok(!(await home.textContent()).includes("正在读取抖店名称"));
  const shown = await home.getByRole("alert").first().textContent();
  assert.ok(shown.startsWith("浏览器自动化执行失败，本次没有完成操作：") && !shown.includes("browser executor"), shown);
  await saveScreenshot(page, "side-views-workbench-connect-failed");
  answerShopWith(snapshot(86, "12,800.50"));

  // Connecting: held at the core until the page has shown that it is connecting.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/ipc/run_browser_tool*", async (route) => {
    await held;
    await route.continue();
  });
  await home.getByRole("button", { name: "连接抖店" }).click();
  await home.getByRole("button", { name: "正在连接" }).waitFor();
  await home.locator("tr", { hasText: "正在读取抖店名称" }).getByText("同步中").waitFor();
  await byTestId(page, "running-panel").getByText("正在同步抖店经营数据").waitFor();
  release();
  const row = home.locator("tr", { hasText: "晨光女装旗舰店" });
  for (const text of ["86", "12,800.50", "冰丝防晒衣", "+12.5%", "已同步"]) await row.getByText(text, { exact: true }).waitFor();
  await home.getByText("抖店已连接").waitFor();
  await page.unroute("**/ipc/run_browser_tool*");
  await saveScreenshot(page, "side-views-workbench");

  const audits = sql("SELECT task_id, input_json FROM tool_calls WHERE tool_id = 'browser.execute' ORDER BY created_at_ms");
  assert.equal(audits.length, 2, JSON.stringify(audits));
  const profileId = JSON.parse(audits[1].input_json).profileId;
  assert.match(profileId, /^store-[0-9a-f]{36}$/);
  assert.match(audits[1].task_id, /^dou-store-manual-\d+$/);

  // A login wall: "立即同步" says what it came to.
  answerShopWith({ status: "waiting_user", reason: "login_required" });
  await home.getByRole("button", { name: "立即同步 晨光女装旗舰店" }).click();
  await row.getByText("待登录").waitFor();
  await byTestId(page, "running-panel").getByText("等待完成抖店登录或安全验证").waitFor();
  await byTestId(page, "sync-notice").getByText("晨光女装旗舰店：抖店登录已失效，请重新登录后继续。").waitFor();

  // Paused, then resumed: the next minute's check syncs it.
  await home.getByRole("button", { name: "暂停自动同步 晨光女装旗舰店" }).click();
  await row.getByText("已暂停").waitFor();
  answerShopWith(snapshot(90, "13,100.00"));
  await home.getByRole("button", { name: "恢复自动同步 晨光女装旗舰店" }).click();
  await page.clock.runFor(60_000);
  await row.getByText("13,100.00", { exact: true }).waitFor();
  await row.getByText("已同步").waitFor();
  const hourly = sql("SELECT task_id, input_json FROM tool_calls WHERE tool_id = 'browser.execute' ORDER BY created_at_ms");
  assert.equal(hourly.length, 4, JSON.stringify(hourly));
  assert.match(hourly[3].task_id, new RegExp(`^dou-store-hourly-${profileId}-\\d+$`));
  assert.ok(hourly.every((audit) => JSON.parse(audit.input_json).profileId === profileId));

  // The store manager's Dou Store switch off; and a stored "preview" channel.
  await page.evaluate(async () => {
    await window.__NUVRA__.invoke("set_tool_grant", {
      expertId: "manager",
      toolId: "nuvra.store_manager.dou_store_rpa",
      enabled: false,
    });
    localStorage.setItem("nuvra.updateChannel", "preview");
  });
  await page.reload();
  await page.getByRole("button", { name: "工作台", exact: true }).click();
  await home.getByText("RPA 已停用").waitFor();
  assert.equal(await home.getByRole("button", { name: "连接抖店" }).isDisabled(), true);
  await home.getByText("Preview 更新通道").waitFor();
  await home.getByText(/^自动管理上限 /).waitFor();
  await saveScreenshot(page, "side-views-workbench-switched-off");
  await byTestId(page, "system-entries").getByRole("button", { name: /运行日志/ }).click();
  const logs = byTestId(page, "view-logs");
  await logs.getByText("暂无运行日志").waitFor();
  await logs.getByText("运行日志查看待接入。").waitFor();
  await page.evaluate(() =>
    window.__NUVRA__.invoke("set_tool_grant", {
      expertId: "manager",
      toolId: "nuvra.store_manager.dou_store_rpa",
      enabled: true,
    }),
  );
  await page.close();
});
