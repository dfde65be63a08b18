#!/usr/bin/env python3
"""How fast a change reaches a whole real cluster.

Ten nodes of the real binary in network namespaces (the end-to-end harness,
tests/e2e/conftest.py), gossip_interval 2 s. A change is a join token made on
node 1 with `meshkeep token create`; one watcher thread per node polls that
node's own GET /api/v1/state until the token is there. The time until the
last node holds it, in gossip periods, is recorded for every change.

Needs root, wireguard-go and the binary:
    sudo MESHKEEP_BIN=build/meshkeep /usr/bin/python3 bench/propagation_bench.py [changes, default 10]
(a python3 with pytest: the harness imports it)
"""

from __future__ import annotations

import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import conftest  # noqa: E402  (the harness, not a test module)

NODES = 10
PERIOD = 2.0
API = 51821
POLL = 0.05


def set_gossip_interval(node) -> None:
    path = node.etc / "config.json"
    cfg = json.loads(path.read_text())
    cfg["gossip_interval"] = f"{int(PERIOD)}s"
    path.write_text(json.dumps(cfg, indent=2))
    os.chmod(path, 0o600)


def start(node) -> None:
    set_gossip_interval(node)
    node.start_wireguard()
    node.start_daemon()
    node.wait_health()


def token_create(node) -> str:
    r = node.meshkeep("token", "create")
    if r.returncode != 0:
        raise RuntimeError(f"token create: {r.stderr}")
    return conftest.token_output(r.stdout)["token"]


def state(node) -> dict | None:
    r = node.http_get(f"http://127.0.0.1:{API}/api/v1/state")
    body, _, code = r.stdout.rpartition("\n")
    if r.returncode != 0 or code != "200":
        return None
    return json.loads(body)["state"]


def holds(node, token: str) -> bool:
    s = state(node)
    return s is not None and token in (s.get("tokens") or {})


def build_cluster(cluster) -> None:
    n1 = cluster[1]
    r = n1.meshkeep("init", "--network-name", "bench", "--network-cidr", "10.99.0.0/24",
                    "--public-endpoint", f"{n1.underlay_ip}:51820", check=True)
    first = conftest.token_output(r.stdout)["token"]
    start(n1)
    for i in range(2, NODES + 1):
        token = first if i == 2 else token_create(n1)
        node = cluster[i]
        r = node.meshkeep(*conftest.join_args("192.0.2.1", token, n1.cluster_pin()),
                          "--public-endpoint", f"{node.underlay_ip}:51820")
        if r.returncode != 0:
            raise RuntimeError(f"join {node.name}: {r.stderr}")
        start(node)
    # Settled: every node knows every node and holds the same version.
    deadline = time.monotonic() + 120
    while True:
        states = [state(n) for n in cluster.nodes]
        if all(s is not None and len(s["nodes"]) == NODES for s in states) and \
                len({s["version"] for s in states}) == 1:
            return
        if time.monotonic() > deadline:
            raise RuntimeError("cluster did not settle within 120 s")
        time.sleep(0.5)


def one_change(cluster) -> float:
    """Seconds from the token's commit until every node holds it."""
    token = token_create(cluster[1])
    created = time.monotonic()
    arrived: dict[str, float] = {}

    def watch(node):
        deadline = created + 30 * PERIOD
        while time.monotonic() < deadline:
            if holds(node, token):
                arrived[node.name] = time.monotonic()
                return
            time.sleep(POLL)

    threads = [threading.Thread(target=watch, args=(n,)) for n in cluster.nodes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if len(arrived) != NODES:
        raise RuntimeError(f"token reached only {sorted(arrived)}")
    # The change exists from the moment the command's commit answered.
    return max(arrived.values()) - created


def main() -> int:
    changes = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    missing = conftest.missing_prerequisites()
    if missing:
        print("propagation_bench: missing " + ", ".join(missing), file=sys.stderr)
        return 1
    with conftest.Cluster(NODES) as cluster:
        build_cluster(cluster)
        periods = []
        for i in range(changes):
            seconds = one_change(cluster)
            periods.append(seconds / PERIOD)
            print(f"change {i + 1}: every node after {seconds:.2f} s = {seconds / PERIOD:.2f} periods",
                  flush=True)
            # Let the next change start at a random point of the nodes' timers.
            time.sleep(PERIOD * 0.37)
    print(f"{NODES} nodes, period {PERIOD:.0f} s, {changes} changes: "
          f"median {statistics.median(periods):.2f} periods, max {max(periods):.2f} periods")
    return 0


if __name__ == "__main__":
    sys.exit(main())
