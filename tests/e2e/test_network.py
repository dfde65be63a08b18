"""What the configuration promises of the network, in real namespaces: a
static client reaches every node through its attached node, a gateway that
owns its LAN's .1 masquerades into that LAN, a subnet without a route only
costs a warning, a withdrawn /32 leaves every node's routes, and values that
would break routing are refused where they come in.

The client machine and the host behind the gateway are namespaces of the
cluster that never run init or join.
"""

from __future__ import annotations

import json
import subprocess

from conftest import wait_until

NETWORK_CIDR = "10.99.0.0/24"
API = 51821
PERIOD = 1
# A change reaches another node within two of its gossip runs; the margin
# covers process start-up and WireGuard handshakes.
SPREAD = 2 * PERIOD + 15
LAN = "192.168.77.0/24"
NO_ROUTE = "198.18.0.0/24"


# ---- helpers ----


def init_first_node(node, *extra: str) -> str:
    r = node.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR,
                      "--public-endpoint", f"{node.underlay_ip}:51820", *extra, check=True)
    return join_token_of(r.stdout)


def join_token_of(init_stdout: str) -> str:
    """The token from init's first line (the pin lines follow it)."""
    return init_stdout.splitlines()[0].removeprefix("Join-Token: ")


def start(node) -> None:
    node.edit_config(gossip_interval=f"{PERIOD}s")
    node.start_wireguard()
    node.start_daemon()
    node.wait_health()


def join(node, token: str, *extra: str) -> subprocess.CompletedProcess:
    # Pinned to the authority of the first node (192.0.2.1), as printed.
    return node.meshkeep("join", "--cluster-ip", "192.0.2.1", "--cluster-token", token,
                         "--cluster-ca-sha256", node.cluster[1].cluster_pin(),
                         "--public-endpoint", f"{node.underlay_ip}:51820", *extra)


def node_id(node) -> str:
    return node.read_json("node.json")["node_id"]


def ok(r: subprocess.CompletedProcess) -> str:
    assert r.returncode == 0, f"exit {r.returncode}: {r.stderr}"
    return r.stdout


def bring_up(machine, iface: str, config: str, extra_allowed: str = "") -> str:
    """Loads a client configuration the way wg-quick would: keys and peer
    through `wg setconf`, the address, and a route per allowed prefix.
    Returns the peer's public key."""
    keep, address, allowed, peer_key = [], "", [], ""
    for line in config.splitlines():
        key, _, value = line.partition(" = ")
        if key == "Address":
            address = value
            continue
        if key == "AllowedIPs":
            allowed = [a.strip() for a in value.split(",")]
            if extra_allowed:
                allowed.append(extra_allowed)
            line = "AllowedIPs = " + ", ".join(allowed)
        if key == "PublicKey":
            peer_key = value
        keep.append(line)
    machine.start_wireguard(iface)
    machine.run(["wg", "setconf", iface, "/dev/stdin"], input="\n".join(keep) + "\n", check=True)
    machine.run(["ip", "address", "add", address, "dev", iface], check=True)
    machine.run(["ip", "link", "set", iface, "up"], check=True)
    for prefix in allowed:
        machine.run(["ip", "route", "replace", prefix, "dev", iface], check=True)
    return peer_key


def tear_down(machine, iface: str) -> None:
    proc = machine.wireguard.pop(iface)
    proc.terminate()
    proc.wait(timeout=10)
    machine.run(["ip", "link", "del", iface])


def status_of(machine, url: str, method: str = "GET", timeout: float = 3) -> tuple[str, str]:
    r = machine.run(["curl", "-sS", "--max-time", str(timeout), "-X", method, "-w", "\n%{http_code}", url],
                    timeout=timeout + 10)
    body, _, code = r.stdout.rpartition("\n")
    return code, body


def health_of(machine, address: str) -> dict | None:
    code, body = status_of(machine, f"http://{address}:{API}/api/v1/health", timeout=2)
    return json.loads(body) if code == "200" else None


def managed_routes(node) -> list[str]:
    out = node.run(["ip", "route", "show", "proto", "77"], check=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def iptables(node, *args: str) -> subprocess.CompletedProcess:
    return node.run(["iptables", *args])


# ---- a static client reaches the whole overlay ----


def test_static_client_reaches_every_node_and_follows_a_move(cluster_factory):
    cluster = cluster_factory(4)
    n1, n2, n3, phone = cluster[1], cluster[2], cluster[3], cluster[4]
    token = init_first_node(n1)
    start(n1)
    ok(join(n2, token))
    start(n2)
    ok(join(n3, ok(n1.meshkeep("token", "create")).splitlines()[0].removeprefix("Token ID: ")))
    start(n3)
    ids = {node_id(n): n for n in (n1, n2, n3)}
    addresses = {n: n.read_json("node.json")["wg_address"] for n in (n1, n2, n3)}

    config = ok(n1.meshkeep("client", "create", "--name", "phone"))
    client = next(iter(n1.read_json("state.json")["clients"].values()))
    client_prefix = client["assigned_ip"] + "/32"
    for node in (n2, n3):
        wait_until(f"{node.name} routes the client through n1",
                   lambda node=node: client_prefix in node.wg_peers()[n1.wg_public_key()]["allowed_ips"],
                   timeout=SPREAD)
    # The attached node forwards from the interface back into it.
    assert n1.run(["sysctl", "-n", "net.ipv4.ip_forward"], check=True).stdout.strip() == "1"
    assert "-A MESHKEEP_FWD -i meshkeep0 -o meshkeep0 -j ACCEPT" in iptables(n1, "-S", "MESHKEEP_FWD").stdout

    bring_up(phone, "wgc", config)
    for node, address in addresses.items():
        health = wait_until(f"the client reaches {node.name}'s API", lambda a=address: health_of(phone, a),
                            timeout=SPREAD)
        assert ids[health["node_id"]] is node

    # Reaching a node is not reading it: the node-to-node endpoints still
    # refuse the client on every node, the attached one included.
    for address in addresses.values():
        base = f"http://{address}:{API}/api/v1"
        assert status_of(phone, f"{base}/state") == ("403", "state endpoint is restricted")
        refused = ("403", "endpoint is for cluster nodes, not static clients")
        assert status_of(phone, f"{base}/control_pubkey") == refused
        # The signing endpoints answer nothing but the cluster's nodes.
        not_a_node = ("403", "internal endpoint is restricted to the overlay addresses of cluster nodes")
        assert status_of(phone, f"{base}/_internal/secure/enable/sign", "POST") == not_a_node
        assert status_of(phone, f"{base}/_internal/secure/join/sign", "POST") == not_a_node

    # ---- moved to n3: reachable through n3, n1 stops forwarding for it ----
    id3 = node_id(n3)
    moved = ok(n1.meshkeep("client", "move", "--to-node", id3, client["id"]))
    tear_down(phone, "wgc")
    bring_up(phone, "wgm", moved)
    for node, address in addresses.items():
        wait_until(f"the moved client reaches {node.name}'s API", lambda a=address: health_of(phone, a),
                   timeout=SPREAD)
    assert client_prefix not in n2.wg_peers()[n1.wg_public_key()]["allowed_ips"]
    assert client_prefix in n2.wg_peers()[n3.wg_public_key()]["allowed_ips"]
    assert iptables(n1, "-S", "MESHKEEP_FWD").returncode != 0  # removed with n1's last client


# ---- gateways, routes that go away ----


def lan_host_server(host) -> subprocess.Popen:
    """An HTTP server on the LAN host that answers with the caller's address."""
    script = (
        "import http.server\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        body = self.client_address[0].encode()\n"
        "        self.send_response(200); self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers(); self.wfile.write(body)\n"
        "    def log_message(self, *a): pass\n"
        "http.server.HTTPServer(('192.168.77.10', 8080), H).serve_forever()\n")
    return host._start_logged("lan-server", ["python3", "-c", script])


def test_gateway_nat_skipped_subnet_and_withdrawn_host_route(cluster_factory):
    cluster = cluster_factory(4)
    gw, n2, lan_host, phone = cluster[1], cluster[2], cluster[3], cluster[4]
    # The gateway owns the LAN's .1; the host behind it knows no route to
    # the overlay, so only masquerading lets it answer.
    subprocess.run(["ip", "-n", gw.netns, "link", "add", "lan0", "type", "veth", "peer", "name", "lan0",
                    "netns", lan_host.netns], check=True)
    gw.run(["ip", "address", "add", "192.168.77.1/24", "dev", "lan0"], check=True)
    gw.run(["ip", "link", "set", "lan0", "up"], check=True)
    lan_host.run(["ip", "address", "add", "192.168.77.10/24", "dev", "lan0"], check=True)
    lan_host.run(["ip", "link", "set", "lan0", "up"], check=True)
    server = lan_host_server(lan_host)
    try:
        token = init_first_node(gw, "--advertised-subnets", f"{LAN},{NO_ROUTE}", "--gateway-nat")
        start(gw)
        # No route to NO_ROUTE: the daemon is up (start() waited for its
        # health), says what to do, and NATs the subnet it can.
        log = gw.read_log("daemon")
        assert f"gateway nat for {NO_ROUTE} skipped until the next apply" in log, log
        assert "--gateway-nat-interface" in log
        rules = iptables(gw, "-t", "nat", "-S", "MESHKEEP_NAT").stdout
        assert f"-A MESHKEEP_NAT -s {NETWORK_CIDR} -d {LAN} -o lan0 -j MASQUERADE" in rules, rules
        assert NO_ROUTE not in rules

        ok(join(n2, token))
        start(n2)
        wait_until("n2 routes the LAN into the overlay", lambda: LAN in managed_routes(n2), timeout=SPREAD)
        config = ok(n2.meshkeep("client", "create", "--name", "laptop"))
        client_ip = next(iter(n2.read_json("state.json")["clients"].values()))["assigned_ip"]

        # A client attached to n2 (its configuration widened to the LAN, as
        # an operator would) reaches the host behind the gateway; the host
        # sees the gateway's LAN address.
        bring_up(phone, "wgc", config, extra_allowed=LAN)
        wait_until("n1 routes the client through n2",
                   lambda: client_ip + "/32" in gw.wg_peers()[n2.wg_public_key()]["allowed_ips"], timeout=SPREAD)

        def from_lan():
            code, body = status_of(phone, "http://192.168.77.10:8080/", timeout=2)
            return body if code == "200" else None

        assert wait_until("the LAN host answers the client", from_lan, timeout=SPREAD) == "192.168.77.1"

        # ---- an advertised /32 comes and goes on every other node ----
        gw_id = node_id(gw)
        ok(gw.meshkeep("node", "set", "--id", gw_id, "--advertised-subnets", f"{LAN},{NO_ROUTE},192.168.88.5/32"))
        wait_until("n2 routes the /32", lambda: "192.168.88.5" in managed_routes(n2), timeout=SPREAD)
        ok(gw.meshkeep("node", "set", "--id", gw_id, "--advertised-subnets", f"{LAN},{NO_ROUTE}"))
        wait_until("n2 drops the withdrawn /32", lambda: "192.168.88.5" not in managed_routes(n2), timeout=SPREAD)
        assert LAN in managed_routes(n2)
    finally:
        server.kill()
        server.wait()


# ---- refusals ----


INIT_REFUSALS = [
    (["--public-endpoint", "192.0.2.4:99999"],
     'init failed: invalid public_endpoint: address "192.0.2.4:99999": port must be a number between 1 and 65535\n'),
    (["--wg-listen-port", "70000"],
     "init failed: invalid wg listen port 70000: must be between 1 and 65535 (0 takes the endpoint's port)\n"),
    (["--interface-name", "meshkeep-overlay0"],
     'init failed: invalid interface name "meshkeep-overlay0": longer than 15 bytes\n'),
    (["--interface-name", "wg/0"],
     'init failed: invalid interface name "wg/0": only printable ASCII without blanks, "/" or ":"\n'),
    (["--advertised-subnets", "10.99.0.128/25"],
     "init failed: advertised subnet 10.99.0.128/25 overlaps the overlay network 10.99.0.0/24\n"),
]


def test_what_would_break_routing_is_refused(cluster_factory):
    cluster = cluster_factory(2)
    n1, n2 = cluster[1], cluster[2]

    for extra, message in INIT_REFUSALS:
        r = n1.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR, *extra)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", message), extra
        assert list(n1.etc.iterdir()) == [], "nothing is written"

    # Host bits at init: cleared, with a warning.
    r = n1.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR,
                    "--public-endpoint", "192.0.2.1:51820", "--advertised-subnets", "192.168.77.1/24")
    assert r.returncode == 0, r.stderr
    assert r.stderr == "warning: advertised subnet 192.168.77.1/24 has host bits set; using 192.168.77.0/24\n"
    token = join_token_of(r.stdout)
    id1 = node_id(n1)
    assert n1.read_json("state.json")["nodes"][id1]["advertised_subnets"] == [LAN]
    start(n1)

    # Join: what the machine can judge alone costs no token; an overlap with
    # another node is the receiving node's refusal, and names that node.
    r = join(n2, token, "--wg-listen-port", "70000")
    assert (r.returncode, r.stderr) == (
        2, "join failed: invalid wg listen port 70000: must be between 1 and 65535 (0 takes the endpoint's port)\n")
    r = join(n2, token, "--advertised-subnets", "192.168.77.128/25")
    assert (r.returncode, r.stderr) == (
        1, "join failed: 400 Bad Request: advertised subnet 192.168.77.128/25 overlaps 192.168.77.0/24 "
           f"advertised by node {id1} (\"{n1.read_json('state.json')['nodes'][id1]['hostname']}\")\n")
    assert list(n2.etc.iterdir()) == []
    ok(join(n2, token, "--advertised-subnets", "172.16.0.0/16"))
    id2 = node_id(n2)
    start(n2)

    def n2_record():
        record = n1.read_json("state.json")["nodes"][id2]
        record.pop("last_seen", None)
        return record

    before = n2_record()
    hostname1 = n1.read_json("state.json")["nodes"][id1]["hostname"]
    node_set_refusals = [
        (["--public-endpoint", "192.0.2.2:99999"], 2,
         'node set failed: invalid public_endpoint: address "192.0.2.2:99999": port must be a number between 1 '
         "and 65535\n"),
        (["--advertised-subnets", "10.99.0.0/16"], 1,
         "node set failed: 400 Bad Request: advertised subnet 10.99.0.0/16 overlaps the overlay network "
         "10.99.0.0/24\n"),
        (["--advertised-subnets", "192.168.0.0/16"], 1,
         "node set failed: 400 Bad Request: advertised subnet 192.168.0.0/16 overlaps 192.168.77.0/24 "
         f"advertised by node {id1} (\"{hostname1}\")\n"),
    ]
    for extra, code, message in node_set_refusals:
        r = n1.meshkeep("node", "set", "--id", id2, *extra)
        assert (r.returncode, r.stderr) == (code, message), extra
    assert n2_record() == before, "nothing is committed"

    # A subnet holding the node's own underlay address may be intended: it
    # is taken, with a warning in the log. (Last: it cuts n1 off from n2.)
    r = n1.meshkeep("node", "set", "--id", id2, "--advertised-subnets", "192.0.2.0/28")
    assert r.returncode == 0, r.stderr
    assert n2_record()["advertised_subnets"] == ["192.0.2.0/28"]
    wait_until("the daemon warns about the underlay", lambda: "contains this node's underlay address 192.0.2.2"
               in n1.read_log("daemon"), timeout=5)
