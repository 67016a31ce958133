// The embedded page in Chromium against the real core, through the headless host's bridge.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startBrowser, startCore } from "./core.mjs";

const PRODUCT_NAME = "Orvane电商助手";
const LOGIN_LINK = "orvane-ecom://login?code=x";

let core;
let browser;

before(async () => {
  core = await startCore([LOGIN_LINK]);
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  if (core) {
    const status = await core.stop();
    assert.deepEqual(status, { code: 0, signal: null }, core.stderrLines.join("\n"));
  }
});

function testId(page, id) {
  return page.locator(`[data-testid="${id}"]`);
}

test("the page reaches the core: version, start-up link, commands and errors", { timeout: 60_000 }, async () => {
  const page = await browser.context.newPage();
  await page.goto(core.url);
  assert.equal(await page.title(), PRODUCT_NAME);

  assert.equal(await page.evaluate(() => window.__NUVRA__.invoke("plugin:app|version")), "2.0.0");
  // The sign-in link the program was started with is taken once by the page. No browser sign-in of
  // this page was waiting for it, so the page asks before it signs anybody in.
  await testId(page, "handoff-confirm").waitFor({ timeout: 15_000 });
  assert.equal(await page.evaluate(() => window.__NUVRA__.invoke("take_pending_deep_link")), null);
  await page.getByRole("button", { name: "取消" }).click();
  assert.equal(await testId(page, "handoff-confirm").count(), 0);
  assert.equal(await testId(page, "login-error").count(), 0);

  const refused = await page.evaluate(() =>
    window.__NUVRA__.invoke("no_such_command_here").then(
      () => "resolved",
      (error) => error,
    ),
  );
  assert.equal(refused, "Command no_such_command_here not found");
  const notAllowed = await page.evaluate(() =>
    window.__NUVRA__.invoke("plugin:window|set_title", { value: "x" }).catch((error) => error),
  );
  assert.equal(notAllowed, "plugin:window|set_title not allowed");
  assert.equal(await page.evaluate(() => window.__NUVRA__.webviewLabel), "main");
  await page.close();
});

test("local files are served inside the workspaces directory only", { timeout: 60_000 }, async () => {
  const dataRoot = path.join(core.home, "Library", "Application Support", "OrvaneEcommerceAssistant");
  const inside = path.join(dataRoot, "workspaces", "ws 1", "图片", "note.txt");
  const outside = path.join(dataRoot, "cache", "note.txt");
  for (const file of [inside, outside]) {
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, "本地文件");
  }

  const page = await browser.context.newPage();
  await page.goto(core.url);
  const fetched = await page.evaluate(
    async ([a, b]) => {
      const read = async (file) => {
        const response = await fetch(window.__NUVRA__.convertFileSrc(file));
        return [response.status, await response.text()];
      };
      return [await read(a), await read(b)];
    },
    [inside, outside],
  );
  assert.deepEqual(fetched[0], [200, "本地文件"]);
  assert.equal(fetched[1][0], 404);
  await page.close();
});

test("links meant for another window open in a new tab of this browser", { timeout: 60_000 }, async () => {
  const page = await browser.context.newPage();
  await browser.context.route("https://example.com/**", (route) => route.fulfill({ contentType: "text/html", body: "<p>guide</p>" }));
  await page.goto(core.url);
  await testId(page, "sign-in-screen").waitFor({ timeout: 15_000 });
  await page.evaluate(() => {
    const add = (id, href, target) => {
      const link = document.createElement("a");
      link.id = id;
      link.href = href;
      if (target) link.target = target;
      link.textContent = id;
      // Above the sign-in gate, which covers the page while nobody is signed in.
      link.style.cssText = "position:relative;z-index:1000;display:block";
      document.body.append(link);
      return link;
    };
    add("handled", "https://example.com/handled", "_blank").addEventListener("click", (e) => e.preventDefault());
    add("blank", "https://example.com/guide?a=1", "_blank");
  });

  const opened = [];
  browser.context.on("page", (tab) => opened.push(tab));
  await page.click("#handled");
  const tab = browser.context.waitForEvent("page");
  await page.click("#blank");
  await (await tab).waitForURL("https://example.com/guide?a=1");
  assert.equal(opened.length, 1, "the handled link opens nothing");
  // The browser opened it: the program's opener is not asked.
  assert.equal(core.stderrLines.filter((line) => line.startsWith("[opener] open-url ")).length, 0);
  assert.equal(new URL(page.url()).origin, core.origin);
  await (await tab).close();
  await page.close();
});

test("without the token the page runs as in a plain browser", { timeout: 60_000 }, async () => {
  const page = await browser.context.newPage();
  await page.goto(core.origin + "/");
  assert.equal(await page.title(), PRODUCT_NAME);
  assert.equal(await page.evaluate(() => typeof window.__NUVRA__), "undefined");
  await testId(page, "sign-in-screen").waitFor();
  await page.close();
});
