"""End-to-end: the daemon as a process on a host. One per host, stops
cleanly on SIGTERM in the middle of a change, tells the service manager when
it is ready, and logs what an operator needs without a secret.

Each test runs in network and mount namespaces of its own (see
test_daemon.Namespace): /run is a private tmpfs, so the host lock under
/run/meshkeep belongs to the test alone.
"""

import json
import os
import signal
import socket
import subprocess

import pytest

from test_daemon import MESHKEEP, curl, init_cluster, ns, stop, wait_for  # noqa: F401  (ns is a fixture)


def start_wireguard(ns):
    wgo = ns.start("wireguard-go", "-f", "meshkeep0", log_name="wireguard-go.log")
    wait_for(lambda: ns.run("test", "-S", "/run/wireguard/meshkeep0.sock", check=False).returncode == 0,
             "the wireguard-go socket")
    return wgo


def start_daemon(ns, log_name="daemon.log", env=()):
    # `env` puts variables (PATH, NOTIFY_SOCKET) in front of the daemon only.
    argv = ["env", *env, MESHKEEP, "daemon"] if env else [MESHKEEP, "daemon"]
    daemon = ns.start(*argv, log_name=log_name)

    def healthy():
        assert daemon.poll() is None, "daemon exited: " + ns.log(log_name)
        return curl(ns, "/api/v1/health")[0] == 200

    wait_for(healthy, "health")
    return daemon


def join_token(ns):
    state = json.loads(ns.read("/etc/meshkeep/state.json"))
    (token,) = state["tokens"]
    return token


def join_request(ns, token):
    key = ns.run("sh", "-c", "wg genkey | wg pubkey").stdout.strip()
    body = json.dumps({"token": token, "hostname": "second", "public_endpoint": "192.0.2.9:51820",
                       "wg_public_key": key})
    return key, ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                 "-H", "Content-Type: application/json", "--data", body,
                 # The plain listener refuses joins; the TLS one is verified
                 # against the node's cluster authority.
                 "--cacert", "/etc/meshkeep/cluster-ca.crt", "https://127.0.0.1:51822/api/v1/join"]


def test_second_daemon_is_refused_and_the_first_keeps_serving(ns):
    init_cluster(ns)
    wgo = start_wireguard(ns)
    first = start_daemon(ns)

    second = ns.run(MESHKEEP, "daemon", check=False, timeout=20)
    assert second.returncode == 1
    assert second.stdout == ""
    # nsenter execs the daemon, so the pid we started is the one it names.
    assert second.stderr == f"daemon failed: another meshkeep daemon is running (pid {first.pid})\n"
    assert ns.read("/run/meshkeep/daemon.lock") == f"{first.pid}\n"

    # A command-line mistake never reaches the lock either.
    assert ns.run(MESHKEEP, "daemon", "-h", check=False).returncode == 0
    assert ns.run(MESHKEEP, "daemon", "extra", check=False).returncode == 2

    assert first.poll() is None
    assert curl(ns, "/api/v1/health")[0] == 200

    # SIGHUP is noted and changes nothing.
    first.send_signal(signal.SIGHUP)
    wait_for(lambda: "received SIGHUP, ignoring" in ns.log("daemon.log"), "the SIGHUP line")
    assert first.poll() is None
    assert curl(ns, "/api/v1/health")[0] == 200

    stop(first)
    assert first.returncode == 0, ns.log("daemon.log")
    # The lock went with it: a new daemon starts.
    again = start_daemon(ns, log_name="daemon2.log")
    stop(again)
    assert again.returncode == 0
    stop(wgo)


SLOW_WG = """#!/bin/sh
# Holds `wg set IF peer KEY ...` (not a removal) open while the test wants
# a commit in progress; every other call goes straight to the real wg.
if [ -e "$GATE/hold" ] && [ "$1" = set ] && [ "$3" = peer ] && [ "$5" != remove ]; then
  : > "$GATE/held"
  i=0
  while [ ! -e "$GATE/release" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
fi
exec {real} "$@"
"""


def test_sigterm_lets_the_commit_in_progress_finish(ns):
    init_cluster(ns)
    wgo = start_wireguard(ns)
    gate = os.path.join(ns.tmp, "gate")
    fakebin = os.path.join(ns.tmp, "bin")
    os.mkdir(gate)
    os.mkdir(fakebin)
    real_wg = subprocess.run(["sh", "-c", "command -v wg"], capture_output=True, text=True).stdout.strip()
    with open(os.path.join(fakebin, "wg"), "w") as f:
        f.write(SLOW_WG.format(real=real_wg))
    os.chmod(os.path.join(fakebin, "wg"), 0o755)

    notify_path = os.path.join(ns.tmp, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(20)
    try:
        daemon = start_daemon(ns, env=(f"PATH={fakebin}:{os.environ['PATH']}", f"GATE={gate}",
                                       f"NOTIFY_SOCKET={notify_path}"))
        # Ready is sent once the listener is up (health answered already).
        assert notify.recv(64) == b"READY=1"

        token = join_token(ns)
        key, argv = join_request(ns, token)
        open(os.path.join(gate, "hold"), "w").close()
        join = subprocess.Popen(ns.argv(*argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(lambda: os.path.exists(os.path.join(gate, "held")), "the join's commit to reach wg")

        daemon.send_signal(signal.SIGTERM)
        wait_for(lambda: "received SIGTERM, shutting down" in ns.log("daemon.log"), "the SIGTERM line")
        assert notify.recv(64) == b"STOPPING=1"
        # The commit holds the daemon lock: the daemon waits for it.
        assert daemon.poll() is None
        open(os.path.join(gate, "release"), "w").close()
        daemon.wait(timeout=10)
        assert daemon.returncode == 0, ns.log("daemon.log")
        join.communicate(timeout=10)
    finally:
        notify.close()

    state = json.loads(ns.read("/etc/meshkeep/state.json"))
    assert len(state["nodes"]) == 2
    (joined,) = [n for n in state["nodes"].values() if n["wg_public_key"] == key]
    assert joined["hostname"] == "second"
    assert state["tokens"][token]["used_at"] != "0001-01-01T00:00:00Z"
    # The interface and its peers outlive the daemon.
    assert key in ns.run("wg", "show", "meshkeep0", "peers").stdout

    log = ns.log("daemon.log")
    assert f"join from 127.0.0.1 accepted: node {joined['id']} hostname \"second\"" in log
    assert f"wireguard meshkeep0: added peer {key}" in log
    assert "meshkeep daemon stopped" in log
    secrets = [token, json.loads(ns.read("/etc/meshkeep/config.json"))["admin_token"]]
    node = json.loads(ns.read("/etc/meshkeep/node.json"))
    secrets += [node["wg_private_key"], node["control_key_seed"]]
    for secret in secrets:
        assert secret not in log
    stop(wgo)


def test_refused_join_is_logged_without_the_token(ns):
    init_cluster(ns)
    wgo = start_wireguard(ns)
    daemon = start_daemon(ns)
    _key, argv = join_request(ns, "not-a-real-token-0123456789abcdef")
    assert ns.run(*argv, check=False).stdout == "400"
    wait_for(lambda: "join from 127.0.0.1 refused: invalid join token" in ns.log("daemon.log"), "the refusal")
    assert "not-a-real-token" not in ns.log("daemon.log")
    stop(daemon)
    stop(wgo)
