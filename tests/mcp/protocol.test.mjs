// The MCP tool script driven with raw JSON lines: the JSON-RPC rules, the tool
// list, what each tool writes to the requester and how its answers come back,
// and cancellation.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as delay } from "node:timers/promises";

import { RawSession, initializeParams, makeBundle, setupRequestCases, toolRequests } from "./harness.mjs";

const bundle = makeBundle();
after(() => bundle.remove());

describe("JSON-RPC", () => {
  test("each request gets its one answer in order; notifications and client responses get none", async () => {
    const session = new RawSession(bundle.script, { env: { STANDIN_MODE: "echo" } });
    // [line sent, expected answer or null for none]
    const exchange = [
      [{ jsonrpc: "2.0", id: 1, method: "initialize", params: initializeParams }, null],
      ['{"jsonrpc":"2.0","method":"notifications/initialized"}', null],
      ["this is not json", { jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } }],
      ['{"jsonrpc":"2.0","id":2,"method":"ping"', { jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } }],
      ["", null],
      ["[]", { jsonrpc: "2.0", id: null, error: { code: -32600, message: "Invalid Request" } }],
      ['[{"jsonrpc":"2.0","id":3,"method":"ping"}]', { jsonrpc: "2.0", id: null, error: { code: -32600, message: "Invalid Request" } }],
      ['"ping"', { jsonrpc: "2.0", id: null, error: { code: -32600, message: "Invalid Request" } }],
      ['{"jsonrpc":"1.0","id":4,"method":"ping"}', { jsonrpc: "2.0", id: 4, error: { code: -32600, message: "Invalid Request" } }],
      ['{"id":5,"method":"ping"}', { jsonrpc: "2.0", id: 5, error: { code: -32600, message: "Invalid Request" } }],
      ['{"jsonrpc":"2.0","id":{"n":6},"method":"ping"}', { jsonrpc: "2.0", id: null, error: { code: -32600, message: "Invalid Request" } }],
      ['{"jsonrpc":"2.0","id":7,"method":42}', { jsonrpc: "2.0", id: 7, error: { code: -32600, message: "Invalid Request" } }],
      ['{"jsonrpc":"2.0","id":8,"method":"resources/list"}', { jsonrpc: "2.0", id: 8, error: { code: -32601, message: "Method not found: resources/list" } }],
      ['{"jsonrpc":"2.0","method":"no/such/notification","params":{}}', null],
      ['{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":404}}', null],
      ['{"jsonrpc":"2.0","id":99,"result":{}}', null],
      ['{"jsonrpc":"2.0","id":98,"error":{"code":1,"message":"x"}}', null],
      ['{"jsonrpc":"2.0","id":"p","method":"ping"}', { jsonrpc: "2.0", id: "p", result: {} }],
      ['{"jsonrpc":"2.0","id":9,"method":"tools/call"}', { jsonrpc: "2.0", id: 9, error: { code: -32602, message: "Invalid params: tools/call needs a tool name." } }],
      ['{"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"read_secrets","arguments":{}}}', { jsonrpc: "2.0", id: 10, error: { code: -32602, message: 'Invalid params: unknown tool "read_secrets".' } }],
      ['{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"request_access","arguments":[1]}}', { jsonrpc: "2.0", id: 11, error: { code: -32602, message: "Invalid params: arguments must be an object." } }],
      ['{"jsonrpc":"2.0","id":12,"method":"tools/call","params":["request_access"]}', { jsonrpc: "2.0", id: 12, error: { code: -32602, message: "Invalid params: tools/call needs a tool name." } }],
      ['{"jsonrpc":"2.0","id":13,"method":"ping"}\r', { jsonrpc: "2.0", id: 13, result: {} }],
    ];
    for (const [line] of exchange) session.send(line);
    session.send({ jsonrpc: "2.0", id: "last", method: "ping" });
    const initialized = await session.next();
    assert.equal(initialized.id, 1);
    for (const [line, expected] of exchange.slice(1)) {
      if (expected !== null) assert.deepEqual(await session.next(), expected, `answer to ${line}`);
    }
    assert.deepEqual(await session.next(), { jsonrpc: "2.0", id: "last", result: {} });
    const { code, unread } = await session.close();
    assert.equal(code, 0);
    assert.deepEqual(unread, []);
  });

  test("a line over 4 MiB is refused as a parse error and the next line is read", async () => {
    const session = new RawSession(bundle.script);
    session.send(`{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"${"x".repeat(4 * 1024 * 1024)}"}}`);
    session.send({ jsonrpc: "2.0", id: 2, method: "ping" });
    assert.deepEqual(await session.next(), { jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error: message too large" } });
    assert.deepEqual(await session.next(), { jsonrpc: "2.0", id: 2, result: {} });
    const { code, unread } = await session.close();
    assert.equal(code, 0);
    assert.deepEqual(unread, []);
  });

  test("initialize answers the client's protocol version when supported, else the newest", async () => {
    const cases = [
      ["2024-11-05", "2024-11-05"],
      ["2025-03-26", "2025-03-26"],
      ["2025-06-18", "2025-06-18"],
      ["2025-11-25", "2025-11-25"],
      ["1999-01-01", "2025-11-25"],
      [undefined, "2025-11-25"],
    ];
    const session = new RawSession(bundle.script);
    for (const [requested, answered] of cases) {
      const reply = await session.request("initialize", { ...initializeParams, protocolVersion: requested });
      assert.equal(reply.result.protocolVersion, answered, `requested ${requested}`);
      assert.deepEqual(reply.result.capabilities, { tools: { listChanged: false } });
      assert.equal(reply.result.serverInfo.name, "velthor");
    }
    await session.close();
  });

  test("tools/list names the three tools and their required arguments", async () => {
    const session = new RawSession(bundle.script);
    await session.initialize();
    const reply = await session.request("tools/list", {});
    const tools = Object.fromEntries(reply.result.tools.map((tool) => [tool.name, tool]));
    assert.deepEqual(Object.keys(tools), ["request_access", "enroll_approver", "prepare_ssh"]);
    assert.deepEqual(tools.request_access.inputSchema.required, ["entries", "description"]);
    assert.deepEqual(tools.request_access.inputSchema.properties.entries.items.required, ["vault", "item"]);
    assert.equal(tools.request_access.inputSchema.properties.entries.minItems, 1);
    assert.equal(tools.request_access.inputSchema.properties.entries.maxItems, 8);
    assert.deepEqual(tools.enroll_approver.inputSchema.required, ["setupRequest"]);
    assert.deepEqual(tools.prepare_ssh.inputSchema.required, ["vault", "item", "description"]);
    for (const tool of reply.result.tools) {
      assert.equal(tool.inputSchema.type, "object");
      assert.equal(typeof tool.description, "string");
    }
    await session.close();
  });

  test("tools/list gives each tool the annotations of what it does", async () => {
    // Each call makes something new in the user's own Velthor (a request, an
    // enrollment, a socket) and changes or removes nothing.
    const makesSomethingNew = { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false };
    const expected = {
      request_access: makesSomethingNew,
      enroll_approver: makesSomethingNew,
      prepare_ssh: makesSomethingNew,
    };
    const session = new RawSession(bundle.script);
    await session.initialize();
    const reply = await session.request("tools/list", {});
    assert.deepEqual(Object.fromEntries(reply.result.tools.map((tool) => [tool.name, tool.annotations])), expected);
    const access = reply.result.tools.find((tool) => tool.name === "request_access");
    assert.match(access.description, /the request stays pending in Velthor until the user decides it or it expires/);
    await session.close();
  });
});

describe("tools", () => {
  let cwd;
  before(() => {
    cwd = realpathSync(mkdtempSync(join(tmpdir(), "velthor-mcp-cwd-")));
  });
  after(() => rmSync(cwd, { recursive: true, force: true }));

  // The stand-in echoes its input, so each result text is the request as written.
  test("each tool writes the requester's request with the context filled in", async () => {
    const longName = "é".repeat(40); // 80 bytes: the client name is cut to 64 bytes, whole characters
    const cases = [
      {
        name: "request_access",
        args: { entries: [{ vault: "Work", item: "GitHub" }, { vault: "v2", item: "AWS" }], description: "deploy" },
        request: {
          domain: "realm",
          operation: {
            access: {
              entries: [
                { item: "GitHub", permission: "read", vault: "Work" },
                { item: "AWS", permission: "read", vault: "v2" },
              ],
              context: { clientName: "test-agent", description: "deploy", model: "test-agent 1.2", path: cwd },
            },
          },
        },
      },
      {
        name: "request_access",
        args: {
          entries: [{ vault: "V", item: "I", permission: "write" }],
          description: "d",
          clientName: "Codex",
          model: "gpt-x",
          path: "/src/app",
          sessionTitle: "fix build",
        },
        request: {
          domain: "realm",
          operation: {
            access: {
              entries: [{ item: "I", permission: "read", vault: "V" }],
              context: { clientName: "Codex", description: "d", model: "gpt-x", path: "/src/app", sessionTitle: "fix build" },
            },
          },
        },
      },
      {
        // At the access rules' limits: 8 entries, names of 512 bytes, one item
        // name in two vaults and one vault with two items.
        name: "request_access",
        args: {
          entries: [
            { vault: "v".repeat(512), item: "é".repeat(256) },
            { vault: "w", item: "é".repeat(256) },
            ...Array.from({ length: 6 }, (_, n) => ({ vault: "w", item: `i${n}` })),
          ],
          description: "d",
        },
        request: {
          domain: "realm",
          operation: {
            access: {
              entries: [
                { item: "é".repeat(256), permission: "read", vault: "v".repeat(512) },
                { item: "é".repeat(256), permission: "read", vault: "w" },
                ...Array.from({ length: 6 }, (_, n) => ({ item: `i${n}`, permission: "read", vault: "w" })),
              ],
              context: { clientName: "test-agent", description: "d", model: "test-agent 1.2", path: cwd },
            },
          },
        },
      },
      {
        name: "prepare_ssh",
        args: { vault: "vid", item: "iid", description: "push", sshOperation: "git push", destination: "github.com" },
        request: {
          domain: "ssh",
          operation: {
            prepare: {
              vault: "vid",
              item: "iid",
              context: {
                clientName: "test-agent",
                description: "push",
                destination: "github.com",
                sshOperation: "git push",
                model: "test-agent 1.2",
                path: cwd,
              },
            },
          },
        },
      },
      {
        name: "enroll_approver",
        args: { setupRequest: "VELTHOR_SETUP_REQUEST\n" + JSON.stringify({ devicePublicKey: "k", protocolVersion: 3, roles: ["approver", "requester"] }) },
        request: { domain: "realm", operation: { enrollApprover: { devicePublicKey: "k", roles: ["approver", "requester"] } } },
      },
    ];
    const session = new RawSession(bundle.script, { env: { STANDIN_MODE: "echo" }, cwd });
    await session.initialize();
    for (const c of cases) {
      const reply = await session.callTool(c.name, c.args);
      assert.equal(reply.result.isError, undefined, `${c.name}: ${JSON.stringify(reply.result)}`);
      assert.equal(reply.result.content.length, 1);
      assert.equal(reply.result.content[0].type, "text");
      assert.deepEqual(JSON.parse(reply.result.content[0].text), c.request, c.name);
    }
    // A client name from initialize that is too long is cut, not refused.
    const renamed = await session.request("initialize", { ...initializeParams, clientInfo: { name: longName } });
    assert.equal(renamed.result.serverInfo.name, "velthor");
    const reply = await session.callTool("request_access", { entries: [{ vault: "v", item: "i" }], description: "d" });
    const context = JSON.parse(reply.result.content[0].text).operation.access.context;
    assert.equal(context.clientName, "é".repeat(32));
    assert.equal(context.model, "é".repeat(40));
    await session.close();
  });

  // The same table feeds the requester's own test, which admits each request.
  test("the tools write the requests of the shared table", async () => {
    const session = new RawSession(bundle.script, { env: { STANDIN_MODE: "echo" }, cwd });
    await session.initialize();
    assert.equal(toolRequests.length, 3);
    for (const row of toolRequests) {
      const reply = await session.callTool(row.tool, row.arguments);
      assert.equal(reply.result.isError, undefined, row.tool);
      assert.deepEqual(JSON.parse(reply.result.content[0].text), row.request, row.tool);
    }
    await session.close();
  });

  test("arguments outside the rules give an error result and never reach the requester", async () => {
    const record = join(cwd, "record.json");
    const cases = [
      ["request_access", { description: "d" }],
      ["request_access", { entries: [], description: "d" }],
      ["request_access", { entries: [{ vault: "v" }], description: "d" }],
      ["request_access", { entries: ["v/i"], description: "d" }],
      ["request_access", { entries: [{ vault: "v", item: "" }], description: "d" }],
      ["request_access", { entries: [{ vault: "v", item: "i" }] }],
      ["request_access", { entries: [{ vault: "v", item: "i" }], description: "x".repeat(385) }],
      ["request_access", { entries: [{ vault: "v", item: "i" }], description: "é".repeat(193) }],
      ["request_access", { entries: [{ vault: "v", item: "i" }], description: "a\u0000b" }],
      ["request_access", { entries: [{ vault: "v", item: "i" }], description: "d", path: "relative/dir" }],
      ["request_access", { entries: [{ vault: "v", item: "i" }], description: "d", clientName: "c".repeat(65) }],
      ["request_access", { entries: [{ vault: "v", item: "i" }], description: "d", model: 7 }],
      ["request_access", { entries: Array.from({ length: 400 }, (_, n) => ({ vault: "vault", item: `item ${n}` })), description: "d" }],
      // The access rules of the request token: 1 to 8 entries, names of 1 to
      // 512 bytes of Unicode text, each vault and item pair once.
      ["request_access", { entries: Array.from({ length: 9 }, (_, n) => ({ vault: "v", item: `i${n}` })), description: "d" }],
      ["request_access", { entries: [{ vault: "v".repeat(513), item: "i" }], description: "d" }],
      ["request_access", { entries: [{ vault: "v", item: "é".repeat(257) }], description: "d" }],
      ["request_access", { entries: [{ vault: "v", item: "i\ud800" }], description: "d" }],
      ["request_access", { entries: [{ vault: "v", item: "i" }, { vault: "w", item: "i" }, { vault: "v", item: "i" }], description: "d" }],
      ["prepare_ssh", { vault: "v", item: "i" }],
      ["prepare_ssh", { vault: "v", description: "d" }],
      ["enroll_approver", {}],
      ["enroll_approver", { setupRequest: "hello" }],
    ];
    const session = new RawSession(bundle.script, { env: { STANDIN_MODE: "record", STANDIN_RECORD: record }, cwd });
    await session.initialize();
    for (const [name, args] of cases) {
      const reply = await session.callTool(name, args);
      assert.equal(reply.result.isError, true, `${name} ${JSON.stringify(args).slice(0, 80)}`);
      assert.match(reply.result.content[0].text, /^Invalid arguments: /);
    }
    await session.close();
    assert.equal(existsSync(record), false, "the requester never ran");
  });

  test("enroll_approver reads setup requests by the app's rules", async () => {
    const session = new RawSession(bundle.script, { env: { STANDIN_MODE: "echo" } });
    await session.initialize();
    assert.ok(setupRequestCases.length >= 30);
    for (const c of setupRequestCases) {
      const reply = await session.callTool("enroll_approver", { setupRequest: c.text });
      if (c.expect === null) {
        assert.equal(reply.result.isError, true, c.name);
        assert.match(reply.result.content[0].text, /^Invalid arguments: This is not a Velthor setup request/, c.name);
      } else {
        assert.equal(reply.result.isError, undefined, c.name);
        assert.deepEqual(
          JSON.parse(reply.result.content[0].text),
          { domain: "realm", operation: { enrollApprover: c.expect } },
          c.name,
        );
      }
    }
    await session.close();
  });

  test("the requester's answer: output as the text, its error line on exit 1, unavailable otherwise", async () => {
    const args = { entries: [{ vault: "v", item: "i" }], description: "d" };
    const cases = [
      [{ STANDIN_MODE: "record", STANDIN_RECORD: join(cwd, "r"), STANDIN_REPLY: '{"items":[1]}' }, '{"items":[1]}', undefined],
      [{ STANDIN_MODE: "record", STANDIN_RECORD: join(cwd, "r"), STANDIN_REPLY: "" }, "", undefined],
      [{ STANDIN_MODE: "fail", STANDIN_WORD: "deadline" }, "velthor-error: deadline", true],
      [{ STANDIN_MODE: "fail", STANDIN_WORD: "unauthorized" }, "velthor-error: unauthorized", true],
      [{ STANDIN_MODE: "fail", STANDIN_WORD: "Not A Word" }, "velthor-error: unavailable", true],
      [{ STANDIN_MODE: "crash" }, "velthor-error: unavailable", true],
    ];
    for (const [env, text, isError] of cases) {
      const session = new RawSession(bundle.script, { env, cwd });
      await session.initialize();
      const reply = await session.callTool("request_access", args);
      assert.deepEqual(reply.result.content, [{ type: "text", text }], JSON.stringify(env));
      assert.equal(reply.result.isError, isError, JSON.stringify(env));
      await session.close();
    }
  });

  test("the requester is the one beside the script's real path", async () => {
    const elsewhere = realpathSync(mkdtempSync(join(tmpdir(), "velthor-mcp-link-")));
    const empty = makeBundle({ withRequester: false });
    try {
      symlinkSync(bundle.script, join(elsewhere, "velthor-mcp.mjs"));
      const cases = [
        [join(elsewhere, "velthor-mcp.mjs"), false],
        [empty.script, true],
      ];
      for (const [script, isError] of cases) {
        const session = new RawSession(script, { env: { STANDIN_MODE: "echo", PATH: `${join(bundle.root, "bin")}:${process.env.PATH}` } });
        await session.initialize();
        const reply = await session.callTool("request_access", { entries: [{ vault: "v", item: "i" }], description: "d" });
        assert.equal(reply.result.isError, isError ? true : undefined, script);
        if (isError) assert.equal(reply.result.content[0].text, "velthor-error: unavailable");
        await session.close();
      }
    } finally {
      rmSync(elsewhere, { recursive: true, force: true });
      empty.remove();
    }
  });

  test("logs go to standard error and never hold arguments or answers", async () => {
    const secretReply = "ITEM-VALUE-7f3a";
    const session = new RawSession(bundle.script, {
      env: { STANDIN_MODE: "record", STANDIN_RECORD: join(cwd, "r"), STANDIN_REPLY: secretReply },
      cwd,
    });
    await session.initialize();
    const reply = await session.callTool("request_access", {
      entries: [{ vault: "VAULT-NAME-1b", item: "ITEM-NAME-2c" }],
      description: "DESCRIPTION-3d",
    });
    assert.equal(reply.result.content[0].text, secretReply);
    await session.callTool("enroll_approver", { setupRequest: "SETUP-TEXT-4e" });
    const { code } = await session.close();
    assert.equal(code, 0);
    assert.match(session.stderr, /request_access: done/);
    for (const secret of [secretReply, "VAULT-NAME-1b", "ITEM-NAME-2c", "DESCRIPTION-3d", "SETUP-TEXT-4e"]) {
      assert.equal(session.stderr.includes(secret), false, secret);
    }
    for (const line of session.rawStdout.split("\n").filter((l) => l !== "")) JSON.parse(line);
  });
});

const progressIntervalMs = 20;
const progressMessage = "Waiting for Velthor's answer.";

// Gives a stopped progress a few intervals to show itself: the next answer must
// still come first, and the session ends with nothing left unread.
async function expectNoMoreProgress(session) {
  await delay(5 * progressIntervalMs);
  assert.deepEqual(await session.request("ping", undefined, "later"), { jsonrpc: "2.0", id: "later", result: {} });
  const { code, unread } = await session.close();
  assert.equal(code, 0);
  assert.deepEqual(unread, []);
}

describe("progress", () => {
  test("a waiting call reports progress under its token until its answer; a call without a usable token hears none", { timeout: 60000 }, async () => {
    const folder = mkdtempSync(join(tmpdir(), "velthor-mcp-progress-"));
    const release = join(folder, "release");
    const session = new RawSession(bundle.script, {
      env: {
        STANDIN_MODE: "wait",
        STANDIN_RELEASE: release,
        STANDIN_REPLY: "answered",
        VELTHOR_MCP_PROGRESS_INTERVAL_MS: String(progressIntervalMs),
      },
    });
    try {
      await session.initialize();
      // [call id, params._meta (undefined: none), the token progress is reported under]
      const calls = [
        ["text", { progressToken: "token-1" }, "token-1"],
        [2, { progressToken: 7 }, 7],
        ["zero", { progressToken: 0, other: "x" }, 0],
        ["none", undefined, undefined],
        ["empty meta", {}, undefined],
        ["fraction", { progressToken: 1.5 }, undefined],
        ["object", { progressToken: { id: 1 } }, undefined],
        ["null", { progressToken: null }, undefined],
        ["boolean", { progressToken: true }, undefined],
        ["meta list", ["token-1"], undefined],
        ["meta text", "token-1", undefined],
      ];
      for (const [id, meta] of calls) {
        const params = { name: "request_access", arguments: { entries: [{ vault: "v", item: "i" }], description: "d" } };
        if (meta !== undefined) params._meta = meta;
        session.send({ jsonrpc: "2.0", id, method: "tools/call", params });
      }
      const callOfToken = new Map(calls.filter((call) => call[2] !== undefined).map(([id, , token]) => [token, id]));
      const reported = new Map([...callOfToken.keys()].map((token) => [token, 0]));
      const answered = new Set();
      // A progress counts up by one per report, names a running call's token and nothing else.
      const expectProgress = (message) => {
        const progressToken = message.params?.progressToken;
        assert.ok(reported.has(progressToken), `not a progress of a call with a token: ${JSON.stringify(message)}`);
        assert.equal(answered.has(callOfToken.get(progressToken)), false, `progress after the answer: ${JSON.stringify(message)}`);
        reported.set(progressToken, reported.get(progressToken) + 1);
        assert.deepEqual(message, {
          jsonrpc: "2.0",
          method: "notifications/progress",
          params: { progressToken, progress: reported.get(progressToken), message: progressMessage },
        });
      };
      while ([...reported.values()].some((count) => count < 3)) expectProgress(await session.next());
      writeFileSync(release, "");
      while (answered.size < calls.length) {
        const message = await session.next();
        if (!Object.hasOwn(message, "id")) {
          expectProgress(message);
          continue;
        }
        assert.deepEqual(message.result, { content: [{ type: "text", text: "answered" }] }, JSON.stringify(message));
        answered.add(message.id);
      }
      // Nothing more once every call is answered, however long the session lasts.
      assert.deepEqual(await session.request("ping", undefined, "answered"), { jsonrpc: "2.0", id: "answered", result: {} });
      await expectNoMoreProgress(session);
    } finally {
      session.child.kill();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

describe("cancellation", () => {
  // Waits for a condition the script brings about; the test's own timeout bounds it.
  async function until(condition) {
    while (!condition()) await delay(20);
  }

  function isRunning(pid) {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  }

  // A session whose tools/call `id` waits in the stand-in requester; `pid` is
  // that requester's process.
  async function startHangingCall(id, name, args, { meta, env = {} } = {}) {
    const folder = mkdtempSync(join(tmpdir(), "velthor-mcp-hang-"));
    const pidFile = join(folder, "pid");
    const session = new RawSession(bundle.script, { env: { STANDIN_MODE: "hang", STANDIN_PIDFILE: pidFile, ...env } });
    await session.initialize();
    const params = { name, arguments: args };
    if (meta !== undefined) params._meta = meta;
    session.send({ jsonrpc: "2.0", id, method: "tools/call", params });
    await until(() => existsSync(pidFile));
    const pid = Number(readFileSync(pidFile, "utf8"));
    return { session, pid, cleanup: () => rmSync(folder, { recursive: true, force: true }) };
  }

  test("notifications/cancelled stops the running requester and its request gets no answer", { timeout: 60000 }, async () => {
    const { session, pid, cleanup } = await startHangingCall("slow", "request_access", {
      entries: [{ vault: "v", item: "i" }],
      description: "d",
    });
    try {
      assert.ok(isRunning(pid));
      // Another request is served while the call waits; its id cannot be reused meanwhile.
      assert.deepEqual(await session.request("ping", undefined, "during"), { jsonrpc: "2.0", id: "during", result: {} });
      assert.deepEqual(await session.request("tools/call", { name: "enroll_approver", arguments: { setupRequest: '{"devicePublicKey":"k","protocolVersion":3,"roles":["approver"]}' } }, "slow"), {
        jsonrpc: "2.0",
        id: "slow",
        error: { code: -32600, message: "Invalid Request: this id is already in use." },
      });
      session.send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: "slow", reason: "user" } });
      await until(() => !isRunning(pid));
      assert.deepEqual(await session.request("ping", undefined, "after"), { jsonrpc: "2.0", id: "after", result: {} });
      const { code, unread } = await session.close();
      assert.equal(code, 0);
      assert.deepEqual(unread, []);
    } finally {
      cleanup();
    }
  });

  test("a cancelled call's progress ends with the cancellation and its requester is stopped", { timeout: 60000 }, async () => {
    const { session, pid, cleanup } = await startHangingCall(
      "slow",
      "request_access",
      { entries: [{ vault: "v", item: "i" }], description: "d" },
      { meta: { progressToken: "waiting" }, env: { VELTHOR_MCP_PROGRESS_INTERVAL_MS: String(progressIntervalMs) } },
    );
    try {
      const progress = (count) => ({
        jsonrpc: "2.0",
        method: "notifications/progress",
        params: { progressToken: "waiting", progress: count, message: progressMessage },
      });
      assert.deepEqual(await session.next(), progress(1));
      // The ping is read after the cancellation: only reports sent before it may precede its answer.
      session.send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: "slow", reason: "timeout" } });
      session.send({ jsonrpc: "2.0", id: "cancelled", method: "ping" });
      for (let count = 2; ; count++) {
        const message = await session.next();
        if (Object.hasOwn(message, "id")) {
          assert.deepEqual(message, { jsonrpc: "2.0", id: "cancelled", result: {} });
          break;
        }
        assert.deepEqual(message, progress(count));
      }
      await until(() => !isRunning(pid));
      await expectNoMoreProgress(session);
    } finally {
      cleanup();
    }
  });

  test("closing the input stops a running requester and the script exits without answering it", { timeout: 60000 }, async () => {
    const { session, pid, cleanup } = await startHangingCall(5, "prepare_ssh", { vault: "v", item: "i", description: "d" });
    try {
      const { code, unread } = await session.close();
      assert.equal(code, 0);
      assert.deepEqual(unread, []);
      assert.equal(isRunning(pid), false);
    } finally {
      cleanup();
    }
  });
});
