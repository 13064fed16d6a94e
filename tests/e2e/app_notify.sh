#!/usr/bin/env bash
# Realm notifications on a D-Bus desktop, end to end. Run under
# dbus-run-session (ctest does so): its private session bus carries the
# stand-in notification server (velthor-notification-server, the D-Bus tests'
# stand-in as a program). The approving device runs the desktop app on a
# private Xvfb; its notification settings register the push inbox with the
# core. A first request comes up on the HUD card, which keeps showing it. A
# second request published in the demo realm reaches the app's inbox; it is
# not on the card, so bellhop renders it and the server receives Notify with
# the rendered title and body (the push alone has no body) and the review
# action; ActionInvoked "default" opens the review: the card shows that
# request (a screenshot is kept: artifacts/app-notify-review.png), the main
# window stays closed, and Ctrl+Return approves it, not the first one; the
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
session_bus_app_environment
: >"$app_log"
enrolled_app
echo "the notification settings registered the inbox: $(grep "pushes arrive at" "$app_log" | tail -n1)"

# notify_count: the Notify calls the server received so far; next_notify
# <count>: the last Notify once there are more than <count> (or failure).
notify_count() { grep -c '"member":"Notify"' "$server_out" || true; }
next_notify() {
  local deadline=$((SECONDS + 90))
  until [ "$(notify_count)" -gt "$1" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.25
  done
  grep '"member":"Notify"' "$server_out" | tail -n1
}

# visible_windows: the visible windows named Velthor, "<width> <id>" per line.
visible_windows() {
  local wid
  for wid in $(DISPLAY=":$display" xdotool search --onlyvisible --name '^Velthor$' 2>/dev/null); do
    eval "$(DISPLAY=":$display" xdotool getwindowgeometry --shell "$wid")"
    echo "$WIDTH $wid"
  done | sort -n
}
# The first request comes up on the card (whether it also got a banner depends
# on whether the card showed it before its push was handled).
renders=$(grep -c "component=notch render=expanded" "$app_log" || true)
start_requester on-card
on_card=$asking
await_hud_card "$renders" "$artifacts/app-notify-card.png"
deadline=$((SECONDS + 60))
until [ "$(in_device approver-device "$approver" list | grep -c '"id"')" -eq 1 ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the first request is not pending at the approving core"
  sleep 0.25
done
first_id=$(request_id "$(in_device approver-device "$approver" list)")
# Ready, the app runs without its main window: the card and the small presence
# window (shown where no tray exists).
before=$(visible_windows | wc -l)

# A second request while the card shows the first: Notify with bellhop's
# rendering and the review action.
notifies=$(notify_count)
start_requester notified
notify=$(next_notify "$notifies") || fail "no Notify: $(cat "$app_log")"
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

# The user clicks the notification: the review shows its request on the card
# (which takes the keyboard) and leaves the main window closed; Ctrl+Return,
# typed until the requester answers, approves that request and not the first.
echo "invoke $nid default" >&7
sleep 2
python3 "$root/tests/e2e/xwd_png.py" "$e2e_dir/fb/Xvfb_screen0" "$artifacts/app-notify-review.png" >/dev/null
approve_by_key
wait "$asking" || fail "the requester ended with $? ($(cat "$e2e_dir/notified.err"))"
expect_approved "$(cat "$e2e_dir/notified.out")"
kill -0 "$on_card" 2>/dev/null || fail "Ctrl+Return decided the first request, not the reviewed one"
[ "$(visible_windows | wc -l)" -eq "$before" ] || fail "the review opened a window: $(visible_windows)"
echo "reviewed from the notification on the card and approved: ok (screenshot $artifacts/app-notify-review.png)"

# The decided request's notification is withdrawn.
wait_for_line "$server_out" "\"arguments\":\\[\"$nid\"\\],\"member\":\"CloseNotification\"" 60 >/dev/null ||
  fail "the notification of the decided request stayed: $(cat "$server_out")"
echo "withdrawn after the decision: ok"

# A request decided behind the app's back (by the approver stand-in over the
# core's ui socket): the core reports the change and the app withdraws that
# request's notification too.
notifies=$(notify_count)
start_requester elsewhere
second=$(next_notify "$notifies") || fail "no Notify for the third request: $(cat "$app_log")"
sid=$(json_field "$second" id)
[ "$sid" != "$nid" ] || fail "the third request replaced the second one's notification: $second"
deadline=$((SECONDS + 60))
until pending=$(in_device approver-device "$approver" list | grep -v "\"$first_id\"" | head -n1) && [ -n "$pending" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the third request is not pending at the approving core"
  sleep 0.25
done
result=$(in_device approver-device "$approver" approve "$(json_field "$pending" id)") || fail "approve: $result"
[ "$result" = completed ] || fail "approve: $result"
wait "$asking" || fail "the third requester ended with $? ($(cat "$e2e_dir/elsewhere.err"))"
expect_approved "$(cat "$e2e_dir/elsewhere.out")"
wait_for_line "$server_out" "\"arguments\":\\[\"$sid\"\\],\"member\":\"CloseNotification\"" 60 >/dev/null ||
  fail "the notification of the request decided elsewhere stayed: $(cat "$server_out")"
echo "withdrawn after a decision elsewhere: ok"

# Settings… opens the preferences window on its General pane, which holds
# the notifications section (a screenshot is kept:
# artifacts/app-notify-settings.png).
open_settings "$artifacts/app-notify-settings.png"
echo "settings window: ok (screenshot $artifacts/app-notify-settings.png)"

kill -TERM "$app"
wait "$app" || fail "the app ended with $? on SIGTERM"
exec 7>&-
