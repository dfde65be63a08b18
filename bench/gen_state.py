#!/usr/bin/env python3
"""Grows the state.json that `meshkeep init` wrote into a large cluster.

Usage: gen_state.py STATE_JSON TOTAL_NODES

Keeps the cluster, the first node (this machine) and its token, and adds
TOTAL_NODES-1 further nodes with random ids and WireGuard keys and the next
free addresses of the cluster network. Every tenth node gets a public
endpoint (TEST-NET-2, never reachable from the benchmark's namespace) and
every twentieth an advertised /24, so the plan, the routes and the state
document look like a real cluster's. The file is rewritten in place, indented
like the daemon writes it.
"""

import base64
import datetime
import ipaddress
import json
import secrets
import sys


def main():
    path, total = sys.argv[1], int(sys.argv[2])
    with open(path) as f:
        state = json.load(f)
    network = ipaddress.ip_network(state["cluster"]["network_cidr"], strict=False)
    taken = {n["wg_address"] for n in state["nodes"].values()}
    taken |= {c["assigned_ip"] for c in (state.get("clients") or {}).values()}
    free = (str(a) for a in network.hosts() if str(a) not in taken)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    for i in range(1, total):
        node_id = secrets.token_hex(16)
        state["nodes"][node_id] = {
            "id": node_id,
            "hostname": f"node-{i:04d}",
            "wg_address": next(free),
            "public_endpoint": f"198.51.100.{i % 250 + 1}:51820" if i % 10 == 0 else "",
            "wg_public_key": base64.b64encode(secrets.token_bytes(32)).decode(),
            "advertised_subnets": [f"172.16.{i // 20}.0/24"] if i % 20 == 0 else None,
            "last_seen": now,
        }
    state["version"] = int(datetime.datetime.now().timestamp() * 1000)
    with open(path, "w") as f:
        json.dump(state, f, indent=2)


if __name__ == "__main__":
    main()
