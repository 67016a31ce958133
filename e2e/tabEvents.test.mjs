// Several tabs of the program's page each hear the program's events: a tab that is opened and closed
// again (or crashes), or a tab that is reloaded, leaves the other tabs listening. A deep link handed to
// the program by a later launch reaches the tabs that are open.

import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { launchAgain, startBrowser, startCore, stopAll } from "./core.mjs";
import { crash } from "./tabs.mjs";

let core;
let browser;

before(async () => {
  core = await startCore();
  browser = await startBrowser();
});

after(async () => {
  await stopAll({ browser, core });
});

const byTestId = (tab, id) => tab.locator(`[data-testid="${id}"]`);

// The page's subscription to deep links, answered by the program.
const subscribedToDeepLinks = (tab) =>
  tab.waitForResponse(
    (response) =>
      response.url().includes("/ipc/plugin%3Aevent%7Clisten") && response.request().postDataJSON()?.event === "deep-link",
    { timeout: 30_000 },
  );

// A tab of the program's page, once it listens for deep links.
async function openTab() {
  const tab = await browser.context.newPage();
  const subscribed = subscribedToDeepLinks(tab);
  await tab.goto(core.url);
  await subscribed;
  return tab;
}

async function reload(tab) {
  const subscribed = subscribedToDeepLinks(tab);
  await tab.reload();
  await subscribed;
}

// The tab takes the deep links that wait when it hears one arrive (it takes them when it loads, too: only
// a request made once the link is on its way counts).
let handingOver = false;
const takesDeepLink = (tab) =>
  tab.waitForRequest((request) => handingOver && new URL(request.url()).pathname === "/ipc/take_pending_deep_link", {
    timeout: 15_000,
  });

async function handOver(link) {
  handingOver = true;
  const launch = await launchAgain(core, [link]);
  assert.equal(launch.code, 0, launch.stderr);
}

beforeEach(() => {
  handingOver = false;
});

for (const [how, end] of [
  ["closed", (tab) => tab.close()],
  ["crashed", (tab) => crash(browser.context, tab)],
]) {
  test(`a tab opened and ${how} leaves the first one hearing a deep link`, { timeout: 120_000 }, async () => {
    const first = await openTab();
    await end(await openTab());

    const heard = takesDeepLink(first);
    await handOver(`orvane-ecom://login?code=after-${how}`);
    await heard;
    // No browser sign-in of this page waits for the link, so the page asks before it signs anyone in.
    await byTestId(first, "handoff-confirm").waitFor({ timeout: 15_000 });
    await first.close();
  });
}

test("a tab reloaded while another stays open: both hear a deep link", { timeout: 120_000 }, async () => {
  const first = await openTab();
  const second = await openTab();
  await reload(first);

  const heard = [takesDeepLink(first), takesDeepLink(second)];
  await handOver("orvane-ecom://login?code=after-reload");
  await Promise.all(heard);
  // The link waits for one page, and one of them takes it.
  await Promise.any([first, second].map((tab) => byTestId(tab, "handoff-confirm").waitFor({ timeout: 15_000 })));
  await first.close();
  await second.close();
});
