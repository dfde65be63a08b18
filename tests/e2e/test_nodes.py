"""The `node` commands against real three-node clusters.

Each node gossips every GOSSIP_INTERVAL (set in config.json before its
daemon starts), so a change made on one node reaches the others within a few
seconds.
"""

from __future__ import annotations

import base64
import json
import secrets
import time

from datetime import datetime, timezone

from conftest import join_args, token_output, wait_until

NETWORK_CIDR = "10.99.0.0/24"
API = 51821
GOSSIP_INTERVAL = "1s"
# Generous bound for a change to reach every node by gossip: fetches made
# while the tunnels come up can fail twice in a row, and the back-off after
# them (15 s, then 30 s) does not shrink with the interval.
SPREAD = 60
SUBNET = "10.50.0.0/24"
ZERO = "0001-01-01T00:00:00Z"


def now_text() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def add_join_token(node) -> str:
    """One more unused join token in a stopped node's state file."""
    token = secrets.token_hex(16)

    def add(state):
        state["tokens"][token] = {
            "id": token, "created_at": now_text(), "expires_at": ZERO, "used_at": ZERO, "revoked_at": ZERO,
            "issued_by_node_id": node.read_json("node.json")["node_id"],
        }
    node.edit_json("state.json", add)
    return token


def start(node) -> None:
    node.edit_config(gossip_interval=GOSSIP_INTERVAL)
    node.start_wireguard()
    node.start_daemon()
    node.wait_health()


def build_cluster(cluster_factory, endpoints=(True, True, True)):
    """A running three-node cluster: node 1 initialised, nodes 2 and 3 joined
    through it. endpoints says which nodes have a public endpoint. Returns
    (nodes, ids)."""
    cluster = cluster_factory(3)
    n1, n2, n3 = cluster[1], cluster[2], cluster[3]
    init = ["init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR]
    if endpoints[0]:
        init += ["--public-endpoint", f"{n1.underlay_ip}:51820"]
    token2 = token_output(n1.meshkeep(*init, check=True).stdout)["token"]
    token3 = add_join_token(n1)
    start(n1)
    ids = {1: n1.read_json("node.json")["node_id"]}
    for i, node, token in ((2, n2, token2), (3, n3, token3)):
        argv = join_args(n1.underlay_ip, token, n1.cluster_pin())
        if endpoints[i - 1]:
            argv += ["--public-endpoint", f"{node.underlay_ip}:51820"]
        node.meshkeep(*argv, check=True)
        ids[i] = node.read_json("node.json")["node_id"]
        start(node)
    # Nodes adopt whole documents: a change made on node 2 before it has
    # node 3's join would drop node 3 from the cluster. Tests change the
    # cluster only once every node holds the same three-node state.
    def converged():
        states = [node.read_json("state.json") for node in (n1, n2, n3)]
        return all(len(s["nodes"]) == 3 for s in states) and len({s["version"] for s in states}) == 1
    wait_until("every node holds the three-node state", converged, timeout=SPREAD)
    return (n1, n2, n3), ids



def lines(result) -> list[list[str]]:
    return [line.split("\t") for line in result.stdout.splitlines()]


def get_json(node, path: str) -> dict:
    r = node.run(["curl", "-sS", "--max-time", "5", "-H",
                  f"X-Admin-Token: {node.read_json('config.json')['admin_token']}",
                  "-w", "\n%{http_code}", f"http://127.0.0.1:{API}{path}"])
    body, _, code = r.stdout.rpartition("\n")
    assert r.returncode == 0 and code == "200", f"{node.name} {path}: {code} {r.stderr} {body}"
    return json.loads(body)


def protocol_77_routes(node) -> str:
    return node.run(["ip", "route", "show", "proto", "77"], check=True).stdout


def state_nodes(node) -> dict:
    return node.read_json("state.json")["nodes"]


def test_node_list_and_status_then_a_stopped_node_turns_stale(cluster_factory):
    (n1, n2, n3), ids = build_cluster(cluster_factory)

    listed = n1.meshkeep("node", "list", check=True)
    rows = lines(listed)
    assert sorted(r[0] for r in rows) == sorted(ids.values())
    by_id = {r[0]: r for r in rows}
    for i, node in ((1, n1), (2, n2), (3, n3)):
        row = by_id[ids[i]]
        assert len(row) == 6, row
        assert row[2] == f"10.99.0.{i}"
        assert row[3] == f"{node.underlay_ip}:51820"
        assert row[4] == "false"
        assert row[5] == ""

    status = lines(n1.meshkeep("node", "status", check=True))
    assert [r[0] for r in status] == sorted(ids.values()), "sorted by id"
    for r in status:
        assert len(r) == 9, r
        assert r[5].endswith("Z") and "." not in r[5], r
        assert r[7] == "ok", r

    # Node 1 hears from every node by gossip, not just at its join (a first
    # fetch made before a peer's daemon was up puts that peer in back-off for
    # 15 s).
    built = now_text()

    def all_fresh():
        rows = lines(n1.meshkeep("node", "status", "--stale-after", "4s", check=True))
        return len(rows) == 3 and all(r[7] == "ok" and r[5] > built for r in rows)
    wait_until("node 1 hears from every node", all_fresh, timeout=SPREAD)

    # Node 3 goes away: node 1 stops hearing from it.
    n3.stop_daemon()

    def health_of_3():
        for r in lines(n1.meshkeep("node", "status", "--stale-after", "4s", check=True)):
            if r[0] == ids[3]:
                return r[7] == "stale" and r
        return False
    row = wait_until("node 3 turns stale on node 1", health_of_3, timeout=30)
    assert row[6].endswith("s") and row[6] != "0s", row
    # The others are still heard from.
    for r in lines(n1.meshkeep("node", "status", "--stale-after", "4s", check=True)):
        if r[0] != ids[3]:
            assert r[7] == "ok", r


def test_advertised_subnets_reach_the_other_nodes_as_kernel_routes(cluster_factory):
    (n1, n2, n3), ids = build_cluster(cluster_factory)

    set_ = n2.meshkeep("node", "set", "--id", ids[2], "--advertised-subnets", f" {SUBNET} , ,")
    assert set_.returncode == 0, set_.stderr
    assert set_.stdout == ""
    for node in (n1, n3):
        wait_until(f"{node.name} routes {SUBNET} into the overlay",
                   lambda node=node: f"{SUBNET} dev meshkeep0" in protocol_77_routes(node), timeout=SPREAD)
    assert SUBNET not in protocol_77_routes(n2), "no route for a node's own subnet"
    # The listing shows the subnet on every node once gossip has carried it.
    row = [r for r in lines(n3.meshkeep("node", "list", check=True)) if r[0] == ids[2]][0]
    assert row[5] == SUBNET

    cleared = n2.meshkeep("node", "set", "--id", ids[2], "--advertised-subnets", ",")
    assert cleared.returncode == 0, cleared.stderr
    for node in (n1, n3):
        wait_until(f"{node.name} drops the route of {SUBNET}",
                   lambda node=node: SUBNET not in protocol_77_routes(node), timeout=SPREAD)


def test_node_set_and_delete_refusals_and_a_delete_that_spreads(cluster_factory):
    (n1, n2, n3), ids = build_cluster(cluster_factory)

    # Bad input is refused before anything is sent, or by the daemon.
    r = n1.meshkeep("node", "set", "--id", ids[2])
    assert r.returncode == 1
    assert r.stderr == "nothing to update: specify --public-endpoint and/or --advertised-subnets and/or --relay\n"
    r = n1.meshkeep("node", "set", "--id", ids[2], "--relay", "yes")
    assert r.returncode == 1
    assert r.stderr.startswith('invalid --relay value "yes" (expected true/false): ')
    r = n1.meshkeep("node", "set", "--public-endpoint", "x:1")
    assert (r.returncode, r.stderr) == (1, "--id is required\n")
    before = (n1.etc / "state.json").read_bytes()
    # An endpoint the command line can judge alone is refused before sending.
    r = n1.meshkeep("node", "set", "--id", ids[2], "--public-endpoint", "192.0.2.2")
    assert r.returncode == 2
    assert r.stderr == "node set failed: invalid public_endpoint: address 192.0.2.2: missing port in address\n"
    r = n1.meshkeep("node", "delete", ids[1])
    assert (r.returncode, r.stderr) == (1, "node delete failed: 400 Bad Request: cannot delete local node\n")
    r = n1.meshkeep("node", "delete", "no-such-node")
    assert (r.returncode, r.stderr) == (1, "node delete failed: 404 Not Found: node not found\n")
    r = n1.meshkeep("node", "delete")
    assert (r.returncode, r.stderr) == (1, "node id is required\n")
    assert (n1.etc / "state.json").read_bytes() == before

    # A client attached to node 3, written into node 1's state while its
    # daemon is stopped, blocks the delete of node 3.
    n1.stop_daemon()
    client_id = secrets.token_hex(16)

    def add_client(state):
        state["clients"] = state.get("clients") or {}
        state["clients"][client_id] = {
            "id": client_id, "name": "laptop", "wg_public_key": base64.b64encode(secrets.token_bytes(32)).decode(),
            "assigned_ip": "10.99.0.40", "allowed_ips": None, "created_at": now_text(), "attached_node_id": ids[3],
        }
        state["version"] = int(time.time() * 1000)
    n1.edit_json("state.json", add_client)
    n1.start_daemon()
    n1.wait_health()
    r = n1.meshkeep("node", "delete", ids[3])
    assert r.returncode == 1
    assert r.stderr == "node delete failed: 400 Bad Request: cannot delete node: it has 1 attached clients\n"

    # Node 2 has no client: stopped first, as operators are told to, it is
    # deleted, and node 3 drops it as a peer after gossip.
    key2 = n2.wg_public_key()
    assert key2 in n3.wg_peers()
    n2.stop_daemon()
    r = n1.meshkeep("node", "delete", ids[2])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert ids[2] not in state_nodes(n1)
    assert key2 not in n1.wg_peers()
    # Node 3's fetches of node 1 failed while node 1 restarted: allow for the
    # back-off (15 s, then 30 s) before it fetches again.
    wait_until("node 3 drops node 2", lambda: key2 not in n3.wg_peers() and ids[2] not in state_nodes(n3),
               timeout=SPREAD + 30)


def test_relay_routes_nodes_without_endpoints_through_node_1(cluster_factory):
    (n1, n2, n3), ids = build_cluster(cluster_factory, endpoints=(True, False, False))
    key1 = n1.wg_public_key()

    # Neither of nodes 2 and 3 can reach the other: no endpoint on either side.
    r = n3.run(["curl", "-sS", "--max-time", "2", f"http://10.99.0.2:{API}/api/v1/health"])
    assert r.returncode != 0

    r = n1.meshkeep("node", "set", "--id", ids[1], "--relay", "true")
    assert r.returncode == 0, r.stderr

    def routed_through_1():
        peer = n3.wg_peers().get(key1)
        return peer is not None and "10.99.0.2/32" in peer["allowed_ips"].split(",")
    wait_until("node 3 routes node 2 through node 1", routed_through_1, timeout=SPREAD)
    assert n2.wg_public_key() not in n3.wg_peers()

    topo = get_json(n1, "/api/v1/topology")
    assert topo["mode"] == "relay"
    assert topo["primary_relay_id"] == ids[1]
    peers3 = {p["id"]: p for np in topo["node_peers"] if np["node_id"] == ids[3] for p in np["peers"]}
    assert list(peers3) == [ids[1]]
    assert "10.99.0.2/32" in peers3[ids[1]]["allowed_ips"]

    health = n3.wait_health(f"http://10.99.0.2:{API}/api/v1/health", timeout=SPREAD)
    assert health["node_id"] == ids[2]


def test_reachability_shows_a_running_peer_and_warns_without_wireguard(cluster_factory):
    (n1, n2, n3), ids = build_cluster(cluster_factory)

    def row_of_2():
        r = n1.meshkeep("node", "reachability", check=True)
        for row in lines(r):
            if row[0] == ids[2]:
                return row if row[7] == "direct_ok" else False
        return False
    row = wait_until("node 1 sees node 2 as direct_ok", row_of_2, timeout=SPREAD)
    assert len(row) == 10, row
    assert row[2] == "10.99.0.2"
    assert row[3] == f"{n2.underlay_ip}:51820"
    assert row[8] == "state_ok_recent"
    assert ids[1] not in [r[0] for r in lines(n1.meshkeep("node", "reachability", check=True))]

    # Without node 1's WireGuard interface the report still comes, with a warning.
    wireguard = n1.wireguard.pop("meshkeep0")
    wireguard.terminate()
    wireguard.wait(timeout=10)
    r = n1.meshkeep("node", "reachability")
    assert r.returncode == 0, r.stderr
    assert len(lines(r)) == 2
    assert r.stderr.startswith("warning: wg status unavailable: "), r.stderr
    assert r.stderr.count("\n") == 1
