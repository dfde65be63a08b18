"""The shipped binary's command dispatch and `init`, end to end.

`init` always writes /etc/meshkeep. Tests that let it get that far run it in a
private mount namespace whose /etc is a fresh, empty tmpfs: /etc/meshkeep
starts out absent (so the 0700 mode that init gives the directory is really
checked) and the host's own /etc is never touched. That needs root; without
it those tests skip. Everything else runs the binary directly, with argument
lists that stop before any file is read or written.
"""

import hashlib
import json
import os
import re
import shlex
import shutil
import stat
import subprocess

import pytest

BIN = os.environ.get("MESHKEEP_BIN", "")

EXAMPLE = ["init", "--network-name", "n", "--network-cidr", "10.99.0.0/24",
           "--public-endpoint", "203.0.113.1:51999"]

USAGE_COMMANDS = (
    "Commands:\n"
    "  init    Initialize a new meshkeep cluster node\n"
    "  join    Join an existing meshkeep cluster\n"
    "  daemon  Run meshkeep daemon\n"
    "  diag    Collect a best-effort diagnostics report\n"
    "  token   Manage join tokens (create/list/revoke)\n"
    "  client  Manage static WireGuard clients\n"
    "  node    Manage nodes (list/status/reachability/set/delete)\n"
    "  secure  Manage a secure-mode cluster (enable/head/token/client)\n"
    "  leave   Take this node out of the cluster and clean up the host\n"
    "  tls     Give this node the cluster authority (init)\n"
    "  version Print the version and exit\n"
    "  help    Print this help and exit\n"
)



def _skip_or_fail(message):
    # CI runs as root with everything installed: a missing prerequisite there is a failure.
    if os.environ.get("CI", "") not in ("", "false"):
        pytest.fail(message)
    pytest.skip(message)


@pytest.fixture(autouse=True)
def _binary():
    if not BIN or not os.access(BIN, os.X_OK):
        _skip_or_fail("set MESHKEEP_BIN to the built meshkeep binary (CTest does)")


@pytest.fixture
def _root():
    if os.geteuid() != 0:
        _skip_or_fail("needs root: init writes /etc/meshkeep, which these tests replace by a tmpfs "
                      "in a private mount namespace")
    if shutil.which("unshare") is None:
        _skip_or_fail("needs unshare (util-linux)")


needs_root = pytest.mark.usefixtures("_root")


def run(args):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


class Run:
    """Outcome of one command inside the private namespace, and the base
    directory as it was right after it (None when it did not exist)."""

    def __init__(self, out_dir, i):
        with open(os.path.join(out_dir, f"{i}.rc")) as f:
            self.returncode = int(f.read())
        with open(os.path.join(out_dir, f"{i}.out")) as f:
            self.stdout = f.read()
        with open(os.path.join(out_dir, f"{i}.err")) as f:
            self.stderr = f.read()
        snap = os.path.join(out_dir, f"snap{i}")
        self.base_dir = snap if os.path.isdir(snap) else None

    def file(self, name):
        with open(os.path.join(self.base_dir, name)) as f:
            return f.read()

    def json(self, name):
        return json.loads(self.file(name))


@pytest.fixture
def private_etc(tmp_path):
    """Runs meshkeep commands one after the other in one private mount
    namespace whose /etc is an empty tmpfs, under the given umask; returns a
    Run per command."""

    def go(commands, umask="022"):
        out = str(tmp_path)
        lines = ["mount -t tmpfs -o mode=0755 meshkeep-e2e /etc || exit 97", f"umask {umask}"]
        for i, args in enumerate(commands):
            argv = " ".join(shlex.quote(a) for a in [BIN, *args])
            lines.append(f'{argv} >"$OUT/{i}.out" 2>"$OUT/{i}.err" </dev/null; echo $? >"$OUT/{i}.rc"')
            # cp -a keeps the modes init gave the directory and the files.
            lines.append(f'if [ -e /etc/meshkeep ]; then cp -a /etc/meshkeep "$OUT/snap{i}"; fi')
        proc = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", "\n".join(lines)],
            env={**os.environ, "OUT": out}, capture_output=True, text=True, timeout=120,
            stdin=subprocess.DEVNULL)
        assert proc.returncode == 0, f"private namespace failed: {proc.returncode} {proc.stderr}"
        return [Run(out, i) for i in range(len(commands))]

    return go


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def wg_pubkey(private_key):
    if shutil.which("wg") is None:
        _skip_or_fail("wg (wireguard-tools) is not installed")
    proc = subprocess.run(["wg", "pubkey"], input=private_key + "\n", capture_output=True, text=True,
                          timeout=30, check=True)
    return proc.stdout.strip()


def test_no_command_prints_usage():
    r = run([])
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == f"Usage: {BIN} <command> [flags]\n" + USAGE_COMMANDS


@pytest.mark.parametrize("word", ["INIT", "Init", "bogus"])
def test_unknown_command(word):
    r = run([word, "--network-name", "n"])
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == f"unknown command: {word}\nUsage: {BIN} <command> [flags]\n" + USAGE_COMMANDS


@pytest.mark.parametrize("args,message", [
    (["--bogus"], "flag provided but not defined: -bogus"),
    (["--network-name", "n", "-x=1"], "flag provided but not defined: -x"),
    (["--wg-listen-port", "abc"], 'invalid value "abc" for flag -wg-listen-port: parse error'),
    (["--gateway-nat=maybe"], 'invalid boolean value "maybe" for -gateway-nat: parse error'),
    (["--network-name"], "flag needs an argument: -network-name"),
])
def test_flag_parse_failure_exits_2_with_summary(args, message):
    r = run(["init", *args])
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith(message + "\nUsage of init:\n")


@pytest.mark.parametrize("flag", ["-h", "--help", "-help"])
def test_help_exits_0_with_every_flag(flag):
    r = run(["init", flag])
    assert r.returncode == 0
    assert r.stdout == ""
    assert r.stderr.startswith("Usage of init:\n")
    for name, help_text in [
        ("network-name", "Human-readable name of the overlay network"),
        ("network-cidr", "CIDR of the overlay network (e.g. 10.0.0.0/16)"),
        ("public-endpoint", "Public endpoint for this node (host:port), e.g. 203.0.113.1:51820"),
        ("advertised-subnets", "Comma-separated list of advertised subnets (e.g. 10.1.0.0/16,10.2.0.0/16)"),
        ("gateway-forwarding", "Enable IP forwarding on this node (Linux only)"),
        ("gateway-nat", "Enable NAT/masquerade for this node's advertised subnets (Linux only)"),
        ("gateway-nat-interface", "Egress interface for gateway NAT (e.g. eth0; empty = auto)"),
        ("api-listen", 'HTTP API listen address, e.g. :51821 (default ":51821")'),
        ("interface-name", 'WireGuard interface name, e.g. meshkeep0 (default "meshkeep0")'),
        ("wg-listen-port", "WireGuard listen port for this node (0 = auto)"),
    ]:
        assert f"  -{name}" in r.stderr
        assert help_text in r.stderr


@pytest.mark.parametrize("args", [[], ["--network-name", "n"], ["--network-cidr", "10.0.0.0/24"]])
def test_name_and_network_are_required(args):
    r = run(["init", *args])
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "--network-name and --network-cidr are required\n"


@needs_root
@pytest.mark.parametrize("umask", ["000", "077"])
def test_init_writes_three_private_files(private_etc, umask):
    (r,) = private_etc([EXAMPLE], umask=umask)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    m = re.fullmatch(r"Join-Token: ([0-9a-f]{32})\nCluster-CA-SHA256: ([0-9a-f]{64})\n"
                     r"Join-Command: meshkeep join --cluster-ip 203.0.113.1 --cluster-token \1 "
                     r"--cluster-ca-sha256 \2\n", r.stdout)
    assert m, r.stdout
    token = m.group(1)

    assert r.base_dir is not None
    assert mode(r.base_dir) == 0o700
    assert sorted(os.listdir(r.base_dir)) == ["cluster-ca.crt", "cluster-ca.key", "config.json", "node-tls.crt",
                                              "node-tls.key", "node.json", "state.json"]
    for name, want in [("cluster-ca.crt", 0o644), ("cluster-ca.key", 0o600), ("node-tls.crt", 0o644),
                       ("node-tls.key", 0o600)]:
        assert mode(os.path.join(r.base_dir, name)) == want, name
    for name in ["config.json", "node.json", "state.json"]:
        path = os.path.join(r.base_dir, name)
        assert mode(path) == 0o600, name
        text = r.file(name)
        assert text.startswith('{\n  "schema_version": 1,\n  "'), name
        assert text.endswith("\n}"), name  # closing brace, no newline after it
        for line in text.split("\n")[1:-1]:
            indent = len(line) - len(line.lstrip(" "))
            assert indent % 2 == 0 and indent >= 2 and line[indent] != " ", (name, line)

    state = r.json("state.json")
    config = r.json("config.json")
    node = r.json("node.json")
    assert list(state) == ["schema_version", "version", "cluster", "security", "nodes", "tokens", "clients"]
    assert state["cluster"]["name"] == "n"
    assert state["cluster"]["network_cidr"] == "10.99.0.0/24"
    assert state["security"] == {"committee": {"members": None, "threshold": 0}}
    assert state["clients"] == {}
    assert list(state["tokens"]) == [token]
    assert state["tokens"][token]["expires_at"] == "0001-01-01T00:00:00Z"
    assert state["tokens"][token]["issued_by_node_id"] == node["node_id"]
    (node_id,) = state["nodes"]
    assert node_id == node["node_id"]
    record = state["nodes"][node_id]
    assert record["wg_address"] == "10.99.0.1"
    assert record["public_endpoint"] == "203.0.113.1:51999"
    assert record["advertised_subnets"] is None
    assert "relay" not in record and "control_public_key" not in record

    assert list(config) == ["schema_version", "admin_token", "api_listen", "interface_name",
                            "state_access", "admin_access", "metrics_access", "api_tls_listen"]
    assert config["api_tls_listen"] == ":51822"
    assert re.fullmatch(r"[0-9a-f]{64}", config["admin_token"])
    assert hashlib.sha256(config["admin_token"].encode()).hexdigest() == state["cluster"]["admin_token_hash"]
    assert config["api_listen"] == ":51821"
    assert config["interface_name"] == "meshkeep0"
    for key in ["state_access", "admin_access", "metrics_access"]:
        assert config[key] == "local_or_overlay"

    assert node["wg_listen_port"] == 51999
    assert node["wg_address"] == "10.99.0.1"
    assert node["public_endpoint"] == "203.0.113.1:51999"
    assert "control_key_seed" not in node
    assert wg_pubkey(node["wg_private_key"]) == record["wg_public_key"]


@needs_root
def test_second_init_is_refused_and_changes_nothing(private_etc):
    first, second = private_etc([EXAMPLE, ["init", "--network-name", "other", "--network-cidr", "10.1.0.0/16"]])
    assert first.returncode == 0, first.stderr
    cluster_id = first.json("state.json")["cluster"]["id"]
    assert second.returncode == 1
    assert second.stdout == ""
    assert second.stderr == f"init failed: cluster already initialized (id={cluster_id})\n"
    for name in ["config.json", "node.json", "state.json"]:
        assert second.file(name) == first.file(name), name


@needs_root
def test_ipv6_network_writes_nothing(private_etc):
    (r,) = private_etc([["init", "--network-name", "n", "--network-cidr", "fd00::/64"]])
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "init failed: compute first host ip: only IPv4 is supported for now\n"
    assert r.base_dir is None


@needs_root
def test_a_stray_word_is_refused_and_nothing_is_written(private_etc):
    # Silently dropping what follows a stray word would lose flags such as
    # --gateway-nat; the command refuses instead.
    (r,) = private_etc([["init", "--network-name", "n", "--network-cidr", "10.0.5.9/24",
                         "--gateway-nat", "leftover", "--bogus"]])
    assert r.returncode == 2
    assert r.stderr.startswith("unexpected argument: leftover\nUsage of init:\n")
    assert r.base_dir is None


@needs_root
def test_subnets_are_normalised_and_flags_kept(private_etc):
    (r,) = private_etc([["init", "--network-name", "n", "--network-cidr", "10.0.5.9/24",
                         "--advertised-subnets", " 10.1.0.0/16 , ,10.2.0.0/16,", "--gateway-nat"]])
    assert r.returncode == 0, r.stderr
    node = r.json("node.json")
    assert node["wg_listen_port"] == 51820
    assert node["gateway_nat"] is True
    assert "gateway_forwarding" not in node
    (record,) = r.json("state.json")["nodes"].values()
    assert record["wg_address"] == "10.0.5.1"
    assert record["advertised_subnets"] == ["10.1.0.0/16", "10.2.0.0/16"]
