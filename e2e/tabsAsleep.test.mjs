// A tab that runs a turn and stops for longer than its claim's lease, while another tab shows the same
// conversation: its main thread paused (as a debugger or a long task does), its timers stopped (as the
// browser all but stops a background tab's), or kept in the back-forward cache. The tab is alive all along, so the turn stays
// its own: the other tab follows it and neither resumes nor fails it, and the turn ends once, completed.

import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { DECK, SCRIPT, lastCard, pauseTab, scriptCard, settle, status, stopTimers, tabsForTests, watchedTurn } from "./tabs.mjs";

// Short, so that each stop outlasts it several times over.
const LEASE_MS = 3000;
const ASLEEP_MS = 4 * LEASE_MS;

const tabs = tabsForTests("asleep.seller@example.com", LEASE_MS);

// One turn, run once: both tabs show it completed, nothing failed it, the watching tab wrote nothing.
async function endedOnce(a, b, cardOf) {
  await status(cardOf(a.tab), "已完成").waitFor({ timeout: 240_000 });
  await status(cardOf(b.tab), "已完成").waitFor({ timeout: 60_000 });
  assert.equal(await cardOf(b.tab).locator(".card-note").count(), 0);
  const keys = await tabs.chatKeys();
  assert.deepEqual(keys, [...new Set(keys)], "each model call is made once");
  assert.deepEqual(b.writes(), [], "the watching tab writes nothing of the turn");
  assert.ok(!a.outcomes().includes("failed"), `no failed outcome: ${a.outcomes()}`);
  assert.equal(tabs.sql(`SELECT count(*) AS n FROM messages WHERE content LIKE '%"interrupted":true%'`)[0].n, 0);
}


test("a script whose tab is paused past the lease is finished by that tab alone", { timeout: 240_000 }, async () => {
  const words = tabs.workspaceFiles(".docx").length;
  const [a, b] = await watchedTurn(tabs, SCRIPT, "paused-script", scriptCard);

  const resume = await pauseTab(tabs.browser.context, a.tab);
  await settle(ASLEEP_MS);
  await tabs.cloud.release("paused-script");
  await settle(LEASE_MS);
  assert.equal(await status(scriptCard(b.tab), "正在执行").count(), 1, "the watching tab still follows the turn");
  await resume();

  await endedOnce(a, b, scriptCard);
  assert.equal(tabs.workspaceFiles(".docx").length, words + 1, "one Word file");
  await a.tab.close();
  await b.tab.close();
});

test("a deck whose tab is paused past the lease is neither resumed nor failed by the watching tab, and made once", { timeout: 360_000 }, async () => {
  const [a, b] = await watchedTurn(tabs, DECK, "paused-deck", lastCard);

  const resume = await pauseTab(tabs.browser.context, a.tab);
  await settle(ASLEEP_MS);
  assert.equal((await tabs.chatKeys()).length, 2, "the watching tab asks the model nothing");
  await tabs.cloud.release("paused-deck");
  await settle(LEASE_MS);
  await resume();

  await endedOnce(a, b, lastCard);
  assert.equal(tabs.workspaceFiles(".pptx").length, 1, "one deck");
  await a.tab.close();
  await b.tab.close();
});

// A page of another site, to leave the program's page for.
async function otherSite() {
  const server = http.createServer((request, response) => {
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.end("<!doctype html><title>别处</title><p>别处</p>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

test("a tab gone to another site and back from the back-forward cache finishes its own script, once", { timeout: 240_000 }, async () => {
  const elsewhere = await otherSite();
  const words = tabs.workspaceFiles(".docx").length;
  const [a, b] = await watchedTurn(tabs, SCRIPT, "cached-script", scriptCard);
  await a.tab.evaluate(() => {
    window.addEventListener("pageshow", (event) => (window.__restored = event.persisted));
  });

  await a.tab.goto(elsewhere.url);
  await settle(ASLEEP_MS);
  await tabs.cloud.release("cached-script");
  await settle(LEASE_MS);
  assert.equal(await status(scriptCard(b.tab), "正在执行").count(), 1, "the watching tab still follows the turn");
  await a.tab.goBack({ waitUntil: "commit" });
  assert.equal(await a.tab.evaluate(() => window.__restored), true, "the page came back from the back-forward cache");

  await endedOnce(a, b, scriptCard);
  assert.equal(tabs.workspaceFiles(".docx").length, words + 1, "one Word file");
  await a.tab.close();
  await b.tab.close();
  await elsewhere.close();
});

test("a tab whose timers stop past the lease, as a background tab's do, finishes its own script, once", { timeout: 240_000 }, async () => {
  const [a, b] = await watchedTurn(tabs, SCRIPT, "throttled-script", scriptCard);

  await stopTimers(tabs.browser.context, a.tab);
  await settle(ASLEEP_MS);
  assert.equal(await status(scriptCard(b.tab), "正在执行").count(), 1, "the watching tab still follows the turn");
  await tabs.cloud.release("throttled-script");

  await endedOnce(a, b, scriptCard);
  await a.tab.close();
  await b.tab.close();
});
