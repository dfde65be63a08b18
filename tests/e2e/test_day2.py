"""Day-2 operations on real nodes: what scripts and people read from the list
commands, host names in place of node ids, stray words refused, and
`meshkeep leave` taking a node out of the cluster and off its host."""

from __future__ import annotations

import json
import socket

from conftest import wait_until
from test_admin import SPREAD, init_first_node, join, node_id, start, token_create


def test_outputs_names_and_leave(cluster_factory):
    cluster = cluster_factory(2)
    n1, n2 = cluster[1], cluster[2]
    token = init_first_node(n1)
    start(n1)
    assert join(n2, token).returncode == 0
    start(n2)
    id1, id2 = node_id(n1), node_id(n2)

    # Scripts (stdout not a terminal) get the three tab-separated columns.
    short = token_create(n1, "--ttl", "1")
    tabs = n1.meshkeep("token", "list", check=True).stdout
    assert all(len(line.split("\t")) == 3 for line in tabs.splitlines()), tabs
    # JSON says which tokens can still admit a machine.
    def short_expired():
        doc = json.loads(n1.meshkeep("token", "list", "--output", "json", check=True).stdout)
        states = {t["id"]: (t["status"], t["state"]) for t in doc["tokens"]}
        return states[short] == ("active", "expired") and states[token] == ("used", "used")
    wait_until("the 1-second token reads expired", short_expired, 10)
    status = json.loads(n1.meshkeep("node", "status", "--output", "json", check=True).stdout)
    assert sorted(n["id"] for n in status["nodes"]) == sorted([id1, id2])
    bad = n1.meshkeep("node", "list", "--output", "yaml")
    assert bad.returncode == 2 and bad.stderr.startswith('invalid value "yaml" for flag -output'), bad.stderr

    # Stray words are refused before anything is sent.
    stray = n1.meshkeep("token", "revoke", short, "another")
    assert stray.returncode == 2 and stray.stderr.startswith("unexpected argument: another\n"), stray.stderr

    # The nodes of one machine share its host name: the name is ambiguous.
    name = socket.gethostname()
    amb = n1.meshkeep("node", "delete", name)
    assert amb.returncode == 1
    assert amb.stderr.startswith(f'host name "{name}" is ambiguous: '), amb.stderr
    assert id1 in amb.stderr and id2 in amb.stderr and "use the node id" in amb.stderr

    # leave: the delete goes through n1 over the overlay, then n2 cleans up.
    wait_until("n2 reaches n1 over the overlay",
               lambda: n2.http_get("http://10.99.0.1:51821/api/v1/health").stdout.endswith("\n200"), SPREAD)
    refused = n2.meshkeep("leave")  # standard input is not a terminal
    assert refused.returncode == 1 and "pass --yes to confirm" in refused.stderr, refused.stderr
    r = n2.meshkeep("leave", "--yes", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith(f'Deleted node "{id2}"') and f'on peer "{id1}"' in lines[0], r.stdout
    assert lines[1].startswith("Stopped the daemon (pid "), r.stdout
    assert lines[2].startswith("Removed interface meshkeep0, "), r.stdout
    ids = [line.split("\t")[0] for line in n1.meshkeep("node", "list", check=True).stdout.splitlines()]
    assert ids == [id1]
    n2.daemon.wait(timeout=40)
    assert n2.run(["ip", "link", "show", "dev", "meshkeep0"]).returncode != 0
    for name in ("config.json", "node.json", "state.json"):
        assert not (n2.etc / name).exists(), name
