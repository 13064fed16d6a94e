#!/usr/bin/env bash
# The approval road through real processes: the local realm services, the core
# of a requesting device and the core of an approving device (each in a home of
# its own, started from a demo bundle), bin/requester asking for an item of the
# demo vault, the push reaching the approving device's push inbox, and the
# decision over that core's ui socket by the approver stand-in. Approved, the
# requester prints the item's values; denied, the denial; and a request admitted
# by the approving core survives that core being killed and started again.
#
#   access_approve.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

e2e_start_realm
# Both cores start side by side; the requesting device is enrolled while the
# approving one is still starting.
launch_core requester-device
launch_core approver-device
await_core requester-device
enroll requester-device requester
await_core approver-device

# Before its enrollment a core answers a snapshot of no realm; after it, the
# snapshot of the realm with the roles the enrollment gave.
before=$(in_device approver-device "$approver" status) || fail "status before the enrollment"
enroll approver-device approver
requester_status=$(in_device requester-device "$approver" status) || fail "status of the requesting device"
approver_status=$(in_device approver-device "$approver" status) || fail "status of the approving device"
python3 - "$e2e_dir/realm-keys.json" "$before" "$requester_status" "$approver_status" <<'PY' ||
import json, sys
realm = json.load(open(sys.argv[1]))["root"]["public"]
before, requester, approver = (json.loads(text) for text in sys.argv[2:])
assert before["realm"] is None, ("a realm before the enrollment", before)
assert (requester["realm"], requester["canRequest"], requester["canApprove"]) == (realm, True, False), requester
assert (approver["realm"], approver["canApprove"]) == (realm, True), approver
PY
  fail "status: $before / $requester_status / $approver_status"
echo "enrolled: $requester_status / $approver_status"

# decide <verb>: the approving device's decision on $id, by the approver stand-in.
decide() {
  local result
  result=$(in_device approver-device "$approver" "$1" "$id") || fail "$1 $id: $result"
  [ "$result" = completed ] || fail "$1 $id: $result"
}

# answer <name>: the requester's exit status 0, nothing on its standard error;
# sets output to its standard output.
answer() {
  wait "$asking" || fail "$1: the requester ended with $? ($(cat "$e2e_dir/$1.err"))"
  [ ! -s "$e2e_dir/$1.err" ] || fail "$1: the requester wrote to standard error: $(cat "$e2e_dir/$1.err")"
  output=$(cat "$e2e_dir/$1.out")
}

# Approved. The inbox for the next request opens while this one is decided.
open_inbox approved
ask approved
open_inbox denied
decide approve
answer approved
expect_approved "$output"
echo "approved: ok"

# Denied.
ask denied
open_inbox restarted
decide deny
answer denied
[ "$output" = '{"outcome":"denied"}' ] || fail "denied: $output"
echo "denied: ok"

# Admitted, then the approving core killed and started again: the request is
# still pending there, and its approval reaches the requester.
ask restarted
kill_core approver-device
start_core approver-device
listed=$(in_device approver-device "$approver" list) || fail "list after the restart"
grep -q "\"id\":\"$id\"" <<<"$listed" || fail "the admitted request is gone after the restart: $listed"
decide approve
answer restarted
expect_approved "$output"
echo "restarted: ok"
