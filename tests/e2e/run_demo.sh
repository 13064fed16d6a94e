#!/usr/bin/env bash
# scripts/run on a fresh home: with no realm configured it starts the local demo
# realm and prints the commands to try; this test runs exactly those printed
# commands (the requester's access request, the approver stand-in's list, then
# approve and deny with the listed id, twenty requests started at the same
# moment and approved in concurrent waves, and ssh-add -l on the demo's SSH
# agent, also after keyporter died, and a request after the core died),
# checks their answers, the demo bundle's user units and that the terminal
# shows one line per push, and stops
# scripts/run, which must stop everything it started and remove the demo
# app's launch at login.
#
#   run_demo.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

fail() {
  echo "FAILED: $*" >&2
  [ -z "${home:-}" ] || sed 's/^/scripts\/run: /' "$home/run.out" >&2 || true
  exit 1
}

home=$(mktemp -d "${TMPDIR:-/tmp}/velthor-run-demo.XXXXXX")
mkdir -p "$home/runtime"
chmod 700 "$home/runtime"
run_pid=
cleanup() {
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# A fresh user: a home of its own, nothing of XDG set but the runtime directory.
user_env=(HOME="$home" XDG_RUNTIME_DIR="$home/runtime" PATH="$PATH"
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}")
env -i "${user_env[@]}" VELTHOR_RUN_SKIP_BUILD=1 VELTHOR_RUN_BUILD_DIR="$build" \
  "$root/scripts/run" >"$home/run.out" 2>&1 &
run_pid=$!

tries=600
until grep -q "Ctrl+C stops the demo" "$home/run.out"; do
  kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended early"
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "scripts/run printed no commands"
  sleep 0.25
done
state="$home/.local/state/velthor-demo"
[ -d "$state" ] || fail "the demo state is not under \$XDG_STATE_HOME's default"

# The printed commands, "  $ <command>" each.
mapfile -t commands < <(sed -n 's/^  \$ //p' "$home/run.out")
[ "${#commands[@]}" -ge 4 ] || fail "fewer than four commands printed"
pick() {
  local command
  for command in "${commands[@]}"; do
    case "$command" in *"$1"*) echo "$command"; return 0 ;; esac
  done
  fail "no printed command with '$1'"
}
ask=$(pick "bin/requester")
list=$(pick " list")
approve=$(pick " approve <id>")
deny=$(pick " deny <id>")
keys=$(pick "ssh-add -l")

in_user() {
  env -i "${user_env[@]}" bash -c "$1"
}

# ask <name>: the printed request in the background; the listed id.
ask() {
  in_user "$ask" >"$home/$1.out" 2>"$home/$1.err" &
  asking=$!
  local tries=240 listed=""
  until [ -n "$listed" ]; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "$1: the request is never listed"
    sleep 0.25
    listed=$(in_user "$list") || fail "$1: list failed"
  done
  id=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1].splitlines()[0])["id"])' "$listed")
}

# expect_approved <requester output file>: the approved GitHub login.
expect_approved() {
  python3 - "$(cat "$1")" <<'PY' || fail "$(basename "$1"): $(cat "$1")"
import json, sys
reply = json.loads(sys.argv[1])
assert reply["outcome"] == "approved"
fields = {f["id"]: f["value"] for f in reply["items"][0]["item"]["details"]["fields"]}
assert fields["password"] == "demo-password-1", fields
PY
}

decide() {  # <printed command with <id>> <name>
  local result
  result=$(in_user "${1/<id>/$id}") || fail "$2: the decision failed: $result"
  [ "$result" = completed ] || fail "$2: $result"
  wait "$asking" || fail "$2: the requester ended with $?: $(cat "$home/$2.err")"
}

ask approved
decide "$approve" approved
expect_approved "$home/approved.out"
echo "approved: ok"

ask denied
decide "$deny" denied
[ "$(cat "$home/denied.out")" = '{"outcome":"denied"}' ] || fail "denied: $(cat "$home/denied.out")"
echo "denied: ok"

# Twenty requesters started at the same moment: every request reaches the
# approver (one push each, through the one inbox of the demo) and each is
# approved.
burst=20
burst_pids=()
for n in $(seq "$burst"); do
  in_user "$ask" >"$home/burst-$n.out" 2>"$home/burst-$n.err" &
  burst_pids+=($!)
done
tries=480
until [ "$(in_user "$list" | grep -c '"id"')" -eq "$burst" ]; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "burst: $(in_user "$list" | grep -c '"id"') of $burst requests listed"
  sleep 0.25
done
# Approved concurrently, in waves of 8: each wave's approver processes start
# at the same moment, and the next wave starts when every one of them has
# answered. All twenty replies go to this device's one reply listener, which
# reads at most 16 at once and resets any further connection (that delivery
# then fails, and the request stays to be approved again). A wave's replies
# may still be in the listener's hands while the next wave's arrive, so two
# waves together stay within those 16.
mapfile -t ids < <(in_user "$list" | python3 -c 'import json, sys; [print(json.loads(l)["id"]) for l in sys.stdin]')
wave=8
for ((first = 0; first < ${#ids[@]}; first += wave)); do
  decide_pids=()
  for id in "${ids[@]:first:wave}"; do
    in_user "${approve/<id>/$id}" >"$home/decide-$id.out" 2>&1 &
    decide_pids+=($!)
  done
  for n in "${!decide_pids[@]}"; do
    id=${ids[$((first + n))]}
    wait "${decide_pids[$n]}" || fail "burst: approving $id: $(cat "$home/decide-$id.out")"
    [ "$(cat "$home/decide-$id.out")" = completed ] || fail "burst: approving $id: $(cat "$home/decide-$id.out")"
  done
done
for n in $(seq "$burst"); do
  wait "${burst_pids[$((n - 1))]}" || fail "burst: requester $n ended with $?: $(cat "$home/burst-$n.err")"
  expect_approved "$home/burst-$n.out"
done
echo "$burst requests at once: ok"

# The terminal shows one short line per push, never the push's sealed packet.
grep -q "^run: push: push for request .*: presented " "$home/run.out" || fail "no line for a push"
if grep -q '"realm_request' "$home/run.out"; then fail "a push's JSON reached the terminal"; fi
awk 'length > 400 { exit 1 }' "$home/run.out" || fail "scripts/run printed a line longer than 400 characters"
echo "one line per push: ok"

# The SSH agent of the demo lists the demo vault's key (once the core's replica
# of the vault holds it).
tries=120
until listed=$(in_user "$keys" 2>&1) && grep -q "(ED25519)" <<<"$listed"; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "ssh-add -l never listed the demo key: $listed"
  sleep 0.5
done
echo "ssh-add -l: ok ($listed)"

# keyporter killed: scripts/run starts it again, as the service manager would.
# pids_running <program> [argument...]: the processes whose command line is
# exactly that (read from /proc/<pid>/cmdline, which a non-dumpable core
# leaves readable).
pids_running() {
  local process wanted
  wanted=$(printf '%s ' "$@")
  for process in /proc/[0-9]*; do
    if [ "$(tr '\0' ' ' 2>/dev/null <"$process/cmdline")" = "$wanted" ]; then echo "${process#/proc/}"; fi
  done
}
keyporter="$state/bundle/libexec/velthor/keyporter"
keyporter_pid() { pids_running "$keyporter"; }
first=$(keyporter_pid)
[ -n "$first" ] || fail "no keyporter runs"
kill -KILL $first
tries=120
listed=
until [ -n "$(keyporter_pid)" ] && [ "$(keyporter_pid)" != "$first" ] && listed=$(in_user "$keys" 2>&1) &&
  grep -q "(ED25519)" <<<"$listed"; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "keyporter was not started again (ssh-add -l: $listed)"
  sleep 0.5
done
echo "keyporter started again: ok"

# The core killed: scripts/run starts it again, as the service manager would,
# and the next request is answered.
core="$state/bundle/bin/Velthor"
core_pid() { pids_running "$core" --core; }
first=$(core_pid)
[ -n "$first" ] || fail "no core runs"
kill -KILL $first
tries=120
until [ -n "$(core_pid)" ] && [ "$(core_pid)" != "$first" ] && in_user "$list" >/dev/null 2>&1; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "the core was not started again"
  sleep 0.5
done
ask after-core-restart
decide "$approve" after-core-restart
expect_approved "$home/after-core-restart.out"
# Each end of a killed program is one line on the terminal: the script's own,
# not also the shell's job report.
[ "$(grep -c "ended (status 137); starting it again" "$home/run.out")" -eq 2 ] ||
  fail "not one line for each killed program"
if grep -q "Killed" "$home/run.out"; then fail "the shell's job report reached the terminal"; fi
echo "core started again: ok"

# The demo bundle's user units start the demo bundle's own programs.
units="$state/bundle/share/velthor/systemd"
grep -qxF "ExecStart=\"$core\" --core" "$units/velthor-core.service" ||
  fail "the core's unit starts another program: $(grep ExecStart "$units/velthor-core.service")"
grep -qxF "ExecStart=\"$state/bundle/libexec/velthor/keyporter\"" "$units/velthor-keyporter.service" ||
  fail "keyporter's unit starts another program: $(grep ExecStart "$units/velthor-keyporter.service")"
grep -qxF "Environment=\"SSL_CERT_FILE=$state/trust.pem\"" "$units/velthor-core.service" ||
  fail "the core's unit does not trust the demo services"
echo "units: ok"

# The demo's app registers itself to launch at login on its first start (where
# a display is, which this test has not): that entry, as the app writes it, is
# written here for the demo bundle's app, and the stop must remove it.
login_item="$home/.config/autostart/me.qlx.velthor.desktop"
mkdir -p "$(dirname "$login_item")"
printf '[Desktop Entry]\nType=Application\nName=Velthor\nExec="%s"\nTerminal=false\n' "$core" >"$login_item"

# Stopped, scripts/run leaves nothing running: no core answers, the services'
# description is gone; nothing it enabled stays enabled.
kill -TERM "$run_pid"
wait "$run_pid" || true
run_pid=
grep -q "run: stopped" "$home/run.out" || fail "scripts/run did not say it stopped"
if in_user "$list" >/dev/null 2>&1; then fail "a core still answers after scripts/run stopped"; fi
if in_user "$keys" >/dev/null 2>&1; then fail "the SSH agent still answers after scripts/run stopped"; fi
[ ! -e "$state/services/services.json" ] || fail "the realm services still run"
[ ! -e "$login_item" ] || fail "the demo app's launch at login stays registered"
echo "stopped: ok"
