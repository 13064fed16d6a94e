#!/usr/bin/env node
// Velthor's MCP tool script: a local stdio MCP server (JSON-RPC 2.0, one
// message per line on standard input and output) through which an agent asks
// the user's Velthor core for items, enrolls another approver device or
// prepares an SSH agent socket. Dependency-free; Node 20 or later.
//
// Every tool builds one request of the `requester` program, writes it to the
// program's standard input and answers with what the program prints:
//   request_access  -> {"domain":"realm","operation":{"access":{entries, context}}}
//   enroll_approver -> {"domain":"realm","operation":{"enrollApprover":{devicePublicKey, roles}}}
//   prepare_ssh     -> {"domain":"ssh","operation":{"prepare":{vault, item, context}}}
// The core asks an agent's request to say what (description), which model and
// where (an absolute path): request_access and prepare_ssh take a description
// and fill in, when not given, the model from the MCP client's name and version,
// the client name from the MCP client's name and the path from this server's
// working directory (defaults are cut to the core's byte limits; given texts
// over them are refused). Access is always "read".
// Exit 0: the standard output is the tool's text. Exit 1: an error result whose
// text is the program's "velthor-error: <word>" line. The program is the
// bundle's bin/requester, found from this file's real path
// (<bundle>/share/velthor/velthor-mcp.mjs): no PATH lookup, no shell, no
// environment override. The requester waits up to 905 s for the user; this
// server never stops it sooner (its own backstop is requesterBackstopMs), and a
// client's notifications/cancelled for a running call stops that requester. The
// request the requester handed to the core stays pending there until the user
// decides it or it expires: the core keeps no tie to the requester's process.
//
// Progress: many clients give up on a tool call after 60 s unless the server
// reports progress. A tools/call whose params._meta.progressToken is a string
// or an integer gets a notifications/progress with that token every 10 s while
// its requester runs (the progress counts the reports; no total), and none once
// the call has been answered or cancelled. VELTHOR_MCP_PROGRESS_INTERVAL_MS
// (whole milliseconds, 1 to 60000) sets another interval; the tests use it.
//
// Protocol notes: requests get exactly one response; notifications (no "id")
// never get one; a line that is not JSON gets -32700 with id null; anything that
// is not a request object (batches included, which MCP does not use) gets
// -32600; unknown methods -32601; bad tools/call parameters (unknown tool, no
// name, arguments that are not an object) -32602. Arguments that do not meet a
// tool's schema give an error result, so the agent can correct them.
// Logging goes to standard error only and names methods and tools, never
// arguments or results (they may hold item values).

import { spawn } from "node:child_process";
import { realpathSync } from "node:fs";
import { dirname, resolve } from "node:path";
import process from "node:process";
import { fileURLToPath } from "node:url";

const serverVersion = "3.0.0";
const supportedProtocolVersions = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"];
const maximumLineBytes = 4 * 1024 * 1024;
const maximumRequestBytes = 16384; // what the requester accepts
const maximumReplyBytes = 4 * 1024 * 1024; // the core answers a requester at most 2 MiB
const maximumErrorBytes = 4096;
const requesterBackstopMs = 930 * 1000; // longer than the requester's own 905 s
const progressIntervalMs = progressInterval(process.env.VELTHOR_MCP_PROGRESS_INTERVAL_MS);
const progressMessage = "Waiting for Velthor's answer.";

const setupRequestMarker = "VELTHOR_SETUP_REQUEST";

// The access rules of the request token: 1 to 8 entries, each vault and item
// name 1 to 512 bytes of UTF-8, no vault and item pair twice.
const maximumAccessEntries = 8;
const maximumNameBytes = 512;

// UTF-8 byte limits of the context texts, as the request token checks them.
const contextLimits = {
  clientName: 64,
  description: 384,
  destination: 256,
  model: 128,
  path: 256,
  sessionTitle: 96,
  sshOperation: 256,
};

// The progress interval: the setting's whole milliseconds when it is 1 to
// 60000, else 10 s.
function progressInterval(setting) {
  const defaultMs = 10 * 1000;
  if (typeof setting !== "string" || !/^[1-9][0-9]{0,4}$/.test(setting)) return defaultMs;
  const value = Number(setting);
  return value <= 60 * 1000 ? value : defaultMs;
}

function log(message) {
  process.stderr.write(`velthor-mcp: ${message}\n`);
}

function requesterPath() {
  const script = realpathSync(fileURLToPath(import.meta.url));
  return resolve(dirname(script), "..", "..", "bin", "requester");
}

// ---------------------------------------------------------------------------
// Setup requests, read exactly as the app reads a pasted one: the line after the
// first marker line, else the whole text; an object with a text
// devicePublicKey, protocolVersion 3 and a list of texts holding "approver".

const newlineCharacters = /[\n\v\f\r\u0085\u2028\u2029]/u;
const horizontalSpace = /^[\t\p{Zs}]+|[\t\p{Zs}]+$/gu;
const spaceAndNewlines = /^[\t\p{Zs}\n\v\f\r\u0085\u2028\u2029]+|[\t\p{Zs}\n\v\f\r\u0085\u2028\u2029]+$/gu;

// A lone surrogate (in JavaScript text, or written as a "\ud800" escape in
// JSON) is no Unicode text: the app's JSON reader refuses it.
const loneSurrogate = /\p{Cs}/u;

// True when every text of a parsed JSON value, member names included, is
// Unicode text.
function holdsOnlyUnicodeText(value) {
  if (typeof value === "string") return !loneSurrogate.test(value);
  if (Array.isArray(value)) return value.every(holdsOnlyUnicodeText);
  if (value !== null && typeof value === "object") {
    return Object.entries(value).every(([name, member]) => !loneSurrogate.test(name) && holdsOnlyUnicodeText(member));
  }
  return true;
}

function decodeSetupRequest(candidate) {
  let value;
  try {
    value = JSON.parse(candidate);
  } catch {
    return null;
  }
  if (!holdsOnlyUnicodeText(value)) return null;
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const { devicePublicKey, protocolVersion, roles } = value;
  if (typeof devicePublicKey !== "string" || typeof protocolVersion !== "number" || !Array.isArray(roles)) return null;
  if (!roles.every((role) => typeof role === "string")) return null;
  if (protocolVersion !== 3 || !roles.includes("approver")) return null;
  return { devicePublicKey, roles };
}

function parseSetupRequest(text) {
  const pieces = text.split(newlineCharacters).map((piece) => piece.replace(horizontalSpace, ""));
  const marker = pieces.indexOf(setupRequestMarker);
  if (marker >= 0 && marker + 1 < pieces.length) return decodeSetupRequest(pieces[marker + 1]);
  return decodeSetupRequest(text.replace(spaceAndNewlines, ""));
}

// ---------------------------------------------------------------------------
// Tools.

class ArgumentError extends Error {}

function utf8Length(text) {
  return Buffer.byteLength(text, "utf8");
}

// A text argument: absent (undefined) when optional and not given, else a
// string of 1 (0 with allowEmpty) to `limit` UTF-8 bytes without NUL.
function textArgument(args, name, { required = false, limit = 1024, allowEmpty = false } = {}) {
  const value = args[name];
  if (value === undefined || value === null) {
    if (required) throw new ArgumentError(`"${name}" is required.`);
    return undefined;
  }
  if (typeof value !== "string") throw new ArgumentError(`"${name}" must be a string.`);
  if ((value.length === 0 && !allowEmpty) || utf8Length(value) > limit || value.includes("\u0000")) {
    throw new ArgumentError(`"${name}" must have 1 to ${limit} bytes of text.`);
  }
  return value;
}

// A default text cut to `limit` UTF-8 bytes at a character boundary.
function fit(text, limit) {
  let out = "";
  for (const character of text) {
    if (utf8Length(out + character) > limit) break;
    out += character;
  }
  return out;
}

// The context of an access or SSH request: the given texts, with the model, the
// client name and the working directory filled in from the session.
function requestContext(args, session, extraNames = []) {
  const context = {};
  const clientName = textArgument(args, "clientName", { limit: contextLimits.clientName });
  const fallbackClient = session.clientName ? fit(session.clientName, contextLimits.clientName) : "";
  if (clientName !== undefined) context.clientName = clientName;
  else if (fallbackClient) context.clientName = fallbackClient;
  context.description = textArgument(args, "description", { required: true, limit: contextLimits.description });
  for (const name of extraNames) {
    const value = textArgument(args, name, { limit: contextLimits[name] });
    if (value !== undefined) context[name] = value;
  }
  const model = textArgument(args, "model", { limit: contextLimits.model });
  const fallbackModel = fit(session.clientLabel || "unknown", contextLimits.model);
  context.model = model ?? (fallbackModel || "unknown");
  const path = textArgument(args, "path", { limit: contextLimits.path });
  if (path !== undefined && !path.startsWith("/")) throw new ArgumentError(`"path" must be an absolute path.`);
  context.path = path ?? fit(process.cwd(), contextLimits.path);
  const sessionTitle = textArgument(args, "sessionTitle", { limit: contextLimits.sessionTitle });
  if (sessionTitle !== undefined) context.sessionTitle = sessionTitle;
  return context;
}

const contextProperties = {
  description: {
    type: "string",
    description: "Why you need this, shown to the user who approves (what you are about to do with it).",
  },
  clientName: { type: "string", description: "The name of your agent application. Optional." },
  model: { type: "string", description: "The name of the model making the request. Optional." },
  path: {
    type: "string",
    description: "The absolute path of the project you work in. Optional; defaults to this server's working directory.",
  },
  sessionTitle: { type: "string", description: "The title of your session. Optional." },
};

// What each tool does to its environment, as MCP clients read it: every call
// makes something new in the user's own Velthor and nothing else (an access
// request for the user to decide, an enrollment for a device, an SSH agent
// socket); nothing is changed or removed, and a second call makes another one.
const requestAnnotations = Object.freeze({
  readOnlyHint: false,
  destructiveHint: false,
  idempotentHint: false,
  openWorldHint: false,
});

const tools = [
  {
    name: "request_access",
    title: "Request access to 1Password items",
    description:
      "Ask the user, through Velthor, for read access to items in their 1Password vaults. The user approves or " +
      "rejects on an approver device; once approved the item values are returned. Waits up to 15 minutes for the " +
      "user's decision. Cancelling the call ends only this wait: the request stays pending in Velthor until the " +
      "user decides it or it expires, and a new call makes a new request.",
    annotations: requestAnnotations,
    inputSchema: {
      type: "object",
      properties: {
        entries: {
          type: "array",
          minItems: 1,
          maxItems: maximumAccessEntries,
          description:
            "The items to read (1 to 8, each item once), each named by its vault and item (names or identifiers).",
          items: {
            type: "object",
            properties: {
              vault: { type: "string", minLength: 1, description: "The vault's name or identifier (at most 512 bytes)." },
              item: { type: "string", minLength: 1, description: "The item's name or identifier (at most 512 bytes)." },
            },
            required: ["vault", "item"],
          },
        },
        ...contextProperties,
      },
      required: ["entries", "description"],
    },
    build(args, session) {
      if (!Array.isArray(args.entries) || args.entries.length === 0 || args.entries.length > maximumAccessEntries) {
        throw new ArgumentError(`"entries" must be a list of 1 to ${maximumAccessEntries} {vault, item}.`);
      }
      const pairs = new Set();
      const entries = args.entries.map((entry) => {
        if (entry === null || typeof entry !== "object" || Array.isArray(entry)) {
          throw new ArgumentError(`Each entry must be an object {vault, item}.`);
        }
        const item = textArgument(entry, "item", { required: true, limit: maximumNameBytes });
        const vault = textArgument(entry, "vault", { required: true, limit: maximumNameBytes });
        if (loneSurrogate.test(item) || loneSurrogate.test(vault)) {
          throw new ArgumentError(`"vault" and "item" must be Unicode text.`);
        }
        const pair = JSON.stringify([vault, item]);
        if (pairs.has(pair)) throw new ArgumentError(`Each vault and item may be asked for once.`);
        pairs.add(pair);
        return { item, permission: "read", vault };
      });
      return { domain: "realm", operation: { access: { entries, context: requestContext(args, session) } } };
    },
  },
  {
    name: "enroll_approver",
    title: "Enroll an approver device",
    description:
      "Issue a Velthor enrollment for another device from the setup request the user copied on it (the text with " +
      "the line VELTHOR_SETUP_REQUEST, or its JSON). Returns the enrollment JSON: reply with only that JSON so the " +
      "user can paste it into Velthor on the new device.",
    annotations: requestAnnotations,
    inputSchema: {
      type: "object",
      properties: {
        setupRequest: {
          type: "string",
          description: "The setup request exactly as the user pasted it.",
        },
      },
      required: ["setupRequest"],
    },
    build(args) {
      const text = textArgument(args, "setupRequest", { required: true, limit: maximumRequestBytes, allowEmpty: true });
      const request = parseSetupRequest(text);
      if (request === null) {
        throw new ArgumentError(
          "This is not a Velthor setup request for an approver. Ask the user to copy the setup request on the new " +
            "device again and paste all of it.",
        );
      }
      return {
        domain: "realm",
        operation: { enrollApprover: { devicePublicKey: request.devicePublicKey, roles: request.roles } },
      };
    },
  },
  {
    name: "prepare_ssh",
    title: "Prepare an SSH agent socket",
    description:
      "Ask Velthor for an SSH agent socket that signs with one SSH key item of the user's 1Password vaults. Each " +
      "signature made through it is approved by the user. Returns what Velthor answers (the socket to use as " +
      "SSH_AUTH_SOCK).",
    annotations: requestAnnotations,
    inputSchema: {
      type: "object",
      properties: {
        vault: { type: "string", description: "The vault identifier of the SSH key item." },
        item: { type: "string", description: "The item identifier of the SSH key item." },
        ...contextProperties,
        sshOperation: { type: "string", description: "The SSH command you will run, for example git push. Optional." },
        destination: { type: "string", description: "The host you will connect to. Optional." },
      },
      required: ["vault", "item", "description"],
    },
    build(args, session) {
      const vault = textArgument(args, "vault", { required: true });
      const item = textArgument(args, "item", { required: true });
      const context = requestContext(args, session, ["destination", "sshOperation"]);
      return { domain: "ssh", operation: { prepare: { vault, item, context } } };
    },
  },
];

const toolsByName = new Map(tools.map((tool) => [tool.name, tool]));

function textResult(text, isError = false) {
  const result = { content: [{ type: "text", text }] };
  if (isError) result.isError = true;
  return result;
}

// Runs the requester with one request; resolves to a tool result. `signal`
// stops it (the result is then dropped by the caller).
function runRequester(request, signal) {
  return new Promise((resolvePromise) => {
    let child;
    try {
      child = spawn(requesterPath(), [], { stdio: ["pipe", "pipe", "pipe"], shell: false });
    } catch {
      log("requester could not be started");
      resolvePromise(textResult("velthor-error: unavailable", true));
      return;
    }
    const output = [];
    let outputBytes = 0;
    let errorText = "";
    let overflow = false;
    let settled = false;
    const finish = (result) => {
      if (settled) return;
      settled = true;
      clearTimeout(backstop);
      signal.removeEventListener("abort", stop);
      resolvePromise(result);
    };
    const stop = () => {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    };
    const backstop = setTimeout(() => {
      log("requester ran past its deadline; stopping it");
      stop();
    }, requesterBackstopMs);
    signal.addEventListener("abort", stop);

    child.stdout.on("data", (chunk) => {
      outputBytes += chunk.length;
      if (outputBytes > maximumReplyBytes) {
        overflow = true;
        stop();
        return;
      }
      output.push(chunk);
    });
    child.stderr.on("data", (chunk) => {
      if (errorText.length < maximumErrorBytes) errorText += chunk.toString("utf8");
    });
    child.stdin.on("error", () => {}); // a requester that exits early closes its input
    child.on("error", (error) => {
      log(`requester could not be started (${error.code ?? "error"})`);
      finish(textResult("velthor-error: unavailable", true));
    });
    child.on("close", (code, signalName) => {
      if (settled) return;
      if (overflow) {
        log("requester reply too large");
        finish(textResult("velthor-error: invalid", true));
      } else if (code === 0) {
        finish(textResult(Buffer.concat(output).toString("utf8")));
      } else if (code === 1) {
        const line = errorText.split("\n").find((candidate) => /^velthor-error: [a-z]+$/.test(candidate));
        log(`requester failed (${line ?? "no error line"})`);
        finish(textResult(line ?? "velthor-error: unavailable", true));
      } else {
        log(`requester ended with ${signalName ?? `status ${code}`}`);
        finish(textResult("velthor-error: unavailable", true));
      }
    });
    child.stdin.end(Buffer.from(JSON.stringify(request), "utf8"));
  });
}

// ---------------------------------------------------------------------------
// The JSON-RPC session.

const session = {
  clientName: "",
  clientLabel: "",
  running: new Map(), // request id key -> AbortController of a tools/call
};

function send(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

function sendError(id, code, message) {
  send({ jsonrpc: "2.0", id, error: { code, message } });
}

function idKey(id) {
  return `${typeof id}:${id}`;
}

function isValidId(id) {
  return typeof id === "string" || (typeof id === "number" && Number.isFinite(id));
}

function initialize(params) {
  const requested = params?.protocolVersion;
  const protocolVersion = supportedProtocolVersions.includes(requested) ? requested : supportedProtocolVersions[0];
  const info = params?.clientInfo;
  if (info && typeof info.name === "string") {
    session.clientName = info.name;
    session.clientLabel = typeof info.version === "string" ? `${info.name} ${info.version}` : info.name;
  }
  return {
    protocolVersion,
    capabilities: { tools: { listChanged: false } },
    serverInfo: { name: "velthor", title: "Velthor", version: serverVersion },
    instructions:
      "Velthor asks the user to approve each request. request_access returns 1Password item values once approved.",
  };
}

// The progress token a request asks to be told progress under: its
// params._meta.progressToken when that is a string or an integer.
function progressTokenOf(params) {
  const meta = params._meta;
  if (meta === null || typeof meta !== "object" || Array.isArray(meta)) return undefined;
  const token = meta.progressToken;
  return typeof token === "string" || Number.isInteger(token) ? token : undefined;
}

// Reports progress under `progressToken` every progressIntervalMs until the
// function it returns is called or `signal` aborts (a cancelled call is no
// longer in progress, even while its requester is still ending).
function reportProgress(progressToken, signal) {
  let progress = 0;
  const timer = setInterval(() => {
    progress += 1;
    send({ jsonrpc: "2.0", method: "notifications/progress", params: { progressToken, progress, message: progressMessage } });
  }, progressIntervalMs);
  const stop = () => {
    clearInterval(timer);
    signal.removeEventListener("abort", stop);
  };
  signal.addEventListener("abort", stop);
  return stop;
}

async function callTool(id, params) {
  if (params === null || typeof params !== "object" || Array.isArray(params) || typeof params.name !== "string") {
    sendError(id, -32602, "Invalid params: tools/call needs a tool name.");
    return;
  }
  const tool = toolsByName.get(params.name);
  if (!tool) {
    sendError(id, -32602, `Invalid params: unknown tool ${JSON.stringify(params.name)}.`);
    return;
  }
  const args = params.arguments ?? {};
  if (args === null || typeof args !== "object" || Array.isArray(args)) {
    sendError(id, -32602, "Invalid params: arguments must be an object.");
    return;
  }
  let request;
  try {
    request = tool.build(args, session);
  } catch (error) {
    if (!(error instanceof ArgumentError)) throw error;
    log(`${tool.name}: arguments refused`);
    send({ jsonrpc: "2.0", id, result: textResult(`Invalid arguments: ${error.message}`, true) });
    return;
  }
  if (utf8Length(JSON.stringify(request)) > maximumRequestBytes) {
    log(`${tool.name}: request too large`);
    send({ jsonrpc: "2.0", id, result: textResult("Invalid arguments: the request is larger than 16384 bytes.", true) });
    return;
  }
  const key = idKey(id);
  if (session.running.has(key)) {
    sendError(id, -32600, "Invalid Request: this id is already in use.");
    return;
  }
  const controller = new AbortController();
  session.running.set(key, controller);
  log(`${tool.name}: started`);
  const progressToken = progressTokenOf(params);
  const stopProgress = progressToken === undefined ? () => {} : reportProgress(progressToken, controller.signal);
  let result;
  try {
    result = await runRequester(request, controller.signal);
  } finally {
    stopProgress();
  }
  session.running.delete(key);
  if (controller.signal.aborted) {
    log(`${tool.name}: cancelled`);
    return; // a cancelled request gets no response
  }
  log(`${tool.name}: ${result.isError ? "failed" : "done"}`);
  send({ jsonrpc: "2.0", id, result });
}

function handleNotification(method, params) {
  if (method === "notifications/cancelled") {
    const requestId = params?.requestId;
    if (!isValidId(requestId)) return;
    const controller = session.running.get(idKey(requestId));
    if (controller) controller.abort();
  }
  // notifications/initialized and anything else: nothing to do.
}

function handleMessage(message) {
  if (message === null || typeof message !== "object" || Array.isArray(message)) {
    sendError(null, -32600, "Invalid Request");
    return;
  }
  const hasId = Object.hasOwn(message, "id");
  if (message.jsonrpc !== "2.0" || (hasId && !isValidId(message.id))) {
    sendError(hasId && isValidId(message.id) ? message.id : null, -32600, "Invalid Request");
    return;
  }
  if (!Object.hasOwn(message, "method")) {
    return; // a response from the client: this server sends no requests
  }
  if (typeof message.method !== "string") {
    sendError(hasId ? message.id : null, -32600, "Invalid Request");
    return;
  }
  const { method, params } = message;
  if (!hasId) {
    handleNotification(method, params);
    return;
  }
  const id = message.id;
  switch (method) {
    case "initialize":
      send({ jsonrpc: "2.0", id, result: initialize(params) });
      log("initialized");
      return;
    case "ping":
      send({ jsonrpc: "2.0", id, result: {} });
      return;
    case "tools/list":
      send({
        jsonrpc: "2.0",
        id,
        result: {
          tools: tools.map(({ name, title, description, inputSchema, annotations }) => ({
            name,
            title,
            description,
            inputSchema,
            annotations,
          })),
        },
      });
      return;
    case "tools/call":
      callTool(id, params).catch((error) => {
        session.running.delete(idKey(id));
        log(`tools/call failed (${error?.name ?? "error"})`);
        sendError(id, -32603, "Internal error");
      });
      return;
    default:
      sendError(id, -32601, `Method not found: ${method}`);
  }
}

function handleLine(line) {
  const text = line.endsWith("\r") ? line.slice(0, -1) : line;
  if (text.trim() === "") return;
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    sendError(null, -32700, "Parse error");
    return;
  }
  handleMessage(message);
}

function refuseLongLine() {
  log("message too large; dropped");
  sendError(null, -32700, "Parse error: message too large");
}

function main() {
  let pending = [];
  let pendingBytes = 0;
  let discarding = false; // inside a line longer than maximumLineBytes
  process.stdin.on("data", (chunk) => {
    let start = 0;
    for (let at = chunk.indexOf(10); at !== -1; at = chunk.indexOf(10, start)) {
      const piece = chunk.subarray(start, at);
      start = at + 1;
      if (discarding) {
        discarding = false;
        continue;
      }
      const lineBytes = pendingBytes + piece.length;
      pending.push(piece);
      const line = lineBytes > maximumLineBytes ? null : Buffer.concat(pending).toString("utf8");
      pending = [];
      pendingBytes = 0;
      if (line === null) refuseLongLine();
      else handleLine(line);
    }
    const rest = chunk.subarray(start);
    if (discarding || rest.length === 0) return;
    pendingBytes += rest.length;
    if (pendingBytes > maximumLineBytes) {
      refuseLongLine();
      pending = [];
      pendingBytes = 0;
      discarding = true;
      return;
    }
    pending.push(Buffer.from(rest));
  });
  process.stdin.on("end", () => {
    if (!discarding && pendingBytes > 0) handleLine(Buffer.concat(pending).toString("utf8"));
    // The client is gone: stop what still runs; Node exits once the requesters have ended.
    for (const controller of session.running.values()) controller.abort();
  });
  process.stdout.on("error", () => process.exit(0)); // the client closed its end
}

main();
