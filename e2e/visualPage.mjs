// The visual designer in the e2e tests: its router's decisions as the model answers them, and the steps
// a test takes in its chat view.

import { typeAndSend } from "./core.mjs";

// Every field of the decision's normalized request, absent ones as null or empty.
const REQUEST = {
  operation: null, editMode: null, editScope: null, preserveExistingText: null, targetTaskId: null, targetResourceKey: null,
  parentRevisionId: null, visualSkillId: null, prompt: null, count: null, setType: null, revisionScope: null,
  sourceImageKeys: [], factualEvidence: [], shotPlan: [], size: null, aspectRatio: null, resolution: null, duration: null,
  productName: null, videoUrl: null, sourceVideoName: null, officeFormats: [], saveToDesktop: false, documentTitle: null,
  deleteTargetKeys: [], needsFileInventory: false, deleteNoMatches: false,
};

// The visual router's decision as its model answers it; `fields` gives the route and the rest.
export const visualDecision = (fields, request = {}) =>
  JSON.stringify({
    route: "chat", needsVision: false, confidence: 0.9, ready: true, missingRequired: [], canUseDefaults: false,
    reply: null, question: null, searchQuery: null, routerModel: "", pendingAction: "none", experienceDraft: null,
    ...fields,
    normalizedRequest: { ...REQUEST, ...request },
  });

// The chat view's steps on the page that `currentPage` answers.
export function visualChat(currentPage) {
  const byTestId = (id) => currentPage().locator(`[data-testid="${id}"]`);
  return {
    async openVisual() {
      await currentPage().getByRole("button", { name: "电商美工专家" }).first().click();
      await byTestId("composer-input").waitFor();
    },
    async setMode(label) {
      const page = currentPage();
      await page.locator(".mode-button").click();
      await page.getByRole("menuitemradio", { name: new RegExp("^" + label) }).click();
      if (await page.locator(".mode-menu").count()) await page.locator(".mode-button").click();
    },
    // Sets a row of the composer's skills menu, then closes the menu.
    async setSkill(rowLabel, on) {
      const page = currentPage();
      const composer = byTestId("composer");
      const menu = page.getByRole("dialog", { name: "技能" });
      if (!(await menu.isVisible())) await composer.getByRole("button", { name: /^技能/ }).click();
      const row = () => menu.getByRole("button", { name: new RegExp("^" + rowLabel) });
      if (((await row().getAttribute("class")) ?? "").includes("selected") !== on) await row().click();
      await row().and(page.locator(on ? ".selected" : ":not(.selected)")).waitFor();
      await composer.getByRole("button", { name: /^技能/ }).click();
    },
    send: (text) => typeAndSend(currentPage(), text),
  };
}
