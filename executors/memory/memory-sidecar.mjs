// The experts' memory sidecar: one JSON request per line on standard input, one JSON reply per line on
// standard output ({"id", "ok", "result"} or {"id", "ok": false, "error"}).
//
//   node memory-sidecar.mjs --data <memory directory>
//
// Every agent (expert) keeps one file in the data directory, named after a hash of its id and replaced
// whole through a temporary file and a rename, so a crash never leaves half a file behind. Search ranks
// memories by how many of the query's terms they hold: English words and digits as whole words, Chinese
// (and other CJK) text as character bigrams.
//
// NUVRA_MEMORY_FAULT selects a misbehaviour for the client's tests; it is unset in normal use:
//   exit-after-reply  exit after every reply          die-after-read   the first child exits unanswered
//   die-twice         every child exits unanswered    die-loud         the same, saying so on stderr
//   hang              never answer (noting requests)  stray-line       one non-JSON line before a reply
//   double-reply      one reply written twice         missing-result   replies without `result`
//   not-ok            `ok` false with a number error  wrong-id         string-id: replies with another id
//   invalid-utf8      a reply that is not UTF-8       stderr-flood     1 MiB on stderr before each reply
//   echo              answer with the request line as received

import { createHash, randomUUID } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

const FILE_VERSION = 1;
const IDENTIFIER = /^[A-Za-z0-9._:@-]{1,128}$/;
const MAX_TOP_K = 1000;

function fail(message) {
  process.stderr.write(`memory sidecar: ${message}\n`);
  process.exit(2);
}

function parseArguments(argv) {
  const at = argv.indexOf("--data");
  if (at < 0 || at + 1 >= argv.length || !argv[at + 1]) fail("usage: memory-sidecar.mjs --data <directory>");
  return path.resolve(argv[at + 1]);
}

const dataDir = parseArguments(process.argv.slice(2));
try {
  fs.mkdirSync(dataDir, { recursive: true });
} catch (error) {
  fail(`cannot create ${dataDir}: ${error.message}`);
}

// ---------------------------------------------------------------- faults for tests

const fault = process.env.NUVRA_MEMORY_FAULT ?? "";

// Some faults strike once per data directory, so the restarted child behaves.
function firstTime(name) {
  const marker = path.join(dataDir, `.fault-${name}`);
  try {
    fs.writeFileSync(marker, "", { flag: "wx" });
    return true;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------- storage

class RequestError extends Error {}

function checkIdentifier(label, value) {
  if (typeof value !== "string" || !IDENTIFIER.test(value)) throw new RequestError(`invalid ${label}`);
  return value;
}

function agentFile(agentId) {
  const digest = createHash("sha256").update(agentId, "utf8").digest("hex");
  return path.join(dataDir, `agent-${digest}.json`);
}

function agentFiles() {
  return fs.readdirSync(dataDir).filter((name) => /^agent-[0-9a-f]{64}\.json$/.test(name));
}

function loadAgent(agentId) {
  let text;
  try {
    text = fs.readFileSync(agentFile(agentId), "utf8");
  } catch (error) {
    if (error.code === "ENOENT") return { version: FILE_VERSION, agentId, memories: [] };
    throw error;
  }
  const stored = JSON.parse(text);
  if (!stored || !Array.isArray(stored.memories)) throw new Error(`memory file of ${agentId} is damaged`);
  return stored;
}

function saveAgent(store) {
  const file = agentFile(store.agentId);
  if (store.memories.length === 0) {
    fs.rmSync(file, { force: true });
    return;
  }
  const temporary = `${file}.${process.pid}.${randomUUID()}.tmp`;
  const handle = fs.openSync(temporary, "w", 0o600);
  try {
    fs.writeFileSync(handle, JSON.stringify(store));
    fs.fsyncSync(handle);
  } finally {
    fs.closeSync(handle);
  }
  try {
    fs.renameSync(temporary, file);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

// ---------------------------------------------------------------- relevance

const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff]/u;

// Lower-case words of letters and digits, and bigrams of each run of CJK characters (a lone character
// stands for itself).
function terms(text) {
  const out = [];
  for (const run of text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []) {
    let word = "";
    let cjk = [];
    const flushWord = () => {
      if (word) out.push(word);
      word = "";
    };
    const flushCjk = () => {
      if (cjk.length === 1) out.push(cjk[0]);
      for (let i = 0; i + 1 < cjk.length; i += 1) out.push(cjk[i] + cjk[i + 1]);
      cjk = [];
    };
    for (const ch of run) {
      if (CJK.test(ch)) {
        flushWord();
        cjk.push(ch);
      } else {
        flushCjk();
        word += ch;
      }
    }
    flushWord();
    flushCjk();
  }
  return out;
}

// The share of the query's distinct terms that the memory holds, 0..1.
function relevance(queryTerms, memoryText) {
  if (queryTerms.size === 0) return 0;
  const held = new Set(terms(memoryText));
  let hits = 0;
  for (const term of queryTerms) if (held.has(term)) hits += 1;
  return hits / queryTerms.size;
}

// ---------------------------------------------------------------- actions

function topK(value, fallback) {
  if (value === undefined || value === null) return fallback;
  if (!Number.isInteger(value) || value < 1) throw new RequestError("topK must be a positive integer");
  return Math.min(value, MAX_TOP_K);
}

function newestFirst(a, b) {
  return b.updatedAt.localeCompare(a.updatedAt);
}

function view(memory, extra = {}) {
  return {
    id: memory.id,
    memory: memory.memory,
    userId: memory.userId,
    agentId: memory.agentId,
    workspaceId: memory.workspaceId ?? null,
    metadata: memory.metadata ?? {},
    createdAt: memory.createdAt,
    updatedAt: memory.updatedAt,
    ...extra,
  };
}

const actions = {
  add(request) {
    const userId = checkIdentifier("userId", request.userId);
    const agentId = checkIdentifier("agentId", request.agentId);
    const workspaceId = request.workspaceId == null ? null : checkIdentifier("workspaceId", request.workspaceId);
    if (typeof request.content !== "string" || request.content.trim() === "") {
      throw new RequestError("content must be a non-empty string");
    }
    const content = request.content.trim();
    const metadata = request.metadata && typeof request.metadata === "object" ? request.metadata : {};
    const store = loadAgent(agentId);
    const now = new Date().toISOString();
    // The same text again refreshes the stored memory instead of adding a copy.
    const same = store.memories.find(
      (m) => m.userId === userId && (m.workspaceId ?? null) === workspaceId && m.memory === content,
    );
    let event = "UPDATE";
    let memory = same;
    if (same) {
      same.updatedAt = now;
      same.metadata = metadata;
    } else {
      event = "ADD";
      memory = { id: randomUUID(), memory: content, userId, agentId, workspaceId, metadata, createdAt: now, updatedAt: now };
      store.memories.push(memory);
    }
    saveAgent(store);
    return { results: [view(memory, { event })] };
  },

  search(request) {
    const userId = checkIdentifier("userId", request.userId);
    const agentId = checkIdentifier("agentId", request.agentId);
    const workspaceId = request.workspaceId == null ? null : checkIdentifier("workspaceId", request.workspaceId);
    if (typeof request.query !== "string" || request.query.trim() === "") {
      throw new RequestError("query must be a non-empty string");
    }
    const limit = topK(request.topK, 10);
    const queryTerms = new Set(terms(request.query));
    const scored = [];
    for (const memory of loadAgent(agentId).memories) {
      if (memory.userId !== userId) continue;
      // A workspace search also sees the memories kept outside any workspace.
      if (workspaceId !== null && (memory.workspaceId ?? null) !== null && memory.workspaceId !== workspaceId) continue;
      const score = relevance(queryTerms, memory.memory);
      if (score > 0) scored.push({ memory, score });
    }
    scored.sort((a, b) => b.score - a.score || newestFirst(a.memory, b.memory));
    return { results: scored.slice(0, limit).map(({ memory, score }) => view(memory, { score: Number(score.toFixed(4)) })) };
  },

  list(request) {
    const userId = checkIdentifier("userId", request.userId);
    const agentId = checkIdentifier("agentId", request.agentId);
    const limit = topK(request.topK, 100);
    const mine = loadAgent(agentId).memories.filter((m) => m.userId === userId);
    mine.sort(newestFirst);
    return { results: mine.slice(0, limit).map((m) => view(m)) };
  },

  delete(request) {
    const userId = checkIdentifier("userId", request.userId);
    const agentId = checkIdentifier("agentId", request.agentId);
    const memoryId = checkIdentifier("memoryId", request.memoryId);
    const store = loadAgent(agentId);
    const before = store.memories.length;
    store.memories = store.memories.filter((m) => !(m.id === memoryId && m.userId === userId));
    const deleted = before !== store.memories.length;
    if (deleted) saveAgent(store);
    return { id: memoryId, deleted };
  },

  clear(request) {
    const userId = checkIdentifier("userId", request.userId);
    const agentId = checkIdentifier("agentId", request.agentId);
    const store = loadAgent(agentId);
    const before = store.memories.length;
    store.memories = store.memories.filter((m) => m.userId !== userId);
    const deleted = before - store.memories.length;
    if (deleted > 0) saveAgent(store);
    return { deleted };
  },

  clearAgent(request) {
    const agentId = checkIdentifier("agentId", request.agentId);
    const deleted = loadAgent(agentId).memories.length;
    fs.rmSync(agentFile(agentId), { force: true });
    return { deleted };
  },

  health() {
    let memories = 0;
    const files = agentFiles();
    for (const name of files) {
      try {
        const stored = JSON.parse(fs.readFileSync(path.join(dataDir, name), "utf8"));
        memories += Array.isArray(stored.memories) ? stored.memories.length : 0;
      } catch {
        // A damaged file still counts as an agent; its memories are unknown.
      }
    }
    return { status: "ok", agents: files.length, memories };
  },
};

// ---------------------------------------------------------------- protocol

function send(reply) {
  process.stdout.write(`${JSON.stringify(reply)}\n`);
}

function answer(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return { id: null, ok: false, error: "request is not valid JSON" };
  }
  if (!request || typeof request !== "object" || Array.isArray(request)) {
    return { id: null, ok: false, error: "request must be a JSON object" };
  }
  const id = request.id ?? null;
  const action = Object.hasOwn(actions, request.action) ? actions[request.action] : null;
  if (!action) return { id, ok: false, error: `unknown action: ${String(request.action)}` };
  try {
    return { id, ok: true, result: action(request) };
  } catch (error) {
    return { id, ok: false, error: error instanceof RequestError ? error.message : `memory store failed: ${error.message}` };
  }
}

// Writes the reply, bent by the fault mode when one is set.
function respond(line, reply) {
  switch (fault) {
    case "echo":
      send({ id: reply.id, ok: true, result: line });
      return;
    case "missing-result":
      send({ id: reply.id, ok: true });
      return;
    case "not-ok":
      send({ id: reply.id, ok: false, error: 42 });
      return;
    case "wrong-id":
      send({ ...reply, id: typeof reply.id === "number" ? reply.id + 1000 : 0 });
      return;
    case "string-id":
      send({ ...reply, id: String(reply.id) });
      return;
    case "stray-line":
      if (firstTime("stray-line")) process.stdout.write("memory sidecar warming up\n");
      break;
    case "double-reply":
      if (firstTime("double-reply")) send(reply);
      break;
    case "invalid-utf8":
      process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
      return;
    case "stderr-flood":
      process.stderr.write("x".repeat(1 << 20));
      break;
    default:
      break;
  }
  send(reply);
  if (fault === "exit-after-reply") process.exit(0);
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  if (line.trim() === "") return;
  switch (fault) {
    case "hang":
      // The requests it holds are noted, so tests can count how many reached a child.
      fs.appendFileSync(path.join(dataDir, ".fault-hang"), `${line}\n`);
      return;
    case "die-after-read":
      if (firstTime("die-after-read")) process.exit(3);
      break;
    case "die-twice":
      process.exit(3);
      break;
    case "die-loud":
      process.stderr.write("memory sidecar: simulated crash\n");
      process.exit(4);
      break;
    default:
      break;
  }
  respond(line, answer(line));
});
input.on("close", () => process.exit(0));
