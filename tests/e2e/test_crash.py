"""End-to-end: SIGKILL at any moment loses nothing that was acknowledged.

One daemon on a real (userspace) WireGuard interface takes joins and client
creations from several concurrent callers and is killed with SIGKILL at a
random moment, again and again. After every kill, state.json must be one
valid JSON document holding every change that was answered 200, the daemon
must start on it, and once started no temporary file of an atomic write may
remain in the base directory.

Only the daemon started here is killed, by its PID.
"""

import base64
import collections
import json
import os
import random
import subprocess
import time

from test_daemon import MESHKEEP, init_cluster, ns, stop, wait_for  # noqa: F401  (ns is a fixture)
from test_lifecycle import start_daemon, start_wireguard

KILLS = 30
JOINS_PER_ROUND = 3
CLIENTS_PER_ROUND = 2
# Long enough to land inside a commit or a WireGuard reconfiguration, short
# enough that most rounds kill something in flight (a join or a client
# creation reconfigures WireGuard and takes tens of milliseconds).
MAX_KILL_DELAY = 0.25
BASE = "/etc/meshkeep"
API = "http://127.0.0.1:51821"
# Joins go to the TLS listener (the plain one refuses them), verified
# against the node's cluster authority.
JOIN_API = "https://127.0.0.1:51822"


def post(ns, path, body, admin_token=None):
    argv = ["curl", "-sS", "-m", "20", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
            "-H", "Content-Type: application/json", "--data", json.dumps(body)]
    if admin_token:
        argv += ["-H", f"X-Admin-Token: {admin_token}"]
    base = API
    if path == "/api/v1/join":
        argv += ["--cacert", f"{BASE}/cluster-ca.crt"]
        base = JOIN_API
    return subprocess.Popen(ns.argv(*argv, base + path), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)


def answer(proc, outcomes=None):
    """The JSON body of a 200 answer, or None (refused, or cut by the kill).
    Counts each answer's status (000: no answer) in outcomes."""
    out, _ = proc.communicate(timeout=30)
    body, _, code = out.rpartition("\n")
    if outcomes is not None:
        outcomes[code if code != "200" else "200"] += 1
        if code not in ("200", "000"):
            outcomes["last refusal"] = f"{code} {body.strip()}"
    return json.loads(body) if code == "200" else None


def wg_public_key():
    # Any 32 bytes make a key the API accepts; no wg process per join.
    return base64.b64encode(os.urandom(32)).decode()


def load_state(ns):
    text = ns.read(f"{BASE}/state.json")
    try:
        return json.loads(text)
    except ValueError as e:
        raise AssertionError(f"state.json is not valid JSON ({e}): {text[:200]!r}") from None


def assert_holds(state, acked, when):
    missing = [f"{kind} {id}" for kind, id in sorted(acked) if id not in (state.get(kind) or {})]
    assert not missing, f"{when}: acknowledged changes missing from state.json: {missing}"


def leftover_temp_files(ns):
    names = ns.run("ls", "-A", BASE).stdout.split()
    return [n for n in names if ".tmp-" in n]


def test_sigkill_during_concurrent_changes_loses_nothing_acknowledged(ns):
    init_cluster(ns)
    admin_token = json.loads(ns.read(f"{BASE}/config.json"))["admin_token"]
    wgo = start_wireguard(ns)
    rng = random.Random(int.from_bytes(os.urandom(4), "big"))
    acked = set()  # (state key, id)
    outcomes = collections.Counter()  # status of each join and client create
    daemon = start_daemon(ns, log_name="daemon-0.log")
    for round_ in range(KILLS):
        tokens = []
        for _ in range(JOINS_PER_ROUND):
            created = answer(post(ns, "/api/v1/tokens", {"ttl_seconds": 600}, admin_token))
            assert created, "token create failed on a running daemon"
            tokens.append(created["token"]["id"])
            acked.add(("tokens", tokens[-1]))

        calls = [("nodes", post(ns, "/api/v1/join", {"token": t, "hostname": f"r{round_}-{i}",
                                                     "wg_public_key": wg_public_key()}))
                 for i, t in enumerate(tokens)]
        calls += [("clients", post(ns, "/api/v1/clients", {"name": f"c{round_}-{i}"}, admin_token))
                  for i in range(CLIENTS_PER_ROUND)]
        if round_ % 2:
            # Every other round lets the first join (or client creation)
            # finish, so that kills also land between acknowledged changes
            # and ones in flight.
            first = "nodes" if round_ % 4 == 1 else "clients"
            wait_for(lambda: any(proc.poll() is not None for kind, proc in calls if kind == first),
                     f"a first answer to {first}", timeout=30)
        time.sleep(rng.uniform(0, MAX_KILL_DELAY))
        daemon.kill()
        daemon.wait(timeout=10)

        for kind, proc in calls:
            body = answer(proc, outcomes)
            if body is None:
                continue
            if kind == "nodes":
                acked.add(("nodes", body["node_id"]))
            else:
                acked.add(("clients", body["client"]["id"]))
        assert_holds(load_state(ns), acked, f"after kill {round_ + 1}")

        daemon = start_daemon(ns, log_name=f"daemon-{round_ + 1}.log")
        assert leftover_temp_files(ns) == [], f"after restart {round_ + 1}"
        code_body = subprocess.run(ns.argv("curl", "-sS", f"{API}/api/v1/state"), capture_output=True,
                                   text=True, timeout=20).stdout
        assert_holds(json.loads(code_body)["state"], acked, f"served after restart {round_ + 1}")

    stop(daemon)
    assert daemon.returncode == 0
    assert leftover_temp_files(ns) == []
    # The kills must have hit work in flight and let some finish, or the
    # test proved nothing.
    assert outcomes["000"] > 0, outcomes
    assert any(kind == "nodes" for kind, _ in acked), outcomes
    assert any(kind == "clients" for kind, _ in acked), outcomes
    stop(wgo)
