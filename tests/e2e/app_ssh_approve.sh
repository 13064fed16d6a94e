#!/usr/bin/env bash
# An SSH signature approved on the desktop app's HUD card. The local realm
# services; one device enrolled as requester and approver whose desktop app
# (bin/Velthor on a private Xvfb, as in app_approve.sh) holds the push inbox
# and started the core; the core's SSH side switched on and the real keyporter
# on its socket (as in ssh_approve.sh). bin/requester prepares an agent socket
# for the demo vault's SSH key with the agent's context (client, session,
# command, target, reason, model, project); a stock `ssh-keygen -Y sign`
# through that socket asks for approval. The core presents an SSH signing
# request carrying that context; it comes up on the HUD card, which takes the
# keyboard (a screenshot is kept in the build tree: artifacts/app-ssh-hud.png).
# A lone Shift tap turns approval reuse on and xdotool's Ctrl+Return approves;
# `ssh-keygen -Y verify` accepts the signature against the demo key's public
# key, and a second signature through the same socket runs within the reuse
# window without a new request.
#
#   app_ssh_approve.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

require_tools Xvfb xdotool ssh-keygen ssh-add

artifacts="$build/artifacts"
mkdir -p "$artifacts"
app_log="$artifacts/app-ssh-app.log"

e2e_start_realm
start_xvfb
app_environment
: >"$app_log"
enrolled_app requester approver
start_keyporter approver-device
work="$e2e_dir/ssh"
mkdir -p "$work"
chmod 700 "$work"

# The demo key's public key, once the core's replica of the demo vault holds it.
tries=120
until listed=$(SSH_AUTH_SOCK="$agent" ssh-add -L 2>&1) && grep -q "^ssh-ed25519 " <<<"$listed"; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "the agent never listed the demo key: $listed"
  sleep 0.5
done
echo "$listed" >"$work/demo.pub"

# An agent's setup: a socket of its own for the demo key, with its context.
prepare='{"domain":"ssh","operation":{"prepare":{"vault":"Demo","item":"Demo SSH Key","context":{
  "clientName":"e2e-agent","sessionTitle":"release build","sshOperation":"git-upload-pack",
  "destination":"git@github.com:velthor/demo.git","description":"Fetch the release branch",
  "model":"e2e-model","path":"/work/project"}}}}'
prepared=$(in_device approver-device "$bundle/bin/requester" <<<"$prepare" 2>"$work/prepare.err") ||
  fail "prepare failed: $(cat "$work/prepare.err")"
socket=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1]))' "$prepared") || fail "prepare answered: $prepared"
[ -S "$socket" ] || fail "the prepared socket does not exist: $socket"
[ "$(SSH_AUTH_SOCK="$socket" ssh-add -L)" = "$listed" ] || fail "the prepared socket lists another key"

# The signature asks for approval; the request reaches the app's inbox and
# comes up on the HUD card.
echo "data signed on the HUD card" >"$work/data"
renders=$(grep -c "component=notch render=expanded" "$app_log" || true)
SSH_AUTH_SOCK="$socket" ssh-keygen -Y sign -f "$work/demo.pub" -n file "$work/data" >"$work/sign.out" 2>&1 &
asking=$!
e2e_pids+=("$asking")
await_hud_card "$renders" "$artifacts/app-ssh-hud.png"

# The core presents the signing request with the agent's context.
pending=$(in_device approver-device "$approver" list) || fail "list failed"
python3 - "$pending" <<'PY' || fail "not the agent's SSH signing request: $pending"
import json, sys
lines = sys.argv[1].splitlines()
assert len(lines) == 1, lines
request = json.loads(lines[0])
assert request["operation"] == "ssh_sign", request
assert request["client"] == "e2e-agent", request
assert request["access"] == [], request
PY

# A lone Shift tap turns reuse on for this approval: the card redraws with its
# reuse box checked. While the screen stays as it was (the card's keys act
# half a second after its arrival) the tap is typed again. Ctrl+Return approves.
cp "$e2e_dir/fb/Xvfb_screen0" "$work/before-shift.xwd"
tries=5
while cmp -s "$work/before-shift.xwd" "$e2e_dir/fb/Xvfb_screen0"; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "a Shift tap did not change the card: $(cat "$app_log")"
  DISPLAY=":$display" xdotool key shift || true
  sleep 1
done
approve_by_key
wait "$asking" || fail "ssh-keygen -Y sign failed: $(cat "$work/sign.out")"
echo "demo@velthor namespaces=\"file\" $(cut -d' ' -f1,2 "$work/demo.pub")" >"$work/allowed_signers"
ssh-keygen -Y verify -f "$work/allowed_signers" -I demo@velthor -n file -s "$work/data.sig" <"$work/data" \
  >"$work/verify.out" 2>&1 || fail "ssh-keygen -Y verify refused the signature: $(cat "$work/verify.out")"
echo "approved on the HUD card: ok (screenshot $artifacts/app-ssh-hud.png)"

# The second signature within the reuse window: no request, no card.
renders=$(grep -c "component=notch render=expanded" "$app_log" || true)
echo "second data" >"$work/data2"
timeout 60 env SSH_AUTH_SOCK="$socket" ssh-keygen -Y sign -f "$work/demo.pub" -n file "$work/data2" \
  >"$work/sign2.out" 2>&1 || fail "the second signature failed: $(cat "$work/sign2.out")"
ssh-keygen -Y verify -f "$work/allowed_signers" -I demo@velthor -n file -s "$work/data2.sig" <"$work/data2" \
  >/dev/null 2>&1 || fail "ssh-keygen -Y verify refused the second signature"
pending=$(in_device approver-device "$approver" list) || fail "list failed"
[ -z "$pending" ] || fail "the second signature asked for approval: $pending"
[ "$(grep -c "component=notch render=expanded" "$app_log" || true)" -eq "$renders" ] ||
  fail "the second signature came up on the card"
echo "reused approval: ok"

kill -TERM "$app"
wait "$app" || fail "the app ended with $? on SIGTERM"
