"""End-to-end: the shipped binary runs as a node daemon on a real (userspace)
WireGuard interface, and refuses to start on broken local files.

Every test works in a network and mount namespace of its own: /etc is an
overlay whose changes land in a temporary directory (so /etc/meshkeep never
reaches the host), /run is a private tmpfs for wireguard-go's sockets, and
only loopback exists. Every process started here is ended by its PID.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

MESHKEEP = os.environ.get("MESHKEEP_BIN", "")
TOOLS = ("unshare", "nsenter", "mount", "ip", "wg", "wireguard-go", "curl", "promtool")

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # A pytest killed by a time-out runs no teardown; its children go with it.
    _libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def _missing_prerequisites():
    missing = [] if os.geteuid() == 0 else ["root"]
    if not MESHKEEP or not os.access(MESHKEEP, os.X_OK):
        missing.append("MESHKEEP_BIN (the meshkeep executable)")
    return missing + [t for t in TOOLS if shutil.which(t) is None]


class Namespace:
    """A shell parked in fresh network and mount namespaces; commands enter
    them with nsenter."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="meshkeep-e2e-")
        for d in ("upper", "work"):
            os.mkdir(os.path.join(self.tmp, d))
        setup = (
            "set -e\n"
            f"mount -t overlay overlay -o lowerdir=/etc,upperdir={self.tmp}/upper,workdir={self.tmp}/work /etc\n"
            "mount -t tmpfs -o mode=0755 tmpfs /run\n"
            "mkdir -p /run/wireguard\n"
            "ip link set lo up\n"
            "echo ready\n"
            "exec sleep infinity\n"
        )
        # Without --fork, unshare execs the shell itself: this PID is inside.
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", setup],
            stdout=subprocess.PIPE,
            text=True,
            preexec_fn=_die_with_parent,
        )
        line = self.holder.stdout.readline().strip()
        if line != "ready":
            self.close()
            raise RuntimeError("namespace setup failed")
        self.children = []

    def argv(self, *cmd):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "-m", *cmd]

    def run(self, *cmd, check=True, timeout=30, input=None):
        r = subprocess.run(self.argv(*cmd), capture_output=True, text=True, timeout=timeout, input=input)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stdout}{r.stderr}")
        return r

    def start(self, *cmd, log_name):
        # nsenter without a PID namespace execs the command: the PID is the command's.
        log = open(os.path.join(self.tmp, log_name), "w")
        p = subprocess.Popen(self.argv(*cmd), stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        log.close()
        self.children.append(p)
        return p

    def log(self, name):
        with open(os.path.join(self.tmp, name)) as f:
            return f.read()

    def read(self, path):
        return self.run("cat", path).stdout

    def write(self, path, data):
        self.run("sh", "-c", 'cat > "$1"', "sh", path, input=data)

    def close(self):
        for p in reversed(self.children):
            stop(p)
        stop(self.holder)
        shutil.rmtree(self.tmp, ignore_errors=True)


def stop(p):
    if p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


@pytest.fixture
def ns():
    missing = _missing_prerequisites()
    if missing:
        message = "end-to-end prerequisites missing: " + ", ".join(missing)
        if os.environ.get("CI", "") not in ("", "false"):
            pytest.fail(message)
        pytest.skip(message)
    n = Namespace()
    try:
        yield n
    finally:
        n.close()


def init_cluster(ns, cidr="10.77.0.0/16"):
    r = ns.run(MESHKEEP, "init", "--network-name", "e2e", "--network-cidr", cidr)
    assert r.stdout.startswith("Join-Token: ")


def wait_for(predicate, what, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def curl(ns, path):
    r = ns.run("curl", "-sS", "-o", "-", "-w", "\n%{http_code}", f"http://127.0.0.1:51821{path}", check=False)
    if r.returncode != 0:
        return None, ""
    body, _, code = r.stdout.rpartition("\n")
    return int(code), body


def test_daemon_configures_the_interface_and_serves(ns):
    init_cluster(ns)
    node = json.loads(ns.read("/etc/meshkeep/node.json"))

    wgo = ns.start("wireguard-go", "-f", "meshkeep0", log_name="wireguard-go.log")
    wait_for(lambda: ns.run("test", "-S", "/run/wireguard/meshkeep0.sock", check=False).returncode == 0,
             "the wireguard-go socket")
    daemon = ns.start(MESHKEEP, "daemon", log_name="daemon.log")

    def healthy():
        assert daemon.poll() is None, "daemon exited: " + ns.log("daemon.log")
        return curl(ns, "/api/v1/health")[0] == 200

    wait_for(healthy, "health")

    code, body = curl(ns, "/api/v1/health")
    health = json.loads(body)
    assert health["status"] == "ok"
    assert health["node_id"] == node["node_id"]

    # The interface carries the node's key, port and overlay address.
    pub = ns.run("wg", "pubkey", input=node["wg_private_key"] + "\n").stdout.strip()
    show = ns.run("wg", "show", "meshkeep0").stdout
    assert f"public key: {pub}" in show
    assert "listening port: 51820" in show
    addr = ns.run("ip", "-4", "addr", "show", "meshkeep0").stdout
    assert f"inet {node['wg_address']}/16 " in addr
    assert "UP" in ns.run("ip", "link", "show", "meshkeep0").stdout

    code, body = curl(ns, "/api/v1/state")
    assert code == 200
    assert body.endswith("\n")
    state = json.loads(body)
    assert state["author_node_id"] == node["node_id"]
    assert state["state"]["cluster"]["network_cidr"] == "10.77.0.0/16"
    assert list(state["state"]["nodes"]) == [node["node_id"]]
    on_disk = json.loads(ns.read("/etc/meshkeep/state.json"))
    assert state["state"] == on_disk

    code, metrics = curl(ns, "/metrics")
    assert code == 200
    # promtool exits 1 when the exposition does not parse and 3 for lint
    # findings. The two cluster gauges carry a "_total" suffix by design (their
    # names are part of the metrics contract); any other finding is a fault.
    check = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True)
    findings = {line for line in (check.stdout + check.stderr).splitlines() if line.strip()}
    by_design = {
        f'meshkeep_cluster_{kind}_total non-counter metrics should not have "_total" suffix'
        for kind in ("nodes", "clients")
    }
    assert check.returncode in (0, 3), check.stdout + check.stderr
    assert findings <= by_design, findings - by_design
    assert 'meshkeep_wg_apply_total{result="ok"} 1' in metrics
    assert "meshkeep_cluster_nodes_total 1" in metrics

    assert "meshkeep daemon listening on :51821" in ns.log("daemon.log")
    stop(daemon)
    stop(wgo)


def start_and_expect_failure(ns, want):
    r = ns.run(MESHKEEP, "daemon", check=False, timeout=20)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(want), r.stderr
    return r.stderr


@pytest.mark.parametrize(
    "name,content,want",
    [
        ("state.json", '{"version": 1, "cluster": ', "daemon failed: load state: unmarshal state: "),
        ("state.json", '{"nodes": []}', "daemon failed: load state: unmarshal state: "),
        ("node.json", "not json at all", "daemon failed: load node config: unmarshal node: "),
    ],
)
def test_corrupt_files_stop_the_daemon_untouched(ns, name, content, want):
    init_cluster(ns)
    path = f"/etc/meshkeep/{name}"
    ns.write(path, content)
    before = {f: ns.read(f"/etc/meshkeep/{f}") for f in ("state.json", "node.json", "config.json")}
    stderr = start_and_expect_failure(ns, want)
    assert len(stderr.strip()) > len(want), "the decoder's reason follows"
    assert ns.read(path) == content
    assert {f: ns.read(f"/etc/meshkeep/{f}") for f in before} == before


def test_short_control_seed_is_refused(ns):
    init_cluster(ns)
    node = json.loads(ns.read("/etc/meshkeep/node.json"))
    node["control_key_seed"] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="  # 31 bytes
    node["control_public_key"] = ""
    ns.write("/etc/meshkeep/node.json", json.dumps(node, indent=2))
    before = ns.read("/etc/meshkeep/node.json")
    stderr = start_and_expect_failure(ns, "daemon failed: ensure control key: invalid control_key_seed size: 31")
    assert stderr == "daemon failed: ensure control key: invalid control_key_seed size: 31\n"
    assert ns.read("/etc/meshkeep/node.json") == before


def test_missing_cluster_is_refused(ns):
    stderr = start_and_expect_failure(ns, "daemon failed: cluster is not initialized")
    assert stderr == "daemon failed: cluster is not initialized\n"
