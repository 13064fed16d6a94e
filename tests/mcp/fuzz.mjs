// Fuzzes the MCP tool script's input: JSON-RPC lines on its standard input.
//
//   node tests/mcp/fuzz.mjs --corpus DIR [--seconds N] [--findings DIR] [--seed S]
//   node tests/mcp/fuzz.mjs --replay DIR
//
// Each corpus file is one session: JSON lines as a client sends them. A run
// starts the script (a copy in a throw-away bundle, with the stand-in requester
// echoing each request back as its reply), writes it a batch of sessions whose
// lines are mutated (bytes flipped, inserted, cut, spliced between sessions,
// JSON values swapped for hostile ones), closes its input and checks what came
// back. --replay sends each corpus file once, unmutated.
//
// What must hold for any input: the script exits 0 once its input ends, within
// 20 s; every line it writes is one JSON-RPC 2.0 response (an object with
// jsonrpc "2.0", an id that is a string, a number or null, and exactly one of
// result or error, an error with an integer code and a text message) or one
// progress notification (method "notifications/progress", no id, a string or
// integer progressToken, a number progress and a text message); no
// internal error (-32603: an exception the script did not expect); nothing on
// standard error that looks like an uncaught exception. A batch that breaks one
// of these is saved in the findings folder and the run exits 1.
//
// At the end it prints "stat::number_of_executed_units: <lines sent>", the
// line scripts/fuzz reads for its table.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import process from "node:process";

import { makeBundle } from "./harness.mjs";

function parseArguments(argv) {
  const options = { seconds: 60, findings: null, corpus: null, replay: false, seed: Date.now() >>> 0 };
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case "--corpus": options.corpus = value; i++; break;
      case "--replay": options.corpus = value; options.replay = true; i++; break;
      case "--seconds": options.seconds = Number(value); i++; break;
      case "--findings": options.findings = value; i++; break;
      case "--seed": options.seed = Number(value) >>> 0; i++; break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!options.corpus || !(options.seconds > 0)) {
    throw new Error("usage: fuzz.mjs --corpus DIR [--seconds N] [--findings DIR] [--seed S] | --replay DIR");
  }
  return options;
}

// xorshift32: a seeded generator, so a run can be repeated with --seed.
function makeRandom(seed) {
  let state = seed || 1;
  const next = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state;
  };
  return { below: (n) => next() % n, pick: (list) => list[next() % list.length] };
}

const hostileValues = [
  null, true, false, 0, -1, 1.5, 2 ** 53 + 1, -0, 1e308, "", " ", "\u0000", "\ud800", "\u202e",
  "x".repeat(70000), "é".repeat(3000), [], {}, [[[[[]]]]], { __proto__: null }, { toString: 1 },
  { constructor: "x" }, ["a", 1, null], { vault: "", item: "" }, "../../etc/passwd", "$(id)",
];
const hostileTokens = ["{", "}", "[", "]", "\"", ",", ":", "\\", "\\u0000", "null", "1e999", "-", "\r", "\t",
  "[".repeat(3000), "{\"a\":".repeat(1000), "\"__proto__\"", "\ud83d\ude00"];

function mutateJson(line, random) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    return line;
  }
  // Walk to a random container and change one of its members.
  let holder = { root: value };
  let key = "root";
  for (let depth = 0; depth < 6; depth++) {
    const current = holder[key];
    if (current === null || typeof current !== "object") break;
    const keys = Object.keys(current);
    if (keys.length === 0 || random.below(3) === 0) break;
    holder = current;
    key = random.pick(keys);
  }
  switch (random.below(4)) {
    case 0: delete holder[key]; break;
    case 1: if (holder[key] !== null && typeof holder[key] === "object") holder[key][random.pick(["__proto__", "constructor", "name", "arguments", "x"])] = random.pick(hostileValues); break;
    default: holder[key] = random.pick(hostileValues);
  }
  return JSON.stringify(holder.root ?? null);
}

function mutateLine(line, sessions, random) {
  const bytes = Buffer.from(line, "utf8");
  switch (random.below(7)) {
    case 0: // flip bytes
      for (let n = 1 + random.below(4); n > 0 && bytes.length > 0; n--) bytes[random.below(bytes.length)] = random.below(256);
      return bytes.toString("latin1");
    case 1: { // insert a token
      const at = random.below(line.length + 1);
      return line.slice(0, at) + random.pick(hostileTokens) + line.slice(at);
    }
    case 2: { // cut a range
      const from = random.below(line.length + 1);
      return line.slice(0, from) + line.slice(from + random.below(line.length - from + 1));
    }
    case 3: { // splice with a line of another session
      const other = random.pick(random.pick(sessions));
      return line.slice(0, random.below(line.length + 1)) + other.slice(random.below(other.length + 1));
    }
    default:
      return mutateJson(line, random);
  }
}

function mutateSession(session, sessions, random) {
  const lines = session.slice();
  for (let n = 1 + random.below(3); n > 0; n--) {
    const at = random.below(lines.length);
    lines[at] = mutateLine(lines[at], sessions, random);
  }
  if (random.below(4) === 0) lines.push(mutateLine(random.pick(random.pick(sessions)), sessions, random));
  return lines;
}

function checkProgress(message) {
  const names = Object.keys(message).sort().join(",");
  if (names !== "jsonrpc,method,params") return "a progress notification with other members";
  const { params } = message;
  if (params === null || typeof params !== "object" || Array.isArray(params)) return "a progress notification without params";
  const { progressToken, progress } = params;
  if (typeof progressToken !== "string" && !Number.isInteger(progressToken)) return "a progress token of another type";
  if (typeof progress !== "number" || typeof params.message !== "string") return "a malformed progress notification";
  return null;
}

function checkResponse(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return "an output line is not JSON";
  }
  if (message === null || typeof message !== "object" || Array.isArray(message)) return "an output line is not an object";
  if (message.jsonrpc !== "2.0") return "a response without jsonrpc 2.0";
  if (message.method === "notifications/progress") return checkProgress(message);
  if (!["string", "number"].includes(typeof message.id) && message.id !== null) return "a response id of another type";
  if (Object.hasOwn(message, "result") === Object.hasOwn(message, "error")) return "a response needs exactly one of result and error";
  if (message.error) {
    if (!Number.isInteger(message.error.code) || typeof message.error.message !== "string") return "a malformed error";
    if (message.error.code === -32603) return "an internal error (an exception the script did not expect)";
  }
  return null;
}

const uncaught = /TypeError|RangeError|ReferenceError|SyntaxError|Uncaught|\n\s+at |heap out of memory/;

// Runs the script over the given lines; answers a problem text or null.
function runBatch(script, lines) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [script], {
      // Progress every millisecond, so that calls with a progress token report some.
      env: { ...process.env, STANDIN_MODE: "echo", VELTHOR_MCP_PROGRESS_INTERVAL_MS: "1" },
      stdio: ["pipe", "pipe", "pipe"],
    });
    let stdout = "";
    let stderr = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (text) => { stdout += text; });
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text) => { stderr += text; });
    child.stdin.on("error", () => {});
    const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      if (signal === "SIGKILL") return resolve("the script did not exit within 20 s of its input's end");
      if (code !== 0) return resolve(`the script exited with ${code ?? signal}: ${stderr.slice(-2000)}`);
      if (uncaught.test(stderr)) return resolve(`an uncaught exception: ${stderr.slice(-2000)}`);
      const output = stdout.split("\n");
      if (output.pop() !== "") return resolve("the output does not end with a newline");
      for (const line of output) {
        const problem = checkResponse(line);
        if (problem) return resolve(`${problem}: ${line.slice(0, 500)}`);
      }
      resolve(null);
    });
    child.stdin.end(lines.map((line) => `${line}\n`).join(""));
  });
}

function loadSessions(dir) {
  return readdirSync(dir).sort().map((name) => ({
    name,
    lines: readFileSync(join(dir, name), "utf8").split("\n").filter((line) => line !== ""),
  })).filter((session) => session.lines.length > 0);
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const corpus = loadSessions(options.corpus);
  if (corpus.length === 0) throw new Error(`no sessions in ${options.corpus}`);
  const bundle = makeBundle();
  let sent = 0;
  let batches = 0;
  let failure = null;
  try {
    if (options.replay) {
      for (const session of corpus) {
        const problem = await runBatch(bundle.script, session.lines);
        sent += session.lines.length;
        if (problem) {
          failure = { problem, lines: session.lines, name: session.name };
          break;
        }
      }
    } else {
      const random = makeRandom(options.seed);
      const sessions = corpus.map((session) => session.lines);
      const deadline = Date.now() + options.seconds * 1000;
      console.log(`mcp fuzz: seed ${options.seed}, ${sessions.length} sessions, ${options.seconds} s`);
      while (Date.now() < deadline) {
        const lines = [];
        for (let n = 0; n < 16; n++) lines.push(...mutateSession(random.pick(sessions), sessions, random));
        const problem = await runBatch(bundle.script, lines);
        sent += lines.length;
        batches++;
        if (problem) {
          failure = { problem, lines, name: `crash-${batches}` };
          break;
        }
      }
    }
  } finally {
    bundle.remove();
  }
  console.log(`mcp fuzz: ${batches} batches`);
  console.log(`stat::number_of_executed_units: ${sent}`);
  if (failure) {
    console.log(`==ERROR: ${failure.problem.slice(0, 2000)}`);
    if (options.findings) {
      mkdirSync(options.findings, { recursive: true });
      writeFileSync(join(options.findings, failure.name), failure.lines.map((line) => `${line}\n`).join(""));
      console.log(`saved ${join(options.findings, failure.name)}`);
    }
    process.exitCode = 1;
  }
}

main().catch((error) => {
  console.error(error?.message ?? error);
  process.exitCode = 2;
});
