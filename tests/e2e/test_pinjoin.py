"""Joining over TLS pinned to the cluster authority, in real namespaces.

The underlay is captured on the hub's bridge ports with a packet socket (the
capture runs in the hub namespace, so it sees every frame between nodes and
nothing else). A man in the middle is played by a node that presents another
cluster's authority and relays to the real node.
"""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import sys
import textwrap

from conftest import join_args, token_output, wait_until

NETWORK_CIDR = "10.99.0.0/24"
PLAIN_REFUSAL = "join over plain HTTP is disabled: use --cluster-ca-sha256"
NODE_FILES = ("config.json", "node.json", "state.json", "cluster-ca.crt", "cluster-ca.key", "node-tls.crt",
              "node-tls.key")

CAPTURE = textwrap.dedent("""
    import signal, socket, sys
    # Unbound: every interface of the hub namespace, i.e. each bridge port,
    # where every frame between nodes passes.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.settimeout(0.2)
    out = open(sys.argv[1], "wb")
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print("ready", flush=True)
    while not stop:
        try:
            out.write(s.recv(65535))
        except socket.timeout:
            pass
    out.close()
""")

# A TLS server with another authority's certificate that relays to the
# real node, counting the application bytes it received from the client.
PROXY = textwrap.dedent("""
    import socket, ssl, sys, threading
    cert, key, listen_ip, target_ip, count_file = sys.argv[1:6]
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(cert, key)
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    lsock = socket.create_server((listen_ip, 51822))
    print("ready", flush=True)
    received = 0
    def pipe(a, b, count):
        global received
        try:
            while data := a.recv(65536):
                if count:
                    received += len(data)
                    open(count_file, "w").write(str(received))
                b.sendall(data)
        except OSError:
            pass
    while True:
        raw, _ = lsock.accept()
        try:
            conn = server.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        up = client.wrap_socket(socket.create_connection((target_ip, 51822)))
        threading.Thread(target=pipe, args=(conn, up, True), daemon=True).start()
        threading.Thread(target=pipe, args=(up, conn, False), daemon=True).start()
""")


def init_first_node(node, *extra: str) -> dict:
    r = node.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR,
                      "--public-endpoint", f"{node.underlay_ip}:51820", *extra, check=True)
    return token_output(r.stdout) | {"stdout": r.stdout}


def start(node) -> None:
    node.edit_config(gossip_interval="1s")
    node.start_wireguard()
    node.start_daemon()
    node.wait_health()


def snapshot(node) -> dict:
    """Every file of the node's base directory, by name."""
    return {p.name: p.read_bytes() for p in node.etc.iterdir()}


class Capture:
    """Frames on the underlay bridge's ports while it runs."""

    def __init__(self, cluster):
        self.path = cluster.base_dir / f"capture-{len(list(cluster.base_dir.glob('capture-*')))}"
        self.proc = subprocess.Popen(["ip", "netns", "exec", cluster.hub, sys.executable, "-c", CAPTURE,
                                      str(self.path)], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def stop(self) -> bytes:
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        return self.path.read_bytes()


def test_pinned_join_keeps_secrets_off_the_wire_and_any_node_admits_the_next(cluster_factory):
    cluster = cluster_factory(3)
    n1, n2, n3 = cluster[1], cluster[2], cluster[3]

    first = init_first_node(n1)
    pin = n1.cluster_pin()
    lines = first["stdout"].splitlines()
    # The token line stays first, for scripts that read it.
    assert lines[0] == f"Join-Token: {first['token']}"
    assert lines[1:] == [f"Cluster-CA-SHA256: {pin}",
                         "Join-Command: meshkeep " + " ".join(join_args("192.0.2.1", first["token"], pin))]
    assert stat.S_IMODE(os.stat(n1.etc / "cluster-ca.key").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(n1.etc / "cluster-ca.crt").st_mode) == 0o644
    assert n1.read_json("config.json")["api_tls_listen"] == ":51822"
    start(n1)

    # The admin commands reach the node's own TLS listener and trust its
    # authority without --tls-ca; the pin and command come with the token.
    made = n1.meshkeep("token", "create", check=True)
    assert made.stderr == ""
    spare = token_output(made.stdout)
    assert spare["pin"] == pin
    assert spare["command"] == join_args("192.0.2.1", spare["token"], pin)
    admin_token = n1.read_json("config.json")["admin_token"]

    capture = Capture(cluster)
    # The printed command, pasted as printed.
    r = n2.meshkeep(*first["command"])
    frames = capture.stop()
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.startswith("Joined cluster as node ")
    assert len(frames) > 2000, "the capture saw no join"
    for secret in (admin_token, first["token"], spare["token"]):
        assert secret.encode() not in frames

    # The new node holds the authority and a certificate of its own, and
    # serves TLS, so it admits the next machine itself.
    assert (n2.etc / "cluster-ca.crt").read_bytes() == (n1.etc / "cluster-ca.crt").read_bytes()
    assert (n2.etc / "node-tls.crt").read_bytes() != (n1.etc / "node-tls.crt").read_bytes()
    assert stat.S_IMODE(os.stat(n2.etc / "node-tls.key").st_mode) == 0o600
    assert n2.read_json("config.json")["api_tls_listen"] == ":51822"
    start(n2)
    r = n3.meshkeep(*join_args("192.0.2.2", spare["token"], pin), "--public-endpoint", "192.0.2.3:51820")
    assert r.returncode == 0, r.stderr
    n3_id = n3.read_json("node.json")["node_id"]
    wait_until("node 3 on node 1", lambda: n3_id in n1.read_json("state.json")["nodes"], 20)


def test_wrong_pin_man_in_the_middle_and_plain_port_are_refused_with_nothing_written(cluster_factory):
    cluster = cluster_factory(3)
    n1, n2, n3 = cluster[1], cluster[2], cluster[3]
    first = init_first_node(n1)
    pin = first["pin"]
    start(n1)
    # Node 3 belongs to another cluster: its authority is the impostor's.
    init_first_node(n3)
    impostor_pin = n3.cluster_pin()
    committed = n1.read_json("state.json")

    wrong = "0" * 64
    r = n2.meshkeep(*join_args("192.0.2.1", first["token"], wrong))
    assert r.returncode == 1
    assert f"leads to the authority with pin {pin}" in r.stderr, r.stderr
    assert f"expected the cluster authority with pin {wrong}; nothing was written" in r.stderr

    count = cluster.base_dir / "proxy-count"
    proxy = subprocess.Popen(n3.enter([sys.executable, "-c", PROXY, "/etc/meshkeep/node-tls.crt",
                                       "/etc/meshkeep/node-tls.key", "192.0.2.3", "192.0.2.1", str(count)]),
                             stdout=subprocess.PIPE, text=True)
    try:
        assert proxy.stdout.readline().strip() == "ready"
        r = n2.meshkeep(*join_args("192.0.2.3", first["token"], pin))
        assert r.returncode == 1
        assert f"leads to the authority with pin {impostor_pin}" in r.stderr, r.stderr
        # The token never reached the proxy.
        assert not count.exists()
    finally:
        proxy.kill()
        proxy.wait()
        proxy.stdout.close()

    # The plain port speaks no TLS.
    r = n2.meshkeep(*join_args("192.0.2.1:51821", first["token"], pin))
    assert r.returncode == 1
    assert r.stderr.startswith("join request failed: "), r.stderr

    assert list(n2.etc.iterdir()) == []
    assert n1.read_json("state.json") == committed
    # The token is still good.
    assert n2.meshkeep(*first["command"]).returncode == 0


def test_plain_join_is_off_unless_the_node_allows_it(cluster_factory):
    cluster = cluster_factory(2)
    n1, n2 = cluster[1], cluster[2]
    first = init_first_node(n1)
    start(n1)
    join_plain = ["join", "--cluster-ip", "192.0.2.1", "--cluster-token", first["token"]]

    r = n2.meshkeep(*join_plain)
    assert r.returncode == 1
    assert r.stderr.startswith("--cluster-ca-sha256 is required"), r.stderr

    r = n2.meshkeep(*join_plain, "--insecure-plain-join")
    assert r.returncode == 1
    assert r.stderr.startswith("warning: joining over plain HTTP"), r.stderr
    assert r.stderr.endswith(f"join failed: 403 Forbidden: {PLAIN_REFUSAL}\n"), r.stderr
    assert list(n2.etc.iterdir()) == []

    n1.stop_daemon()
    n1.edit_config(plain_join=True)
    n1.start_daemon()
    n1.wait_health()
    capture = Capture(cluster)
    r = n2.meshkeep(*join_plain, "--insecure-plain-join")
    frames = capture.stop()
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("warning: joining over plain HTTP"), r.stderr
    # What the pin protects against: in clear, the admin token is on the wire
    # (and this shows the capture would have seen it).
    assert n1.read_json("config.json")["admin_token"].encode() in frames
    # The answer carried the authority: the new node serves TLS all the same.
    assert n2.cluster_pin() == first["pin"]


def test_second_join_refuses_and_changes_nothing(cluster_factory):
    cluster = cluster_factory(2)
    n1, n2 = cluster[1], cluster[2]
    first = init_first_node(n1)
    start(n1)
    spare = token_output(n1.meshkeep("token", "create", check=True).stdout)
    assert n2.meshkeep(*first["command"], "--public-endpoint", "192.0.2.2:51820").returncode == 0
    start(n2)
    n2_id = n2.read_json("node.json")["node_id"]
    before = snapshot(n2)
    assert set(NODE_FILES) <= set(before)
    nodes_before = set(n1.read_json("state.json")["nodes"])

    again = n2.meshkeep(*spare["command"])
    assert again.returncode == 1
    assert again.stdout == ""
    assert again.stderr == (f"this machine is already node {n2_id} of cluster demo; stop its daemon and pass "
                            "--force to replace its identity\n")
    forced = n2.meshkeep(*spare["command"], "--force")
    assert forced.returncode == 1
    assert forced.stderr.startswith("join refused: another meshkeep daemon is running"), forced.stderr
    assert snapshot(n2) == before
    assert set(n1.read_json("state.json")["nodes"]) == nodes_before
    assert n1.read_json("state.json")["tokens"][spare["token"]]["used_at"] == "0001-01-01T00:00:00Z"

    # Stopped, --force replaces the identity.
    n2.stop_daemon()
    r = n2.meshkeep(*spare["command"], "--force")
    assert r.returncode == 0, r.stderr
    assert n2.read_json("node.json")["node_id"] != n2_id
    assert not [p.name for p in n2.etc.iterdir() if ".tmp-" in p.name]
