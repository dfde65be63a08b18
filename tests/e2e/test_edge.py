"""End-to-end: what floods from unknown sources cost the real daemon in memory,
and that they lock nobody out.

One node runs the shipped binary on userspace WireGuard in its own
namespaces; hostile clients (edge_clients.py) run in the same namespaces
from loopback addresses 127.0.<10+i>.1, which are unknown sources to the
daemon. Memory is the daemon's own: peak (VmHWM, reset through clear_refs
before each attack) and resident (VmRSS) from /proc of its PID.
"""

from __future__ import annotations

import gzip
import hashlib
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import STATE_ANSWER_SERVER, stop_process, wait_until

API = 51821
TLS_PORT = 8443
CLIENTS = str(Path(__file__).with_name("edge_clients.py"))
MIB = 1024 * 1024


def status_kb(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise AssertionError(f"{key} missing from /proc/{pid}/status")


def daemon_pid(node) -> int:
    pid = node.daemon.pid  # nsenter without --fork execs the daemon itself
    assert os.readlink(f"/proc/{pid}/exe").endswith("meshkeep"), os.readlink(f"/proc/{pid}/exe")
    return pid


def reset_peak(pid: int) -> None:
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def run_clients(node, *args: str, timeout: float = 240) -> dict:
    r = node.run([sys.executable, CLIENTS, *args], timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def gossip_runs(node) -> int:
    metrics = node.http_get(f"http://127.0.0.1:{API}/metrics").stdout
    m = re.search(r"^meshkeep_gossip_runs_total (\S+)$", metrics, re.M)
    return int(float(m.group(1))) if m else 0


def add_member(node, hostname: str, address: str) -> str:
    """Puts another node at a loopback address into the stopped node's state
    (so connections from that address come from a node); returns its id."""
    member_key = node.run(["sh", "-c", "wg genkey | wg pubkey"], check=True).stdout.strip()
    member_id = hashlib.md5(hostname.encode()).hexdigest()  # 32 hex digits, as node ids are

    def change(state):
        state["nodes"][member_id] = {"id": member_id, "hostname": hostname, "wg_address": address,
                                     "wg_public_key": member_key, "last_seen": "0001-01-01T00:00:00Z"}
        state["version"] += 1

    node.edit_json("state.json", change)
    return member_id


def start_node(cluster_factory, tls: bool = False, gossip: bool = False):
    node = cluster_factory(1)[1]
    node.meshkeep("init", "--network-name", "edge", "--network-cidr", "10.99.0.0/24", check=True)
    # The plain listener's join decodes its body only where plain joins are
    # allowed: that decoding is what the dense bodies aim at.
    node.edit_config(plain_join=True)
    if tls:
        etc = node.etc
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=edge", "-keyout", str(etc / "tls.key"),
                        "-out", str(etc / "tls.pem")], check=True, capture_output=True)
        node.edit_config(api_tls_listen=f":{TLS_PORT}", api_tls_cert_file="/etc/meshkeep/tls.pem",
                         api_tls_key_file="/etc/meshkeep/tls.key")
    if gossip:
        # On one address only: the member below serves the same port on
        # another loopback address.
        node.edit_config(gossip_interval="2s", api_listen=f"127.0.0.1:{API}")
    node.start_wireguard()
    return node


def test_held_and_dense_bodies_stay_within_the_memory_bounds(cluster_factory):
    node = start_node(cluster_factory)
    node.start_daemon()
    node.wait_health()
    pid = daemon_pid(node)

    # 16 clients at once, each with a 1 MiB body that is one list of zeros.
    reset_peak(pid)
    dense = run_clients(node, "dense-bodies", str(API), "16", str(MIB))
    dense_peak = status_kb(pid, "VmHWM")
    print(f"16 dense 1 MiB bodies: {dense}; peak {dense_peak} kB")
    assert dense["statuses"].get("400", 0) == 16, dense
    assert dense_peak < 100 * 1024

    # 1024 connections over 64 addresses, each holding a 1 MiB body one byte
    # short of its end until the server's request deadline.
    reset_peak(pid)
    held = run_clients(node, "held-bodies", str(API), "64", "16", str(MIB), "12")
    held_peak = status_kb(pid, "VmHWM")
    print(f"1024 held 1 MiB bodies: {held}; peak {held_peak} kB")
    assert held["opened"] == 1024, held
    assert held["statuses"].get("503", 0) > 900, held
    assert held_peak < 200 * 1024
    node.wait_health()


def test_tls_memory_returns_after_a_flood(cluster_factory):
    node = start_node(cluster_factory, tls=True)
    node.start_daemon()
    node.wait_health()
    pid = daemon_pid(node)
    before = status_kb(pid, "VmRSS")
    flood = run_clients(node, "tls-flood", str(TLS_PORT), "64", "64")
    after_flood = status_kb(pid, "VmRSS")
    assert flood["handshakes"] > 3000, flood

    def settled():
        rss = status_kb(pid, "VmRSS")
        return rss if rss < 64 * 1024 else None

    start = time.monotonic()
    rss = wait_until("resident size under 64 MB", settled, timeout=10, interval=0.25)
    print(f"TLS flood {flood}: RSS {before} kB before, {after_flood} kB just after, "
          f"{rss} kB {time.monotonic() - start:.1f} s later (peak {status_kb(pid, 'VmHWM')} kB)")
    node.wait_health()


def test_a_member_serving_a_padded_state_is_refused_and_backed_off(cluster_factory):
    node = start_node(cluster_factory, gossip=True)
    # A member at 127.0.0.5 (a loopback address, so the fetch stays in this
    # namespace) whose answer is its valid state plus a 60 MiB list under a
    # key no record has: about 60 kB on the wire.
    member_id = add_member(node, "padded", "127.0.0.5")
    state = node.read_json("state.json")
    body = (b'{"padding":[' + b"0," * (30 * MIB) + b'0],"state":' + json.dumps(state).encode() +
            b',"author_node_id":"' + member_id.encode() + b'"}\n')
    answer = node.dir / "padded.gz"
    answer.write_bytes(gzip.compress(body, 6))
    requests = node.dir / "requests.log"
    member = node._start_logged("padded-member", [sys.executable, STATE_ANSWER_SERVER, "127.0.0.5", str(API),
                                                  str(answer), "--gzip", "--log", str(requests)])
    try:
        node.start_daemon()
        node.wait_health()
        pid = daemon_pid(node)
        reset_peak(pid)
        wait_until("a fetch from the padded member", lambda: requests.exists(), timeout=20, interval=0.2)
        log = wait_until("the refusal in the log",
                         lambda: re.search(r"bad_response: .state answer larger than 16 MiB",
                                           node.read_log("daemon")), timeout=10, interval=0.2)
        assert log
        # Four more gossip runs of 2 s: the member sits out its back-off (15 s).
        runs_at_refusal = gossip_runs(node)
        wait_until("four more gossip runs", lambda: gossip_runs(node) >= runs_at_refusal + 4, timeout=30)
        fetches = requests.read_text().count("/api/v1/state")
        peak = status_kb(pid, "VmHWM")
        print(f"padded member ({answer.stat().st_size} bytes gzip): {fetches} fetch(es) in 4 gossip runs, "
              f"daemon peak {peak} kB")
        assert fetches == 1
        assert peak < 100 * 1024
        metrics = node.http_get(f"http://127.0.0.1:{API}/metrics").stdout
        assert 'meshkeep_gossip_fetch_total{result="ok"}' not in metrics
    finally:
        node.stop_daemon()
        stop_process(member)


@pytest.mark.parametrize("addresses,tls", [(64, False), (70, True)], ids=["64-plain", "70-tls"])
def test_nodes_this_host_and_newcomers_are_served_while_unknown_sources_hold_the_cap(cluster_factory,
                                                                                      addresses, tls):
    """Attackers from `addresses` addresses keep 64 idle connections each
    and reconnect whenever one is closed; a node of the state (127.0.0.2),
    this host (127.0.0.1) and a newcomer (127.0.200.1) still get their
    probes (edge_clients.PROBES) answered within 1 s."""
    node = start_node(cluster_factory, tls=tls)
    add_member(node, "member", "127.0.0.2")
    node.start_daemon()
    node.wait_health()
    port = TLS_PORT if tls else API
    out = run_clients(node, "lockout", str(port), str(addresses), "64", "1" if tls else "0")
    print(f"lock-out, {addresses} addresses{' (TLS)' if tls else ''}: {out}")
    assert out["reconnects"] > 0, "the server never closed an attacker's connection: the cap was not reached"
    answered = out["answered_within_1s"]
    # Another node and this host: 95% of all their probes. A newcomer: 95%
    # of its own during the 64-address attack.
    trusted = [n for n in answered if not n.startswith("newcomer")]
    assert sum(answered[n] for n in trusted) * 100 >= len(trusted) * out["rounds"] * 95, out
    if addresses == 64:
        assert answered["newcomer health"] * 100 >= out["rounds"] * 95, out
    node.wait_health()
