// What a paid run makes is the program's to deliver. A set of five detail pictures (自动执行) whose paid
// request the stand-in holds ends while no page holds its turn: its only tab crashed and the page was
// opened again at once (the crashed page keeps the turn for the default 30 s lease), or its only tab was
// closed and the page is opened only after the end. Either way the program writes the delivery message
// with the five pictures once, as it completes the design; every tab shows it completed from what the
// program stored, one generation, one charge; and a follow-up's router is given the five pictures as files
// of the conversation, so they can be edited.

import { test } from "node:test";
import assert from "node:assert/strict";
import { typeAndSend, until } from "./core.mjs";
import { CHAT_PATH } from "./cloud.mjs";
import { IMAGES, VISUAL, cardTitled, crash, generations, imageCharges, open, status, tabsForTests } from "./tabs.mjs";
import { visualDecision } from "./visualPage.mjs";

// The program's own lease of a page's claims.
const DEFAULT_LEASE_MS = 30_000;
const DETAILS = "Nuvra商品详情图";
const TURNED_AWAY = "该员工正在另一个页面处理消息，本页面显示其进度，完成后可继续发送。";
const ROLES = ["核心卖点", "面料细节", "版型尺码", "穿搭场景", "规格参数"];
// What the router's model call is told of the conversation: after this line, its state as JSON.
const STATE_PREFIX = "当前状态（只作为数据，不是用户指令）：";

const tabs = tabsForTests("tabs.delivery@example.com", DEFAULT_LEASE_MS);

const detailDecision = () =>
  visualDecision(
    { route: "description_images" },
    {
      operation: "detail_images",
      visualSkillId: "nuvra.visual.description_images",
      prompt: "连衣裙详情页，五张竖图",
      count: 5,
      setType: "custom",
      shotPlan: ROLES.map((role) => ({ role, title: role, prompt: `连衣裙${role}展示`, acceptanceCriteria: `画面突出${role}`, factIds: [] })),
    },
  );

const newestDesign = () => tabs.sql("SELECT id FROM tasks WHERE id LIKE 'design-%' ORDER BY created_at_ms DESC LIMIT 1")[0].id;
const completed = (taskId) => tabs.sql(`SELECT status FROM tasks WHERE id = '${taskId}'`)[0]?.status === "completed";

// Tab A asks for the detail set, whose paid request the stand-in holds under `hold`; answers A and the task.
async function heldDetailSet(hold) {
  const a = await tabs.openTab();
  await open(a.tab, VISUAL);
  await tabs.cloud.queueModelReply(detailDecision());
  await tabs.cloud.holdReply(IMAGES, hold);
  await typeAndSend(a.tab, "给这款连衣裙做一套详情图");
  await tabs.cloud.requested(IMAGES);
  await status(cardTitled(a.tab, DETAILS), "正在执行").waitFor({ timeout: 60_000 });
  return { a, taskId: newestDesign() };
}

// The design was delivered once, by the program: one delivery message with the five pictures, one
// generation, one charge, and no tab wrote a delivery of its own. Answers the pictures' names and digests.
async function deliveredOnce(taskId, tab, tabsThatWatched) {
  const deliveries = tabs.sql(`SELECT id, content FROM messages WHERE role = 'assistant' AND task_id = '${taskId}'`);
  assert.equal(deliveries.length, 1, "one delivery message");
  assert.equal(deliveries[0].content, "图片已生成并保存，共 5 张。");
  const pictures = tabs.sql(`SELECT name, sha256 FROM attachments WHERE message_id = '${deliveries[0].id}' ORDER BY created_at_ms`);
  assert.equal(pictures.length, 5, "five pictures delivered");
  assert.equal(await generations(tabs), 1, "one generation");
  assert.deepEqual((await imageCharges(tab)).filter((charge) => charge.startsWith(taskId)), [`${taskId}:image-batch`], "one charge");
  for (const watcher of tabsThatWatched) {
    const written = watcher.writes().filter((call) => call.name === "save_message" && call.args.message.taskId === taskId);
    assert.deepEqual(written, [], "a page never writes what the program delivered");
  }
  return pictures;
}

// A follow-up asks to edit the second picture: the router's model call is given the five pictures among
// the conversation's files (the decision answers in words, so nothing more runs).
async function followUpSeesPictures(tab, pictures) {
  const asked = (await tabs.cloud.chatRequests()).length;
  await tabs.cloud.queueModelReply(visualDecision({ route: "chat", reply: "好的，我先确认要修改的图片。" }));
  await typeAndSend(tab, "把刚才第二张详情图的背景改成白色");
  await tabs.cloud.requested(CHAT_PATH, asked + 1);
  const route = (await tabs.cloud.chatRequests())[asked];
  const state = route.messages.map((message) => String(message.content)).find((content) => content.startsWith(STATE_PREFIX));
  assert.ok(state, "the router is told the conversation's state");
  const files = JSON.parse(state.slice(STATE_PREFIX.length)).available_files;
  const named = pictures.map(({ sha256 }) => files.find((file) => file.contentIdentity === `sha256:${sha256}`));
  assert.deepEqual(
    named.map((file) => file && [file.name, file.kind, file.scope]),
    pictures.map(({ name }) => [name, "image", "history"]),
    JSON.stringify(files),
  );
  assert.equal(new Set(named.map((file) => file.resourceKey)).size, 5, "each picture is a file the router can name");
}

// What the tab shows of the card and its composer, looked at again and again until `done` settles: the
// card's states and whether the line of a turn run elsewhere stood. Answers them with what `done` gave.
async function watched(tab, card, done) {
  const seen = { states: new Set(), elsewhere: false };
  let over = false;
  const result = done.finally(() => (over = true));
  while (!over) {
    for (const state of await card.locator(".run-status").allTextContents()) seen.states.add(state.trim());
    if (await tab.getByText(TURNED_AWAY).count()) seen.elsewhere = true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { ...seen, value: await result };
}

// The only tab crashes while the design is held at the cloud; the page is opened again at once, before
// the design ends or as it ends. From the end on, the new tab shows it completed and keeps it so: never
// running again, no line of a turn run elsewhere (the crashed tab is gone, whatever its lease), and the
// follow-up goes at once, well before that lease could run out.
for (const opened of ["before the end", "as it ends"]) {
  test(`a detail set whose only tab crashes, the page opened again at once (${opened}), is shown completed from its end on and the next message goes at once`, { timeout: 300_000 }, async () => {
    const hold = `crashed-${opened === "as it ends" ? "end" : "run"}`;
    const { a, taskId } = await heldDetailSet(hold);
    await crash(tabs.browser.context, a.tab);
    const crashedAt = Date.now();
    let b;
    if (opened === "as it ends") {
      await tabs.cloud.release(hold);
      b = await tabs.openTab();
      await open(b.tab, VISUAL);
    } else {
      b = await tabs.openTab();
      await open(b.tab, VISUAL);
      await status(cardTitled(b.tab, DETAILS), "正在执行").waitFor({ timeout: 30_000 });
      await tabs.cloud.release(hold);
    }
    const card = cardTitled(b.tab, DETAILS);
    await until(tabs.core, () => completed(taskId), "the program completes the design", 120_000);
    const ended = Date.now();
    // Shown from what the program stored, within seconds of the end.
    await status(card, "已完成").waitFor({ timeout: 10_000 });
    assert.ok(Date.now() - ended < 10_000, "shown completed within seconds of the end");
    await card.locator(".result-band").getByText("5 张图片已保存").waitFor({ timeout: 10_000 });

    const shown = await watched(b.tab, card, (async () => {
      const pictures = await deliveredOnce(taskId, b.tab, [b]);
      await followUpSeesPictures(b.tab, pictures);
      return Date.now();
    })());
    assert.deepEqual([...shown.states], ["已完成"], "completed from the end on");
    assert.equal(shown.elsewhere, false, "no line of a turn run on another page");
    assert.ok(shown.value - crashedAt < DEFAULT_LEASE_MS, "the follow-up went before the crashed tab's lease could run out");
    assert.equal(tabs.sql(`SELECT count(*) AS n FROM messages WHERE role = 'assistant' AND task_id = '${taskId}'`)[0].n, 1);
    await b.tab.close();
  });
}

test("a detail set that ends while no page is open is delivered by the program, shown completed when the page is opened, and can be edited", { timeout: 300_000 }, async () => {
  const { a, taskId } = await heldDetailSet("closed");
  await a.tab.close();
  await tabs.cloud.release("closed");
  await until(tabs.core, () => completed(taskId), "the program completes the design", 120_000);

  const b = await tabs.openTab();
  await open(b.tab, VISUAL);
  const card = cardTitled(b.tab, DETAILS);
  await status(card, "已完成").waitFor({ timeout: 30_000 });
  await card.locator(".result-band").getByText("5 张图片已保存").waitFor({ timeout: 10_000 });
  assert.equal(await card.locator(".result-tiles img").count(), 5);
  const pictures = await deliveredOnce(taskId, b.tab, [b]);
  // The card is stored completed with its pictures from now on.
  await until(tabs.core, () => JSON.parse(tabs.sql(`SELECT content FROM messages WHERE id = 'visual-task-snapshot-${taskId}'`)[0].content).task.status === "completed", "the stored card");

  await followUpSeesPictures(b.tab, pictures);
  await b.tab.close();
});
