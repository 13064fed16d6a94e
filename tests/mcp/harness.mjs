// Shared pieces of the MCP tool script's tests: a throw-away bundle holding a
// copy of the script (share/velthor/velthor-mcp.mjs) and the stand-in requester
// (bin/requester), and a session that speaks raw JSON lines to the script.
import { spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import process from "node:process";
import { fileURLToPath } from "node:url";

export const sourceScript = fileURLToPath(new URL("../../share/velthor-mcp.mjs", import.meta.url));
const standIn = fileURLToPath(new URL("./standin-requester.sh", import.meta.url));
export const toolRequests = JSON.parse(
  readFileSync(fileURLToPath(new URL("./tool_requests.json", import.meta.url)), "utf8"),
);
export const setupRequestCases = JSON.parse(
  readFileSync(fileURLToPath(new URL("./setup_request_cases.json", import.meta.url)), "utf8"),
);

// A bundle in a new temporary folder; `remove()` deletes it.
export function makeBundle({ withRequester = true } = {}) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), "velthor-mcp-test-")));
  mkdirSync(join(root, "share", "velthor"), { recursive: true });
  mkdirSync(join(root, "bin"));
  const script = join(root, "share", "velthor", "velthor-mcp.mjs");
  copyFileSync(sourceScript, script);
  if (withRequester) {
    copyFileSync(standIn, join(root, "bin", "requester"));
    chmodSync(join(root, "bin", "requester"), 0o755);
  }
  return { root, script, remove: () => rmSync(root, { recursive: true, force: true }) };
}

// The official MCP SDK's client (pinned in package.json, installed by
// scripts/setup): `sdk` is null and `skip` says why when it is not installed,
// which under CI=true is an error instead.
export async function loadSdk() {
  try {
    const [{ Client }, { StdioClientTransport }] = await Promise.all([
      import("@modelcontextprotocol/sdk/client/index.js"),
      import("@modelcontextprotocol/sdk/client/stdio.js"),
    ]);
    return { sdk: { Client, StdioClientTransport }, skip: false };
  } catch (error) {
    if (process.env.CI === "true") throw new Error(`@modelcontextprotocol/sdk is not installed: ${error.message}`);
    return { sdk: null, skip: "@modelcontextprotocol/sdk is not installed (run scripts/setup)" };
  }
}

// An SDK client connected over stdio to `script` run by this node.
export async function connectSdkClient(sdk, script, { env = {}, cwd } = {}) {
  const client = new sdk.Client({ name: "sdk-test-client", version: "0.1" });
  const transport = new sdk.StdioClientTransport({
    command: process.execPath,
    args: [script],
    env: { ...process.env, ...env },
    cwd,
    stderr: "pipe",
  });
  await client.connect(transport);
  return client;
}

export const initializeParams = {
  protocolVersion: "2025-06-18",
  capabilities: {},
  clientInfo: { name: "test-agent", version: "1.2" },
};

export class RawSession {
  constructor(script, { env = {}, cwd } = {}) {
    this.child = spawn(process.execPath, [script], {
      cwd,
      env: { ...process.env, ...env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.lines = [];
    this.waiters = [];
    this.stderr = "";
    this.rawStdout = "";
    this.nextId = 1000;
    let partial = "";
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (text) => {
      this.rawStdout += text;
      partial += text;
      let at;
      while ((at = partial.indexOf("\n")) !== -1) {
        this.lines.push(partial.slice(0, at));
        partial = partial.slice(at + 1);
      }
      this.flush();
    });
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (text) => {
      this.stderr += text;
    });
    this.exited = new Promise((resolve) => {
      this.child.on("close", (code, signal) => {
        this.closed = true;
        this.flush();
        resolve({ code, signal });
      });
    });
  }

  flush() {
    while (this.waiters.length > 0 && (this.lines.length > 0 || this.closed)) {
      const waiter = this.waiters.shift();
      if (this.lines.length > 0) waiter.resolve(JSON.parse(this.lines.shift()));
      else waiter.reject(new Error(`the script ended; stderr:\n${this.stderr}`));
    }
  }

  send(message) {
    this.child.stdin.write(`${typeof message === "string" ? message : JSON.stringify(message)}\n`);
  }

  // The next message the script writes.
  next() {
    return new Promise((resolve, reject) => {
      this.waiters.push({ resolve, reject });
      this.flush();
    });
  }

  async request(method, params, id = this.nextId++) {
    const message = { jsonrpc: "2.0", id, method };
    if (params !== undefined) message.params = params;
    this.send(message);
    return this.next();
  }

  async initialize() {
    const reply = await this.request("initialize", initializeParams);
    this.send({ jsonrpc: "2.0", method: "notifications/initialized" });
    return reply;
  }

  async callTool(name, args) {
    return this.request("tools/call", { name, arguments: args });
  }

  // Ends the input and waits for the script to exit; the messages left unread.
  async close() {
    this.child.stdin.end();
    const status = await this.exited;
    return { ...status, unread: this.lines.map((line) => JSON.parse(line)) };
  }
}
