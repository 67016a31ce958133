// The README's "try it" requests of this expert, as a newcomer sends them.

// Each step: { name, run(context) }, where context holds page, core, cloud, byTestId, dataRoot,
// openExpert(name) and send(text).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { newestFileUnder, saveScreenshot, settled } from "../core.mjs";
import { visualChat } from "../visualPage.mjs";

export const steps = [
  {
    // The README: switch the visual expert's mode to "执行前确认" to see the priced preview first.
    name: "visual: a main image is previewed with its price, confirmed on the page and saved as a picture that decodes",
    async run({ page, byTestId, dataRoot, openExpert }) {
      const { setMode, send } = visualChat(() => page);
      await openExpert("电商美工专家");
      await setMode("执行前确认");
      const cards = await byTestId("task-card").count();
      await send("帮我做一张连衣裙的商品主图");

      const band = page.locator(".design-preview-band").last();
      await band.locator(".run-status", { hasText: "等待确认" }).waitFor({ timeout: 60_000 });
      assert.match(await band.locator(".preview-price").textContent(), /\d/);
      await settled(band);
      await saveScreenshot(page, "newcomer-visual-preview");
      await band.getByRole("button", { name: "确认并执行" }).click();

      const card = byTestId("task-card").nth(cards);
      await card.locator(".result-band").getByText("结果验收通过").waitFor({ timeout: 120_000 });
      const picture = newestFileUnder(path.join(dataRoot, "workspaces"), (name) => /^商品主图-\d+\.png$/.test(name));
      const [width, height] = ["width", "height"].map((field) =>
        Number(execFileSync("vipsheader", ["-f", field, picture], { encoding: "utf8" }).trim()),
      );
      assert.equal(width, height, `a square main image: ${width}x${height}`);
      assert.ok(width > 0);
      await settled(card.locator(".result-band"));
      await saveScreenshot(page, "newcomer-visual-picture");
    },
  },
];
