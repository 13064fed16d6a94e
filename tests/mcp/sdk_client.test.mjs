// The MCP tool script as an independent MCP client sees it: the official
// TypeScript SDK (pinned in package.json) lists the tools and calls them over
// stdio against the stand-in requester. Outside CI the test skips when the
// package is not installed (scripts/setup installs it); under CI=true it fails.
import assert from "node:assert/strict";
import { mkdtempSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import { connectSdkClient, loadSdk, makeBundle } from "./harness.mjs";

const { sdk, skip } = await loadSdk();

const bundle = makeBundle();
const cwd = realpathSync(mkdtempSync(join(tmpdir(), "velthor-mcp-sdk-")));
after(() => {
  bundle.remove();
  rmSync(cwd, { recursive: true, force: true });
});

function connect(env) {
  return connectSdkClient(sdk, bundle.script, { env, cwd });
}

test("the SDK client lists the three tools with their input schemas", { skip }, async () => {
  const client = await connect({ STANDIN_MODE: "echo" });
  try {
    assert.equal(client.getServerVersion().name, "velthor");
    assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      ["request_access", "enroll_approver", "prepare_ssh"],
    );
    for (const tool of tools) assert.equal(tool.inputSchema.type, "object");
    await client.ping();
  } finally {
    await client.close();
  }
});

test("the SDK client's tool calls reach the requester and bring back its answer", { skip }, async () => {
  const client = await connect({ STANDIN_MODE: "echo" });
  try {
    const access = await client.callTool({
      name: "request_access",
      arguments: { entries: [{ vault: "Work", item: "GitHub" }], description: "deploy", model: "m" },
    });
    assert.equal(access.isError, undefined);
    assert.deepEqual(JSON.parse(access.content[0].text), {
      domain: "realm",
      operation: {
        access: {
          entries: [{ item: "GitHub", permission: "read", vault: "Work" }],
          context: { clientName: "sdk-test-client", description: "deploy", model: "m", path: cwd },
        },
      },
    });
    const refused = await client.callTool({ name: "enroll_approver", arguments: { setupRequest: "not a request" } });
    assert.equal(refused.isError, true);
  } finally {
    await client.close();
  }

  const failing = await connect({ STANDIN_MODE: "fail", STANDIN_WORD: "unauthorized" });
  try {
    const result = await failing.callTool({ name: "prepare_ssh", arguments: { vault: "v", item: "i", description: "d" } });
    assert.equal(result.isError, true);
    assert.deepEqual(result.content, [{ type: "text", text: "velthor-error: unauthorized" }]);
  } finally {
    await failing.close();
  }
});
