// A tab whose turn the program gave to another tab while it could not hear: its timers stopped (as the
// browser all but stops a background tab's) and its event stream cut past the claim's lease by a proxy
// between it and the program, while another tab watched. The watching tab takes the turn over (a script:
// stops it as interrupted; a deck: resumes it) and the program is the judge from then on: every write the
// first tab still makes for the turn, once its held model call comes back, goes under a claim taken over
// and is refused (or, when the first tab's next renewal comes first, is never sent), so the turn has one
// run, one file and one outcome, and both tabs end on it. And a tab that goes to another page of the
// program and comes back from the back-forward cache with a call in flight carries its turn on: the call
// cut by its leaving is neither run twice nor counted as the turn's failure.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startStreamCutter, typeAndSend } from "./core.mjs";
import { DECK, INTERRUPTED, SCRIPT, lastCard, open, scriptCard, settle, startHeldTurn, status, stopTimers, tabsForTests, watchesRunning } from "./tabs.mjs";

const LEASE_MS = 3000;
const NOT_ANSWERING = "Orvane电商助手程序没有响应，可能已停止运行。请重新启动程序后刷新本页面。";
// The words of the way to the program, which no text shown or stored carries.
const TRANSPORT_WORDS = /the core|Failed to fetch|status \d{3}|shutting down/;

const tabs = tabsForTests("cut.seller@example.com", LEASE_MS);

const dataRoot = () => path.join(tabs.core.home, "Library/Application Support/OrvaneEcommerceAssistant");
const successes = () => tabs.sql("SELECT count(*) AS n FROM experience_candidates WHERE outcome = 'success'")[0].n;

// Tab A runs `turn` through a proxy with its second model call held under `hold`; tab B watches. Then A
// goes deaf: its timers stop and its event stream is cut. Answers A, B and the proxy, which is closed
// when the test ends, however it ends.
async function deafTab(t, turn, hold, cardOf) {
  const proxy = await startStreamCutter(tabs.core);
  t.after(() => proxy.close());
  const a = await tabs.openTab(proxy.url);
  await startHeldTurn(tabs, a.tab, turn, hold);
  await status(cardOf(a.tab), "正在执行").waitFor({ timeout: 60_000 });
  const b = await tabs.openTab();
  await watchesRunning(b.tab, turn.expert, cardOf(b.tab));
  await stopTimers(tabs.browser.context, a.tab);
  proxy.cut();
  return { a, b, proxy };
}

test("a script whose deaf tab comes back after another tab stopped it writes nothing more of it", { timeout: 240_000 }, async (t) => {
  const words = tabs.workspaceFiles(".docx").length;
  const succeeded = successes();
  const { a, b } = await deafTab(t, SCRIPT, "deaf-script", scriptCard);
  const watched = scriptCard(b.tab);
  await status(watched, "执行失败").waitFor({ timeout: 60_000 });
  assert.equal(await watched.locator(".card-note").textContent(), INTERRUPTED);

  // A's held body comes back: A carries on as far as the program lets it.
  await tabs.cloud.release("deaf-script");
  await status(scriptCard(a.tab), "执行失败").waitFor({ timeout: 60_000 });
  assert.equal(await scriptCard(a.tab).locator(".card-note").textContent(), INTERRUPTED);
  await settle(2 * LEASE_MS);
  assert.equal(tabs.workspaceFiles(".docx").length, words, "no Word file");
  assert.equal(successes(), succeeded, "no success recorded");
  assert.equal(await status(watched, "执行失败").count(), 1, "the watching tab still shows it stopped");
  await a.tab.close();
  await b.tab.close();
});

test("a deck resumed by the watching tab while its deaf tab could not hear is made once", { timeout: 360_000 }, async (t) => {
  const { a, b } = await deafTab(t, DECK, "deaf-deck", lastCard);
  await status(lastCard(b.tab), "已完成").waitFor({ timeout: 240_000 });
  await tabs.cloud.release("deaf-deck");
  await status(lastCard(a.tab), "已完成").waitFor({ timeout: 60_000 });
  await settle(2 * LEASE_MS);
  assert.equal(tabs.workspaceFiles(".pptx").length, 1, "one deck");
  const replies = tabs.sql("SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND content LIKE '%文件已制作完成%'")[0].n;
  assert.equal(replies, 1, "one reply with the file");
  await a.tab.close();
  await b.tab.close();
});

// Tab A, with its model call held, goes to another page of the program (a file it shows, or a page of the
// program itself in the same tab) for a few seconds and comes back from the back-forward cache; B watches.
for (const [elsewhere, where] of [
  ["a file the program shows", (note, token) => `/open/${encodeURIComponent(note)}?token=${token}`],
  ["the program's own page, loaded anew in the tab", (note, token) => `/?token=${token}&from=elsewhere`],
]) {
  test(`a tab back from ${elsewhere} with its model call in flight finishes its script once`, { timeout: 240_000 }, async () => {
    const note = path.join(dataRoot(), "workspaces", "notes", "说明.txt");
    mkdirSync(path.dirname(note), { recursive: true });
    writeFileSync(note, "别处");
    const words = tabs.workspaceFiles(".docx").length;
    const interrupted = () => tabs.sql(`SELECT count(*) AS n FROM messages WHERE content LIKE '%"interrupted":true%'`)[0].n;
    const stopped = interrupted();
    const a = await tabs.openTab();
    await startHeldTurn(tabs, a.tab, SCRIPT, "away-script");
    await status(scriptCard(a.tab), "正在执行").waitFor({ timeout: 60_000 });
    const b = await tabs.openTab();
    await watchesRunning(b.tab, SCRIPT.expert, scriptCard(b.tab));
    await a.tab.evaluate(() => window.addEventListener("pageshow", (event) => (window.__restored = event.persisted)));

    await a.tab.goto(tabs.core.origin + where(note, new URL(tabs.core.url).searchParams.get("token")));
    await settle(3000);
    await a.tab.goBack({ waitUntil: "commit" });
    assert.equal(await a.tab.evaluate(() => window.__restored), true, "the page came back from the back-forward cache");
    await tabs.cloud.release("away-script");

    await status(scriptCard(a.tab), "已完成").waitFor({ timeout: 120_000 });
    await status(scriptCard(b.tab), "已完成").waitFor({ timeout: 60_000 });
    assert.ok(!a.outcomes().includes("failed"), `no failed outcome: ${a.outcomes()}`);
    assert.equal(interrupted(), stopped, "nothing stopped as interrupted");
    assert.equal(tabs.workspaceFiles(".docx").length, words + 1, "one Word file");
    const keys = await tabs.chatKeys();
    assert.deepEqual(keys, [...new Set(keys)], "each model call is made once");
    await a.tab.close();
    await b.tab.close();
  });
}

// A deck whose model call, held at the stand-in, a proxy in front of its tab then stops on the way (the
// connection dropped, or answered 502) while it turns the tab's event stream away too, so that the tab
// finds no program (a call cut while the stream shows the program alive is waited for instead), fails;
// its failure is said in Chinese in the tab that ran it, in the tab that watched it and in the stored
// message, with no word of the way to the program.
for (const [how, answer] of [
  ["dropped", "drop"],
  ["answered 502", 502],
]) {
  test(`a deck whose model call is ${how} on its way fails in Chinese in every tab and in the store`, { timeout: 240_000 }, async (t) => {
    const proxy = await startStreamCutter(tabs.core);
    t.after(() => proxy.close());
    const a = await tabs.openTab(proxy.url);
    await startHeldTurn(tabs, a.tab, DECK, `cut-deck-${answer}`);
    const b = await tabs.openTab();
    await watchesRunning(b.tab, DECK.expert, lastCard(b.tab));
    proxy.cutCalls("run_cloud_chat", answer);
    proxy.cut();

    const failed = "文档任务执行失败：" + NOT_ANSWERING;
    for (const tab of [a.tab, b.tab]) {
      await status(lastCard(tab), "执行失败").waitFor({ timeout: 60_000 });
      await tab.locator('[data-testid="assistant-message"]').last().filter({ hasText: failed }).waitFor({ timeout: 60_000 });
      const shown = await tab.locator(".message-stream").innerText();
      assert.doesNotMatch(shown, TRANSPORT_WORDS, shown);
    }
    assert.equal(await a.tab.locator('[data-testid="turn-error"]').textContent(), NOT_ANSWERING);
    const [{ taskId }] = tabs.sql("SELECT task_id AS taskId FROM messages WHERE role = 'user' ORDER BY created_at_ms DESC LIMIT 1");
    const stored = tabs.sql(`SELECT content FROM messages WHERE task_id = '${taskId}' AND role = 'assistant'`).map((row) => row.content);
    assert.deepEqual(stored, [failed]);
    await tabs.cloud.release(`cut-deck-${answer}`);
    await a.tab.close();
    await b.tab.close();
  });
}
