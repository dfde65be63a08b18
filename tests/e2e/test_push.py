"""Change notifications on six real nodes with the shipped 30 s gossip period.

No gossip_interval is set: whatever reaches the others within a few seconds
came through a notification and the fetch it caused.
"""

from __future__ import annotations

import re
import statistics
import subprocess
import time

from conftest import join_args, stop_process, token_output, wait_until

NETWORK_CIDR = "10.99.0.0/24"
API = 51821
NODES = 6


def counter(node, name: str) -> float:
    r = node.http_get(f"http://127.0.0.1:{API}/metrics")
    body, _, code = r.stdout.rpartition("\n")
    assert r.returncode == 0 and code == "200", f"{node.name}: {code} {r.stderr}"
    total = 0.0
    for line in body.splitlines():
        if re.match(rf"^{name}(\{{.*\}})? ", line):
            total += float(line.rsplit(" ", 1)[1])
    return total


def version(node) -> int:
    return node.read_json("state.json")["version"]


def post(node, url: str, body: str, source: str | None = None) -> str:
    argv = ["curl", "-sS", "--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}",
            "-X", "POST", "-H", "Content-Type: application/json", "-d", body, url]
    if source:
        argv[1:1] = ["--interface", source]
    return node.run(argv, timeout=15).stdout.strip()


def test_changes_reach_every_node_within_two_seconds(cluster_factory):
    cluster = cluster_factory(NODES)
    nodes = [cluster[i] for i in range(1, NODES + 1)]
    n1 = nodes[0]
    r = n1.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR,
                    "--public-endpoint", f"{n1.underlay_ip}:51820", check=True)
    first_token = token_output(r.stdout)["token"]
    n1.start_wireguard()
    n1.start_daemon()
    n1.wait_health()
    ids = {}
    for i, node in enumerate(nodes[1:], start=2):
        token = first_token if i == 2 else token_output(n1.meshkeep("token", "create", check=True).stdout)["token"]
        r = node.meshkeep(*join_args("192.0.2.1", token, n1.cluster_pin()),
                          "--public-endpoint", f"{node.underlay_ip}:51820")
        assert r.returncode == 0, r.stderr
        ids[i] = node.read_json("node.json")["node_id"]
        node.start_wireguard()
        started = time.monotonic()
        node.start_daemon()
        node.wait_health()
        if i == NODES:
            # Joined through node 1: node 2 hears of it by notification.
            nodes[1].wait_health(f"http://10.99.0.{i}:{API}/api/v1/health", timeout=10)
            joined_in = time.monotonic() - started
            print(f"join: node {i} reachable from node 2 {joined_in:.2f} s after its daemon started")
            assert joined_in <= 5, joined_in
    wait_until("all six hold one version", lambda: len({version(n) for n in nodes}) == 1, timeout=40)

    # ---- five changes on different nodes, one after the other ----
    client_id = None
    changes = [
        (nodes[1], ["token", "create"]),
        (nodes[2], ["client", "create", "--name", "phone"]),
        (nodes[3], ["node", "set", "--id", ids[4], "--relay", "true"]),
        (nodes[4], ["token", "create"]),
        (nodes[5], None),  # client delete of the client made on node 3
    ]
    delays = []
    for node, argv in changes:
        if argv is None:
            argv = ["client", "delete", client_id]
        issued = time.monotonic()
        r = node.meshkeep(*argv)
        assert r.returncode == 0, f"{node.name} {argv}: {r.stderr}"
        # From the command's answer: the change is committed on its node.
        start = time.monotonic()
        print(f"{argv[:2]}: command took {start - issued:.2f} s")
        if argv[:2] == ["client", "create"]:
            client_id = re.search(r"Client ID: (\S+)", r.stderr).group(1)
        want = version(node)
        wait_until(f"{argv[:2]} reaches all six", lambda: all(version(n) >= want for n in nodes), timeout=10,
                   interval=0.05)
        delays.append(time.monotonic() - start)
    print("propagation (s):", " ".join(f"{d:.2f}" for d in delays),
          f"median {statistics.median(delays):.2f} max {max(delays):.2f}")
    assert max(delays) <= 2, delays
    assert statistics.median(delays) < 1, delays

    # ---- quiet: a node sends no more than the periodic gossip does ----
    n3 = nodes[2]
    before = counter(n3, "meshkeep_gossip_fetch_total") + counter(n3, "meshkeep_gossip_notify_sent_total")
    time.sleep(35)
    after = counter(n3, "meshkeep_gossip_fetch_total") + counter(n3, "meshkeep_gossip_notify_sent_total")
    print(f"quiet: node 3 sent {after - before:.0f} requests in 35 s")
    assert after - before <= 15

    # ---- refusals: the underlay is no node ----
    body = '{"node_id":"%s","etag":"x","version":1}' % ids[2]
    assert post(nodes[1], f"http://192.0.2.1:{API}/api/v1/gossip/notify", body) == "403"
    # A member may not name another node.
    other = '{"node_id":"%s","etag":"x","version":1}' % ids[3]
    assert post(nodes[1], f"http://10.99.0.1:{API}/api/v1/gossip/notify", other, "10.99.0.2") == "400"

    # ---- a flood from one member: few fetches, health keeps answering ----
    fetches = counter(n1, "meshkeep_gossip_notify_fetch_total")
    flood = (
        "import http.client, time\n"
        "t = time.monotonic(); n = 0\n"
        "while n < 500:\n"
        f"    c = http.client.HTTPConnection('10.99.0.1', {API}, timeout=3, source_address=('10.99.0.2', 0))\n"
        f"    c.request('POST', '/api/v1/gossip/notify', {body!r}, {{'Content-Type': 'application/json'}})\n"
        "    assert c.getresponse().status == 202\n"
        "    c.close(); n += 1\n"
        "    time.sleep(max(0, t + n * 0.01 - time.monotonic()))\n"
    )
    started = time.monotonic()
    proc = subprocess.Popen(nodes[1].enter(["python3", "-c", flood]), stderr=subprocess.PIPE, text=True)
    try:
        while proc.poll() is None:
            # Health over the overlay, from another member, during the flood.
            nodes[2].wait_health(f"http://10.99.0.1:{API}/api/v1/health", timeout=2)
            time.sleep(0.2)
        elapsed = time.monotonic() - started
        assert proc.returncode == 0, proc.stderr.read()
    finally:
        stop_process(proc)
    time.sleep(1)  # the last scheduled fetch
    caused = counter(n1, "meshkeep_gossip_notify_fetch_total") - fetches
    print(f"flood: 500 notifications in {elapsed:.1f} s caused {caused:.0f} fetches")
    assert caused <= 25
