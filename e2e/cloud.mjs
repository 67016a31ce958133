// The local cloud stand-in (nuvra_local_cloud) on a port of its own, and calls of its endpoints and
// control interface from the tests.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

export const CHAT_PATH = "/api/cloud/model-call/chat";

// The legal router's decision as its model answers it; `fields` gives the route and the rest.
export const legalDecision = (fields) =>
  JSON.stringify({ needsVision: false, sourceResourceKeys: [], confidence: 0.9, requiresCurrentSources: false, ...fields });

// A purchase contract as the legal expert's document stage writes it: the decision that routes it, then
// its body.
export const CONTRACT_DECISION = legalDecision({
  route: "document",
  documentAction: "create",
  officeFormats: ["docx"],
  documentTitle: "采购合同",
  searchQuery: "采购合同 条款",
});
export const CONTRACT_BODY =
  "# 文档正文\n# 采购合同\n甲方：杭州某某电子商务有限公司\n乙方：宁波某某服饰有限公司\n\n" +
  "第一条 标的与数量\n乙方向甲方供应女装一批，品名、规格和数量以双方确认的订单为准 [K1]。\n\n" +
  "第二条 交货期限\n乙方应在订单确认后十五日内交货，逾期交货的，每日按未交货部分货款的千分之三支付违约金 [K1]。\n\n" +
  "第三条 争议解决\n因本合同引起的争议，双方协商解决；协商不成的，提交甲方所在地人民法院诉讼解决。";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set (the e2e CTest test sets it)`);
  return value;
}

export async function startLocalCloud() {
  const state = mkdtempSync(path.join(tmpdir(), "nuvra-e2e-cloud-"));
  const child = spawn(required("NUVRA_LOCAL_CLOUD_EXE"), ["--listen", "127.0.0.1:0", "--state", state], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the local cloud printed no address")), 20_000);
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const match = /^NUVRA_LOCAL_CLOUD_URL=(https:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (!match) return;
      clearTimeout(timer);
      resolve(match[1]);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the local cloud ended before serving (${code ?? signal})`));
    });
  });
  const ca = readFileSync(required("NUVRA_LOCAL_CLOUD_CA"));

  // One HTTPS call; resolves to { status, body } with the body parsed as JSON when it is JSON.
  function call(method, route, body, token) {
    const url = new URL(route, origin);
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const headers = { Accept: "application/json" };
    if (data) {
      headers["Content-Type"] = "application/json";
      headers["Content-Length"] = String(data.length);
    }
    if (token) headers.Authorization = `Bearer ${token}`;
    return new Promise((resolve, reject) => {
      const request = https.request(url, { method, headers, ca }, (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          let parsed = text;
          try {
            parsed = JSON.parse(text);
          } catch {
            // not JSON
          }
          resolve({ status: response.statusCode, body: parsed });
        });
      });
      request.on("error", reject);
      if (data) request.write(data);
      request.end();
    });
  }

  return {
    origin,
    call,
    async register(email, password, name) {
      const answer = await call("POST", "/api/cloud/auth/register", {
        email,
        password,
        name,
        agreement_accepted: true,
        agreement_version: "2026-08-v2",
      });
      if (answer.status !== 200) throw new Error(`registering ${email} failed: ${JSON.stringify(answer.body)}`);
      return answer.body;
    },
    async login(email, password) {
      const answer = await call("POST", "/api/cloud/auth/login", {
        email,
        password,
        agreement_accepted: true,
        agreement_version: "2026-08-v2",
      });
      if (answer.status !== 200) throw new Error(`signing in ${email} failed: ${JSON.stringify(answer.body)}`);
      return answer.body;
    },
    // Queues canned replies of an endpoint (control interface of the stand-in).
    async queueReply(reply) {
      const answer = await call("POST", "/__control/replies", reply);
      if (answer.status !== 200) throw new Error(`queueing a reply failed: ${JSON.stringify(answer.body)}`);
    },
    // Queues one answer of the model-call chat endpoint, in the shape that endpoint answers; with `hold`,
    // given only once that hold is released.
    async queueModelReply(text, hold = undefined) {
      await this.queueReply({
        method: "POST",
        path: CHAT_PATH,
        status: 200,
        ...(hold ? { hold } : {}),
        body: {
          id: "chat_queued",
          model: "gemini-3.8-flash",
          output_text: text,
          choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }],
          usage: { credits: 1 },
        },
      });
    },
    // Queues a reply of `path` that the endpoint gives only once `hold` is released.
    async holdReply(path, hold, method = "POST") {
      await this.queueReply({ method, path, passThrough: true, hold });
    },
    async release(hold) {
      const answer = await call("POST", "/__control/release", { hold });
      if (answer.status !== 200) throw new Error(`releasing ${hold} failed: ${JSON.stringify(answer.body)}`);
    },
    // Waits until `path` has been asked `count` times since the last reset.
    async requested(path, count = 1, timeoutMs = 60_000) {
      for (const deadline = Date.now() + timeoutMs; ; ) {
        const answer = await call("GET", "/__control/requests");
        if (answer.body.requests.filter((request) => request.path === path).length >= count) return;
        if (Date.now() > deadline) throw new Error(`${path} was not asked ${count} times`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
    // The model calls received so far, with their parsed bodies.
    async chatRequests() {
      const answer = await call("GET", "/__control/requests");
      return answer.body.requests.filter((request) => request.path === CHAT_PATH).map((request) => JSON.parse(request.body));
    },
    async stop() {
      child.kill("SIGTERM");
      await exited;
      rmSync(state, { recursive: true, force: true });
    },
  };
}
