#!/usr/bin/env bash
# The stack of access_approve.sh kept running between calls, for the approval
# road benchmark (bench/approval_road_process_bench.cpp):
#
#   road_stack.sh start <build dir> <dir>   realm services, bundle, two enrolled cores
#   road_stack.sh start-demo <build dir> <dir>
#                                           realm services, bundle and one core enrolled
#                                           as requester and approver, as scripts/run's
#                                           demo has it (bench/demo_request_bench.cpp);
#                                           the core's pid in <dir>/core.pid
#   road_stack.sh road <build dir> <dir>    one approved access request; prints the
#                                           nanoseconds from the requester's start to
#                                           its outcome (push, admission, decision,
#                                           reply over the tunnel included)
#   road_stack.sh burst <build dir> <dir>   VELTHOR_BURST (default 10) approved access
#                                           requests at once: every requester started
#                                           together, each request approved as the
#                                           approver's push handling presents it; prints the
#                                           nanoseconds until the last outcome
#   road_stack.sh stop <build dir> <dir>    stops what start started
# VELTHOR_CORE_WRAPPER, when set, is a command the cores are started under (a
# memory profiler, for instance); it may run the core as its child: core.pid
# names the core itself, and stop ends every process a start left behind.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: road_stack.sh start|start-demo|road|burst|stop <build dir> <dir>" >&2; exit 2; }
command=$1
build=$(cd "$2" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"
e2e_dir=$3
services="$e2e_dir/services/services.json"
bundle="$e2e_dir/bundle"
approver="$bundle/libexec/velthor/velthor-approver"

# Detached, each in a session of its own: the started processes outlive this
# call, and stop reaches whatever they started in turn.
detach() {
  setsid "$@" </dev/null >/dev/null 2>&1 &
  echo $! >>"$e2e_dir/pids"
}

# The realm services, the bundle and the trust file.
start_realm() {
  mkdir -p "$e2e_dir"
  detach "$build/tests/velthor-realm-services" "$e2e_dir/services"
  "$e2e_demo" wait-file "$services" 60 || fail "the realm services did not start"
  "$e2e_demo" bundle "$build" "$bundle" "$services"
  "$e2e_demo" trust "$services" "$e2e_dir/trust.pem"
}

case "$command" in
  start)
    start_realm
    for device in requester-device approver-device; do
      device_environment "$device"
      detach env "${device_env[@]}" ${VELTHOR_CORE_WRAPPER:-} "$bundle/bin/Velthor" --core
      in_device "$device" "$e2e_demo" wait-core "$bundle" 60 || fail "the core of $device does not answer"
    done
    enroll requester-device requester
    enroll approver-device approver
    echo "requester-device approver-device" >"$e2e_dir/devices"
    ;;
  start-demo)
    start_realm
    device_environment device
    detach env "${device_env[@]}" ${VELTHOR_CORE_WRAPPER:-} "$bundle/bin/Velthor" --core
    session=$(tail -n 1 "$e2e_dir/pids")
    in_device device "$e2e_demo" wait-core "$bundle" 60 || fail "the core does not answer"
    # env execs the core, so the detached pid is the core's, unless a wrapper
    # runs it as a child: then the core is the Velthor process of that session.
    core=$(pgrep -s "$session" -x Velthor | head -n 1) || fail "no core process in session $session"
    echo "$core" >"$e2e_dir/core.pid"
    enroll device requester approver
    echo "device device" >"$e2e_dir/devices"
    ;;
  road)
    read -r requesting approving <"$e2e_dir/devices"
    e2e_polls_per_second=200
    device_environment "$approving"
    start_wait "$e2e_dir/road.push" "$e2e_dir/road.push.err"
    # A failed road leaves no waiter behind at the inbox.
    trap 'kill "$waiting" 2>/dev/null || true' EXIT
    wait_for_line "$e2e_dir/road.push.err" "waiting for a push" 30 >/dev/null ||
      fail "the inbox did not open: $(cat "$e2e_dir/road.push.err")"
    echo '{"domain":"realm","operation":{"access":{"entries":[{"vault":"Demo","item":"GitHub","permission":"read"}],"context":{"clientName":"bench","description":"Read the GitHub login","model":"bench","path":"/bench"}}}}' \
      >"$e2e_dir/road.request"
    device_environment "$requesting"
    started=$(date +%s%N)
    env "${device_env[@]}" "$bundle/bin/requester" <"$e2e_dir/road.request" >"$e2e_dir/road.out" &
    asking=$!
    presented=$(wait_for_line "$e2e_dir/road.push" "^presented " 60) || fail "no push presented"
    wait "$waiting" || true
    # The id read in the shell: a Python start (json_field) costs about a
    # second on a loaded machine, which the road would otherwise count.
    [[ "$presented" =~ \"id\":\"([A-Za-z0-9_-]{43})\" ]] || fail "no request id in: $presented"
    id=${BASH_REMATCH[1]}
    [ "$(in_device "$approving" "$approver" approve "$id")" = completed ] || fail "the approval failed"
    wait "$asking" || fail "the requester failed"
    ended=$(date +%s%N)
    grep -q '"outcome":"approved"' "$e2e_dir/road.out" || fail "not approved: $(cat "$e2e_dir/road.out")"
    echo $((ended - started))
    ;;
  burst)
    count=${VELTHOR_BURST:-10}
    read -r requesting approving <"$e2e_dir/devices"
    echo '{"domain":"realm","operation":{"access":{"entries":[{"vault":"Demo","item":"GitHub","permission":"read"}],"context":{"clientName":"bench","description":"Read the GitHub login","model":"bench","path":"/bench"}}}}' \
      >"$e2e_dir/burst.request"
    rm -f "$e2e_dir"/burst.*.out
    # The approving device takes every push (as scripts/run's push handling
    # does); each request it presented is approved once.
    device_environment "$approving"
    : >"$e2e_dir/burst.pushes"
    : >"$e2e_dir/burst.pushes.err"
    env "${device_env[@]}" "$approver" pushes >"$e2e_dir/burst.pushes" 2>"$e2e_dir/burst.pushes.err" &
    taking=$!
    trap 'kill "$taking" 2>/dev/null || true' EXIT
    wait_for_line "$e2e_dir/burst.pushes.err" "waiting for a push" 30 >/dev/null ||
      fail "the inbox did not open: $(cat "$e2e_dir/burst.pushes.err")"
    device_environment "$requesting"
    started=$(date +%s%N)
    asking=()
    for n in $(seq "$count"); do
      env "${device_env[@]}" "$bundle/bin/requester" <"$e2e_dir/burst.request" >"$e2e_dir/burst.$n.out" &
      asking+=($!)
    done
    approved=" "
    deadline=$(($(date +%s) + 300))
    while :; do
      running=0
      for pid in "${asking[@]}"; do
        if [ -n "$(jobs -rp | grep -x "$pid")" ]; then running=$((running + 1)); fi
      done
      [ "$running" -gt 0 ] || break
      [ "$(date +%s)" -lt "$deadline" ] || fail "the burst did not end within 300 s"
      for id in $(sed -n 's/^push for request .*: presented .*"id":"\([A-Za-z0-9_-]\{43\}\)".*/\1/p' "$e2e_dir/burst.pushes"); do
        case "$approved" in *" $id "*) continue ;; esac
        in_device "$approving" "$approver" approve "$id" >/dev/null 2>&1 || true
        approved="$approved$id "
      done
      sleep 0.05
    done
    failed=0
    for pid in "${asking[@]}"; do wait "$pid" || failed=1; done
    ended=$(date +%s%N)
    [ "$failed" -eq 0 ] || fail "a requester failed"
    for n in $(seq "$count"); do
      grep -q '"outcome":"approved"' "$e2e_dir/burst.$n.out" || fail "not approved: $(cat "$e2e_dir/burst.$n.out")"
    done
    echo $((ended - started))
    ;;
  stop)
    # The core first, and its end awaited, so that a wrapper sees it exit
    # (a profiler writes its data then).
    if [ -f "$e2e_dir/core.pid" ]; then
      core=$(cat "$e2e_dir/core.pid")
      kill -TERM "$core" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
    fi
    if [ -f "$e2e_dir/pids" ]; then
      # Each detached pid leads its own process group (setsid).
      while read -r pid; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done <"$e2e_dir/pids"
    fi
    rm -rf "$e2e_dir"
    ;;
  *) fail "unknown command $command" ;;
esac
