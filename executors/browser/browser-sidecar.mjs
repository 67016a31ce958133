// The browser sidecar: a controlled Chromium with one isolated profile per profile id, driven through
// playwright-core. It reads one JSON request per line on standard input and answers each with one line
// {"id", "ok", "result"} or {"id", "ok": false, "error"} on standard output, in order. Nothing else is
// written to standard output; diagnostics go to standard error.
//
//   node browser-sidecar.mjs --profiles <dir> --downloads <dir>
//
// Operations on the shop back office, Douyin and Xiaohongshu need their real pages, which this
// environment cannot reach: they answer that they are not available here. A file an operation makes is
// written into the downloads folder as "request-<id>.part", <id> being the request's id; the program puts
// it in place at the request's destination, below the folder it reached without following links, which
// this script has no way to do.
//
// Test hooks, which the core passes on only in development builds: NUVRA_BROWSER_FAULT makes every
// request but "open" misbehave (exit-after-reply, die-after-read, hang, stray-line, double-reply,
// wrong-id, fractional-id, ok-string, no-error, missing-result, result-array, invalid-utf8), so a test
// can start a real browser first; as "echo" it answers every request with the request itself.
// NUVRA_BROWSER_CAPTURE_FIXTURE names a video that a capture copies to its destination; the value
// "waiting_user" makes a capture wait for a login instead.
// NUVRA_BROWSER_PLATFORM_FIXTURE names a JSON file holding one object of operation -> reply for the shop
// and Xiaohongshu operations. It is read again at each such request, so a test can change it between
// steps: a listed operation is answered with its reply and no browser is started; an unlisted one keeps
// the "not available here" answer.

import { createInterface } from "node:readline";
import { existsSync, promises as fsp } from "node:fs";
import path from "node:path";

const CHROMIUM = process.env.NUVRA_BROWSER_CHROMIUM || "/usr/bin/chromium";
const PROFILE_ID = /^[A-Za-z0-9._-]{1,128}$/;
const TEXT_LIMIT = 100_000;
const LINK_LIMIT = 200;
const ACTION_TIMEOUT_MS = 60_000;
const CAPTURE_DOMAINS = ["douyin.com", "iesdouyin.com", "xiaohongshu.com", "xhslink.com"];
const PLATFORM_OPERATIONS = new Set([
  "collect_dou_store_overview",
  "collect_dou_store_readonly",
  "collect_dou_store_capability",
  "collect_dou_store_selection",
  "collect_dou_store_industry_market",
  "execute_dou_store_write_action",
  "open_xiaohongshu_creator",
  "compose_xiaohongshu_plan",
  "prepare_xiaohongshu_note",
  "resume_xiaohongshu_note",
  "publish_xiaohongshu_note",
  "collect_xiaohongshu_notes",
]);

class Refusal extends Error {}

function argument(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) {
    process.stderr.write(`browser sidecar: missing ${name}\n`);
    process.exit(2);
  }
  return process.argv[at + 1];
}

const profilesDir = argument("--profiles");
const downloadsDir = argument("--downloads");
const fault = process.env.NUVRA_BROWSER_FAULT || "";
const captureFixture = process.env.NUVRA_BROWSER_CAPTURE_FIXTURE || "";
const platformFixture = process.env.NUVRA_BROWSER_PLATFORM_FIXTURE || "";

// The operations as the seller would name them: the refusal reaches the page.
const OPERATION_NAMES = {
  capture_short_video: "抓取短视频",
  collect_dou_store_overview: "读取抖店经营概览",
  collect_dou_store_readonly: "采集抖店经营数据",
  collect_dou_store_capability: "读取抖店后台菜单",
  collect_dou_store_selection: "采集抖店选品数据",
  collect_dou_store_industry_market: "采集抖店行业市场数据",
  execute_dou_store_write_action: "执行抖店写操作",
  open_xiaohongshu_creator: "打开小红书创作者中心",
  compose_xiaohongshu_plan: "编排小红书笔记",
  prepare_xiaohongshu_note: "准备小红书笔记",
  resume_xiaohongshu_note: "继续小红书笔记",
  publish_xiaohongshu_note: "发布小红书笔记",
  collect_xiaohongshu_notes: "读取小红书笔记",
};

function unavailable(operation) {
  const name = Object.hasOwn(OPERATION_NAMES, operation) ? OPERATION_NAMES[operation] : operation;
  return `此环境的受控浏览器无法执行“${name}”：该操作需要真实的抖店后台、抖音或小红书页面。`;
}

// ---------------------------------------------------------------- browsers

let playwright = null;
async function chromium() {
  if (!playwright) {
    try {
      playwright = await import("playwright-core");
    } catch (error) {
      throw new Refusal(`playwright-core is not installed beside the browser sidecar: ${error.message}`);
    }
  }
  if (!existsSync(CHROMIUM)) throw new Refusal(`Chromium is missing: ${CHROMIUM}`);
  return playwright.chromium;
}

// Profile id -> { context, page }
const profiles = new Map();

function checkedProfile(profileId) {
  if (typeof profileId !== "string" || !PROFILE_ID.test(profileId) || profileId === "." || profileId === "..")
    throw new Refusal("invalid profile id");
  return profileId;
}

async function pageOf(profileId) {
  const id = checkedProfile(profileId);
  const open = profiles.get(id);
  if (open && !open.page.isClosed()) return open.page;
  const browser = await chromium();
  const headless = !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY;
  const context =
    open?.context ??
    (await browser.launchPersistentContext(path.join(profilesDir, id), {
      executablePath: CHROMIUM,
      headless,
      // The sandbox needs user namespaces, which root does not get.
      chromiumSandbox: typeof process.getuid !== "function" || process.getuid() !== 0,
      args: [
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
      ],
      acceptDownloads: true,
      downloadsPath: downloadsDir,
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
    }));
  context.setDefaultTimeout(ACTION_TIMEOUT_MS);
  context.on("close", () => {
    if (profiles.get(id)?.context === context) profiles.delete(id);
  });
  const page = context.pages()[0] ?? (await context.newPage());
  profiles.set(id, { context, page });
  return page;
}

async function closeAll() {
  const open = [...profiles.values()];
  profiles.clear();
  await Promise.allSettled(open.map(({ context }) => context.close()));
}

// ---------------------------------------------------------------- files

function requireText(value, message) {
  if (typeof value !== "string" || value.length === 0) throw new Refusal(message);
  return value;
}

// Writes the file of request `request` through `write(staged)` into the downloads folder, where the
// program takes it to the request's destination; a failed write leaves nothing there.
async function placeFile(request, write) {
  const target = requireText(request.destination, "operation requires a destination");
  if (!Number.isSafeInteger(request.id) || request.id < 0) throw new Refusal("request id is missing");
  const staged = path.join(downloadsDir, `request-${request.id}.part`);
  try {
    await write(staged);
    const { size } = await fsp.stat(staged);
    return { path: target, sizeBytes: size };
  } catch (error) {
    await fsp.rm(staged, { force: true });
    throw error;
  }
}

// ---------------------------------------------------------------- operations

async function where(page) {
  return { url: page.url(), title: await page.title() };
}

async function readPage(page) {
  const content = await page.evaluate(
    ({ linkLimit }) => ({
      text: document.body ? document.body.innerText : "",
      links: Array.from(document.querySelectorAll("a[href]"))
        .slice(0, linkLimit)
        .map((a) => ({ text: (a.innerText || "").trim(), href: a.href })),
    }),
    { linkLimit: LINK_LIMIT },
  );
  const characters = Array.from(content.text);
  const truncated = characters.length > TEXT_LIMIT;
  return {
    ...(await where(page)),
    text: truncated ? characters.slice(0, TEXT_LIMIT).join("") : content.text,
    truncated,
    links: content.links,
  };
}

function isCaptureUrl(value) {
  let url;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  const host = url.hostname.toLowerCase();
  return url.protocol === "https:" && CAPTURE_DOMAINS.some((d) => host === d || host.endsWith(`.${d}`));
}

async function capture(request) {
  if (!isCaptureUrl(request.url)) throw new Refusal("short video capture requires a Douyin or Xiaohongshu HTTPS page URL");
  checkedProfile(request.profileId);
  if (!captureFixture) throw new Refusal(unavailable(request.operation));
  const host = new URL(request.url).hostname.toLowerCase();
  const platform = host.endsWith("douyin.com") ? "douyin" : "xiaohongshu";
  if (captureFixture === "waiting_user") return { status: "waiting_user", platform, pageUrl: request.url };
  const placed = await placeFile(request, (staged) => fsp.copyFile(captureFixture, staged));
  return {
    status: "downloaded",
    platform,
    pageUrl: request.url,
    title: path.basename(captureFixture),
    path: placed.path,
    mimeType: "video/mp4",
    sizeBytes: placed.sizeBytes,
  };
}

async function platformReply(operation) {
  if (!platformFixture) throw new Refusal(unavailable(operation));
  let replies;
  try {
    replies = JSON.parse(await fsp.readFile(platformFixture, "utf8"));
  } catch (error) {
    throw new Refusal(`platform fixture is unreadable: ${error.message}`);
  }
  if (!replies || typeof replies !== "object" || Array.isArray(replies)) {
    throw new Refusal("platform fixture must be a JSON object of operation replies");
  }
  if (!Object.hasOwn(replies, operation)) throw new Refusal(unavailable(operation));
  return replies[operation];
}

async function perform(request) {
  const operation = request.operation;
  if (operation === "health") {
    return { status: "ok", profiles: [...profiles.keys()], chromium: existsSync(CHROMIUM) };
  }
  if (operation === "capture_short_video") return capture(request);
  if (PLATFORM_OPERATIONS.has(operation)) return platformReply(operation);
  if (operation === "close_profile") {
    const id = checkedProfile(request.profileId);
    const open = profiles.get(id);
    profiles.delete(id);
    if (open) await open.context.close();
    return { profileId: id, closed: Boolean(open) };
  }

  const page = await pageOf(request.profileId);
  switch (operation) {
    case "open":
      await page.goto(requireText(request.url, "open requires an HTTP(S) URL"), { waitUntil: "load" });
      return where(page);
    case "click":
      await page.click(requireText(request.selector, "operation requires a selector"));
      return where(page);
    case "type":
      await page.fill(requireText(request.selector, "operation requires a selector"), request.text ?? "");
      return where(page);
    case "upload":
      if (!Array.isArray(request.paths) || request.paths.length === 0) throw new Refusal("upload requires paths");
      await page.setInputFiles(requireText(request.selector, "operation requires a selector"), request.paths);
      return { ...(await where(page)), uploaded: request.paths.length };
    case "download": {
      const selector = requireText(request.selector, "operation requires a selector");
      const [download] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
      return placeFile(request, (staged) => download.saveAs(staged));
    }
    case "screenshot": {
      const destination = requireText(request.destination, "operation requires a destination");
      const type = /\.jpe?g$/i.test(destination) ? "jpeg" : "png";
      return placeFile(request, (staged) => page.screenshot({ path: staged, type, fullPage: request.fullPage === true }));
    }
    case "read_page":
      return readPage(page);
    case "search": {
      const url = new URL(requireText(request.url, "search requires a query and HTTP(S) provider URL"));
      url.searchParams.set("q", requireText(request.query, "search requires a query and HTTP(S) provider URL"));
      await page.goto(url.toString(), { waitUntil: "load" });
      return readPage(page);
    }
    case "resume":
      await page.bringToFront();
      return where(page);
    default:
      throw new Refusal("unsupported browser operation");
  }
}

// ---------------------------------------------------------------- protocol

function send(line) {
  return new Promise((resolve) => process.stdout.write(line, () => resolve()));
}

// A message that quotes what the sidecar was given (an address, a selector) may be as long as that, and
// may quote it more than once. Each unbroken run of more than 4,096 characters in it is told by its first
// 40, "…" and its length, as the program shows a long value; what is left past 2,048 characters is cut
// the same way.
const LONG_RUN = 4096;

function excerpt(text, keep) {
  // Cut between characters, never inside a surrogate pair.
  const end = /[\uD800-\uDBFF]/.test(text[keep - 1]) ? keep - 1 : keep;
  return `${text.slice(0, end)}… (${text.length} characters)`;
}

function withoutLongRuns(text) {
  if (text.length <= LONG_RUN) return text;
  const parts = [];
  const space = /\s/g;
  let start = 0;
  for (;;) {
    const found = space.exec(text);
    const end = found ? found.index : text.length;
    const run = text.slice(start, end);
    parts.push(run.length > LONG_RUN ? excerpt(run, 40) : run);
    if (!found) return parts.join("");
    parts.push(found[0]);
    start = end + 1;
  }
}

function bounded(message) {
  const text = withoutLongRuns(String(message));
  return text.length <= 2048 ? text : excerpt(text, 2048);
}

async function answer(request) {
  const id = request && typeof request === "object" ? request.id : null;
  if (fault === "echo") return send(`${JSON.stringify({ id, ok: true, result: request })}\n`);
  if (fault && request?.operation !== "open") return faulty(id);
  try {
    const result = await perform(request ?? {});
    await send(`${JSON.stringify({ id, ok: true, result })}\n`);
  } catch (error) {
    if (!(error instanceof Refusal)) process.stderr.write(`browser sidecar: ${bounded(error.stack || error)}\n`);
    await send(`${JSON.stringify({ id, ok: false, error: bounded(error.message || String(error)) })}\n`);
  }
}

async function faulty(id) {
  const reply = JSON.stringify({ id, ok: true, result: { status: "ok" } });
  switch (fault) {
    case "exit-after-reply":
      await send(`${reply}\n`);
      process.exit(0);
    case "die-after-read":
      process.exit(3);
    case "hang":
      return new Promise(() => {});
    case "stray-line":
      return send(`sidecar log line\n${reply}\n`);
    case "double-reply":
      return send(`${reply}\n${reply}\n`);
    case "wrong-id":
      return send(`${JSON.stringify({ id: id + 1, ok: true, result: {} })}\n`);
    case "fractional-id":
      return send(`{"id":${id}.0,"ok":true,"result":{}}\n`);
    case "ok-string":
      return send(`${JSON.stringify({ id, ok: "true", error: "ok must be a boolean" })}\n`);
    case "no-error":
      return send(`${JSON.stringify({ id, ok: false })}\n`);
    case "missing-result":
      return send(`${JSON.stringify({ id, ok: true })}\n`);
    case "result-array":
      return send(`${JSON.stringify({ id, ok: true, result: [1, 2] })}\n`);
    case "invalid-utf8":
      return new Promise((resolve) =>
        process.stdout.write(Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x7d, 0x0a]), () => resolve()),
      );
    default:
      return send(`${reply}\n`);
  }
}

let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  await closeAll();
  process.exit(code);
}

process.on("SIGTERM", () => stop(0));
process.stdout.on("error", () => stop(0));

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === "") continue;
  let request;
  try {
    request = JSON.parse(line);
  } catch (error) {
    await send(`${JSON.stringify({ id: null, ok: false, error: `request is not JSON: ${error.message}` })}\n`);
    continue;
  }
  await answer(request);
}
await stop(0);
