#!/usr/bin/env bash
# Where no log daemon listens, the core's log lines go to the user's log file:
# the bundle's core started in a temporary home on a machine without
# /dev/log (here: in a private mount namespace in which /dev/log is covered,
# when this machine has one) leaves its start line in
# $XDG_STATE_HOME/velthor/velthor.log, a 0600 file in a 0700 directory.
#
#   core_log_file.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

e2e_start_realm
device_environment device
wrapper=()
if [ -e /dev/log ]; then
  # /dev/null bound over the socket: a connect there is refused, as with no daemon.
  [ "$(id -u)" = 0 ] && command -v unshare >/dev/null ||
    fail "this machine has /dev/log; hiding it needs root and unshare (util-linux)"
  wrapper=(unshare -m --propagation private sh -c 'mount --bind /dev/null /dev/log && exec "$0" "$@"')
fi
env "${device_env[@]}" "${wrapper[@]}" "$bundle/bin/Velthor" --core &
e2e_pids+=($!)
await_core device

state="$e2e_dir/device/home/.local/state"
log="$state/velthor/velthor.log"
wait_for_line "$log" "velthor\[[0-9]*\] info core: core started$" 30 ||
  fail "no start line in $log: $(cat "$log" 2>/dev/null || echo missing)"
[ "$(stat -c %a "$state/velthor")" = 700 ] || fail "the log directory is $(stat -c %a "$state/velthor")"
[ "$(stat -c %a "$log")" = 600 ] || fail "the log file is $(stat -c %a "$log")"
echo "core_log_file: the start line is in $log"
