#!/usr/bin/env bash
# Realm notifications on a D-Bus desktop, end to end. Run under
# dbus-run-session (ctest does so): its private session bus carries the
# stand-in notification server (velthor-notification-server, the D-Bus tests'
# stand-in as a program). The approving device runs the desktop app on a
# private Xvfb; with a notification server there, the app's notification
# settings find notifications authorized and register the push inbox with the
# core themselves. A requester's access request published in the demo realm
# reaches the app's inbox; bellhop renders it and the server receives Notify
# with the rendered title and body (the push alone has no body) and the review action; ActionInvoked
# "default" opens the review: the main window shows the request (a screenshot
# is kept: artifacts/app-notify-review.png) and Approve decides it; the
# requester prints the approved item, and the app withdraws the notification
# of the decided request (CloseNotification), as it does for a request
# decided behind its back through the core. Settings… then shows the
# notifications section (artifacts/app-notify-settings.png).
#
#   app_notify.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

require_tools Xvfb xdotool
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "no session bus: run under dbus-run-session"

artifacts="$build/artifacts"
mkdir -p "$artifacts"
app_log="$artifacts/app-notify-app.log"

e2e_start_realm
start_core requester-device
enroll requester-device requester
start_xvfb

# The notification server: commands through a fifo, calls as JSON lines.
server_out="$e2e_dir/server.out"
mkfifo "$e2e_dir/server.in"
"$build/tests/velthor-notification-server" <"$e2e_dir/server.in" >"$server_out" 2>"$e2e_dir/server.err" &
e2e_pids+=($!)
exec 7>"$e2e_dir/server.in"
wait_for_line "$server_out" "^ready$" 30 >/dev/null || fail "the notification server did not start: $(cat "$e2e_dir/server.err")"

# The app on the session bus (no system bus: wake follows the clock).
device_environment approver-device
app_env=("${device_env[@]}" DISPLAY=":$display" QT_QPA_PLATFORM=xcb
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$e2e_dir/no-system-bus"
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=0:detect_stack_use_after_return=1")
: >"$app_log"
enrolled_app
echo "the notification settings registered the inbox: $(grep "pushes arrive at" "$app_log" | tail -n1)"

# visible_windows: the visible windows named Velthor, "<width> <id>" per line.
visible_windows() {
  local wid
  for wid in $(DISPLAY=":$display" xdotool search --onlyvisible --name '^Velthor$' 2>/dev/null); do
    eval "$(DISPLAY=":$display" xdotool getwindowgeometry --shell "$wid")"
    echo "$WIDTH $wid"
  done | sort -n
}
# Ready, the app runs without its main window (the small presence window shows
# where no tray exists).
before=$(visible_windows | wc -l)

start_requester notified

# Notify with bellhop's rendering and the review action.
notify=$(wait_for_line "$server_out" '"member":"Notify"' 90) || fail "no Notify: $(cat "$app_log")"
echo "notify: $notify"
python3 - "$notify" <<'PY' || fail "not the rendered request: $notify"
import json, sys
n = json.loads(sys.argv[1])
# The push itself carries only a title; the body is the preview of the request
# that bellhop rendered from the core's answer.
assert n["summary"], n
assert n["body"].startswith("Read the GitHub login\n"), n["body"]
assert "GitHub" in n["body"].split("\n")[1], n["body"]
actions = n["actions"]
keys = actions[0::2]
assert keys[0] == "default", actions
assert "VELTHOR_REVIEW" in keys, actions
PY
nid=$(json_field "$notify" id)

# The user clicks the notification: the review opens the main window.
echo "invoke $nid default" >&7
deadline=$((SECONDS + 60))
until [ "$(visible_windows | wc -l)" -gt "$before" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the review did not open the main window: $(cat "$app_log")"
  sleep 0.25
done
read -r window_width window < <(visible_windows | tail -n1)
eval "$(DISPLAY=":$display" xdotool getwindowgeometry --shell "$window")"
window_height=$HEIGHT

# The window shows the request: Approve decides it, clicked until the
# requester answers.
approve_in_window "$window" "$window_width" "$window_height" "$artifacts/app-notify-review.png"
wait "$asking" || fail "the requester ended with $? ($(cat "$e2e_dir/notified.err"))"
expect_approved "$(cat "$e2e_dir/notified.out")"
echo "reviewed from the notification and approved: ok (screenshot $artifacts/app-notify-review.png)"

# The decided request's notification is withdrawn.
wait_for_line "$server_out" "\"arguments\":\\[\"$nid\"\\],\"member\":\"CloseNotification\"" 60 >/dev/null ||
  fail "the notification of the decided request stayed: $(cat "$server_out")"
echo "withdrawn after the decision: ok"

# A request decided behind the app's back (by the approver stand-in over the
# core's ui socket): the core reports the change and the app withdraws that
# request's notification too.
notifies=$(grep -c '"member":"Notify"' "$server_out")
start_requester elsewhere
deadline=$((SECONDS + 90))
until [ "$(grep -c '"member":"Notify"' "$server_out")" -gt "$notifies" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "no Notify for the second request: $(cat "$app_log")"
  sleep 0.25
done
second=$(grep '"member":"Notify"' "$server_out" | tail -n1)
sid=$(json_field "$second" id)
[ "$sid" != "$nid" ] || fail "the second request replaced the first notification: $second"
pending=$(in_device approver-device "$approver" list | head -n1)
[ -n "$pending" ] || fail "the second request is not pending at the approving core"
result=$(in_device approver-device "$approver" approve "$(json_field "$pending" id)") || fail "approve: $result"
[ "$result" = completed ] || fail "approve: $result"
wait "$asking" || fail "the second requester ended with $? ($(cat "$e2e_dir/elsewhere.err"))"
expect_approved "$(cat "$e2e_dir/elsewhere.out")"
wait_for_line "$server_out" "\"arguments\":\\[\"$sid\"\\],\"member\":\"CloseNotification\"" 60 >/dev/null ||
  fail "the notification of the request decided elsewhere stayed: $(cat "$server_out")"
echo "withdrawn after a decision elsewhere: ok"

# Settings… of the presence window (the smallest window named Velthor; the
# button sits 54 x 49 pixels in) opens the preferences window on its General
# pane, which holds the notifications section (a screenshot is kept:
# artifacts/app-notify-settings.png).
read -r _ presence < <(visible_windows | head -n1)
deadline=$((SECONDS + 30))
until DISPLAY=":$display" xdotool search --onlyvisible --name "^General\$" >/dev/null 2>&1; do
  [ "$SECONDS" -lt "$deadline" ] || fail "Settings… opened no settings window: $(cat "$app_log")"
  DISPLAY=":$display" xdotool mousemove --window "$presence" 54 49 click 1 || true
  sleep 1
done
sleep 1
python3 "$root/tests/e2e/xwd_png.py" "$e2e_dir/fb/Xvfb_screen0" "$artifacts/app-notify-settings.png" >/dev/null
echo "settings window: ok (screenshot $artifacts/app-notify-settings.png)"

kill -TERM "$app"
wait "$app" || fail "the app ended with $? on SIGTERM"
exec 7>&-
