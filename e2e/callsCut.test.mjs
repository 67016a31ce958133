// A tab whose calls a proxy in front of it cuts for ten seconds while its event stream flows, around a
// priced picture's paid run that the cloud holds, and another tab watching. The page sends the cut call
// again for as long as its stream shows the program alive, and the program answers it with what became of
// the run (its answer kept for the page, or the wait for it): the picture the program made and charged is
// delivered once, whether the generation ends during the cut or after it, and every tab, a fresh one
// too, shows it completed. Before, the page sent the run three times a second apart and failed the turn.

import { test } from "node:test";
import assert from "node:assert/strict";
import { startStreamCutter, typeAndSend, until } from "./core.mjs";
import { IMAGES, VISUAL, generations, imageCharges, lastCard, open, settle, status, tabsForTests, watchesRunning } from "./tabs.mjs";
import { visualDecision } from "./visualPage.mjs";

const CUT_MS = 10_000;
const POSTER = { operation: "image_generate", visualSkillId: "nuvra.visual.poster", prompt: "中秋月饼促销海报，暖色调", count: 1, aspectRatio: "1:1" };

const tabs = tabsForTests("calls.cut@example.com", 5000);

const completedDesigns = () =>
  tabs.sql("SELECT count(*) AS n FROM tasks WHERE status = 'completed' AND checkpoint_json LIKE '%descriptionPreview%'")[0].n;
const deliveries = () => tabs.sql("SELECT id FROM messages WHERE content LIKE '图片已生成并保存%' ORDER BY created_at_ms");
const picturesOf = (messageId) => tabs.sql(`SELECT name FROM attachments WHERE message_id = '${messageId}'`).map((row) => row.name);

// The calls under way are dropped, and those sent meanwhile dropped or answered 502 with no JSON.
for (const [when, duringCut, how] of [
  ["during the cut", true, "drop"],
  ["after the cut", false, 502],
]) {
  test(`a priced picture whose tab's calls are cut for 10 s, made ${when}, is delivered once and completed in every tab`, { timeout: 300_000 }, async (t) => {
    const proxy = await startStreamCutter(tabs.core);
    t.after(() => proxy.close());
    const designed = completedDesigns();
    const delivered = deliveries().length;
    const a = await tabs.openTab(proxy.url);
    const charged = (await imageCharges(a.tab)).length;
    await open(a.tab, VISUAL);
    await tabs.cloud.holdReply(IMAGES, "cut-generation");
    await tabs.cloud.queueModelReply(visualDecision({ route: "direct_image" }, POSTER));
    await typeAndSend(a.tab, "做一张中秋月饼促销海报");
    await tabs.cloud.requested(IMAGES, 1, 120_000);
    await status(lastCard(a.tab), "正在执行").waitFor({ timeout: 60_000 });
    const b = await tabs.openTab();
    await watchesRunning(b.tab, VISUAL, lastCard(b.tab));

    proxy.cutCalls(null, how);
    const cutAt = Date.now();
    if (duringCut) {
      await settle(2000);
      await tabs.cloud.release("cut-generation");
      await until(tabs.core, () => completedDesigns() > designed, "the program completes the design during the cut", CUT_MS);
    }
    await settle(CUT_MS - (Date.now() - cutAt));
    assert.equal(await status(lastCard(a.tab), "执行失败").count(), 0, "the cut tab does not fail the turn meanwhile");
    proxy.restoreCalls();
    if (!duringCut) {
      await settle(2000);
      await tabs.cloud.release("cut-generation");
    }

    await status(lastCard(a.tab), "已完成").waitFor({ timeout: 120_000 });
    await status(lastCard(b.tab), "已完成").waitFor({ timeout: 60_000 });
    const c = await tabs.openTab();
    await open(c.tab, VISUAL);
    await status(lastCard(c.tab), "已完成").waitFor({ timeout: 60_000 });
    await until(tabs.core, () => deliveries().length > delivered, "the picture is delivered into the conversation");
    await settle(2000);
    const made = deliveries().slice(delivered);
    assert.equal(made.length, 1, "one delivery message");
    const pictures = picturesOf(made[0].id);
    assert.equal(pictures.length, 1, `the picture is attached: ${pictures}`);
    assert.match(pictures[0], /\.png$/);
    assert.equal(await a.tab.locator('[data-testid="turn-error"]').count(), 0, "no error on the cut tab");
    assert.ok(!a.outcomes().includes("failed"), `no failed outcome: ${a.outcomes()}`);
    assert.equal(await generations(tabs), 1, "one generation at the cloud");
    assert.equal((await imageCharges(c.tab)).length, charged + 1, "one charge");
    for (const tab of [a.tab, b.tab, c.tab]) await tab.close();
  });
}
