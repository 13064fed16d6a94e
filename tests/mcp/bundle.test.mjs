// The script as the build tree's bundle holds it (share/velthor/velthor-mcp.mjs)
// runs the bundle's real bin/requester. With no core in the session's runtime
// directory the requester answers its unavailable line, which comes back as an
// error result. CTest passes the build tree in VELTHOR_BUILD_DIR.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import process from "node:process";
import { test } from "node:test";

import { RawSession } from "./harness.mjs";

const buildDir = process.env.VELTHOR_BUILD_DIR;
if (!buildDir && process.env.CI === "true") throw new Error("VELTHOR_BUILD_DIR is not set");
const skip = buildDir ? false : "VELTHOR_BUILD_DIR is not set (run through CTest)";

test("the build tree's script reaches the build tree's requester", { skip }, async () => {
  const script = join(buildDir, "share", "velthor", "velthor-mcp.mjs");
  assert.ok(existsSync(script), script);
  assert.ok(existsSync(join(buildDir, "bin", "requester")), "bin/requester is built");
  const runtime = mkdtempSync(join(tmpdir(), "velthor-mcp-runtime-"));
  try {
    const session = new RawSession(script, { env: { XDG_RUNTIME_DIR: runtime } });
    await session.initialize();
    const reply = await session.callTool("request_access", {
      entries: [{ vault: "Work", item: "GitHub" }],
      description: "check the bundle",
      path: "/tmp",
    });
    assert.deepEqual(reply.result, { content: [{ type: "text", text: "velthor-error: unavailable" }], isError: true });
    const { code } = await session.close();
    assert.equal(code, 0);
    // The requester ran and failed (a missing program would be logged as not started).
    assert.match(session.stderr, /requester failed \(velthor-error: unavailable\)/);
  } finally {
    rmSync(runtime, { recursive: true, force: true });
  }
});
