// Starts the real program as a headless host, and headless Chromium to look at its page.

import http from "node:http";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const STARTUP_TIMEOUT_MS = 60_000;

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function executable() {
  const exe = process.env.NUVRA_EXE;
  if (!exe) throw new Error("NUVRA_EXE must name the nuvra_ai_assistant executable");
  return exe;
}

// The program with a fresh HOME, serving on a free loopback port. `stderrLines` fills as it runs.
// `env` adds variables, for example NUVRA_DEV_CLOUD_ORIGIN for a local cloud of the test's own.
export async function startCore(extraArgs = [], env = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-home-"));
  const core = await startCoreAt(home, extraArgs, env);
  return {
    ...core,
    // SIGTERM, then the exit status; the HOME goes with the program.
    async stop() {
      const status = await core.stop();
      rmSync(home, { recursive: true, force: true });
      return status;
    },
  };
}

// What Playwright turns off by default and a user's browser does: the back-forward cache, and throttled
// timers of background tabs. Given to startBrowser, it keeps them on.
export const BROWSER_HABITS = {
  ignoreDefaultArgs: [
    "--disable-back-forward-cache",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
  ],
};

// Debian's Chromium with a profile of its own, removed by close(). `options` adds to the context's
// (for example ignoreHTTPSErrors, for pages of the local cloud stand-in, whose certificate only the
// program trusts, or BROWSER_HABITS).
export async function startBrowser(options = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    ...options,
    executablePath: process.env.NUVRA_CHROMIUM || "/usr/bin/chromium",
    // Chromium turns the names of the files a test picks into paths in its locale's encoding: without a
    // UTF-8 locale (no LANG, as on a bare machine) a Chinese file name is never picked.
    env: { ...process.env, LC_ALL: "C.UTF-8" },
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Where the tests leave what a person would look at: NUVRA_E2E_ARTIFACTS (build/<preset>/e2e-artifacts
// under CTest), kept after the run; a folder under the temporary directory when run by hand.
export function artifactPath(name) {
  const folder = process.env.NUVRA_E2E_ARTIFACTS || path.join(tmpdir(), "nuvra-e2e-artifacts");
  mkdirSync(folder, { recursive: true });
  return path.join(folder, name);
}

// A screenshot of the whole page, saved as <name>.png among the artifacts.
export async function saveScreenshot(page, name) {
  const file = artifactPath(`${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Brings `locator` into view and waits until the list has stopped scrolling and its fade-ins are over, so
// that a screenshot shows it as a person would see it. A busy machine scrolls late: the wait is as long as
// any other of the suite's.
export async function settled(locator, timeoutMs = 30_000) {
  await locator.scrollIntoViewIfNeeded();
  let last = null;
  for (const deadline = Date.now() + timeoutMs; ; ) {
    await new Promise((resolve) => setTimeout(resolve, 150));
    const box = JSON.stringify(await locator.boundingBox());
    if (box === last) break;
    assert.ok(Date.now() < deadline, `the view keeps moving: ${box}`);
    last = box;
  }
  // A spinner or a pulsing dot runs forever; only the animations that end are waited for.
  await locator.evaluate((element) =>
    Promise.all(
      element
        .getAnimations({ subtree: true })
        .filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity)
        .map((animation) => animation.finished),
    ),
  );
}

// Waits until `line` shows whole above `below` (the composer), as the list brings it into view; the list
// scrolls smoothly and a busy machine scrolls late. Fails naming where both stood.
export async function shownAbove(line, below, timeoutMs = 30_000) {
  const where = async () => ({ line: await line.boundingBox(), below: await below.boundingBox() });
  for (const deadline = Date.now() + timeoutMs; ; ) {
    const seen = await where();
    if (seen.line && seen.below && seen.line.y + seen.line.height <= seen.below.y + 1) return;
    assert.ok(Date.now() < deadline, `the line stays behind what is below it: ${JSON.stringify(seen)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Signs in with the password form, which cannot be sent before the agreement is ticked.
export async function signInByPassword(page, email, password, checkAgreementGate = undefined) {
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
  await byTestId("sign-in-screen").waitFor();
  await page.getByRole("button", { name: "使用旧账号密码登录" }).click();
  await byTestId("login-email").fill(email);
  await byTestId("login-password").fill(password);
  checkAgreementGate?.(await byTestId("login-submit").isDisabled());
  await byTestId("agreement-check").check();
  await byTestId("login-submit").click();
  await byTestId("auth-gate").waitFor({ state: "detached", timeout: 20_000 });
}

// The page signed in, with the password form when the program's run holds no session.
export async function signedInAsNeeded(tab, email, password) {
  await tab.locator('[data-testid="sign-in-screen"], [data-testid="assistant-shell"]:not([inert])').first().waitFor({ timeout: 30_000 });
  if (await tab.locator('[data-testid="sign-in-screen"]').count()) await signInByPassword(tab, email, password);
  await tab.locator('[data-testid="auth-gate"]').waitFor({ state: "detached", timeout: 20_000 });
}

// A tab of the program, signed in, through a proxy that holds its requests while nothing answers at the
// program's address: a machine that starts the program again before the tab notices it was gone. Both
// close when the test `t` ends.
export async function tabThroughQuickRestarts(t, browser, core, email, password) {
  const proxy = await startStreamCutter(core, { holdWhileDown: true });
  t.after(() => proxy.close());
  const tab = await browser.context.newPage();
  t.after(() => tab.close());
  await tab.setViewportSize({ width: 1350, height: 900 });
  await tab.goto(proxy.url);
  await signedInAsNeeded(tab, email, password);
  return tab;
}

// A new page of the program, signed in with the password form.
export async function openSignedInPage(browser, core, email, password, viewport = { width: 1350, height: 860 }) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.goto(core.url);
  await signInByPassword(page, email, password);
  return page;
}

// Ends a test file: the browser, then the program (which must exit cleanly), then the local cloud.
export async function stopAll({ browser, core, cloud }) {
  await browser?.close();
  if (core) {
    const status = await core.stop();
    assert.deepEqual(status, { code: 0, signal: null }, core.stderrLines.join("\n"));
  }
  await cloud?.stop();
}

// The program on a HOME the test owns, so that a second run finds the first one's data. `kill()` ends it
// at once, as a crash or a power cut would; `stop()` ends it with SIGTERM and answers the exit status.
// Neither removes the HOME.
export async function startCoreAt(home, extraArgs = [], env = {}) {
  const child = spawn(
    executable(),
    ["--headless", "--listen", "127.0.0.1:0", "--credentials", "memory", ...extraArgs],
    { env: { ...process.env, ...env, HOME: home }, stdio: ["ignore", "pipe", "pipe"] },
  );
  const stderrLines = [];
  readline.createInterface({ input: child.stderr }).on("line", (line) => stderrLines.push(line));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));

  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no NUVRA_HEADLESS_URL line in time")), STARTUP_TIMEOUT_MS);
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const match = /^NUVRA_HEADLESS_URL=(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})$/.exec(line);
      if (!match) return;
      clearTimeout(timer);
      resolve(match[1]);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the program ended before serving (${code ?? signal}):\n${stderrLines.join("\n")}`));
    });
  });

  return {
    url,
    origin: new URL(url).origin,
    home,
    pid: child.pid,
    stderrLines,
    // Waits until a line of standard error satisfies `test`.
    async stderrLine(test, timeoutMs = 10_000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const line = stderrLines.find(test);
        if (line !== undefined) return line;
        if (Date.now() > deadline) throw new Error(`no such line on standard error:\n${stderrLines.join("\n")}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    async kill() {
      child.kill("SIGKILL");
      return exited;
    },
    async stop() {
      child.kill("SIGTERM");
      return exited;
    },
  };
}

// A loopback proxy in front of the program, as a page's network may put one: a tab opened at its `url`
// reaches the program through it, and `cut()` ends the event streams that go through it and turns new
// ones away until `restore()`, while the tab's calls still pass. `cutCalls(command, how)` stops the calls
// of one command (of every command: null) on their way, those under way and every later one (its resends
// too), until `restoreCalls()`: their connection is dropped ("drop"), or they are answered 502 without a
// body (502). With `holdWhileDown`, a request that finds no program at the address waits until one
// answers there, as on a machine that starts the program again before its tabs notice it was gone (what
// was under way when it stopped is cut all the same).
export async function startStreamCutter(core, { holdWhileDown = false } = {}) {
  const target = new URL(core.url);
  const streams = new Set();
  const calls = new Set();
  const cutCommands = new Map();
  let cut = false;
  const stopCall = (request, response, how) => {
    if (how === 502) {
      request.resume();
      response.writeHead(502, { Connection: "close" });
      response.end();
    } else {
      response.socket?.destroy();
    }
  };
  const server = http.createServer((request, response) => {
    const isStream = request.url.startsWith("/events");
    if (isStream && cut) {
      response.socket?.destroy();
      return;
    }
    const command = /^\/ipc\/([a-z_]+)/.exec(request.url)?.[1];
    const how = command && (cutCommands.get(command) ?? cutCommands.get(null));
    if (how) {
      stopCall(request, response, how);
      return;
    }
    const exchange = { command, request, response, upstream: null, closed: false };
    response.on("close", () => (exchange.closed = true));
    if (holdWhileDown) {
      const chunks = [];
      request.on("data", (chunk) => chunks.push(chunk));
      request.on("end", () => forward(exchange, Buffer.concat(chunks)));
    } else {
      forward(exchange);
    }
    if (isStream) {
      streams.add(exchange);
      // A stream the tab let go of (a reload) ends towards the program too, as it would without the proxy.
      response.on("close", () => {
        streams.delete(exchange);
        exchange.upstream?.destroy();
      });
    } else if (command) {
      calls.add(exchange);
      response.on("close", () => calls.delete(exchange));
    }
  });
  // Sends the request on to the program: its body as it comes, or the whole `body` read before, sent
  // again while nothing listens at the address.
  function forward(exchange, body) {
    const { request, response } = exchange;
    if (exchange.closed) return;
    const upstream = http.request(
      { host: target.hostname, port: target.port, method: request.method, path: request.url, headers: { ...request.headers, host: target.host } },
      (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
        // An answer the program did not finish (it stopped) is cut towards the tab too.
        answer.on("close", () => {
          if (!answer.complete) response.socket?.destroy();
        });
      },
    );
    exchange.upstream = upstream;
    upstream.on("error", (error) => {
      if (body !== undefined && error.code === "ECONNREFUSED") setTimeout(() => forward(exchange, body), 50);
      else response.socket?.destroy();
    });
    if (body === undefined) request.pipe(upstream);
    else upstream.end(body);
  }
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/${target.search}`,
    cut() {
      cut = true;
      for (const { upstream, response } of streams) {
        upstream?.destroy();
        response.socket?.destroy();
      }
      streams.clear();
    },
    cutCalls(command, how = "drop") {
      cutCommands.set(command, how);
      for (const call of [...calls].filter((item) => command === null || item.command === command)) {
        calls.delete(call);
        // The program's answer, should it come, goes nowhere.
        call.upstream?.removeAllListeners("error").on("error", () => undefined);
        call.upstream?.destroy();
        if (how === 502 && !call.response.headersSent) stopCall(call.request, call.response, how);
        else call.response.socket?.destroy();
      }
    },
    restore() {
      cut = false;
    },
    restoreCalls() {
      cutCommands.clear();
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A later launch of the program on the data root of `core` (its HOME) with `args` (links, flags), run to
// its end: it hands its link to the running program, or says why not. Answers its exit code and stderr.
export function launchAgain(core, args = []) {
  const child = spawn(executable(), ["--headless", "--listen", "127.0.0.1:0", "--credentials", "memory", ...args], {
    env: { ...process.env, HOME: core.home },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  return new Promise((resolve) => child.on("exit", (code) => resolve({ code, stderr })));
}

// Waits until `check` holds (it may be async), or fails naming `what` with the program's last lines.
export async function until(core, check, what, timeoutMs = 30_000) {
  for (const deadline = Date.now() + timeoutMs; !(await check()); ) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen:\n${core.stderrLines.slice(-40).join("\n")}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Types a message into the composer and sends it with the Enter key. Enter sends only once the previous
// turn has finished, and a turn's reply shows a little before its end: waits for the send button first.
export async function typeAndSend(page, text, timeoutMs = 60_000) {
  await page.locator('[data-testid="composer-input"]').fill(text);
  await page.locator('[data-testid="send-button"]:enabled').waitFor({ timeout: timeoutMs });
  await page.locator('[data-testid="composer-input"]').press("Enter");
}

// Sends a message with the composer's Enter key and resolves to the first expert message after it.
export async function sendComposerMessage(page, text, timeoutMs = 60_000) {
  const messages = page.locator('[data-testid="assistant-message"]');
  const before = await messages.count();
  await typeAndSend(page, text, timeoutMs);
  await messages.nth(before).waitFor({ timeout: timeoutMs });
  return messages.nth(before);
}

// The most recently written file under `folder` (searched through) whose name satisfies `wanted`.
export function newestFileUnder(folder, wanted) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (wanted(entry.name)) found.push(full);
    }
  };
  walk(folder);
  found.sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  assert.ok(found.length > 0, `no such file under ${folder}`);
  return found[0];
}

// The most recently written file below `folder` whose name ends with `extension`.
export const newestFile = (folder, extension) => newestFileUnder(folder, (name) => name.endsWith(extension));

// Opens the composer's tool menu, runs `work` with the row of the tool whose label starts with `label`,
// and closes the menu again.
async function withToolRow(page, label, work) {
  const composer = page.locator('[data-testid="composer"]');
  await composer.getByRole("button", { name: /^工具/ }).click();
  const dialog = page.getByRole("dialog", { name: "可用工具" });
  const row = dialog.getByRole("button", { name: new RegExp("^" + label) });
  const answer = await work(row);
  await composer.getByRole("button", { name: /^工具/ }).click();
  return answer;
}

const isSelected = async (row) => ((await row.getAttribute("class")) ?? "").includes("selected");

// Turns on a tool of the composer's tool menu (its row's label starts with `label`) and closes the menu.
export async function switchOnTool(page, label) {
  await withToolRow(page, label, async (row) => {
    if (!(await isSelected(row))) await row.click();
    await row.and(page.locator(".selected")).waitFor();
  });
}

// Waits until the composer's tool menu shows a tool on, without touching it (the expert's settings are
// read when it is shown); fails when it stays off.
export async function expectToolOn(page, label) {
  await withToolRow(page, label, (row) => row.and(page.locator(".selected")).waitFor({ timeout: 10_000 }));
}
