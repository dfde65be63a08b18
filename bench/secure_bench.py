#!/usr/bin/env python3
"""Wall time of the secure-mode protocols on the five-node namespace cluster
of the end-to-end tests, against the plain HTTP round trip they are made of.

Per round a fresh five-node cluster with TLS listeners is built
(tests/e2e/secure_cluster.py), then measured:

* rtt: GET /api/v1/health from node 1 to node 2 over the overlay, a new
  connection each time, plain HTTP (median of RTT_SAMPLES); the same over
  TLS with the admin's client certificate for comparison;
* enable: `meshkeep secure enable` run on node 1 (the coordinator);
* join: `meshkeep join` of a sixth machine through node 1 (a secure join);
* op: `meshkeep secure token create` on node 1, a certified operation
  (median of OPS);
* for reading the figures: `meshkeep secure head` on node 1 (the command's
  start-up plus two TLS calls), and a small file written the way the daemon
  saves its state and signing lease (temporary file, fsync, rename).

Each time is taken inside the node around the command (no namespace entry
in it) and set against rtt x the number of HTTP calls the protocol makes
with every member up:

* enable: the admin's call, plus one key fetch and one sign request per
  committee member other than the coordinator;
* join: the joiner's call, plus the sign requests the coordinator sends
  until it holds the threshold (its own signature costs no call);
* op: head, node list, threshold sign requests, the commit, and the commit
  forwarded to each signer.

Usage (root; MESHKEEP_BIN or the first argument is the binary):
  sudo python3 bench/secure_bench.py [build/meshkeep] [--rounds N] [--ops N]
Not run by ctest: each round builds a cluster (about half a minute).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from conftest import Cluster, join_args, missing_prerequisites, remove_stale_namespaces  # noqa: E402
from secure_cluster import API, TLS_API, THRESHOLD, SecureCluster, security  # noqa: E402

RTT_SAMPLES = 50

TIMED = """
import json, subprocess, sys, time
t = time.perf_counter()
r = subprocess.run(sys.argv[1:], capture_output=True, text=True)
print(json.dumps({"seconds": time.perf_counter() - t, "rc": r.returncode, "out": r.stdout, "err": r.stderr}))
"""

RTT = """
import http.client, ssl, statistics, sys, time
host, port, n, tls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
ctx = None
if tls:
    ctx = ssl.create_default_context(cafile=tls[0])
    ctx.load_cert_chain(tls[1], tls[2])
times = []
for _ in range(n):
    t = time.perf_counter()
    c = (http.client.HTTPSConnection(host, port, timeout=5, context=ctx) if ctx
         else http.client.HTTPConnection(host, port, timeout=5))
    c.request("GET", "/api/v1/health")
    r = c.getresponse()
    r.read()
    c.close()
    assert r.status == 200, r.status
    times.append(time.perf_counter() - t)
print(statistics.median(times))
"""


# Writing a small file the way the daemon saves its state and its signing
# lease: a temporary file, fsync, rename.
FSYNC = """
import os, statistics, sys, time
d, n = sys.argv[1], int(sys.argv[2])
times = []
for i in range(n):
    t = time.perf_counter()
    tmp = os.path.join(d, ".bench.tmp")
    with open(tmp, "w") as f:
        f.write("x" * 400)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, os.path.join(d, ".bench"))
    times.append(time.perf_counter() - t)
os.remove(os.path.join(d, ".bench"))
print(statistics.median(times))
"""


def timed(node, argv: list[str]) -> float:
    r = node.run(["python3", "-c", TIMED, *argv], check=True, timeout=120)
    result = json.loads(r.stdout)
    if result["rc"] != 0:
        raise RuntimeError(f"{node.name}: {' '.join(argv)}: exit {result['rc']}: {result['err']}")
    return result["seconds"]


def rtt(node, host: str, port: int, tls: list[str]) -> float:
    r = node.run(["python3", "-c", RTT, host, str(port), str(RTT_SAMPLES), *tls], check=True, timeout=120)
    return float(r.stdout)


def join_calls(members: list[str], coordinator: str) -> int:
    """Sign requests of a secure join with every member up: members are asked
    in id order; the count is tested only after a remote signature."""
    calls = signatures = 0
    for m in sorted(members):
        signatures += 1
        if m == coordinator:
            continue
        calls += 1
        if signatures >= THRESHOLD:
            break
    return 1 + calls


def one_round(binary: str, ops: int) -> dict:
    with Cluster(7, binary) as cluster:
        sc = SecureCluster(cluster, size=5, spare_tokens=1)
        n1, n2, n6 = cluster[1], cluster[2], cluster[6]
        n2_overlay = n2.read_json("node.json")["wg_address"]
        plain = rtt(n1, n2_overlay, API, [])
        tls = rtt(n1, n2_overlay, TLS_API, [str(sc.ca), str(sc.admin_cert), str(sc.admin_key)])
        fsync = float(n1.run(["python3", "-c", FSYNC, "/etc/meshkeep", "20"], check=True).stdout)

        enable = timed(n1, [binary, "secure", "enable", "--admin-cert", str(sc.admin_cert), *sc.admin_flags()])
        members = [m["node_id"] for m in security(n1)["committee"]["members"]]
        coordinator = sc.ids[1]
        enable_calls = 1 + 2 * sum(1 for m in members if m != coordinator)
        sc.wait_all_on(sc.nodes, security(n1)["state_hash"])

        join = timed(n6, [binary, *join_args(n1.underlay_ip, sc.spare_tokens[0], n1.cluster_pin()),
                          "--public-endpoint", f"{n6.underlay_ip}:51820"])
        sc.wait_all_on(sc.nodes, security(n1)["state_hash"])

        op_times, head_times = [], []
        for _ in range(ops):
            head_times.append(timed(n1, [binary, "secure", "head", *sc.admin_flags()]))
            op_times.append(timed(n1, [binary, "secure", "token", "create", *sc.admin_flags()]))
            sc.wait_all_on(sc.nodes, security(n1)["state_hash"])
        return {"rtt": plain, "rtt_tls": tls, "fsync": fsync, "head": statistics.median(head_times),
                "enable": enable, "enable_calls": enable_calls, "join": join,
                "join_calls": join_calls(members, coordinator), "op": statistics.median(op_times),
                "op_calls": 2 + THRESHOLD + 1 + THRESHOLD, "coordinator_is_member": coordinator in members}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?",
                        default=os.environ.get("MESHKEEP_BIN", str(HERE.parent / "build" / "meshkeep")))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--ops", type=int, default=5)
    args = parser.parse_args()
    os.environ["MESHKEEP_BIN"] = os.path.realpath(args.binary)
    missing = missing_prerequisites()
    if missing:
        print("secure_bench: missing " + ", ".join(missing), file=sys.stderr)
        return 1
    remove_stale_namespaces()

    print("round\trtt ms\trtt tls ms\tfsync ms\thead ms\tenable ms (calls, ratio)\tjoin ms (calls, ratio)"
          "\top ms (calls, ratio)")
    for i in range(1, args.rounds + 1):
        r = one_round(os.environ["MESHKEEP_BIN"], args.ops)
        ms = {k: v * 1000 for k, v in r.items() if isinstance(v, float)}
        cells = []
        for what in ("enable", "join", "op"):
            calls = r[f"{what}_calls"]
            cells.append(f"{ms[what]:.1f} ({calls}, {r[what] / (r['rtt'] * calls):.1f})")
        member = "" if r["coordinator_is_member"] else "  (node 1 outside the committee)"
        print(f"{i}\t{ms['rtt']:.2f}\t{ms['rtt_tls']:.2f}\t{ms['fsync']:.1f}\t{ms['head']:.1f}\t"
              + "\t".join(cells) + member, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
