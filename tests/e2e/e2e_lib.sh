# Shared steps of the end-to-end tests (sourced): a temporary directory with
# the local realm services, a demo bundle and devices, each a home of its own
# whose core runs from that bundle. Everything started is stopped, by its pid,
# when the test's shell exits; the directory is removed.
#
# Needs: $build (the CMake build folder) and $root (the source tree).

e2e_demo="$root/scripts/demo-realm"
e2e_pids=()

e2e_cleanup() {
  local pid
  for pid in "${e2e_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${e2e_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$e2e_dir"
}

# Fails the test with a message.
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# require_tools <program>...: fails the test unless each program is on PATH.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
  done
}

# The temporary directory, the realm services, the bundle and the trust file.
e2e_start_realm() {
  e2e_dir=$(mktemp -d "${TMPDIR:-/tmp}/velthor-e2e.XXXXXX")
  trap e2e_cleanup EXIT
  "$build/tests/velthor-realm-services" "$e2e_dir/services" >/dev/null &
  e2e_pids+=($!)
  "$e2e_demo" wait-file "$e2e_dir/services/services.json" 60 || fail "the realm services did not start"
  services="$e2e_dir/services/services.json"
  bundle="$e2e_dir/bundle"
  approver="$bundle/libexec/velthor/velthor-approver"
  "$e2e_demo" bundle "$build" "$bundle" "$services"
  "$e2e_demo" trust "$services" "$e2e_dir/trust.pem"
}

# device_environment <name>: sets device_env to the device's environment
# (its home, runtime directory and XDG folders, and the demo trust file).
device_environment() {
  local device="$e2e_dir/$1"
  mkdir -p "$device/home" "$device/run"
  chmod 700 "$device/run"
  device_env=(HOME="$device/home" XDG_RUNTIME_DIR="$device/run" XDG_DATA_HOME="$device/home/.local/share"
    XDG_CONFIG_HOME="$device/home/.config" XDG_STATE_HOME="$device/home/.local/state"
    XDG_CACHE_HOME="$device/home/.cache" SSL_CERT_FILE="$e2e_dir/trust.pem")
}

# in_device <name> <command>...: the command in the device's environment.
in_device() {
  device_environment "$1"
  shift
  env "${device_env[@]}" "$@"
}

# launch_core <name>: the device's core in the background (env execs it: its
# pid is the core's); await_core <name>: running once it answers. Starting
# several cores first and then awaiting them lets them start side by side.
launch_core() {
  device_environment "$1"
  rm -f "$e2e_dir/$1/run/velthor/me.qlx.velthor.core.sock"
  env "${device_env[@]}" "$bundle/bin/Velthor" --core &
  local pid=$!
  e2e_pids+=("$pid")
  echo "$pid" >"$e2e_dir/$1/core.pid"
}
await_core() {
  # The ui socket first (a file test, no process), then the core's answer.
  local tries=600
  until [ -S "$e2e_dir/$1/run/velthor/me.qlx.velthor.core.sock" ]; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "the core of $1 opened no socket"
    sleep 0.1
  done
  in_device "$1" "$e2e_demo" wait-core "$bundle" 60 || fail "the core of $1 does not answer"
}
# start_core <name>: both steps.
start_core() {
  launch_core "$1"
  await_core "$1"
}

# kill_core <name>: the device's core killed at once (SIGKILL).
kill_core() {
  local pid
  pid=$(cat "$e2e_dir/$1/core.pid")
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
}

# enroll <name> <role>...
enroll() {
  local name=$1
  shift
  in_device "$name" "$e2e_demo" enroll "$build" "$bundle" "$e2e_dir/realm-keys.json" "$services" "$@" ||
    fail "enrolling $name"
}

# json_field <json text> <key>: one member, as text.
json_field() {
  python3 -c 'import json, sys; v = json.loads(sys.argv[1])[sys.argv[2]]; print(v if isinstance(v, str) else json.dumps(v))' "$1" "$2"
}

# wait_for_line <file> <pattern> [seconds]: the first line matching, or
# failure. Looks every 1/e2e_polls_per_second s (default 10).
wait_for_line() {
  local rate=${e2e_polls_per_second:-10}
  local tries=$((${3:-60} * rate)) pause
  pause=$(awk -v r="$rate" 'BEGIN { printf "%.3f", 1 / r }')
  until grep -q -- "$2" "$1" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep "$pause"
  done
  grep -m1 -- "$2" "$1"
}

# The access request of the end-to-end tests: the GitHub login of the demo vault.
e2e_access_request='{"domain":"realm","operation":{"access":{"entries":[{"vault":"Demo","item":"GitHub","permission":"read"}],"context":{"clientName":"e2e","description":"Read the GitHub login","model":"e2e-model","path":"/work/project"}}}}'

# request_id <line>: the "id" member of a pending request's JSON line (the
# unpadded base64url text), read in the shell.
request_id() {
  [[ $1 =~ \"id\":\"([A-Za-z0-9_-]+)\" ]] || fail "no request id in: $1"
  echo "${BASH_REMATCH[1]}"
}

# start_requester <name>: bin/requester of the requesting device in the
# background with the access request; its output in $e2e_dir/<name>.out and
# .err; sets asking (its pid).
start_requester() {
  echo "$e2e_access_request" >"$e2e_dir/$1.request"
  device_environment requester-device
  env "${device_env[@]}" "$bundle/bin/requester" <"$e2e_dir/$1.request" >"$e2e_dir/$1.out" \
    2>"$e2e_dir/$1.err" &
  asking=$!
  e2e_pids+=("$asking")
}

# expect_approved <requester output>: the approved GitHub login with its values.
expect_approved() {
  local output=$1
  python3 - "$output" <<'PY' || fail "not the approved GitHub login: $output"
import json, sys
reply = json.loads(sys.argv[1])
assert reply["outcome"] == "approved", reply["outcome"]
fields = {f["id"]: f["value"] for f in reply["items"][0]["item"]["details"]["fields"]}
assert fields == {"username": "octo-demo", "password": "demo-password-1"}, fields
assert reply["items"][0]["requested"] == {"vault": "Demo", "item": "GitHub"}
PY
}

# open_inbox <name>: the approver stand-in waits at the approving device's
# push inbox in the background (it says so once the broker holds the inbox);
# sets waiting (its pid).
open_inbox() {
  device_environment approver-device
  start_wait "$e2e_dir/$1.push" "$e2e_dir/$1.push.err"
  e2e_pids+=("$waiting")
  inbox_opened=$1
}

# start_wait <out> <err>: the approver stand-in's wait in the background, for
# the device of the last device_environment, its output in <out> and <err>;
# sets waiting. Both files are emptied here first: the caller looks for lines
# in them at once, and the background process opens them only once it runs,
# so a line that an earlier wait left there would otherwise answer the first
# look, and be gone by the next one.
start_wait() {
  : >"$1"
  : >"$2"
  env "${device_env[@]}" "$approver" wait >"$1" 2>"$2" &
  waiting=$!
}

# ask <name>: once the inbox of open_inbox <name> waits (opened here if the
# last open_inbox was not for <name>), bin/requester of the requesting device in the background and the push
# awaited; sets asking (the requester's pid) and id (the request id the push
# announced and the core presented).
ask() {
  local name=$1
  [ "${inbox_opened:-}" = "$name" ] || open_inbox "$name"
  wait_for_line "$e2e_dir/$name.push.err" "waiting for a push" 60 >/dev/null || fail "$name: the inbox did not open"
  start_requester "$name"
  local presented
  presented=$(wait_for_line "$e2e_dir/$name.push" "^presented " 60) || fail "$name: no push presented"
  local status=0
  wait "$waiting" || status=$?
  [ "$status" -eq 0 ] || fail "$name: the approver stand-in's wait failed ($status)"
  grep -q '"realm_request_id"' "$e2e_dir/$name.push" || fail "$name: the push names no request"
  id=$(request_id "$presented")
}

# approve_in_window <window> <width> <height> <screenshot>: clicks Approve (the
# decision bar's right-most button, 61 x 24 pixels in from the window's lower
# right corner) through the X server's input (XTEST) until the requester of
# $asking answers: the window redraws after the store took the request. The
# first screenshot of the private X server that shows a drawn window is kept
# as <screenshot>.
approve_in_window() {
  local window=$1 width=$2 height=$3 screenshot=$4 shot= colours
  local deadline=$((SECONDS + 60))
  while kill -0 "$asking" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "Approve did not decide the request: $(cat "$app_log")"
    if [ -z "$shot" ]; then
      colours=$(python3 "$root/tests/e2e/xwd_png.py" "$e2e_dir/fb/Xvfb_screen0" "$screenshot")
      [ "$colours" -gt 16 ] && shot=yes
    fi
    DISPLAY=":$display" xdotool mousemove --window "$window" $((width - 61)) $((height - 24)) click 1 || true
    sleep 1
  done
  [ -n "$shot" ] || fail "the screenshot shows no window"
}

# start_xvfb: a private X server whose frame buffer is a file
# ($e2e_dir/fb/Xvfb_screen0, for screenshots); sets display (its number).
start_xvfb() {
  display=
  local n
  for n in $(seq 91 160); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
  done
  [ -n "$display" ] || fail "no free X display number"
  mkdir -p "$e2e_dir/fb"
  Xvfb ":$display" -screen 0 1024x768x24 -fbdir "$e2e_dir/fb" -nolisten tcp >"$e2e_dir/xvfb.log" 2>&1 &
  e2e_pids+=($!)
  "$e2e_demo" wait-file "/tmp/.X11-unix/X$display" 30 || fail "Xvfb did not start"
}

# start_keyporter <name>: the device's core switches its SSH agent side on
# (through the approver stand-in, as the app's settings do) and the bundle's
# keyporter runs in the device's environment; sets agent (its socket) once the
# socket exists.
start_keyporter() {
  in_device "$1" "$approver" ssh-agent on || fail "the core did not switch its SSH agent on"
  device_environment "$1"
  env "${device_env[@]}" "$bundle/libexec/velthor/keyporter" &
  e2e_pids+=($!)
  agent="$e2e_dir/$1/run/velthor/keyporter/agent.sock"
  "$e2e_demo" wait-file "$agent" 30 || fail "keyporter opened no socket"
}

# app_environment: sets app_env to the approving device's environment for the
# desktop app on the private X server ($display), with no session or system bus
# (the buses named do not exist), so pushes take the app's remote-notification
# path.
app_environment() {
  device_environment approver-device
  app_env=("${device_env[@]}" DISPLAY=":$display" QT_QPA_PLATFORM=xcb
    DBUS_SESSION_BUS_ADDRESS="unix:path=$e2e_dir/no-session-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$e2e_dir/no-system-bus"
    ASAN_OPTIONS="detect_leaks=1:strict_string_checks=0:detect_stack_use_after_return=1")
}

# session_bus_app_environment: sets app_env like app_environment, but on the
# session bus that the test runs on (under dbus-run-session); still no system
# bus, so wake follows the clock.
session_bus_app_environment() {
  device_environment approver-device
  app_env=("${device_env[@]}" DISPLAY=":$display" QT_QPA_PLATFORM=xcb
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$e2e_dir/no-system-bus"
    ASAN_OPTIONS="detect_leaks=1:strict_string_checks=0:detect_stack_use_after_return=1")
}

# start_app: bin/Velthor of the approving device in the background with
# app_env (set by the caller), its output appended to $app_log; sets app.
start_app() {
  env "${app_env[@]}" "$bundle/bin/Velthor" >>"$app_log" 2>&1 &
  app=$!
  e2e_pids+=("$app")
}

# enrolled_app [role...]: the approving device's app started; it starts that
# device's core (its keeper's pid, from core.lock, is stopped with the rest: the
# keeper stops the core and starts nothing again), which is
# then enrolled for the roles (default: approver) behind the app's back. The
# app started again reads the enrolled core, is ready to approve and registers
# its push inbox with the core ("pushes arrive at" on its standard error); sets
# app.
enrolled_app() {
  local roles=("$@")
  [ "${#roles[@]}" -gt 0 ] || roles=(approver)
  start_app
  in_device approver-device "$e2e_demo" wait-core "$bundle" 120 || fail "the app did not start its core: $(cat "$app_log")"
  local lock="$e2e_dir/approver-device/run/velthor/core.lock"
  "$e2e_demo" wait-file "$lock" 10 || fail "no core.lock"
  local keeper_pid
  keeper_pid=$(sed -n 2p "$lock")
  [ -n "$keeper_pid" ] || fail "core.lock names no keeper"
  e2e_pids+=("$keeper_pid")

  enroll approver-device "${roles[@]}"

  kill -TERM "$app"
  wait "$app" || fail "the app ended with $? on SIGTERM"
  local registered
  registered=$(grep -c "pushes arrive at" "$app_log" || true)
  start_app
  local deadline=$((SECONDS + 120))
  until [ "$(grep -c "pushes arrive at" "$app_log" || true)" -gt "$registered" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the app did not register its push inbox: $(cat "$app_log")"
    sleep 0.25
  done
}

# await_hud_card <renders> <screenshot>: waits until the app's log holds more
# than <renders> expanded renders of the card (the count taken before the
# request was made), then keeps a screenshot of the private X server with the
# HUD card on it as <screenshot> and checks that the card is drawn: a box of
# 200 x 200 pixels below the card's header, at the top centre of the screen
# where the HUD sits, is mostly the card's own fill (not the black screen) with
# text on it.
await_hud_card() {
  local renders=$1 screenshot=$2
  local deadline=$((SECONDS + 90))
  until [ "$(grep -c "component=notch render=expanded" "$app_log" || true)" -gt "$renders" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the request did not come up on the card: $(cat "$app_log")"
    sleep 0.25
  done
  sleep 1
  local shot colours box_colours share fill
  shot=$(python3 "$root/tests/e2e/xwd_png.py" "$e2e_dir/fb/Xvfb_screen0" "$screenshot" 412 60 200 200)
  { read -r colours; read -r box_colours share fill; } <<<"$shot"
  [ "$colours" -gt 16 ] || fail "the screenshot of the card shows nothing"
  [ "$share" -ge 50 ] && [ "$fill" != 000000 ] && [ "$box_colours" -gt 8 ] ||
    fail "no card at the top centre of the screen ($box_colours colours, $share% #$fill): see $screenshot"
}

# approve_by_key: Ctrl+Return (the mapped Command-Return) typed through the X
# server until the process $asking, whose request the focused HUD card shows,
# ends. The card's keys act once the keys held at the request's arrival are up
# and half a second passed, so the key is typed again until the request is
# decided. The app's log must show the approval's keyboard entry.
approve_by_key() {
  local deadline=$((SECONDS + 60))
  while kill -0 "$asking" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "Ctrl+Return did not decide the request: $(cat "$app_log")"
    DISPLAY=":$display" xdotool key ctrl+Return || true
    sleep 2
  done
  grep -q "component=approve stage=keyboard-entry" "$app_log" || fail "the approval did not come from the keyboard: $(cat "$app_log")"
}

# approve_on_card <name> <screenshot>: the requester <name>'s access request
# comes up on the HUD card (kept as <screenshot>, see await_hud_card), which
# takes the keyboard, and Ctrl+Return approves it (approve_by_key); the
# requester prints the approved GitHub login and nothing on standard error.
approve_on_card() {
  local name=$1 screenshot=$2 renders
  renders=$(grep -c "component=notch render=expanded" "$app_log" || true)
  start_requester "$name"
  await_hud_card "$renders" "$screenshot"
  approve_by_key
  wait "$asking" || fail "the requester ended with $? ($(cat "$e2e_dir/$name.err"))"
  [ ! -s "$e2e_dir/$name.err" ] || fail "the requester wrote to standard error: $(cat "$e2e_dir/$name.err")"
  expect_approved "$(cat "$e2e_dir/$name.out")"
}

# open_settings <screenshot>: Settings… of the presence window (the narrowest
# visible window named Velthor; the button sits 54 x 49 pixels in) clicked
# until the preferences window shows its General pane, which holds the
# notifications section; a screenshot of the private X server is kept as
# <screenshot>.
open_settings() {
  local screenshot=$1 presence= presence_width wid deadline
  for wid in $(DISPLAY=":$display" xdotool search --onlyvisible --name '^Velthor$' 2>/dev/null); do
    eval "$(DISPLAY=":$display" xdotool getwindowgeometry --shell "$wid")"
    if [ -z "$presence" ] || [ "$WIDTH" -lt "$presence_width" ]; then presence=$wid presence_width=$WIDTH; fi
  done
  [ -n "$presence" ] || fail "no presence window on the display"
  deadline=$((SECONDS + 30))
  until DISPLAY=":$display" xdotool search --onlyvisible --name "^General\$" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "Settings… opened no settings window: $(cat "$app_log")"
    DISPLAY=":$display" xdotool mousemove --window "$presence" 54 49 click 1 || true
    sleep 1
  done
  sleep 1
  python3 "$root/tests/e2e/xwd_png.py" "$e2e_dir/fb/Xvfb_screen0" "$screenshot" >/dev/null
}
