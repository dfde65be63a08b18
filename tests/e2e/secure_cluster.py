"""A cluster with TLS listeners and an admin client certificate, the ground
for secure mode: shared by the secure-mode end-to-end tests and the
secure-mode benchmark (bench/secure_bench.py).

Node 1 is initialised and the other cluster nodes join through it. Every
node serves the plain API on API and TLS with client certificates on
TLS_API, with a server certificate whose names are its loopback, overlay
and underlay addresses, and admin_auth "mtls": before secure mode the admin
token must come with a verified certificate, after it the enrolled
certificate alone admits. Certificates live under the cluster's base
directory, which every node sees (only /etc and /run are private to a
node). Namespaces of the cluster beyond the cluster nodes are left to the
caller: a machine that joins later, a WireGuard client.
"""

from __future__ import annotations

import copy
import hashlib
import json
import secrets
import subprocess
from datetime import datetime, timezone

from conftest import join_args, token_output, wait_until
from test_admin import make_ca, make_cert

NETWORK_CIDR = "10.99.0.0/24"
API = 51821
TLS_API = 51822
GOSSIP_INTERVAL = "1s"
# Fetches made while the tunnels come up can fail and back off for 15 s;
# a change reaches every node well within this even then.
SPREAD = 45
ZERO = "0001-01-01T00:00:00Z"
COMMITTEE_SIZE = 4
THRESHOLD = 3
SIGN_PATH = "/api/v1/admin/secure/qc/sign"
COMMIT_PATH = "/api/v1/admin/secure/qc/commit"


def now_rfc3339() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def hashed_content(state: dict) -> str:
    """The part of a state that its state hash covers (what committee
    members must agree on), as comparable text."""
    s = copy.deepcopy(state)
    s.pop("version", None)
    for node in (s.get("nodes") or {}).values():
        node.pop("last_seen", None)
    security = s.get("security") or {}
    for key in ("epoch", "seq", "prev_state_hash", "state_hash", "signatures"):
        security.pop(key, None)
    return json.dumps(s, sort_keys=True)


def security(node) -> dict:
    return node.read_json("state.json").get("security") or {}


def head(node) -> tuple[int, int, str]:
    """(epoch, seq, state_hash) of the node's committed state."""
    sec = security(node)
    return sec.get("epoch", 0), sec.get("seq", 0), sec.get("state_hash", "")


def node_id(node) -> str:
    return node.read_json("node.json")["node_id"]


def spki_sha256(cert_file) -> str:
    """Hex SHA-256 of a certificate's DER SubjectPublicKeyInfo, computed with
    openssl (not with meshkeep) as a cross-check of the enrolled identity."""
    pem = subprocess.run(["openssl", "x509", "-in", str(cert_file), "-pubkey", "-noout"],
                         check=True, capture_output=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pem,
                         check=True, capture_output=True, timeout=30).stdout
    return hashlib.sha256(der).hexdigest()


def add_join_token(node) -> str:
    """One more unused join token in a stopped node's state file."""
    token = secrets.token_hex(16)
    record = {"id": token, "created_at": now_rfc3339(), "expires_at": ZERO, "used_at": ZERO, "revoked_at": ZERO,
              "issued_by_node_id": node_id(node)}
    node.edit_json("state.json", lambda state: state["tokens"].__setitem__(token, record))
    return token


class SecureCluster:
    """cluster's first `size` nodes as a running open-mode cluster with TLS;
    `spare_tokens` unused join tokens are left for machines that join later."""

    def __init__(self, cluster, size: int = 5, spare_tokens: int = 1):
        self.cluster = cluster
        self.nodes = cluster.nodes[:size]
        self.tls = cluster.base_dir / "tls"
        self.tls.mkdir(mode=0o700)
        make_ca(self.tls, "ca")
        make_cert(self.tls, "admin", "ca", "extendedKeyUsage=clientAuth\n")
        self.ca = self.tls / "ca.pem"
        self.admin_cert = self.tls / "admin.pem"
        self.admin_key = self.tls / "admin.key"

        n1 = self.nodes[0]
        r = n1.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR,
                        "--public-endpoint", f"{n1.underlay_ip}:51820", check=True)
        tokens = [token_output(r.stdout)["token"]]
        tokens += [add_join_token(n1) for _ in range(size - 2 + spare_tokens)]
        self.spare_tokens = tokens[size - 1:]
        self.configure(n1)
        self.start(n1)
        for node, token in zip(self.nodes[1:], tokens):
            self.join(node, token, check=True)
            self.configure(node)
        for node in self.nodes[1:]:
            self.start(node)
        self.ids = {node.index: node_id(node) for node in self.nodes}
        wait_until("every node holds the same state",
                   lambda: len({hashed_content(n.read_json("state.json")) for n in self.nodes}) == 1
                   and len(n1.read_json("state.json")["nodes"]) == size, timeout=SPREAD)
        # Node 1 coordinates and runs the commands: its tunnel to every node
        # must carry traffic. A handshake that failed while a later node's
        # WireGuard was not up yet is retried only every 5 s, longer than a
        # member call may take.
        for node in self.nodes[1:]:
            url = f"http://{node.read_json('node.json')['wg_address']}:{API}/api/v1/health"
            wait_until(f"node 1 reaches {node.name} over the overlay",
                       lambda: self.call(n1, "GET", url, timeout=2)[0] == "200", timeout=SPREAD)

    # ---- nodes ----

    def join(self, node, token: str, check: bool = False) -> subprocess.CompletedProcess:
        return node.meshkeep(*join_args(self.nodes[0].underlay_ip, token, self.nodes[0].cluster_pin()),
                             "--public-endpoint", f"{node.underlay_ip}:51820", check=check)

    def configure(self, node) -> None:
        """A server certificate for the node and its TLS, admin and gossip
        settings (the node must have run init or join)."""
        overlay = node.read_json("node.json")["wg_address"]
        name = f"server-{node.name}"
        make_cert(self.tls, name, "ca",
                  f"subjectAltName=IP:127.0.0.1,IP:{overlay},IP:{node.underlay_ip}\n"
                  "extendedKeyUsage=serverAuth\n")
        node.edit_config(gossip_interval=GOSSIP_INTERVAL, api_tls_listen=f":{TLS_API}",
                         api_tls_cert_file=str(self.tls / f"{name}.pem"),
                         api_tls_key_file=str(self.tls / f"{name}.key"),
                         api_tls_client_ca_file=str(self.ca), admin_auth="mtls")

    def start(self, node) -> None:
        """WireGuard (unless running) and the daemon; returns once both
        listeners answer."""
        if "meshkeep0" not in node.wireguard:
            node.start_wireguard()
        self.start_daemon(node)

    def start_daemon(self, node) -> None:
        node.start_daemon()
        node.wait_health()
        wait_until(f"{node.name}: the TLS listener answers",
                   lambda: self.call(node, "GET", f"https://127.0.0.1:{TLS_API}/api/v1/health",
                                     cert=False)[0] == "200", timeout=20)

    def node_by_id(self, nid: str):
        return next(n for n in self.cluster.nodes if n.index in self.ids and self.ids[n.index] == nid)

    # ---- admin calls and commands ----

    def admin_flags(self) -> list[str]:
        return ["--auth", "mtls", "--tls-cert", str(self.admin_cert), "--tls-key", str(self.admin_key),
                "--tls-ca", str(self.ca)]

    def cli(self, node, *words: str, args: tuple[str, ...] = (),
            timeout: float = 90) -> subprocess.CompletedProcess:
        """`meshkeep <words> <admin flags> <args>` in node as the enrolled
        admin; positional args come last, since flag parsing stops at the
        first of them."""
        return node.meshkeep(*words, *self.admin_flags(), *args, timeout=timeout)

    def call(self, node, method: str, url: str, body: str | None = None, cert: bool = True,
             headers: dict | None = None, timeout: float = 10) -> tuple[str, str]:
        """One HTTP request with curl from inside node: (status, body).
        Over https the server is verified against the test CA, and the
        admin's certificate is presented when cert is true."""
        argv = ["curl", "-sS", "--max-time", str(timeout), "-X", method, "-w", "\n%{http_code}"]
        if url.startswith("https:"):
            argv += ["--cacert", str(self.ca)]
            if cert:
                argv += ["--cert", str(self.admin_cert), "--key", str(self.admin_key)]
        for key, value in (headers or {}).items():
            argv += ["-H", f"{key}: {value}"]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        r = node.run([*argv, url], input=body, timeout=timeout + 10)
        text, _, code = r.stdout.rpartition("\n")
        return code, text

    def member_url(self, nid: str, path: str) -> str:
        node = self.node_by_id(nid)
        return f"https://{node.read_json('node.json')['wg_address']}:{TLS_API}{path}"

    # ---- waiting ----

    def wait_all_on(self, nodes, state_hash: str, what: str = "") -> None:
        wait_until(f"every node adopts {state_hash[:12]} {what}".strip(),
                   lambda: all(head(n)[2] == state_hash for n in nodes), timeout=SPREAD, interval=0.3)
