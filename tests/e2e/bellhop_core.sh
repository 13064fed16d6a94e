#!/usr/bin/env bash
# bellhop (libexec/velthor/bellhop of a demo bundle) against the approving
# device's real core: an access request pushed to that device's inbox (the
# approver stand-in) is rendered into its verified preview; a push without a
# request id or with a 31-byte one is written back as it arrived and bellhop
# makes no connection (seen by a listener standing in for the core's
# notification socket in a runtime directory of its own, which does see the
# connection of a well-formed push); a core that does not answer (stopped with
# SIGSTOP) gets the push written back as it arrived once bellhop's budget ends.
#
#   bellhop_core.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

e2e_start_realm
start_core requester-device
start_core approver-device
enroll requester-device requester
enroll approver-device approver
bellhop="$bundle/libexec/velthor/bellhop"

ask pushed
push=$(head -n1 "$e2e_dir/pushed.push")
echo "push: $push"

# content <push json>: the content of the push as it arrived (what bellhop
# writes when it renders nothing), by the same reading bellhop does.
as_arrived() {
  python3 - "$1" <<'PY'
import json, sys
push = json.loads(sys.argv[1])
aps = push.get("aps", {})
alert = aps.get("alert", {})
print(json.dumps({"title": alert.get("title", ""), "subtitle": alert.get("subtitle", ""),
                  "body": alert.get("body", ""), "category": aps.get("category", "")}))
PY
}
# shown <bellhop output>: the same four fields of bellhop's answer.
shown() {
  python3 - "$1" <<'PY'
import json, sys
c = json.loads(sys.argv[1])
print(json.dumps({"title": c["title"], "subtitle": c["subtitle"], "body": c["body"],
                  "category": c["categoryIdentifier"]}))
PY
}
# with_id <push json> <id text or "">: the push with realm_request_id replaced
# (removed for "").
with_id() {
  python3 - "$1" "$2" <<'PY'
import json, sys
push = json.loads(sys.argv[1])
if sys.argv[2]:
    push["realm_request_id"] = sys.argv[2]
else:
    del push["realm_request_id"]
print(json.dumps(push))
PY
}

arrived=$(as_arrived "$push")

# The rendered preview of the pending request.
rendered=$(in_device approver-device "$bellhop" <<<"$push") || fail "bellhop ended with $?"
echo "rendered: $rendered"
[ "$(shown "$rendered")" != "$arrived" ] || fail "the preview was not rendered: $rendered"
python3 - "$rendered" "$id" <<'PY' || fail "not the preview of the request: $rendered"
import json, sys
c = json.loads(sys.argv[1])
text = " ".join([c["title"], c["subtitle"], c["body"]])
assert "GitHub" in text, text
assert c["userInfo"]["realm_request_id"] == sys.argv[2], c["userInfo"]
PY

# A stand-in for the core's notification socket that notes each connection.
spy_run="$e2e_dir/spy-run"
mkdir -p "$spy_run/velthor"
chmod 700 "$spy_run" "$spy_run/velthor"
python3 - "$spy_run/velthor/me.qlx.velthor.core.notification.sock" "$e2e_dir/spy.log" <<'PY' &
import socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(8)
while True:
    connection, _ = server.accept()
    with open(sys.argv[2], "a") as log:
        log.write("connected\n")
    connection.close()
PY
e2e_pids+=($!)
"$e2e_demo" wait-file "$spy_run/velthor/me.qlx.velthor.core.notification.sock" 10 || fail "the listener did not start"
spy() {  # <push>: bellhop with the listener as its core; its answer
  device_environment approver-device
  env "${device_env[@]}" XDG_RUNTIME_DIR="$spy_run" "$bellhop" <<<"$1"
}

# No request id, a 31-byte id: as arrived, and no connection.
id31=$(python3 -c 'import base64; print(base64.urlsafe_b64encode(bytes(31)).decode().rstrip("="))')
for variant in "" "$id31"; do
  bad=$(with_id "$push" "$variant")
  answer=$(spy "$bad") || fail "bellhop ended with $? for id '$variant'"
  [ "$(shown "$answer")" = "$arrived" ] || fail "id '$variant': not as arrived: $answer"
  [ ! -s "$e2e_dir/spy.log" ] || fail "id '$variant': bellhop connected"
  # The same push against the real core is also left as it arrived.
  answer=$(in_device approver-device "$bellhop" <<<"$bad") || fail "bellhop ended with $?"
  [ "$(shown "$answer")" = "$arrived" ] || fail "id '$variant' (real core): not as arrived: $answer"
done
echo "no request id, 31-byte id: as arrived, no connection"
# The listener does see a well-formed push (it answers nothing: as arrived).
answer=$(spy "$push") || fail "bellhop ended with $?"
[ "$(shown "$answer")" = "$arrived" ] || fail "a closed connection: not as arrived: $answer"
grep -q connected "$e2e_dir/spy.log" || fail "the listener saw no connection for a well-formed push"

# A core that does not answer: as arrived at the end of the budget.
core_pid=$(cat "$e2e_dir/approver-device/core.pid")
kill -STOP "$core_pid"
answer=$(in_device approver-device "$bellhop" <<<"$push") || { kill -CONT "$core_pid"; fail "bellhop ended with $?"; }
kill -CONT "$core_pid"
[ "$(shown "$answer")" = "$arrived" ] || fail "a stopped core: not as arrived: $answer"
echo "a stopped core: as arrived"

# Answering again, the core renders the preview again.
rendered_again=$(in_device approver-device "$bellhop" <<<"$push") || fail "bellhop ended with $?"
[ "$(shown "$rendered_again")" = "$(shown "$rendered")" ] || fail "after SIGCONT: $rendered_again"

# The requester is still waiting; the cleanup stops it with the rest.
echo "bellhop against the core: ok"
