#!/usr/bin/env bash
# The SSH agent end to end with stock OpenSSH tools: the local realm services,
# one device enrolled as requester and approver (as scripts/run sets this
# machine up), its core with the SSH agent side switched on, and the real
# keyporter on its socket. ssh-add lists the demo vault's SSH key; the first
# signature (ssh-keygen -Y sign) goes the approval road and is approved with a
# reuse of 300 s; ssh-keygen -Y verify accepts it; a second signature and ssh
# logins to two throw-away sshds on 127.0.0.1 (the only host key of one is
# Ed25519, of the other ECDSA; ssh binds the agent's connection to each) run
# within that reuse window without a new approval; ssh-add -D and adding a key
# are refused.
#
#   ssh_approve.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"

e2e_start_realm
start_core device
enroll device requester approver
start_keyporter device
work="$e2e_dir/ssh"
mkdir -p "$work"
chmod 700 "$work"

# agent_tool <program> <argument>...: a stock OpenSSH tool on the agent socket.
agent_tool() {
  SSH_AUTH_SOCK="$agent" "$@"
}

# ssh-add -l: the vault's key, once the core's replica of the demo vault holds it.
tries=120
until listed=$(agent_tool ssh-add -l 2>&1) && grep -q "(ED25519)" <<<"$listed"; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "ssh-add -l never listed the demo key: $listed"
  sleep 0.5
done
[ "$(wc -l <<<"$listed")" -eq 1 ] || fail "ssh-add -l lists more than the demo key: $listed"
agent_tool ssh-add -L >"$work/demo.pub" || fail "ssh-add -L"
grep -q "^ssh-ed25519 " "$work/demo.pub" || fail "not the Ed25519 key: $(cat "$work/demo.pub")"
echo "listed: $listed"

# The first signature asks for approval: the push reaches the inbox, the
# request is an SSH signature, and it is approved with a reuse of 300 s.
echo "data signed through keyporter" >"$work/data"
in_device device "$approver" wait >"$work/push" 2>"$work/push.err" &
waiting=$!
e2e_pids+=("$waiting")
wait_for_line "$work/push.err" "waiting for a push" 30 >/dev/null || fail "the inbox did not open"
agent_tool ssh-keygen -Y sign -f "$work/demo.pub" -n file "$work/data" >"$work/sign.out" 2>&1 &
signing=$!
e2e_pids+=("$signing")
presented=$(wait_for_line "$work/push" "^presented " 60) || fail "no push presented for the signature"
wait "$waiting" || fail "the approver stand-in's wait failed"
operation=$(json_field "${presented#presented }" operation)
[[ "$operation" == *[sS][sS][hH]* ]] || fail "not a signature request: $presented"
id=$(json_field "${presented#presented }" id)
result=$(in_device device "$approver" approve "$id" 300) || fail "approve $id: $result"
[ "$result" = completed ] || fail "approve $id: $result"
wait "$signing" || fail "ssh-keygen -Y sign failed: $(cat "$work/sign.out")"
echo "demo@velthor namespaces=\"file\" $(cut -d' ' -f1,2 "$work/demo.pub")" >"$work/allowed_signers"
ssh-keygen -Y verify -f "$work/allowed_signers" -I demo@velthor -n file -s "$work/data.sig" <"$work/data" \
  >"$work/verify.out" 2>&1 || fail "ssh-keygen -Y verify refused the signature: $(cat "$work/verify.out")"
# The signature does not verify over other data.
if echo "other data" | ssh-keygen -Y verify -f "$work/allowed_signers" -I demo@velthor -n file \
  -s "$work/data.sig" >/dev/null 2>&1; then
  fail "the signature verifies over other data"
fi
echo "approved signature: ok"

# no_request_pending: nothing waits for a decision.
no_request_pending() {
  local pending
  pending=$(in_device device "$approver" list) || fail "list failed"
  [ -z "$pending" ] || fail "$1 asked for approval: $pending"
}

# The second signature within the reuse window: no push, no approval.
echo "second data" >"$work/data2"
timeout 60 env SSH_AUTH_SOCK="$agent" ssh-keygen -Y sign -f "$work/demo.pub" -n file "$work/data2" \
  >"$work/sign2.out" 2>&1 || fail "the second signature failed: $(cat "$work/sign2.out")"
ssh-keygen -Y verify -f "$work/allowed_signers" -I demo@velthor -n file -s "$work/data2.sig" <"$work/data2" \
  >/dev/null 2>&1 || fail "ssh-keygen -Y verify refused the second signature"
no_request_pending "the second signature"
echo "reused lease: ok"

# start_sshd <name> <ssh-keygen key options>...: a throw-away sshd on
# 127.0.0.1 whose only host key is a fresh one made with those options, taking
# the vault's key; sets port.
start_sshd() {
  local name=$1
  shift
  ssh-keygen -q "$@" -N '' -f "$work/$name.host_key" || fail "ssh-keygen of the $name host key"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/$name.sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/$name.host_key
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PidFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
EOF
  /usr/sbin/sshd -D -e -f "$work/$name.sshd_config" 2>"$work/$name.sshd.err" &
  e2e_pids+=($!)
}

# login <name>: ssh through the agent to the sshd of start_sshd <name> (on
# $port), verbose, retried until the sshd listens; fails the test unless the
# command ran and ssh bound the agent's connection to the sshd's host key.
login() {
  local name=$1 tries=50 logged
  until logged=$(timeout 60 ssh -v -o IdentityAgent="$agent" -o IdentitiesOnly=no -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o BatchMode=yes -p "$port" "$(id -un)@127.0.0.1" echo logged-in 2>&1) ||
    ! grep -q "refused" <<<"$logged"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || break
    sleep 0.1
  done
  grep -qx logged-in <<<"$logged" || fail "ssh login ($name): $logged / $(cat "$work/$name.sshd.err")"
  grep -q "bound agent to hostkey" <<<"$logged" || fail "ssh login ($name): the agent was not bound: $logged"
}

# ssh logins with the vault's key, within the reuse window, to a throw-away
# sshd whose only host key is Ed25519 and to one whose only host key is ECDSA
# (P-256).
cp "$work/demo.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
mkdir -p /run/sshd
start_sshd ed25519 -t ed25519
login ed25519
no_request_pending "the ssh login"
echo "ssh login: ok"
start_sshd ecdsa -t ecdsa -b 256
login ecdsa
no_request_pending "the ssh login to an sshd with an ECDSA host key"
echo "ssh login with an ECDSA host key: ok"

# The agent holds no keys of its own: removing and adding are refused.
if agent_tool ssh-add -D >"$work/delete.out" 2>&1; then fail "ssh-add -D succeeded"; fi
ssh-keygen -q -t ed25519 -N '' -f "$work/extra_key" || fail "ssh-keygen of a key to add"
if agent_tool ssh-add "$work/extra_key" >"$work/add.out" 2>&1; then fail "ssh-add of a key succeeded"; fi
[ "$(agent_tool ssh-add -l)" = "$listed" ] || fail "the listed keys changed"
echo "refused changes: ok"
