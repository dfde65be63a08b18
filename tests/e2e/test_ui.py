"""The status page in a real browser against a real three-node cluster.

Node 1 is a relay with an endpoint and carries a host name that is markup;
node 2 has an endpoint; node 3 has none, so its plan routes through node 1.
A client hangs off node 2. Headless Chromium, driven by Selenium, runs inside
node 1's namespaces (tests/e2e/ui_browser.py) and reports what it shows.

MESHKEEP_UI_SCREENSHOT, when set, names where a copy of the screenshot goes
(the README's picture is made this way).
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import join_args, token_output, wait_until

NETWORK_CIDR = "10.99.0.0/24"
API = 51821
GOSSIP_INTERVAL = "1s"
SPREAD = 60
EVIL_NAME = "<img src=x onerror=alert(1)>"
NAMES = {2: "beta", 3: "gamma"}
BROWSER_SCRIPT = Path(__file__).with_name("ui_browser.py")
CSP = re.compile(r"^content-security-policy: (.*)$", re.I | re.M)


def browser_missing() -> list[str]:
    missing = [tool for tool in ("chromium", "chromedriver") if not shutil.which(tool)]
    # The browser is driven by this interpreter (Debian's python3 has the
    # selenium package; another python3 earlier in PATH may not).
    if subprocess.run([sys.executable, "-c", "import selenium"], capture_output=True).returncode != 0:
        missing.append("python3-selenium")
    return missing


def start(node) -> None:
    node.edit_config(gossip_interval=GOSSIP_INTERVAL)
    node.start_wireguard()
    node.start_daemon()
    node.wait_health()


def join_named(node, name: str, argv: list[str]) -> None:
    """Joins with `name` as the machine's host name (in a UTS namespace of
    its own, so the host's name is untouched)."""
    node.run(["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', name,
              node.cluster.binary, *argv], check=True)


def curl(node, *args: str) -> subprocess.CompletedProcess:
    return node.run(["curl", "-sS", "--max-time", "5", *args], timeout=15)


@pytest.fixture(scope="module")
def mesh(module_cluster_factory):
    missing = browser_missing()
    if missing:
        message = "browser test prerequisites missing: " + ", ".join(missing)
        if os.environ.get("CI", "") not in ("", "false"):
            pytest.fail(message)
        pytest.skip(message)
    cluster = module_cluster_factory(3)
    n1, n2, n3 = cluster[1], cluster[2], cluster[3]
    r = n1.meshkeep("init", "--network-name", "demo", "--network-cidr", NETWORK_CIDR,
                    "--public-endpoint", f"{n1.underlay_ip}:51820", check=True)
    token2 = token_output(r.stdout)["token"]
    admin_token = n1.read_json("config.json")["admin_token"]
    n1_id = n1.read_json("node.json")["node_id"]

    def first_node(state):
        state["nodes"][n1_id]["hostname"] = EVIL_NAME
        state["nodes"][n1_id]["relay"] = True
        state["nodes"][n1_id]["advertised_subnets"] = ["172.31.7.0/24"]
    n1.edit_json("state.json", first_node)
    start(n1)
    token3 = token_output(n1.meshkeep("token", "create", check=True).stdout)["token"]
    # An unused token that must stay secret on the page.
    spare = token_output(n1.meshkeep("token", "create", check=True).stdout)["token"]
    join_named(n2, NAMES[2], join_args(n1.underlay_ip, token2, n1.cluster_pin())
               + ["--public-endpoint", f"{n2.underlay_ip}:51820"])
    start(n2)
    join_named(n3, NAMES[3], join_args(n1.underlay_ip, token3, n1.cluster_pin()))
    start(n3)
    ids = {i: cluster[i].read_json("node.json")["node_id"] for i in (1, 2, 3)}
    wait_until("node 1 holds all three nodes", lambda: len(n1.read_json("state.json")["nodes"]) == 3,
               timeout=SPREAD)
    # Nodes adopt whole documents: node 2 must hold the whole cluster before
    # a change made there, or that change would drop node 3.
    wait_until("node 2 holds all three nodes", lambda: len(n2.read_json("state.json")["nodes"]) == 3,
               timeout=SPREAD)
    r = n2.meshkeep("client", "create", "--name", "laptop")
    assert r.returncode == 0, r.stderr
    wait_until("node 1 has the client", lambda: len(n1.read_json("state.json")["clients"] or {}) == 1,
               timeout=SPREAD)
    return {"cluster": cluster, "ids": ids, "admin_token": admin_token, "spare_token": spare,
            "token_ids": [token2, token3, spare]}


def test_page_and_data_carry_the_security_headers_and_the_address_rule(mesh):
    n1, n2 = mesh["cluster"][1], mesh["cluster"][2]
    r = curl(n1, "-D", "-", "-o", "/dev/null", f"http://127.0.0.1:{API}/ui/")
    assert r.returncode == 0, r.stderr
    headers = r.stdout
    assert headers.startswith("HTTP/1.1 200"), headers
    assert re.search(r"^content-type: text/html; charset=utf-8\r?$", headers, re.I | re.M), headers
    csp = CSP.search(headers).group(1).strip()
    directives = dict((d.strip().split(" ", 1) + [""])[:2] for d in csp.split(";"))
    assert directives["script-src"] == "'self'"
    assert directives["style-src"] == "'self'"
    assert directives["frame-ancestors"] == "'none'"
    assert directives["default-src"] == "'none'"
    assert "unsafe-inline" not in csp and "unsafe-eval" not in csp
    assert re.search(r"^x-content-type-options: nosniff\r?$", headers, re.I | re.M), headers
    assert re.search(r"^referrer-policy: no-referrer\r?$", headers, re.I | re.M), headers
    for asset, kind in (("app.js", "text/javascript"), ("app.css", "text/css")):
        r = curl(n1, "-D", "-", "-o", "/dev/null", f"http://127.0.0.1:{API}/ui/{asset}")
        assert r.stdout.startswith("HTTP/1.1 200") and f"content-type: {kind}" in r.stdout.lower(), r.stdout
    r = curl(n1, "-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{API}/ui/missing.js")
    assert r.stdout == "404"

    # The page obeys admin_access like the admin endpoints: node 2's
    # underlay address is neither local nor in the overlay.
    r = curl(n2, "-w", "\n%{http_code}", f"http://{n1.underlay_ip}:{API}/ui/")
    assert r.stdout.endswith("\n403") and "admin endpoints are restricted" in r.stdout, r.stdout

    # The data needs the admin token; with it, no full token id is in it.
    r = curl(n1, "-w", "\n%{http_code}", f"http://127.0.0.1:{API}/api/v1/ui/summary")
    assert r.stdout == "missing admin token\n401"
    r = curl(n1, "-H", f"X-Admin-Token: {mesh['admin_token']}", f"http://127.0.0.1:{API}/api/v1/ui/summary")
    assert r.returncode == 0, r.stderr
    data = json.loads(r.stdout)
    assert len(data["nodes"]) == 3
    for secret in mesh["token_ids"] + [mesh["admin_token"]]:
        assert secret not in r.stdout
    assert sorted(t["id_tail"] for t in data["tokens"]) == sorted(t[-4:] for t in mesh["token_ids"])
    assert "private" not in r.stdout


def test_browser_shows_the_mesh_after_the_token_and_markup_stays_text(mesh):
    cluster, ids = mesh["cluster"], mesh["ids"]
    n1 = cluster[1]
    shot = n1.dir / "status-page.png"

    def run_browser():
        r = n1.run([sys.executable, str(BROWSER_SCRIPT), f"http://127.0.0.1:{API}/ui/", mesh["admin_token"],
                    str(shot), "3", ids[3]], timeout=180)
        assert r.returncode == 0, f"browser run failed:\n{r.stderr[-4000:]}"
        return json.loads(r.stdout.strip().splitlines()[-1])

    seen = run_browser()

    before = seen["before_token"]
    assert "refused the data request (401: missing admin token)" in before["message"], before
    assert "Enter the admin token" in before["message"]
    assert not before["content_shown"]
    assert "invalid admin token" in seen["wrong_token_message"]

    g = seen["graph"]
    assert g["node_shapes"] == 3, g
    assert g["relay_node_shapes"] == 1
    assert sorted(g["node_ids"]) == sorted(ids.values())
    index = {node_id: i for i, node_id in enumerate(g["node_ids"])}
    # Node 3 has no endpoint: its relay path runs to node 1, dashed.
    assert g["relay_paths"] == [[index[ids[3]], index[ids[1]]]], g
    assert all(d not in ("", "none") for d in g["relay_path_dashes"]), g
    # Peerings 1-2 and 2-3 stay solid lines (3-1 is the relay path).
    assert g["direct_edges"] == 2, g
    assert g["client_shapes"] == 1
    assert sorted(g["labels"]) == sorted([EVIL_NAME, NAMES[2], NAMES[3]])
    assert g["subnet_labels"] == ["172.31.7.0/24"]
    assert "reach-self" in g["node_classes"][ids[1]]

    names = sorted(row[0] for row in seen["node_rows"])
    assert names == sorted([EVIL_NAME, NAMES[2], NAMES[3]])
    assert len(seen["node_rows"]) == 3
    assert [row[0] for row in seen["client_rows"]] == ["laptop"]
    assert seen["client_rows"][0][2] == NAMES[2]
    assert len(seen["token_rows"]) == 3
    assert sorted(row[0][-4:] for row in seen["token_rows"]) == sorted(t[-4:] for t in mesh["token_ids"])
    assert "demo" in seen["cluster"] and NETWORK_CIDR in seen["cluster"]

    # Selecting node 3 shows its record and highlights its peers.
    assert ids[3] in seen["record"]
    assert "routed via" in seen["record"] and EVIL_NAME in seen["record"]
    assert sorted(seen["peer_ids"]) == sorted([ids[1], ids[2]])

    # The markup in node 1's host name is shown as text and never runs.
    assert EVIL_NAME in seen["body_text"]
    assert seen["img_elements"] == 0
    assert seen["alert"] is None
    # No secret in what the page shows.
    for secret in mesh["token_ids"] + [mesh["admin_token"]]:
        assert secret not in seen["body_text"]
    assert seen["session_token_kept"] is True
    # The policy left nothing of the page blocked (a violation is logged).
    assert not [m for m in seen["console"] if "Content Security Policy" in m], seen["console"]

    assert shot.stat().st_size > 10_000
    copy = os.environ.get("MESHKEEP_UI_SCREENSHOT")
    if copy:
        shutil.copyfile(shot, copy)
