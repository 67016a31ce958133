// Two tabs on one conversation, against the real core and the local cloud stand-in. Tab A runs a turn
// whose model reply the cloud holds; tab B opens the same conversation meanwhile. The turn stays A's:
// B shows it running and follows it to its end, and writes nothing of it (no snapshot, no outcome, no
// message). Only once A is gone (its claim lapsed, or handed to its own reload) is the work stopped.

import { test } from "node:test";
import assert from "node:assert/strict";
import { DECK, INTERRUPTED, SCRIPT, crash, lastCard, open, scriptCard, settle, startHeldTurn, status, tabsForTests, watchedDesign, watchedTurn } from "./tabs.mjs";
// Long enough that a reload finishing before it shows the reload was not kept waiting for it.
const LEASE_MS = 20_000;

const tabs = tabsForTests("tabs.seller@example.com", LEASE_MS);

test("copywriting: a second tab follows the first tab's script to its end and writes nothing of it", { timeout: 180_000 }, async () => {
  const [a, b] = await watchedTurn(tabs, SCRIPT, "script", scriptCard);
  await tabs.cloud.release("script");
  await status(scriptCard(a.tab), "已完成").waitFor({ timeout: 60_000 });
  await status(scriptCard(b.tab), "已完成").waitFor({ timeout: 30_000 });
  assert.deepEqual(b.writes(), []);
  assert.equal(tabs.sql(`SELECT count(*) AS n FROM messages WHERE content LIKE '%"interrupted":true%'`)[0].n, 0);
  await a.tab.close();
  await b.tab.close();
});

test("deck: a second tab neither resumes nor fails the first tab's deck, which is made once", { timeout: 300_000 }, async () => {
  const [a, b] = await watchedTurn(tabs, DECK, "deck", lastCard);
  const running = lastCard(a.tab);
  const watched = lastCard(b.tab);
  assert.equal((await tabs.chatKeys()).length, 2, "the second tab asks the model nothing");
  await tabs.cloud.release("deck");
  await status(running, "已完成").waitFor({ timeout: 240_000 });
  await status(watched, "已完成").waitFor({ timeout: 30_000 });
  assert.equal(tabs.sql("SELECT count(*) AS n FROM attachments WHERE name LIKE '%.pptx'")[0].n, 1, "one deck is made");
  assert.deepEqual(b.writes(), []);
  await a.tab.close();
  await b.tab.close();
});

test("design: the first tab delivers its pictures once; the second only shows them", { timeout: 240_000 }, async () => {
  const { a, b, running, watched } = await watchedDesign(tabs, "夏季连衣裙", "image");
  await tabs.cloud.release("image");
  await status(running, "已完成").waitFor({ timeout: 60_000 });
  await status(watched, "已完成").waitFor({ timeout: 30_000 });
  await settle(3000);
  const [delivered] = tabs.sql("SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND task_id LIKE 'design-%'");
  assert.equal(delivered.n, 1, "one delivery message");
  assert.deepEqual(b.writes(), []);
  await a.tab.close();
  await b.tab.close();
});

test("a tab that dies without a word: the tab watching its turn fails it once the claim lapses", { timeout: 180_000 }, async () => {
  const [a, b] = await watchedTurn(tabs, SCRIPT, "crashed", scriptCard);
  const watched = scriptCard(b.tab);

  await crash(tabs.browser.context, a.tab);
  await status(watched, "执行失败").waitFor({ timeout: LEASE_MS + 20_000 });
  assert.equal(await watched.locator(".card-note").textContent(), INTERRUPTED);
  await tabs.cloud.release("crashed");
  await b.tab.close();
});

// The reload carries on as the page it replaces: the old page's claim neither holds the card up nor lets
// the old page, on its way out, fail it without its note.
test("a reload is not kept waiting for the claim of the page it replaces", { timeout: 180_000 }, async () => {
  const a = await tabs.openTab();
  await startHeldTurn(tabs, a.tab, SCRIPT, "reloaded");
  await status(scriptCard(a.tab), "正在执行").waitFor({ timeout: 60_000 });
  await a.tab.reload();
  await a.tab.locator('[data-testid="auth-gate"]').waitFor({ state: "detached", timeout: 20_000 });
  await open(a.tab, SCRIPT.expert);
  const card = scriptCard(a.tab);
  await status(card, "执行失败").waitFor({ timeout: LEASE_MS / 2 });
  assert.equal(await card.locator(".card-note").textContent(), INTERRUPTED);
  await tabs.cloud.release("reloaded");
  await a.tab.close();
});
