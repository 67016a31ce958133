// A newcomer's first run: a fresh HOME, the demo account signed in, and the README's "try it" requests
// sent to the experts with no reply queued at the stand-in. Each request must leave the promised file,
// and each file must open with its own tool.

import { after, before, test } from "node:test";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startLocalCloud } from "./cloud.mjs";
import { openSignedInPage, sendComposerMessage, startBrowser, startCore, stopAll } from "./core.mjs";
import * as copywriter from "./newcomer/copywriter.mjs";
import * as documents from "./newcomer/document.mjs";
import * as legalFinance from "./newcomer/legalFinance.mjs";
import * as visual from "./newcomer/visual.mjs";

const EMAIL = "demo@nuvra.local";
const PASSWORD = randomBytes(12).toString("hex");

let cloud;
let core;
let browser;
let page;
let context;
let loopback;

before(async () => {
  // Messaging bots are folders here (README "Messaging bots"): a step that binds one makes its folder.
  loopback = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-newcomer-bots-"));
  cloud = await startLocalCloud();
  await cloud.register(EMAIL, PASSWORD, "演示店主");
  // A bot that cannot connect is retried after 250 ms doubling, instead of 5 s doubling.
  core = await startCore([], { NUVRA_DEV_CLOUD_ORIGIN: cloud.origin, NUVRA_CHANNEL_LOOPBACK: loopback, NUVRA_DEV_CHANNEL_RETRY_MS: "250" });
  browser = await startBrowser();
  page = await openSignedInPage(browser, core, EMAIL, PASSWORD, { width: 1350, height: 900 });
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
  context = {
    page,
    core,
    cloud,
    byTestId,
    dataRoot: path.join(core.home, "Library/Application Support/OrvaneEcommerceAssistant"),
    loopback,
    // Opens an expert's conversation by the name on its button.
    async openExpert(name) {
      await page.getByRole("button", { name }).first().click();
      await byTestId("composer-input").waitFor();
    },
    // Sends a request and resolves to the first expert message after it.
    send: (text, timeoutMs = 120_000) => sendComposerMessage(page, text, timeoutMs),
  };
});

after(async () => {
  await stopAll({ browser, core, cloud });
  if (loopback) rmSync(loopback, { recursive: true, force: true });
});

// No request below may be answered from a queued reply: the stand-in's own defaults do the work.
for (const group of [legalFinance, documents, visual, copywriter]) {
  for (const step of group.steps) {
    test(step.name, { timeout: 240_000 }, () => step.run(context));
  }
}
