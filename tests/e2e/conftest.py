"""Real multi-node clusters on one machine for the end-to-end tests.

A cluster of N nodes is built from network namespaces:

* an underlay: a Linux bridge in its own namespace ``mk-hub-<run>``, so
  nothing the nodes send can leave the test;
* per node a namespace ``mk-n<i>-<run>`` with a veth to the bridge and the
  underlay address 192.0.2.<i>/24 (TEST-NET-1, which exists only in here);
* per node a long-lived "node shell" in a private mount namespace. It mounts
  a tmpfs on /run (wireguard-go's control sockets must not meet those of the
  other nodes or of the host) and an overlay over /etc, so /etc/meshkeep can
  be bind-mounted from a per-node directory without writing anything into
  the host's /etc. Every command of the node then runs in the shell's
  namespaces: ``nsenter -t <shell pid> -m -n ...``.

The machine's kernel may lack WireGuard, so each node's interface comes from
``wireguard-go`` in the foreground (its PID is ours) before the daemon starts.

Everything a cluster starts is stopped by PID and every namespace is deleted
by name when the test ends, whether it passed or not. On a failure the
daemon and wireguard-go logs of every node are added to the test report.

Needs root, the binary in MESHKEEP_BIN, and ip, wg, wireguard-go, nsenter,
unshare and curl. Without them the tests skip, except on CI where they fail.
"""

from __future__ import annotations

import ctypes
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

TOOLS = ("ip", "wg", "wireguard-go", "nsenter", "unshare", "curl", "mount", "openssl")
UNDERLAY_PREFIX = "192.0.2."
STALE_NAME = re.compile(r"^mk-(?:hub|n\d+)-(\d+)-[0-9a-f]{4}$")
# A stand-in peer serving one fixed state answer (see that script).
STATE_ANSWER_SERVER = str(Path(__file__).with_name("state_answer_server.py"))

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # A pytest killed by a time-out gets no teardown: its children must not
    # outlive it. The setting survives the execs of ip, unshare and nsenter.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def on_ci() -> bool:
    ci = os.environ.get("CI", "")
    return ci not in ("", "false")


def missing_prerequisites() -> list[str]:
    missing = []
    if os.geteuid() != 0:
        missing.append("root")
    binary = os.environ.get("MESHKEEP_BIN", "")
    if not binary or not os.access(binary, os.X_OK):
        missing.append("MESHKEEP_BIN (the meshkeep executable)")
    missing += [tool for tool in TOOLS if shutil.which(tool) is None]
    return missing


def _host(argv: list[str], check: bool = True) -> subprocess.CompletedProcess:
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if check and proc.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: exit {proc.returncode}: {proc.stderr.strip()}")
    return proc


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale_namespaces() -> None:
    """Deletes namespaces of earlier runs whose creating process is gone.

    Only names of this harness's own pattern are touched; a run that is still
    alive keeps its namespaces.
    """
    listed = _host(["ip", "netns", "list"], check=False).stdout
    for line in listed.splitlines():
        name = line.split()[0] if line.split() else ""
        m = STALE_NAME.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _host(["ip", "netns", "del", name], check=False)


def stop_process(proc: subprocess.Popen | None, grace: float = 5.0) -> None:
    """SIGTERM, then SIGKILL after grace seconds; always reaped."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()



def wait_until(what: str, predicate, timeout: float, interval: float = 0.5):
    """Polls predicate until it returns something true, and returns that;
    fails naming what was awaited once timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout:.0f}s: {what}")
        time.sleep(interval)


def token_output(stdout: str) -> dict:
    """The lines printed with a join token ("Join-Token: " or "Token ID: "
    first, then "Cluster-CA-SHA256: " and "Join-Command: "), by name: token,
    pin, command (the words after "meshkeep")."""
    out = {}
    for line in stdout.splitlines():
        key, _, value = line.partition(": ")
        if key in ("Join-Token", "Token ID"):
            out["token"] = value
        elif key == "Cluster-CA-SHA256":
            out["pin"] = value
        elif key == "Join-Command":
            words = value.split()
            assert words[0] == "meshkeep", line
            out["command"] = words[1:]
    return out


def join_args(cluster_ip: str, token: str, pin: str) -> list[str]:
    """The words of a pinned join."""
    return ["join", "--cluster-ip", cluster_ip, "--cluster-token", token, "--cluster-ca-sha256", pin]


class Node:
    """One cluster node: its namespaces, its files and its processes."""

    def __init__(self, cluster: "Cluster", index: int):
        self.cluster = cluster
        self.index = index
        self.name = f"n{index}"
        self.netns = f"mk-n{index}-{cluster.run_id}"
        self.underlay_ip = f"{UNDERLAY_PREFIX}{index}"
        self.dir = cluster.base_dir / self.name
        # Seen by the node as /etc/meshkeep.
        self.etc = self.dir / "etc-meshkeep"
        self.shell: subprocess.Popen | None = None
        self.shell_pid = 0
        self.daemon: subprocess.Popen | None = None
        self.wireguard: dict[str, subprocess.Popen] = {}
        self.logs: dict[str, Path] = {}

    def __repr__(self) -> str:
        return f"Node({self.name}, {self.underlay_ip})"

    # ---- building ----

    def create(self) -> None:
        self.etc.mkdir(parents=True, mode=0o700)
        overlay = self.dir / "etc-overlay"
        overlay.mkdir(mode=0o700)
        _host(["ip", "netns", "add", self.netns])
        hub = self.cluster.hub
        # Both ends are created inside namespaces, so the fixed short
        # interface names never meet those of the host or of another run.
        _host(["ip", "-n", hub, "link", "add", f"v{self.index}", "type", "veth",
               "peer", "name", "eth0", "netns", self.netns])
        _host(["ip", "-n", hub, "link", "set", f"v{self.index}", "master", "br0", "up"])
        _host(["ip", "-n", self.netns, "address", "add", f"{self.underlay_ip}/24", "dev", "eth0"])
        _host(["ip", "-n", self.netns, "link", "set", "eth0", "up"])
        _host(["ip", "-n", self.netns, "link", "set", "lo", "up"])

        script = f"""
set -e
mount -t tmpfs -o mode=0755 meshkeep-run /run
mkdir -m 0700 /run/wireguard
mount -t tmpfs -o mode=0700 meshkeep-etc {overlay}
mkdir {overlay}/upper {overlay}/work
mount -t overlay meshkeep-etc -o lowerdir=/etc,upperdir={overlay}/upper,workdir={overlay}/work /etc
mkdir -p /etc/meshkeep
mount --bind {self.etc} /etc/meshkeep
echo "ready $$"
exec sleep infinity
"""
        self.shell = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, "unshare", "--mount", "--propagation", "private",
             "sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=_die_with_parent)
        line = self.shell.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready":
            err = self.shell.stderr.read() if self.shell.poll() is not None else ""
            raise RuntimeError(f"node shell of {self.name} did not start: {line} {err.strip()}")
        self.shell_pid = int(line[1])

    # ---- running commands in the node ----

    def enter(self, argv: list[str]) -> list[str]:
        return ["nsenter", "-t", str(self.shell_pid), "-m", "-n", *argv]

    def run(self, argv: list[str], check: bool = False, timeout: float = 60,
            input: str | None = None) -> subprocess.CompletedProcess:
        """Runs argv in the node and returns its result (text output)."""
        proc = subprocess.run(self.enter(argv), capture_output=True, text=True, timeout=timeout,
                              input=input)
        if check and proc.returncode != 0:
            raise AssertionError(
                f"{self.name}: {' '.join(argv)}: exit {proc.returncode}\n"
                f"stdout: {proc.stdout}\nstderr: {proc.stderr}")
        return proc

    def meshkeep(self, *args: str, check: bool = False, timeout: float = 60) -> subprocess.CompletedProcess:
        return self.run([self.cluster.binary, *args], check=check, timeout=timeout)

    def _start_logged(self, label: str, argv: list[str], env: dict | None = None) -> subprocess.Popen:
        log = self.dir / f"{label}.log"
        self.logs[label] = log
        with open(log, "ab") as out:
            return subprocess.Popen(self.enter(argv), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=env, preexec_fn=_die_with_parent)

    # ---- WireGuard ----

    def start_wireguard(self, interface: str = "meshkeep0", timeout: float = 10) -> subprocess.Popen:
        """Creates the interface with wireguard-go in the foreground and waits
        for its control socket."""
        proc = self._start_logged(f"wireguard-go-{interface}", ["wireguard-go", "-f", interface])
        self.wireguard[interface] = proc
        # The node's /run is reachable from here through its shell's root.
        sock = Path(f"/proc/{self.shell_pid}/root/run/wireguard/{interface}.sock")
        deadline = time.monotonic() + timeout
        while not sock.exists():
            if proc.poll() is not None:
                raise AssertionError(f"{self.name}: wireguard-go {interface} exited with {proc.returncode}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name}: wireguard-go {interface}: no control socket after {timeout}s")
            time.sleep(0.02)
        return proc

    def wg_public_key(self, interface: str = "meshkeep0") -> str:
        return self.run(["wg", "show", interface, "public-key"], check=True).stdout.strip()

    def wg_peers(self, interface: str = "meshkeep0") -> dict[str, dict]:
        """The peers of `wg show <if> dump`, by public key."""
        lines = self.run(["wg", "show", interface, "dump"], check=True).stdout.splitlines()
        peers = {}
        for line in lines[1:]:
            key, _psk, endpoint, allowed, handshake, rx, tx, _keepalive = line.split("\t")
            peers[key] = {"endpoint": endpoint, "allowed_ips": allowed,
                          "latest_handshake": int(handshake), "rx": int(rx), "tx": int(tx)}
        return peers

    # ---- the daemon ----

    def start_daemon(self) -> subprocess.Popen:
        assert self.daemon is None or self.daemon.poll() is not None, f"{self.name}: daemon already running"
        self.daemon = self._start_logged("daemon", [self.cluster.binary, "daemon"])
        return self.daemon

    def stop_daemon(self) -> None:
        stop_process(self.daemon)

    def http_get(self, url: str, timeout: float = 3) -> subprocess.CompletedProcess:
        """curl from inside the node; stdout is the body, then a line with the status."""
        return self.run(["curl", "-sS", "--max-time", str(timeout), "-w", "\n%{http_code}", url],
                        timeout=timeout + 10)

    def wait_health(self, url: str | None = None, timeout: float = 20) -> dict:
        """Polls a health URL from inside this node until it answers 200; returns the answer."""
        url = url or "http://127.0.0.1:51821/api/v1/health"
        deadline = time.monotonic() + timeout
        last = ""
        while True:
            if self.daemon is not None and self.daemon.poll() is not None:
                raise AssertionError(f"{self.name}: daemon exited with {self.daemon.returncode}:\n"
                                     f"{self.read_log('daemon')}")
            r = self.http_get(url, timeout=2)
            body, _, code = r.stdout.rpartition("\n")
            if r.returncode == 0 and code == "200":
                return json.loads(body)
            last = f"exit {r.returncode}, status {code!r}: {r.stderr.strip()} {body.strip()}"
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name}: {url} not healthy after {timeout}s ({last})")
            time.sleep(0.2)

    # ---- files ----

    def read_json(self, name: str) -> dict:
        """One of the node's files (config.json, node.json, state.json)."""
        return json.loads((self.etc / name).read_text())

    def edit_json(self, name: str, change) -> None:
        """Rewrites one of a stopped node's files through change(data), with
        the mode the daemon gives it."""
        path = self.etc / name
        data = json.loads(path.read_text())
        change(data)
        path.write_text(json.dumps(data, indent=2))
        os.chmod(path, 0o600)

    def edit_config(self, **settings) -> None:
        """Sets keys of a stopped node's config.json."""
        self.edit_json("config.json", lambda cfg: cfg.update(settings))

    def cluster_pin(self) -> str:
        """The SHA-256 of the node's cluster authority's public key, computed
        here with the openssl command (not by meshkeep)."""
        pub = subprocess.run(["openssl", "x509", "-in", str(self.etc / "cluster-ca.crt"), "-pubkey", "-noout"],
                             capture_output=True, check=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                             capture_output=True, check=True).stdout
        return hashlib.sha256(der).hexdigest()

    def read_log(self, label: str) -> str:
        path = self.logs.get(label)
        if path is None or not path.exists():
            return ""
        return path.read_text(errors="replace")

    # ---- teardown ----

    def stop_all(self) -> None:
        stop_process(self.daemon)
        for proc in self.wireguard.values():
            stop_process(proc)
        if self.shell is not None:
            stop_process(self.shell, grace=2)
            for stream in (self.shell.stdout, self.shell.stderr):
                if stream:
                    stream.close()


class Cluster:
    """N nodes on one underlay. Use as a context manager or call close()."""

    def __init__(self, n: int, binary: str | None = None):
        self.binary = binary or os.environ["MESHKEEP_BIN"]
        # The pid keeps parallel runs apart; the random part keeps a
        # leftover of a dead run with a reused pid apart.
        self.run_id = f"{os.getpid()}-{secrets.token_hex(2)}"
        self.hub = f"mk-hub-{self.run_id}"
        self.base_dir = Path(tempfile.mkdtemp(prefix="meshkeep-e2e-"))
        self.nodes: list[Node] = []
        self.saved_logs: list[tuple[str, str]] | None = None
        self._netns_created: list[str] = []
        try:
            _host(["ip", "netns", "add", self.hub])
            self._netns_created.append(self.hub)
            _host(["ip", "-n", self.hub, "link", "add", "br0", "type", "bridge"])
            _host(["ip", "-n", self.hub, "link", "set", "br0", "up"])
            for i in range(1, n + 1):
                node = Node(self, i)
                self.nodes.append(node)
                self._netns_created.append(node.netns)
                node.create()
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> "Cluster":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __getitem__(self, i: int) -> Node:
        """Nodes are numbered from 1, as their underlay addresses are."""
        return self.nodes[i - 1]

    def logs(self) -> list[tuple[str, str]]:
        if self.saved_logs is not None:
            return self.saved_logs
        out = []
        for node in self.nodes:
            for label in node.logs:
                out.append((f"{node.name} {label}", node.read_log(label)))
        return out

    def close(self) -> None:
        """Stops every process by PID and deletes every namespace by name."""
        if self.saved_logs is None:
            self.saved_logs = self.logs()
        for node in self.nodes:
            node.stop_all()
        for ns in reversed(self._netns_created):
            # Whatever is still inside was started by this cluster (a test
            # may have run something in the background of a node).
            for pid in _host(["ip", "netns", "pids", ns], check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            _host(["ip", "netns", "del", ns], check=False)
        self._netns_created.clear()
        shutil.rmtree(self.base_dir, ignore_errors=True)


# ---- pytest wiring ----


def pytest_sessionstart(session):
    if os.geteuid() == 0 and shutil.which("ip"):
        remove_stale_namespaces()


def pytest_sessionfinish(session, exitstatus):
    # A run that collected nothing (a renamed test, a typo in a -k) must not
    # pass silently.
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def _require_prerequisites() -> None:
    missing = missing_prerequisites()
    if missing:
        message = "end-to-end prerequisites missing: " + ", ".join(missing)
        if on_ci():
            pytest.fail(message)
        pytest.skip(message)


def _cluster_factory(request):
    _require_prerequisites()
    clusters: list[Cluster] = []
    request.node._meshkeep_clusters = clusters

    def make(n: int) -> Cluster:
        cluster = Cluster(n)
        clusters.append(cluster)
        return cluster

    yield make
    for cluster in clusters:
        cluster.close()


@pytest.fixture
def cluster_factory(request):
    """cluster_factory(n) -> Cluster with n nodes, torn down after the test."""
    yield from _cluster_factory(request)


@pytest.fixture(scope="module")
def module_cluster_factory(request):
    """Like cluster_factory, for a cluster that the tests of one file share
    (built once, torn down after the file's last test)."""
    yield from _cluster_factory(request)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    module = item.getparent(pytest.Module)
    clusters = getattr(item, "_meshkeep_clusters", []) + getattr(module, "_meshkeep_clusters", [])
    for cluster in clusters:
        for title, text in cluster.logs():
            report.sections.append((f"log {title}", text or "(empty)"))
