"""The admin commands against real daemons: join tokens, static clients whose
configuration a separate machine really uses, and admin access over TLS.

Node commands run inside the node, where `config.json` gives the CLI its
endpoint and admin token. A machine that is not a node (a laptop, a phone)
is played by one more namespace of the cluster that never runs init or
join: it only loads the configuration that `client create` printed with the
real `wg` and `ip`.
"""

from __future__ import annotations

import re
import subprocess
import time
from datetime import datetime, timedelta, timezone

from conftest import join_args, token_output, wait_until

NETWORK_CIDR = "10.99.0.0/24"
API = 51821
PERIOD = 1
# A change reaches another node within two of its gossip runs; the margin
# covers process start-up and WireGuard handshakes.
SPREAD = 2 * PERIOD + 15
ID = re.compile(r"^[0-9a-f]{32}$")
WHOLE_SECONDS = "%Y-%m-%dT%H:%M:%SZ"


# ---- cluster helpers ----


def init_first_node(node) -> str:
    r = node.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR,
                      "--public-endpoint", f"{node.underlay_ip}:51820", check=True)
    return token_output(r.stdout)["token"]


def start(node) -> None:
    node.edit_config(gossip_interval=f"{PERIOD}s")
    node.start_wireguard()
    node.start_daemon()
    node.wait_health()


def join(node, token: str) -> subprocess.CompletedProcess:
    return node.meshkeep(*join_args("192.0.2.1", token, node.cluster[1].cluster_pin()),
                         "--public-endpoint", f"{node.underlay_ip}:51820")


def node_id(node) -> str:
    return node.read_json("node.json")["node_id"]



def ok(r: subprocess.CompletedProcess) -> str:
    assert r.returncode == 0 and r.stderr == "", f"exit {r.returncode}: {r.stderr}"
    return r.stdout


def token_create(node, *args: str) -> str:
    out = ok(node.meshkeep("token", "create", *args))
    return token_output(out)["token"]


# ---- the client machine ----


def wg_conf_and_address(config: str) -> tuple[str, str, str]:
    """Splits a client configuration into what `wg setconf` takes, the
    interface address and the allowed IPs (which wg-quick would route)."""
    keep, address, allowed = [], "", ""
    for line in config.splitlines():
        key, _, value = line.partition(" = ")
        if key == "Address":
            address = value
            continue
        if key == "AllowedIPs":
            allowed = value
        keep.append(line)
    return "\n".join(keep) + "\n", address, allowed


def bring_up(machine, iface: str, config: str) -> None:
    conf, address, allowed = wg_conf_and_address(config)
    machine.start_wireguard(iface)
    machine.run(["wg", "setconf", iface, "/dev/stdin"], input=conf, check=True)
    machine.run(["ip", "address", "add", address, "dev", iface], check=True)
    machine.run(["ip", "link", "set", iface, "up"], check=True)
    machine.run(["ip", "route", "add", allowed, "dev", iface], check=True)


def tear_down(machine, iface: str) -> None:
    proc = machine.wireguard.pop(iface)
    proc.terminate()
    proc.wait(timeout=10)
    machine.run(["ip", "link", "del", iface])  # usually gone with wireguard-go


def handshake(machine, iface: str) -> int:
    peers = machine.wg_peers(iface)
    assert len(peers) == 1, peers
    return next(iter(peers.values()))["latest_handshake"]


def status_of(machine, url: str, timeout: float = 3) -> tuple[str, str]:
    r = machine.http_get(url, timeout=timeout)
    body, _, code = r.stdout.rpartition("\n")
    return code, body


# ---- tests ----


def test_tokens_create_list_revoke_and_join_refusals(cluster_factory):
    cluster = cluster_factory(2)
    n1, n2 = cluster[1], cluster[2]
    first = init_first_node(n1)
    start(n1)

    before = datetime.now(timezone.utc).replace(microsecond=0)
    r = n1.meshkeep("token", "create", "--ttl", "3600")
    after = datetime.now(timezone.utc)
    lines = ok(r).splitlines()
    assert len(lines) == 4, r.stdout
    hour = lines[0].removeprefix("Token ID: ")
    pin = n1.cluster_pin()
    assert lines[2:] == [f"Cluster-CA-SHA256: {pin}",
                         "Join-Command: meshkeep " + " ".join(join_args("192.0.2.1", hour, pin))]
    assert ID.match(hour), r.stdout
    m = re.fullmatch(r"Expires at: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)", lines[1])
    assert m, r.stdout
    expires = datetime.strptime(m.group(1), WHOLE_SECONDS).replace(tzinfo=timezone.utc)
    assert before + timedelta(hours=1) <= expires <= after + timedelta(hours=1)

    forever = ok(n1.meshkeep("token", "create"))
    assert re.fullmatch(r"Token ID: [0-9a-f]{32}\nCluster-CA-SHA256: [0-9a-f]{64}\nJoin-Command: .*\n", forever), forever
    forever = token_output(forever)["token"]

    # Revoke: nothing printed, and a second time as well.
    assert ok(n1.meshkeep("token", "revoke", hour)) == ""
    assert ok(n1.meshkeep("token", "revoke", hour)) == ""
    r = n1.meshkeep("token", "revoke", "0" * 32)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "token revoke failed: 404 Not Found: token not found\n")
    r = n1.meshkeep("token", "revoke")
    assert (r.returncode, r.stderr) == (1, "token id is required\n")

    # An expired token: one second of life, then wait for the clock.
    short = token_create(n1, "--ttl", "1")
    state = n1.read_json("state.json")
    short_expiry = datetime.fromisoformat(state["tokens"][short]["expires_at"].replace("Z", "+00:00"))
    wait_until("the short token has expired", lambda: datetime.now(timezone.utc) > short_expiry, timeout=5)

    r = join(n2, hour)
    assert (r.returncode, r.stderr) == (1, "join failed: 400 Bad Request: token already used or revoked\n")
    r = join(n2, short)
    assert (r.returncode, r.stderr) == (1, "join failed: 400 Bad Request: token expired\n")
    assert join(n2, first).returncode == 0

    out = ok(n1.meshkeep("token", "list"))
    rows = {}
    for line in out.splitlines():
        token, created, status = line.split("\t")
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", created), line
        rows[token] = status
    # Expiry is not a status: the expired token is still listed as active.
    assert rows == {first: "used", hour: "revoked", forever: "active", short: "active"}


def test_client_config_works_moves_and_is_deleted(cluster_factory):
    cluster = cluster_factory(3)
    n1, n2, phone = cluster[1], cluster[2], cluster[3]
    token = init_first_node(n1)
    start(n1)
    assert join(n2, token).returncode == 0
    start(n2)
    id1, id2 = node_id(n1), node_id(n2)

    r = n1.meshkeep("client", "create", "--name", "phone")
    assert r.returncode == 0, r.stderr
    config = r.stdout
    state = n1.read_json("state.json")
    (client_id, client), = state["clients"].items()
    # The id goes to standard error, so the configuration alone can be redirected.
    assert r.stderr == f"Client ID: {client_id}\n"
    assert client["name"] == "phone" and client["attached_node_id"] == id1
    lines = config.split("\n")
    assert len(lines) == 10 and lines[9] == "", config
    assert lines[0] == "[Interface]"
    assert re.fullmatch(r"PrivateKey = [A-Za-z0-9+/]{43}=", lines[1])
    assert lines[2:] == [
        f"Address = {client['assigned_ip']}/32", "", "[Peer]",
        f"PublicKey = {state['nodes'][id1]['wg_public_key']}", f"AllowedIPs = {NETWORK_CIDR}",
        "Endpoint = 192.0.2.1:51820", "PersistentKeepalive = 25", ""]
    assert ok(n1.meshkeep("client", "list")) == (
        f"{client_id}\tphone\t{client['assigned_ip']}\t{id1}\t"
        f"{client['created_at'][:19]}Z\n")
    assert ok(n1.meshkeep("client", "list", "--attached-node", id2)) == ""
    # The attached node has the client as a peer as soon as the command returns.
    assert client["wg_public_key"] in n1.wg_peers()

    # ---- the client machine uses the configuration ----
    bring_up(phone, "wgc", config)
    health = phone.wait_health(f"http://10.99.0.1:{API}/api/v1/health")
    assert health["node_id"] == id1
    assert handshake(phone, "wgc") > 0
    code, body = status_of(phone, f"http://10.99.0.1:{API}/api/v1/state")
    assert (code, body) == ("403", "state endpoint is restricted")

    # ---- move to node 2: new keys, new peer, same address ----
    moved = ok(n1.meshkeep("client", "move", "--to-node", id2, client_id))
    assert f"Address = {client['assigned_ip']}/32\n" in moved
    assert "Endpoint = 192.0.2.2:51820\n" in moved
    new_key = n1.read_json("state.json")["clients"][client_id]["wg_public_key"]
    assert new_key != client["wg_public_key"]
    assert client["wg_public_key"] not in n1.wg_peers()
    wait_until("node 2 has the moved client as a peer", lambda: new_key in n2.wg_peers(), timeout=SPREAD)

    # The old configuration, on a fresh interface, no longer gets a handshake.
    tear_down(phone, "wgc")
    bring_up(phone, "wgold", config)
    code, _ = status_of(phone, f"http://10.99.0.1:{API}/api/v1/health", timeout=3)
    assert code == "000"
    assert handshake(phone, "wgold") == 0
    tear_down(phone, "wgold")

    bring_up(phone, "wgnew", moved)
    assert phone.wait_health(f"http://10.99.0.2:{API}/api/v1/health")["node_id"] == id2
    assert handshake(phone, "wgnew") > 0

    # ---- delete: the peer leaves the attached node ----
    assert ok(n1.meshkeep("client", "delete", client_id)) == ""
    wait_until("node 2 drops the deleted client", lambda: new_key not in n2.wg_peers(), timeout=SPREAD)
    assert n1.read_json("state.json")["clients"] == {}
    r = n1.meshkeep("client", "delete", client_id)
    assert (r.returncode, r.stderr) == (1, "client delete failed: 404 Not Found: client not found\n")


def openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def make_ca(d, name: str) -> None:
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.pem"), "-subj", f"/CN={name}",
            "-days", "2")


def make_cert(d, name: str, ca: str, ext: str) -> None:
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.csr"), "-subj", f"/CN={name}")
    (d / f"{name}.ext").write_text(ext)
    openssl("x509", "-req", "-in", str(d / f"{name}.csr"), "-CA", str(d / f"{ca}.pem"),
            "-CAkey", str(d / f"{ca}.key"), "-CAcreateserial", "-out", str(d / f"{name}.pem"),
            "-days", "2", "-extfile", str(d / f"{name}.ext"))


def test_admin_over_tls_with_client_certificates(cluster_factory):
    cluster = cluster_factory(1)
    n1 = cluster[1]
    first = init_first_node(n1)

    tls = n1.etc / "tls"  # seen by the node as /etc/meshkeep/tls
    tls.mkdir(mode=0o700)
    for ca in ("server-ca", "client-ca", "other-ca"):
        make_ca(tls, ca)
    make_cert(tls, "server", "server-ca", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    make_cert(tls, "admin", "client-ca", "extendedKeyUsage=clientAuth\n")
    etc = "/etc/meshkeep/tls"
    n1.edit_config(api_tls_listen=":51822", api_tls_cert_file=f"{etc}/server.pem",
                api_tls_key_file=f"{etc}/server.key", api_tls_client_ca_file=f"{etc}/client-ca.pem",
                admin_auth="mtls")
    start(n1)
    wait_until("the TLS listener answers",
               lambda: n1.run(["curl", "-sfk", "--max-time", "2", "https://127.0.0.1:51822/api/v1/health"])
               .returncode == 0, timeout=20)

    mtls = ("--auth", "mtls", "--tls-cert", f"{etc}/admin.pem", "--tls-key", f"{etc}/admin.key")
    out = ok(n1.meshkeep("token", "list", *mtls, "--tls-ca", f"{etc}/server-ca.pem"))
    (line,) = out.splitlines()
    assert line.startswith(first + "\t") and line.endswith("\tactive"), out
    # Without --tls-ca the command trusts the cluster authority, which the
    # listener presents to the name it asks for beside the operator's own
    # certificate.
    assert ok(n1.meshkeep("token", "list", *mtls)) == out

    # The server's certificate does not chain to the CA given: the TLS error line.
    r = n1.meshkeep("token", "list", *mtls, "--tls-ca", f"{etc}/other-ca.pem")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith('request failed: GET "https://127.0.0.1:51822/api/v1/tokens": '), r.stderr
    assert "certificate" in r.stderr and r.stderr.count("\n") == 1, r.stderr

    # The admin token from config.json, over TLS but without a certificate.
    r = n1.meshkeep("token", "create", "--tls-ca", f"{etc}/server-ca.pem")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", "token create failed: 401 Unauthorized: mTLS client certificate is required\n")
