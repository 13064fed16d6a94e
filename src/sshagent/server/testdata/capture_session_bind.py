#!/usr/bin/python3
"""Captures the session-bind requests that stock OpenSSH sends to its agent.

    src/sshagent/server/testdata/capture_session_bind.py > openssh_session_bind.txt

Starts, in a throw-away directory: a stock ssh-agent holding a fresh Ed25519
user key, a recording proxy in front of it, and an sshd on 127.0.0.1 with
fresh Ed25519, RSA and ECDSA (P-256, P-384, P-521) host keys (needs Debian's
openssh-server, and root or a user sshd accepts logins for). Then
`ssh -o IdentityAgent=<proxy>` logs in once per host key algorithm. The proxy passes every frame on unchanged and
writes down the contents of each "session-bind@openssh.com" extension request
(host key, session id, signature, is-forwarding, as the client encoded them).

Output: comment lines starting with "#", then one line per captured bind:
"<host key algorithm> <contents in hex>". Nothing of it is secret: every key
is made for the run and thrown away.
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BIND = b"session-bind@openssh.com"


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(conn):
    header = read_exactly(conn, 4)
    return header + read_exactly(conn, struct.unpack(">I", header)[0])


def relay(client, upstream_path, binds):
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    upstream.connect(upstream_path)
    try:
        while True:
            frame = read_frame(client)
            body = frame[4:]
            if body[:1] == b"\x1b" and len(body) >= 5:
                name_length = struct.unpack(">I", body[1:5])[0]
                if body[5:5 + name_length] == BIND:
                    binds.append(body[5 + name_length:])
            upstream.sendall(frame)
            client.sendall(read_frame(upstream))
    except (EOFError, OSError):
        pass
    finally:
        upstream.close()
        client.close()


def serve(listener, upstream_path, binds):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=relay, args=(client, upstream_path, binds), daemon=True).start()


def run(*command, **options):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)


def main():
    with tempfile.TemporaryDirectory() as temp:
        os.chmod(temp, 0o700)
        path = lambda name: os.path.join(temp, name)
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path("user"))
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path("host_ed25519"))
        run("ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", path("host_rsa"))
        for bits in ("256", "384", "521"):
            run("ssh-keygen", "-q", "-t", "ecdsa", "-b", bits, "-N", "", "-f", path("host_ecdsa" + bits))
        with open(path("user.pub")) as public, open(path("authorized_keys"), "w") as authorized:
            authorized.write(public.read())
        os.chmod(path("authorized_keys"), 0o600)

        agent = subprocess.Popen(["ssh-agent", "-D", "-a", path("agent")], stdout=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(path("agent")):
                break
            time.sleep(0.05)
        run("ssh-add", path("user"), env=dict(os.environ, SSH_AUTH_SOCK=path("agent")))

        binds = []
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path("proxy"))
        listener.listen(4)
        threading.Thread(target=serve, args=(listener, path("agent"), binds), daemon=True).start()

        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        with open(path("sshd_config"), "w") as config:
            config.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {path('host_ed25519')}\n"
                         f"HostKey {path('host_rsa')}\nHostKey {path('host_ecdsa256')}\n"
                         f"HostKey {path('host_ecdsa384')}\nHostKey {path('host_ecdsa521')}\n"
                         f"AuthorizedKeysFile {path('authorized_keys')}\n"
                         "StrictModes no\nUsePAM no\nPidFile none\nPasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\n")
        os.makedirs("/run/sshd", exist_ok=True)
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", path("sshd_config")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            user = run("id", "-un").stdout.decode().strip()
            algorithms = ["ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ecdsa-sha2-nistp256",
                          "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"]
            for algorithm in algorithms:
                for _ in range(50):
                    login = subprocess.run(
                        ["ssh", "-o", f"IdentityAgent={path('proxy')}", "-o", "IdentitiesOnly=no",
                         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                         "-o", "BatchMode=yes", "-o", f"HostKeyAlgorithms={algorithm}", "-p", str(port),
                         f"{user}@127.0.0.1", "true"],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    if login.returncode == 0 or b"refused" not in login.stdout:
                        break
                    time.sleep(0.1)
                if login.returncode != 0:
                    sys.exit(f"ssh with {algorithm} failed: {login.stdout.decode(errors='replace')}")
            version = subprocess.run(["ssh", "-V"], stderr=subprocess.PIPE).stderr.decode().strip()
        finally:
            sshd.terminate()
            sshd.wait()
            agent.terminate()
            agent.wait()
            listener.close()
        if len(binds) != len(algorithms):
            sys.exit(f"expected {len(algorithms)} session binds, captured {len(binds)}")
        print("# session-bind@openssh.com extension contents sent by stock OpenSSH to its agent,")
        print("# captured by capture_session_bind.py (throw-away keys) from " + version)
        for algorithm, contents in zip(algorithms, binds):
            print(f"{algorithm} {contents.hex()}")


if __name__ == "__main__":
    main()
