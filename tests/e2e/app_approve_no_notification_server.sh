#!/usr/bin/env bash
# The approval road with the desktop app on a session bus where no
# notification server runs or can be started (ctest runs this under
# dbus-run-session with a bus that has no service folders, as under a minimal
# window manager without a notification daemon). Pushes need no notification
# server: the app's notification settings register its push inbox with the
# core all the same ("pushes arrive at" on its standard error); a requester's
# access request reaches the inbox and comes up on the HUD card (a screenshot
# is kept: artifacts/app-no-server-hud.png), which takes the keyboard focus,
# and xdotool's Ctrl+Return approves it. Settings… then shows the
# notifications section, which says that requests come without banners
# (artifacts/app-no-server-settings.png).
#
#   app_approve_no_notification_server.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

require_tools Xvfb xdotool dbus-send
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "no session bus: run under dbus-run-session"
# The bus has nobody for org.freedesktop.Notifications, and cannot start one.
for question in "NameHasOwner string:org.freedesktop.Notifications" ListActivatableNames; do
  # shellcheck disable=SC2086
  answer=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.$question) || fail "the session bus does not answer"
  ! grep -q 'true\|org.freedesktop.Notifications' <<<"$answer" || fail "a notification server is on the bus: $answer"
done

artifacts="$build/artifacts"
mkdir -p "$artifacts"
app_log="$artifacts/app-no-server-app.log"

e2e_start_realm
start_core requester-device
enroll requester-device requester
start_xvfb

# The app on the session bus (no system bus: wake follows the clock).
session_bus_app_environment
: >"$app_log"
enrolled_app
echo "registered without a notification server: $(grep "pushes arrive at" "$app_log" | tail -n1)"

# The request comes up on the card; Ctrl+Return approves it.
approve_on_card approved-on-card "$artifacts/app-no-server-hud.png"
echo "approved on the card without a notification server: ok (screenshot $artifacts/app-no-server-hud.png)"

# The notifications section says that requests come without banners.
open_settings "$artifacts/app-no-server-settings.png"
echo "settings window: ok (screenshot $artifacts/app-no-server-settings.png)"

kill -TERM "$app"
wait "$app" || fail "the app ended with $? on SIGTERM"
