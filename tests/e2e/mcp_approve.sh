#!/usr/bin/env bash
# An agent's road through the MCP tool script: the local realm services, a
# requesting and an approving device as in access_approve.sh, and the demo
# bundle's share/velthor/velthor-mcp.mjs run by node as the requesting device's
# stdio MCP server. A client speaking JSON lines initializes the session and
# calls request_access for the demo vault's GitHub login; the push reaches the
# approving device, the approver stand-in approves, and the tool result holds
# the approved item with its values.
#
#   mcp_approve.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

node=$(command -v node) || fail "node is required (scripts/setup installs it)"

e2e_start_realm
script="$bundle/share/velthor/velthor-mcp.mjs"
[ -f "$script" ] || fail "the demo bundle has no MCP tool script: $script"
start_core requester-device
start_core approver-device
enroll requester-device requester
enroll approver-device approver

# The MCP client: initialize, notifications/initialized, tools/list, then one
# tools/call of request_access; every answer is checked for its id; the call's
# result goes to standard output, the server's exit status is checked last.
cat >"$e2e_dir/mcp_client.py" <<'PY'
import json, subprocess, sys

node, script = sys.argv[1], sys.argv[2]
server = subprocess.Popen([node, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

def send(message):
    server.stdin.write(json.dumps(message) + "\n")
    server.stdin.flush()

def answer(id):
    line = server.stdout.readline()
    assert line, "the server closed its output"
    reply = json.loads(line)
    assert reply.get("jsonrpc") == "2.0" and reply.get("id") == id, reply
    assert "error" not in reply, reply
    return reply["result"]

send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
      "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                 "clientInfo": {"name": "e2e-agent", "version": "1.0"}}})
initialized = answer(1)
assert initialized["protocolVersion"] == "2025-06-18", initialized
assert "tools" in initialized["capabilities"], initialized
send({"jsonrpc": "2.0", "method": "notifications/initialized"})
send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
names = [tool["name"] for tool in answer(2)["tools"]]
assert "request_access" in names, names
print("listed " + " ".join(names), file=sys.stderr, flush=True)
send({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
      "params": {"name": "request_access",
                 "arguments": {"entries": [{"vault": "Demo", "item": "GitHub"}],
                               "description": "Read the GitHub login", "path": "/work/project"}}})
print("called", file=sys.stderr, flush=True)
result = answer(3)
print(json.dumps(result), flush=True)
server.stdin.close()
assert server.wait(timeout=30) == 0, "the server ended with %s" % server.returncode
PY

# The push awaited at the approving device's inbox while the agent asks.
device_environment approver-device
start_wait "$e2e_dir/mcp.push" "$e2e_dir/mcp.push.err"
e2e_pids+=("$waiting")
wait_for_line "$e2e_dir/mcp.push.err" "waiting for a push" 30 >/dev/null || fail "the inbox did not open"

device_environment requester-device
env "${device_env[@]}" python3 "$e2e_dir/mcp_client.py" "$node" "$script" \
  >"$e2e_dir/mcp.out" 2>"$e2e_dir/mcp.err" &
agent=$!
e2e_pids+=("$agent")
wait_for_line "$e2e_dir/mcp.err" "^listed " 30 >/dev/null || fail "no tools listed: $(cat "$e2e_dir/mcp.err")"

presented=$(wait_for_line "$e2e_dir/mcp.push" "^presented " 60) || fail "no push presented ($(cat "$e2e_dir/mcp.err"))"
wait "$waiting" || fail "the approver stand-in's wait failed"
id=$(json_field "${presented#presented }" id)
result=$(in_device approver-device "$approver" approve "$id") || fail "approve $id: $result"
[ "$result" = completed ] || fail "approve $id: $result"

wait "$agent" || fail "the MCP client failed: $(cat "$e2e_dir/mcp.err")"
tool_result=$(cat "$e2e_dir/mcp.out")
# The tool result: one text content, not an error, holding the requester's reply.
text=$(python3 - "$tool_result" <<'PY'
import json, sys
result = json.loads(sys.argv[1])
assert not result.get("isError", False), result
assert len(result["content"]) == 1 and result["content"][0]["type"] == "text", result
print(result["content"][0]["text"])
PY
) || fail "not a successful tool result: $tool_result"
expect_approved "$text"
echo "mcp request_access approved: ok"
