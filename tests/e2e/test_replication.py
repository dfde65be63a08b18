"""Changes made at the same moment on different nodes all survive.

The nodes gossip every PERIOD seconds. Each scenario fires its changes on
different nodes at once (threads released together) and then polls every
node until all agree, or fails after a bounded wait.
"""

from __future__ import annotations

import json
import threading
import time

from conftest import join_args, token_output, wait_until
from test_gossip import API, PERIOD, create_join_token, get_json, init_first_node, start

SETTLE = 30


def at_once(*calls):
    """Runs the calls in threads released together; returns their results."""
    results = [None] * len(calls)
    errors = []
    gate = threading.Barrier(len(calls))

    def run(i, fn):
        gate.wait()
        try:
            results[i] = fn()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i, fn)) for i, fn in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def ok(r) -> str:
    assert r.returncode == 0, r.stderr
    return r.stdout


def state_of(node) -> dict:
    return get_json(node, "/api/v1/state")["state"]


def join_through(node, via, token: str):
    """A pinned join of node through via's underlay address (not started)."""
    return node.meshkeep(*join_args(via.underlay_ip, token, node.cluster[1].cluster_pin()),
                         "--public-endpoint", f"{node.underlay_ip}:51820")


def records(node, kind: str) -> dict:
    return state_of(node).get(kind) or {}


def on_every_node(nodes, what: str, check, timeout: float = SETTLE):
    wait_until(what, lambda: all(check(n) for n in nodes), timeout=timeout)


def same_records(nodes) -> bool:
    docs = set()
    for n in nodes:
        s = state_of(n)
        nodes_part = {i: r["wg_address"] for i, r in (s["nodes"] or {}).items()}
        docs.add(json.dumps([nodes_part, s["clients"] or {}, s["tokens"] or {}], sort_keys=True))
    return len(docs) == 1


def distinct_addresses(state: dict) -> None:
    addresses = [c["assigned_ip"] for c in (state["clients"] or {}).values()]
    addresses += [n["wg_address"] for n in state["nodes"].values()]
    assert len(addresses) == len(set(addresses)), addresses


def client_id(node, name: str) -> str:
    return next(cid for cid, c in records(node, "clients").items() if c["name"] == name)


def interface_addresses(node) -> list[str]:
    out = node.run(["ip", "-4", "-o", "address", "show", "dev", "meshkeep0"], check=True).stdout
    return [line.split()[3].split("/")[0] for line in out.splitlines()]


def three_nodes(cluster):
    n1, n2, n3 = cluster[1], cluster[2], cluster[3]
    token2 = init_first_node(n1)
    start(n1)
    token3 = create_join_token(n1)
    ok(join_through(n2, n1, token2))
    start(n2)
    ok(join_through(n3, n1, token3))
    start(n3)
    nodes = [n1, n2, n3]
    on_every_node(nodes, "three nodes everywhere", lambda n: len(records(n, "nodes")) == 3)
    return nodes


def config_address(config: str) -> str:
    return next(line.split("=", 1)[1].strip().split("/")[0] for line in config.splitlines()
                if line.replace(" ", "").startswith("Address="))


def test_concurrent_changes_on_different_nodes_all_survive(cluster_factory):
    cluster = cluster_factory(3)
    members = three_nodes(cluster)
    n1, n2, n3 = members

    # ---- two client creates and a token create at once ----
    c1, c2, made = at_once(lambda: n1.meshkeep("client", "create", "--name", "phone-1"),
                           lambda: n2.meshkeep("client", "create", "--name", "phone-2"),
                           lambda: n3.meshkeep("token", "create"))
    issued = {"phone-1": config_address(ok(c1)), "phone-2": config_address(ok(c2))}
    token_a = token_output(ok(made))["token"]
    on_every_node(members, "both clients and the token on every node",
                  lambda n: {"phone-1", "phone-2"} <= {c["name"] for c in records(n, "clients").values()}
                  and token_a in records(n, "tokens"))
    wait_until("every node holds the same records", lambda: same_records(members), timeout=SETTLE)
    distinct_addresses(state_of(n3))
    if issued["phone-1"] == issued["phone-2"]:
        # One of them lost the address its configuration holds: every node
        # marks it and says so.
        held = {c["name"]: c["assigned_ip"] for c in records(n1, "clients").values()}
        moved = next(name for name in issued if held[name] != issued[name])

        def marked(n) -> bool:
            listed = {c["name"]: c for c in listed_clients(n)}
            return ("address_changed_at" in listed[moved] and listed[moved]["address_changed_from"] == issued[moved]
                    and all("address_changed_at" not in c for name, c in listed.items() if name != moved))

        on_every_node(members, f"{moved} marked as moved on every node", marked)
        for n in members:
            assert "configuration must be issued again" in n.read_log("daemon"), n.name
        # Issued again (a new key pair): the mark goes, on every node.
        moved_id = client_id(n1, moved)
        ok(n3.meshkeep("client", "move", "--to-node", held_node(n1, moved_id), moved_id))
        on_every_node(members, "the mark gone once the client was issued again",
                      lambda n: all("address_changed_at" not in c for c in listed_clients(n)))

    # ---- a client delete on one node beside a token create on another ----
    victim = client_id(n1, "phone-1")
    deleted, made = at_once(lambda: n1.meshkeep("client", "delete", victim), lambda: n2.meshkeep("token", "create"))
    ok(deleted)
    token_b = token_output(ok(made))["token"]
    on_every_node(members, "the delete and the new token on every node",
                  lambda n: victim not in records(n, "clients") and token_b in records(n, "tokens"))
    deadline = time.monotonic() + 5 * PERIOD
    while time.monotonic() < deadline:
        for n in members:
            assert victim not in records(n, "clients"), f"{n.name}: the deleted client came back"
        time.sleep(0.5)

    # ---- a token on node 2, killed right after the answer; a client on node 1 ----
    token_c = token_output(ok(n2.meshkeep("token", "create")))["token"]
    n2.daemon.kill()
    n2.daemon.wait()
    ok(n1.meshkeep("client", "create", "--name", "tablet"))
    time.sleep(5)  # the outage the scenario describes, not a wait for a result
    n2.start_daemon()
    n2.wait_health()
    on_every_node(members, "the killed node's token and the later client on every node",
                  lambda n: token_c in records(n, "tokens")
                  and any(c["name"] == "tablet" for c in records(n, "clients").values()))
    wait_until("every node holds the same records", lambda: same_records(members), timeout=SETTLE)


def listed_clients(node) -> list[dict]:
    """GET /api/v1/clients through the command line's JSON form."""
    return json.loads(ok(node.meshkeep("client", "list", "--output", "json")))["clients"]


def held_node(node, cid: str) -> str:
    return records(node, "clients")[cid]["attached_node_id"]


def test_concurrent_joins_get_distinct_addresses_and_follow_them(cluster_factory):
    cluster = cluster_factory(6)
    members = three_nodes(cluster)
    n1, n2, n3 = members
    n4, n5, n6 = cluster[4], cluster[5], cluster[6]
    spares = [create_join_token(n1) for _ in range(3)]
    on_every_node(members, "the join tokens on every node", lambda n: all(t in records(n, "tokens") for t in spares))
    spare = spares[0]

    def follows(node, node_id: str) -> str | None:
        """The node's address when its node.json, interface and record agree."""
        address = state_of(cluster[1])["nodes"][node_id]["wg_address"]
        if node.read_json("node.json")["wg_address"] == address and interface_addresses(node) == [address]:
            return address
        return None

    # ---- a join through node 2 beside a client create on node 3 and a token create on node 1 ----
    joined, client, made = at_once(lambda: join_through(n4, n2, spare),
                                   lambda: n3.meshkeep("client", "create", "--name", "laptop"),
                                   lambda: n1.meshkeep("token", "create"))
    ok(joined), ok(client)
    token = token_output(ok(made))["token"]
    start(n4)
    n4_id = n4.read_json("node.json")["node_id"]
    members.append(n4)
    on_every_node(members, "node 4, the client and the token on every node",
                  lambda n: n4_id in records(n, "nodes") and token in records(n, "tokens")
                  and any(c["name"] == "laptop" for c in records(n, "clients").values()))
    distinct_addresses(state_of(n1))
    address = wait_until("node 4's node.json, interface and record agree", lambda: follows(n4, n4_id), timeout=SETTLE)
    n4_key = n4.wg_public_key()
    on_every_node(members[:3], "node 4 a WireGuard peer of every node", lambda n: n4_key in n.wg_peers())
    assert n1.wait_health(f"http://{address}:{API}/api/v1/health", timeout=SETTLE)["node_id"] == n4_id

    # ---- two joins at once, through nodes 1 and 3 ----
    j5, j6 = at_once(lambda: join_through(n5, n1, spares[1]), lambda: join_through(n6, n3, spares[2]))
    ok(j5), ok(j6)
    start(n5)
    start(n6)
    ids = {n5: n5.read_json("node.json")["node_id"], n6: n6.read_json("node.json")["node_id"]}
    members += [n5, n6]
    on_every_node(members, "both joined nodes on every node",
                  lambda n: all(i in records(n, "nodes") for i in ids.values()))
    wait_until("every node holds the same records", lambda: same_records(members), timeout=SETTLE)
    distinct_addresses(state_of(n2))
    addr5 = wait_until("node 5 follows its record", lambda: follows(n5, ids[n5]), timeout=SETTLE)
    addr6 = wait_until("node 6 follows its record", lambda: follows(n6, ids[n6]), timeout=SETTLE)
    assert n5.wait_health(f"http://{addr6}:{API}/api/v1/health", timeout=SETTLE)["node_id"] == ids[n6]
    assert n6.wait_health(f"http://{addr5}:{API}/api/v1/health", timeout=SETTLE)["node_id"] == ids[n5]
