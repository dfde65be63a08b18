"""Gossip with the real binary on its own timer over a real overlay.

The nodes gossip every PERIOD seconds (config.json's gossip_interval), so
the test waits for a few of the daemons' own runs: about two periods for the
first spread, one or two to notice a dead peer, and the back-off (which
stays in absolute time) plus a period or two to hear from it again.
"""

from __future__ import annotations

import json
import re
import time

from conftest import join_args, token_output, wait_until

NETWORK_CIDR = "10.99.0.0/24"
API = 51821
PERIOD = 2
# A change needs at most two runs of the receiving node to arrive: its first
# run may fall just before the change, its next one fetches it. The margin
# covers process start-up and WireGuard handshakes.
SPREAD = 2 * PERIOD + 10
# A peer that failed once is skipped for 15 s whatever the period.
FIRST_BACKOFF = 15
FETCH_LINE = re.compile(r'^meshkeep_gossip_fetch_total\{result="([a-z_0-9]+)"\} (\S+)$')


def init_first_node(node) -> str:
    r = node.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR,
                      "--public-endpoint", f"{node.underlay_ip}:51820", check=True)
    return token_output(r.stdout)["token"]


def create_join_token(node) -> str:
    """One more join token from a running node, through the admin command."""
    r = node.meshkeep("token", "create")
    assert r.returncode == 0 and r.stderr == "", r.stderr
    return token_output(r.stdout)["token"]


def join(node, token: str) -> str:
    r = node.meshkeep(*join_args("192.0.2.1", token, node.cluster[1].cluster_pin()),
                      "--public-endpoint", f"{node.underlay_ip}:51820")
    assert r.returncode == 0, r.stderr
    return node.read_json("node.json")["node_id"]


def start(node) -> None:
    node.edit_config(gossip_interval=f"{PERIOD}s")
    node.start_wireguard()
    node.start_daemon()
    node.wait_health()


def get_json(node, path: str) -> dict:
    r = node.http_get(f"http://127.0.0.1:{API}{path}")
    body, _, code = r.stdout.rpartition("\n")
    assert r.returncode == 0 and code == "200", f"{node.name} {path}: {code} {r.stderr} {body}"
    return json.loads(body)


def fetch_counts(node) -> dict[str, float]:
    """meshkeep_gossip_fetch_total by result, from the node's own /metrics."""
    r = node.http_get(f"http://127.0.0.1:{API}/metrics")
    body, _, code = r.stdout.rpartition("\n")
    assert r.returncode == 0 and code == "200", f"{node.name} /metrics: {code} {r.stderr}"
    counts = {}
    for line in body.splitlines():
        m = FETCH_LINE.match(line)
        if m:
            counts[m.group(1)] = float(m.group(2))
    return counts


def last_seen(node, node_id: str) -> str:
    """The node's own record of when it last heard from node_id."""
    return get_json(node, "/api/v1/state")["state"]["nodes"][node_id]["last_seen"]



def test_gossip_spreads_a_join_and_recovers_from_a_dead_peer(cluster_factory):
    cluster = cluster_factory(3)
    n1, n2, n3 = cluster[1], cluster[2], cluster[3]

    token2 = init_first_node(n1)
    start(n1)
    token3 = create_join_token(n1)
    join(n2, token2)
    start(n2)
    # Node 3 joins through node 1 only: node 2 can learn of it by gossip alone.
    n3_id = join(n3, token3)
    joined_at = time.monotonic()
    start(n3)
    n3_key = n3.wg_public_key()

    # ---- the join spreads: node 2 configures node 3 as a peer and reaches it ----
    remaining = SPREAD - (time.monotonic() - joined_at)
    wait_until("node 2 has node 3 as a WireGuard peer",
               lambda: n3_key in n2.run(["wg", "show", "meshkeep0", "peers"], check=True).stdout.split(),
               timeout=remaining)
    remaining = max(5.0, SPREAD - (time.monotonic() - joined_at))
    health = n2.wait_health(f"http://10.99.0.3:{API}/api/v1/health", timeout=remaining)
    assert health["node_id"] == n3_id
    assert n3_id in get_json(n2, "/api/v1/state")["state"]["nodes"]

    # ---- node 3's daemon dies: the others' fetches of it fail ----
    n3.stop_daemon()
    frozen = {n.name: last_seen(n, n3_id) for n in (n1, n2)}
    errors = {n.name: fetch_counts(n).get("http_error", 0) for n in (n1, n2)}
    for n in (n1, n2):
        # A fetch may already have failed while node 3's daemon was still
        # starting; the next one then waits out that back-off first.
        wait_until(f"{n.name} records a failed fetch",
                   lambda n=n: fetch_counts(n).get("http_error", 0) > errors[n.name],
                   timeout=FIRST_BACKOFF + 2 * PERIOD + 10)
    # Failures do not count as hearing from node 3.
    for n in (n1, n2):
        assert last_seen(n, n3_id) == frozen[n.name], n.name

    # ---- node 3 is back: once their backoff has passed, both hear from it ----
    oks = {n.name: fetch_counts(n).get("ok", 0) for n in (n1, n2)}
    n3.start_daemon()
    n3.wait_health()
    for n in (n1, n2):
        # Node 3 came back within its first back-off: the next fetch after
        # it succeeds (a second failure would add 30 s more).
        wait_until(f"{n.name} hears from node 3 again",
                   lambda n=n: last_seen(n, n3_id) != frozen[n.name],
                   timeout=FIRST_BACKOFF + 30 + 2 * PERIOD + 10)
        assert fetch_counts(n).get("ok", 0) > oks[n.name], n.name
