// The local cloud stand-in (nuvra_local_cloud) on a port of its own, and calls of its endpoints and
// control interface from the tests.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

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
    // Queues one answer of the model-call chat endpoint carrying the given text.
    async queueModelReply(text) {
      await this.queueReply({
        method: "POST",
        path: "/api/cloud/model-call/chat",
        status: 200,
        body: {
          id: "chat_queued",
          model: "gemini-3.8-flash",
          output_text: text,
          choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }],
          usage: { credits: 1 },
        },
      });
    },
    async stop() {
      child.kill("SIGTERM");
      await exited;
      rmSync(state, { recursive: true, force: true });
    },
  };
}
