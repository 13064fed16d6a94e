#!/usr/bin/env bash
# An approved item's value does not stay behind in the core's memory. On the
# demo (one core, requester and approver at once) the GitHub login is approved
# once, then 50 times more; after each, the copies of its password in the
# core's memory are counted (every readable mapping of /proc/<pid>/mem). The
# count after the 51 approvals may not exceed the count after the first: every
# buffer that carried the value on its way (the replica read, the sealed reply,
# the opened reply, the requester's reply frame) was wiped before it was freed.
#
# The core is not dumpable, so its memory is readable by root only: the test
# needs root (it fails, rather than skips, under CI=true without it).
#
#   item_value_memory.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  [ "${CI:-}" = true ] && fail "reading the core's memory needs root"
  echo "SKIPPED: reading the core's memory needs root"
  exit 0
fi

stack_dir=$(mktemp -d "${TMPDIR:-/tmp}/velthor-item-memory.XXXXXX")
stack() { "$root/tests/e2e/road_stack.sh" "$1" "$build" "$stack_dir"; }
trap 'stack stop >/dev/null 2>&1 || true' EXIT
stack start-demo >/dev/null || fail "the demo did not start"
core=$(cat "$stack_dir/core.pid")

# approve <count>: that many approved requests for the GitHub login, one after
# another (a road whose push never arrived is tried again, twice at most).
approve() {
  local done
  for done in $(seq "$1"); do
    stack road >/dev/null 2>&1 || stack road >/dev/null 2>&1 || stack road >/dev/null || fail "request $done failed"
  done
}

# copies: the occurrences of the password in the core's readable memory.
copies() {
  python3 - "$core" demo-password-1 <<'PY'
import sys
pid, needle = sys.argv[1], sys.argv[2].encode()
count = 0
with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
    for line in maps:
        fields = line.split()
        start, end = (int(part, 16) for part in fields[0].split("-"))
        if not fields[1].startswith("r") or (len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]")):
            continue
        # The sanitizer's shadow memory (terabytes reserved) holds no data.
        if end - start > 1 << 30:
            continue
        tail = b""
        for offset in range(start, end, 1 << 24):
            try:
                mem.seek(offset)
                chunk = tail + mem.read(min(1 << 24, end - offset))
            except (OSError, ValueError, OverflowError):
                break
            count += chunk.count(needle)
            tail = chunk[-(len(needle) - 1):]
print(count)
PY
}

approve 1
after_one=$(copies)
approve 50
after_fifty_one=$(copies)
echo "copies of the value in the core's memory: $after_one after 1 approval, $after_fifty_one after 51"
[ "$after_fifty_one" -le "$after_one" ] ||
  fail "the core keeps copies of the item's value: $after_one after 1 approval, $after_fifty_one after 51"
