#!/usr/bin/env bash
# The approval road with the desktop app as the approver. The local realm
# services and the requesting device's core as in access_approve.sh; the
# approving device runs bin/Velthor (the desktop app) from the demo bundle on a
# private Xvfb, and the app starts that device's core itself (direct spawn).
# After the enrollment the app (started again) registers its push inbox with
# the core; a requester's access request reaches the app's inbox, the app hands
# it to its store, which asks the core to receive it; the request shows in the
# app's approver window (a screenshot is kept in the build tree:
# artifacts/app-approve-window.png); xdotool clicks Approve, and the requester
# prints the approved outcome with the item's values. A second request comes
# up on the HUD card (artifacts/app-approve-hud.png), which takes the keyboard
# focus, and xdotool's Ctrl+Return approves it. The app runs without a
# session bus, so the push takes the app's remote-notification path.
#
#   app_approve.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

require_tools Xvfb xdotool

# The screenshot and the app's standard error stay in the build tree.
artifacts="$build/artifacts"
mkdir -p "$artifacts"
app_log="$artifacts/app-approve-app.log"

e2e_start_realm
start_core requester-device
enroll requester-device requester

start_xvfb

# The approving device's app; no session or system bus.
app_environment
: >"$app_log"
enrolled_app
# Ready, the app starts without a window; a second launch brings the window up.
env "${app_env[@]}" "$bundle/bin/Velthor" >>"$app_log" 2>&1 || fail "a second launch failed: $(cat "$app_log")"

start_requester approved

# Only the app receives pushes on the approving device: the request is listed
# there once the app's store had the core receive it.
deadline=$((SECONDS + 90))
until in_device approver-device "$approver" list 2>/dev/null | grep -q '"id"'; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the pushed request did not reach the approving core: $(cat "$app_log")"
  sleep 0.25
done
echo "received: $(in_device approver-device "$approver" list)"

# The approver window: the largest window named Velthor (the other one is the
# small presence window shown where no tray exists).
window=
for wid in $(DISPLAY=":$display" xdotool search --name '^Velthor$' 2>/dev/null); do
  eval "$(DISPLAY=":$display" xdotool getwindowgeometry --shell "$wid")"
  if [ -z "$window" ] || [ "$WIDTH" -gt "$window_width" ]; then
    window=$wid window_width=$WIDTH window_height=$HEIGHT
  fi
done
[ -n "$window" ] || fail "no app window on the display"

# A click on Approve through the X server's input, repeated until the
# requester answers.
approve_in_window "$window" "$window_width" "$window_height" "$artifacts/app-approve-window.png"

wait "$asking" || fail "the requester ended with $? ($(cat "$e2e_dir/approved.err"))"
[ ! -s "$e2e_dir/approved.err" ] || fail "the requester wrote to standard error: $(cat "$e2e_dir/approved.err")"
output=$(cat "$e2e_dir/approved.out")
expect_approved "$output"
echo "approved in the app: ok (screenshot $artifacts/app-approve-window.png)"

# A second request, decided from the keyboard: it arrives on the HUD card,
# which takes the keyboard focus on its arrival; Ctrl+Return (the mapped
# Command-Return) typed through the X server approves the focused request.
# The card's keys act once the keys held at the arrival are up and half a
# second passed; the key is typed again until the requester answers.
approve_on_card approved-by-key "$artifacts/app-approve-hud.png"
echo "approved from the keyboard: ok (screenshot $artifacts/app-approve-hud.png)"

# The app ends on SIGTERM; its core is stopped by its pid (the cleanup).
kill -TERM "$app"
wait "$app" || fail "the app ended with $? on SIGTERM"
