"""Joining a cluster with the real binary, real WireGuard and real namespaces."""

from __future__ import annotations

import time

import pytest

from conftest import join_args, token_output

NETWORK_CIDR = "10.99.0.0/24"


def init_first_node(node, *extra: str) -> str:
    """`init` on node with its underlay endpoint; returns the join token."""
    r = node.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR,
                      "--public-endpoint", f"{node.underlay_ip}:51820", *extra, check=True)
    lines = r.stdout.splitlines()
    assert len(lines) == 3 and lines[0].startswith("Join-Token: "), r.stdout
    return token_output(r.stdout)["token"]


def join(node, cluster_ip: str, token: str, *extra: str):
    """A join pinned to the authority of node 1 of node's cluster."""
    pin = node.cluster[1].cluster_pin()
    return node.meshkeep(*join_args(cluster_ip, token, pin), "--public-endpoint", f"{node.underlay_ip}:51820",
                         *extra)


def wait_for_handshake(node, peer_key: str, timeout: float = 20) -> dict:
    deadline = time.monotonic() + timeout
    while True:
        peer = node.wg_peers().get(peer_key)
        if peer and peer["latest_handshake"] > 0:
            return peer
        if time.monotonic() > deadline:
            raise AssertionError(f"{node.name}: no handshake with {peer_key} after {timeout}s: {peer}")
        time.sleep(0.3)


def test_second_node_joins_and_the_tunnel_carries_traffic(cluster_factory):
    cluster = cluster_factory(3)
    n1, n2, n3 = cluster[1], cluster[2], cluster[3]

    token = init_first_node(n1)
    n1.start_wireguard()
    n1.start_daemon()
    first = n1.wait_health()

    r = join(n2, "192.0.2.1", token)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    node_json = n2.read_json("node.json")
    assert r.stdout == f"Joined cluster as node {node_json['node_id']} with IP 10.99.0.2\n"
    assert node_json["wg_address"] == "10.99.0.2"
    assert node_json["wg_listen_port"] == 51820
    assert node_json["public_endpoint"] == "192.0.2.2:51820"

    # The answering node committed the newcomer and spent the token.
    s1 = n1.read_json("state.json")
    assert set(s1["nodes"]) == {first["node_id"], node_json["node_id"]}
    assert s1["nodes"][node_json["node_id"]]["public_endpoint"] == "192.0.2.2:51820"
    assert s1["tokens"][token]["used_at"] != "0001-01-01T00:00:00Z"
    # The newcomer's state is the one just committed there.
    assert n2.read_json("state.json") == s1
    # ... and node 1's interface already has node 2 as a peer.
    n2_key = s1["nodes"][node_json["node_id"]]["wg_public_key"]
    assert n2_key in n1.wg_peers()

    n2.start_wireguard()
    n2.start_daemon()
    assert n2.wait_health()["node_id"] == node_json["node_id"]

    # Over the overlay, both ways: only the tunnel routes 10.99.0.0/24.
    over = n2.wait_health("http://10.99.0.1:51821/api/v1/health")
    assert over["node_id"] == first["node_id"]
    back = n1.wait_health("http://10.99.0.2:51821/api/v1/health")
    assert back["node_id"] == node_json["node_id"]

    n1_key = n1.wg_public_key()
    peer = wait_for_handshake(n2, n1_key)
    assert peer["endpoint"] == "192.0.2.1:51820"
    assert peer["allowed_ips"].split(",")[0] == "10.99.0.1/32"
    assert peer["rx"] > 0 and peer["tx"] > 0
    assert wait_for_handshake(n1, n2_key)["endpoint"] == "192.0.2.2:51820"

    # The token is spent: a join with it from a new machine is refused and
    # writes nothing there.
    again = join(n3, "192.0.2.1", token)
    assert again.returncode == 1
    assert again.stdout == ""
    assert again.stderr == "join failed: 400 Bad Request: token already used or revoked\n"
    assert list(n3.etc.iterdir()) == []
    assert set(n1.read_json("state.json")["nodes"]) == set(s1["nodes"])


@pytest.mark.parametrize(
    "cluster_ip, extra",
    [
        # A port in --cluster-ip wins over --api-port.
        pytest.param("192.0.2.1:51901", ["--api-port", "1"], id="port-in-cluster-ip"),
        pytest.param("192.0.2.1", ["--api-port", "51901"], id="api-port-flag"),
    ],
)
def test_joined_node_takes_the_answering_nodes_api_listen_and_interface(cluster_factory, cluster_ip, extra):
    cluster = cluster_factory(2)
    n1, n2 = cluster[1], cluster[2]

    token = init_first_node(n1, "--api-listen", ":51900", "--interface-name", "mkalt0")
    n1.edit_config(api_tls_listen=":51901")
    n1.start_wireguard("mkalt0")
    n1.start_daemon()
    n1.wait_health("http://127.0.0.1:51900/api/v1/health")

    # Without a port the default TLS port is tried, where nobody listens;
    # the request never arrives, so the token stays good.
    refused = join(n2, "192.0.2.1", token)
    assert refused.returncode == 1
    assert refused.stderr.startswith("join request failed: "), refused.stderr
    assert not (n2.etc / "config.json").exists()

    r = join(n2, cluster_ip, token, *extra)
    assert r.returncode == 0, r.stderr

    config = n2.read_json("config.json")
    assert config["api_listen"] == ":51900"
    assert config["interface_name"] == "mkalt0"
    assert config["admin_token"] == n1.read_json("config.json")["admin_token"]
    for key in ("state_access", "admin_access", "metrics_access"):
        assert config[key] == "local_or_overlay", key

    # The copied settings are the ones the new daemon really uses.
    n2.start_wireguard("mkalt0")
    n2.start_daemon()
    n2_id = n2.read_json("node.json")["node_id"]
    assert n1.wait_health("http://10.99.0.2:51900/api/v1/health")["node_id"] == n2_id
    assert n1.wg_public_key("mkalt0") in n2.wg_peers("mkalt0")
