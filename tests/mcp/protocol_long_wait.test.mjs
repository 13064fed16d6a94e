// A tool call that waits longer than a client's default time-out, as a person
// deciding does: the official MCP SDK's client (the one the MCP inspector is
// built on) gives up on a request after 60 s unless progress resets its clock.
// The stand-in requester answers 90 s after the call, and the script's progress
// (every 10 s, its real interval) keeps the client waiting for that answer.
// Under CI=true a missing SDK fails the test instead of skipping it.
import assert from "node:assert/strict";
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import { connectSdkClient, loadSdk, makeBundle } from "./harness.mjs";

const { sdk, skip } = await loadSdk();

const bundle = makeBundle();
const folder = realpathSync(mkdtempSync(join(tmpdir(), "velthor-mcp-long-wait-")));
after(() => {
  bundle.remove();
  rmSync(folder, { recursive: true, force: true });
});

const answerAfterMs = 90 * 1000;

test("an SDK client with its default time-out gets the answer given 90 s after the call", { skip, timeout: 150 * 1000 }, async () => {
  const release = join(folder, "release");
  const reply = '{"outcome":"approved","items":[]}';
  const client = await connectSdkClient(sdk, bundle.script, {
    env: { STANDIN_MODE: "wait", STANDIN_RELEASE: release, STANDIN_REPLY: reply },
    cwd: folder,
  });
  const answer = setTimeout(() => writeFileSync(release, ""), answerAfterMs);
  try {
    const progress = [];
    // No `timeout` option: the SDK's default of 60 s, reset by each progress.
    const result = await client.callTool(
      { name: "request_access", arguments: { entries: [{ vault: "Work", item: "GitHub" }], description: "deploy" } },
      undefined,
      { onprogress: (report) => progress.push(report), resetTimeoutOnProgress: true },
    );
    assert.deepEqual(result.content, [{ type: "text", text: reply }]);
    assert.equal(result.isError, undefined);
    assert.ok(progress.length > 0, "progress was reported");
    progress.forEach((report, index) => {
      assert.deepEqual(report, { progress: index + 1, message: "Waiting for Velthor's answer." });
    });
  } finally {
    clearTimeout(answer);
    await client.close();
  }
});
