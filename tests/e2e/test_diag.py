"""`diag` with the real binary on a real node: the report's sections, the
host commands' real outputs, the health probe, its failure, slow and chatty
commands, and that no secret ever reaches the output."""

from __future__ import annotations

import json
import os
import shutil
import stat
import time
from pathlib import Path

import pytest

NETWORK_CIDR = "10.99.0.0/24"
TRUNCATED = "\n...<truncated>"

TEXT_SECTIONS = ["meshkeep diag\n", "\npaths:\n", "\nfiles:\n", "\nconfig (redacted):\n",
                 "\nnode (redacted):\n", "\nstate (summary):\n", "\nhealth:\n",
                 "\ncommands (best-effort):\n", "\nwarnings:\n"]
REPORT_KEYS = ["generated_at", "build", "runtime", "paths", "files", "config", "node", "state",
               "health", "commands", "warnings"]
COMMANDS = [
    ("wg", ["show", "meshkeep0"]),
    ("ip", ["route", "show", "proto", "77"]),
    ("ip", ["route", "show", "dev", "meshkeep0"]),
    ("sysctl", ["net.ipv4.ip_forward"]),
    ("iptables", ["-t", "nat", "-S", "MESHKEEP_NAT"]),
    ("nft", ["--version"]),
]


@pytest.fixture
def node(cluster_factory):
    """One initialised node with its interface and daemon running."""
    cluster = cluster_factory(1)
    n = cluster[1]
    n.meshkeep("init", "--network-name", "diag", "--network-cidr", NETWORK_CIDR,
               "--public-endpoint", f"{n.underlay_ip}:51820", "--advertised-subnets", "10.50.0.0/24",
               check=True)
    n.start_wireguard()
    n.start_daemon()
    n.wait_health()
    return n


def diag(node, *args: str, path: str | None = None, timeout: float = 60):
    argv = [node.cluster.binary, "diag", *args]
    if path is not None:
        argv = ["env", f"PATH={path}", *argv]
    started = time.monotonic()
    r = node.run(argv, timeout=timeout)
    r.elapsed = time.monotonic() - started
    return r


def diag_json(node, *args: str, path: str | None = None) -> dict:
    r = diag(node, "--format", "json", *args, path=path)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    return json.loads(r.stdout)


def secrets_of(node) -> dict[str, str]:
    """Every secret the node's files hold, by name."""
    cfg = node.read_json("config.json")
    ident = node.read_json("node.json")
    state = node.read_json("state.json")
    found = {"admin_token": cfg["admin_token"], "wg_private_key": ident["wg_private_key"],
             "control_key_seed": ident["control_key_seed"]}
    for token_id in state.get("tokens") or {}:
        found[f"join token {token_id[:4]}"] = token_id
    assert all(len(v) >= 32 for v in found.values()), found
    return found


def assert_no_secret(text: str, secrets: dict[str, str]) -> None:
    for name, value in secrets.items():
        # A torn file must not leak even a good part of a secret.
        for piece in {value, value[:16], value[-16:], value[8:24]}:
            assert piece not in text, f"{name} appears in the output"


def fake_tool(directory: Path, name: str, script: str) -> None:
    path = directory / name
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(stat.S_IRWXU)


def test_report_on_a_running_node(node):
    r = diag(node)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    text = r.stdout
    positions = [text.find(s) for s in TEXT_SECTIONS]
    assert all(p >= 0 for p in positions), (positions, text)
    assert positions == sorted(positions), text
    ident = node.read_json("node.json")
    assert f"  node_id: {ident['node_id']}\n" in text
    assert "  counts: nodes=1 clients=0 tokens=1\n" in text
    assert "  status_code: 200\n" in text
    assert "  - state.json contains join tokens (redacted in diag output)\n" in text
    for name, args in COMMANDS:
        assert f"  - {name} {' '.join(args)} (exit=" in text, name

    report = diag_json(node)
    assert list(report) == REPORT_KEYS
    assert list(report["paths"]) == ["BaseDir", "Config", "Node", "State"]
    assert report["paths"] == {"BaseDir": "/etc/meshkeep", "Config": "/etc/meshkeep/config.json",
                               "Node": "/etc/meshkeep/node.json", "State": "/etc/meshkeep/state.json"}
    assert [f["path"] for f in report["files"]] == [report["paths"][k] for k in ("Config", "Node", "State")]
    for f in report["files"]:
        assert f["exists"] and f["mode"] == "-rw-------" and f["size_bytes"] > 0, f
    assert report["runtime"]["os"] == "linux"
    assert report["build"]["toolchain_version"]
    assert report["config"]["api_listen"] == ":51821"
    assert report["node"]["wg_address"] == "10.99.0.1"
    assert report["state"]["counts"] == {"nodes": 1, "clients": 0, "tokens": 1}
    (me,) = report["state"]["nodes"]
    assert me["id"] == ident["node_id"] and me["advertised_subnets"] == ["10.50.0.0/24"]

    health = report["health"]
    assert health["url"] == "http://127.0.0.1:51821/api/v1/health"
    assert health["status_code"] == 200 and "error" not in health
    assert json.loads(health["body"])["node_id"] == ident["node_id"]

    commands = report["commands"]
    assert [(c["name"], c["args"]) for c in commands] == COMMANDS
    wg, proto77, dev, sysctl, iptables, nft = commands
    assert wg["exit_code"] == 0 and "interface: meshkeep0" in wg["stdout"]
    assert "private key: (hidden)" in wg["stdout"]
    assert dev["exit_code"] == 0 and NETWORK_CIDR in dev["stdout"]
    assert proto77["exit_code"] == 0
    assert sysctl["exit_code"] == 0 and sysctl["stdout"].startswith("net.ipv4.ip_forward = ")
    # Without gateway NAT the chain does not exist: iptables says so itself.
    assert iptables["exit_code"] == 1 and iptables["error"] == "exit status 1" and iptables["stderr"]
    if node.run(["sh", "-c", "command -v nft"]).returncode == 0:
        assert nft["exit_code"] == 0 and "nftables" in nft["stdout"]
    else:
        assert nft["not_found"] and nft["exit_code"] == -1
    for c in commands:
        assert isinstance(c["duration_ms"], int) and c["duration_ms"] >= 0

    secrets = secrets_of(node)
    assert_no_secret(r.stdout, secrets)
    assert_no_secret(json.dumps(report), secrets)


def test_missing_nft_is_reported_as_not_found(node):
    # A PATH with every tool but nft.
    bin_dir = node.dir / "bin-without-nft"
    bin_dir.mkdir()
    for tool in ("wg", "ip", "sysctl", "iptables"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    report = diag_json(node, path=str(bin_dir))
    nft = report["commands"][5]
    assert nft["name"] == "nft" and nft["not_found"] is True
    assert nft["exit_code"] == -1 and nft["duration_ms"] == 0
    assert nft["error"] == 'exec: "nft": executable file not found in $PATH'
    assert report["commands"][0]["exit_code"] == 0  # the others still ran


def test_stopped_daemon_fails_the_probe_but_not_the_report(node):
    node.stop_daemon()
    r = diag(node)
    assert r.returncode == 0, r.stderr
    assert "\nhealth:\n  url: http://127.0.0.1:51821/api/v1/health\n  error: " in r.stdout
    report = diag_json(node)
    assert report["health"]["error"] and "status_code" not in report["health"]

    no_probe = diag_json(node, "--no-health")
    assert "health" not in no_probe


def test_chatty_and_hanging_commands(node):
    fakes = node.dir / "fake-bin"
    fakes.mkdir()
    # wg writes 70000 bytes; ip hangs, with a child that holds its pipes.
    fake_tool(fakes, "wg", "head -c 70000 /dev/zero | tr '\\0' w\n")
    fake_tool(fakes, "ip", "echo started\nsleep 600 &\nsleep 600\n")
    r = diag(node, "--format", "json", "--timeout", "500ms", path=f"{fakes}:{os.environ['PATH']}")
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    wg = report["commands"][0]
    assert wg["truncated_out"] is True and wg["exit_code"] == 0
    assert wg["stdout"] == "w" * 65536 + TRUNCATED
    assert "\\u003ctruncated\\u003e" in r.stdout
    for ip in report["commands"][1:3]:
        assert ip["name"] == "ip"
        assert ip["timed_out"] is True and ip["exit_code"] == -1 and ip["error"] == "timeout"
        assert ip["stdout"] == "started"
        assert 500 <= ip["duration_ms"] < 5000
    print(f"diag with two 500ms time-outs took {r.elapsed:.2f}s")

    text = diag(node, "--timeout", "500ms", path=f"{fakes}:{os.environ['PATH']}")
    assert text.returncode == 0
    assert "  - ip route show proto 77 (exit=-1, " in text.stdout
    assert "    timed_out: true\n    error: timeout\n    stdout:\n      started\n" in text.stdout
    assert "      " + "w" * 100 in text.stdout and "\n      ...<truncated>\n" in text.stdout


@pytest.mark.parametrize("name,cut_key", [("node.json", "wg_private_key"),
                                          ("node.json", "control_key_seed"),
                                          ("config.json", "admin_token")])
def test_torn_files_leak_no_secret(node, name, cut_key):
    secrets = secrets_of(node)
    path = node.etc / name
    content = path.read_text()
    # Cut the file in the middle of the secret, as a crash mid-write might.
    value = secrets[cut_key]
    path.write_text(content[:content.index(value) + 30])

    text = diag(node)
    assert text.returncode == 0, text.stderr
    report = diag_json(node)
    section = "node" if name == "node.json" else "config"
    error = report[section]["load_error"]
    assert error.startswith(f"unmarshal {section}: /etc/meshkeep/{name}: line "), error
    assert f"  load_error: {error}\n" in text.stdout
    assert_no_secret(text.stdout + text.stderr, secrets)
    assert_no_secret(json.dumps(report), secrets)
    if section == "config":
        # No configuration: no probe, and the commands use the default interface.
        assert "health" not in report
        assert report["commands"][0]["args"] == ["show", "meshkeep0"]


def test_format_flag(node):
    upper = diag(node, "--format", " JSON ", "--no-health")
    assert upper.returncode == 0
    json.loads(upper.stdout)
    bad = diag(node, "--format", "yaml")
    assert bad.returncode == 1
    assert bad.stdout == ""
    assert bad.stderr == 'invalid --format: "yaml" (expected text|json)\n'
    undefined = diag(node, "--bogus")
    assert undefined.returncode == 2
    assert "Usage of diag:" in undefined.stderr


def test_empty_base_dir(node):
    empty = node.dir / "empty-base"
    empty.mkdir()
    report = diag_json(node, "--base-dir", str(empty), "--no-health")
    assert [f["exists"] for f in report["files"]] == [False, False, False]
    assert all("error" not in f for f in report["files"])
    assert report["config"] == {} and report["node"] == {}
    assert report["state"] == {"counts": {"nodes": 0, "clients": 0, "tokens": 0}}
    assert "warnings" not in report


def test_last_seen_comes_from_the_daemon_and_bad_settings_are_named(node):
    # state.json is written only on commits; the daemon's copy is the fresh one.
    report = diag_json(node)
    assert report["state"]["last_seen_source"] == "daemon"
    assert "last_seen_fallback" not in report["state"]
    assert "problems" not in report["config"]
    text = diag(node).stdout
    assert "\n  last_seen_source: daemon\n" in text

    # --output is the list commands' name for --format; stray words are refused.
    assert json.loads(diag(node, "--output", "json", "--no-health").stdout)["config"]
    stray = diag(node, "--no-health", "extra")
    assert stray.returncode == 2 and stray.stderr.startswith("unexpected argument: extra\n"), stray.stderr

    quiet = diag_json(node, "--no-health")
    assert quiet["state"]["last_seen_source"] == "state.json"
    assert quiet["state"]["last_seen_fallback"] == "--no-health: the daemon was not asked"

    # A value that stops the daemon at its next start is shown and named.
    node.edit_config(gossip_interval="10ms", state_access="lan")
    r = diag(node, "--no-health")
    assert r.returncode == 0, r.stderr
    assert "\n  gossip_interval: 10ms\n" in r.stdout
    assert '\n  invalid: invalid gossip_interval "10ms" in config.json: must be at least 1s\n' in r.stdout
    assert ('\n  invalid: state_access "lan" is not one of any|local|overlay|local_or_overlay: '
            "the daemon reads it as any\n") in r.stdout
    report = diag_json(node, "--no-health")
    assert report["config"]["gossip_interval"] == "10ms"
    assert len(report["config"]["problems"]) == 2
