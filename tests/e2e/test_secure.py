"""Secure mode on a real five-node cluster: enablement by an mTLS admin, the
secure join, the quorum-certified token and client operations through the
`secure` commands, and proposals racing on one head.

The tests share one cluster (tests/e2e/secure_cluster.py: TLS listeners,
certificates made with openssl, one-second gossip) and run in file order:
each builds on the head the one before left, and the last one stops
committee members for good. Namespace 6 is a machine that joins the secure
cluster; namespace 7 is a WireGuard client that is never a node.

What the component tests already show (refusals of malformed operations,
forged or missing signatures, stale heads, conflicting certified states
converging) is not repeated here.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone

import pytest

from conftest import STATE_ANSWER_SERVER, stop_process, wait_until
from secure_cluster import (API, COMMIT_PATH, COMMITTEE_SIZE, NETWORK_CIDR, SIGN_PATH, SPREAD, THRESHOLD, TLS_API,
                            SecureCluster, head, node_id, now_rfc3339, security, spki_sha256)
from test_admin import bring_up, handshake, tear_down

INTERNAL_REFUSED = "internal endpoint is restricted to the overlay addresses of cluster nodes"
AGREEMENT_PATH = "/api/v1/_internal/secure/agreement/"
INTERNAL_PATHS = ("/api/v1/_internal/secure/join/sign", "/api/v1/_internal/secure/enable/sign",
                  AGREEMENT_PATH + "prepare", AGREEMENT_PATH + "commit")
STRANDED = "completed a stranded proposal on this head; retry on the new head"
SETTLED = "the committee settled on another state for this head"


@pytest.fixture(scope="module")
def sc(module_cluster_factory):
    cluster = module_cluster_factory(7)
    return SecureCluster(cluster, size=5, spare_tokens=1)


@pytest.fixture
def enabled(sc):
    if security(sc.nodes[0]).get("mode") != "secure":
        pytest.skip("secure mode was not enabled (see the enablement test)")
    return sc


def running(sc) -> list:
    """The cluster's nodes whose daemon runs (the joined sixth included)."""
    return [n for n in sc.cluster.nodes if n.daemon is not None and n.daemon.poll() is None]


def committee(sc) -> list[str]:
    return sorted(m["node_id"] for m in security(sc.nodes[0])["committee"]["members"])


def ok(r: subprocess.CompletedProcess) -> str:
    assert r.returncode == 0, f"exit {r.returncode}\nstdout: {r.stdout}\nstderr: {r.stderr}"
    return r.stdout


def certified(sc, node, *words: str, args: tuple[str, ...] = ()) -> tuple[str, dict]:
    """Runs one certified `secure` operation on node and checks that it moved
    the head by exactly one step on top of the one before; returns its
    output and the new security block once every running node has it."""
    epoch, seq, parent = head(node)
    out = ok(sc.cli(node, "secure", *words, args=args))
    sec = security(node)
    assert (sec["epoch"], sec["seq"], sec["prev_state_hash"]) == (epoch, seq + 1, parent), sec
    assert len(sec["signatures"]) >= THRESHOLD, sec
    sc.wait_all_on(running(sc), sec["state_hash"], f"({' '.join(words)})")
    return out, sec


def serve_forged(sc, forger, mode: str):
    """Stops forger's daemon and serves, from its overlay address, the state
    answer meshkeep_forge_state makes with forger's own control key (see
    that tool); returns the server's process and the forged state."""
    answer = forger.dir / f"forged-{mode}.json"
    forged = subprocess.run([os.environ["MESHKEEP_FORGE"], mode, str(forger.etc / "state.json"),
                             str(forger.etc / "node.json")], check=True, capture_output=True, text=True,
                            timeout=30).stdout
    answer.write_text(forged)
    address = forger.read_json("node.json")["wg_address"]
    forger.stop_daemon()
    server = forger._start_logged(f"forged-{mode}", [sys.executable, STATE_ANSWER_SERVER, address, str(API),
                                                     str(answer)])
    return server, json.loads(forged)["state"]


def refused_by_every_other_node(sc, forger, others, reason: str) -> None:
    """Waits until each of others has fetched forger's forged state and
    logged its refusal with reason."""
    line = re.compile(rf'gossip: refused the state of node "{re.escape(sc.ids[forger.index])}" '
                      rf'\([0-9.]+\): .*{re.escape(reason)}')
    wait_until(f"every other node refuses {forger.name}'s state ({reason})",
               lambda: all(line.search(n.read_log("daemon")) for n in others), timeout=SPREAD, interval=0.5)


def test_a_self_made_genesis_is_refused_by_every_open_node(sc):
    """Node 5, with root on its machine, serves a first secure state whose
    whole committee is itself: no open node takes it."""
    forger = sc.nodes[4]
    others = [n for n in sc.nodes if n is not forger]
    server, forged = serve_forged(sc, forger, "genesis")
    try:
        assert forged["security"]["committee"]["threshold"] == 1
        refused_by_every_other_node(sc, forger, others, "committee of 1 member(s) with threshold 1")
        for n in others:
            assert security(n).get("mode", "") == "", n.name
            assert n.read_json("state.json")["version"] < forged["version"], n.name
    finally:
        stop_process(server)
        sc.start_daemon(forger)


def test_enable_refused_while_a_member_is_down_then_certified_everywhere(sc):
    n1 = sc.nodes[0]
    expected = sorted(sc.ids.values())[:COMMITTEE_SIZE]
    down = sc.node_by_id(next(i for i in reversed(expected) if i != sc.ids[1]))
    enable = ("secure", "enable", "--admin-cert", str(sc.admin_cert))

    down.stop_daemon()
    r = sc.cli(n1, *enable)
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    assert r.stderr.startswith("secure enable failed: 500 Internal Server Error: "
                               f"fetch control pubkey from {sc.ids[down.index]}: "), r.stderr
    assert security(n1).get("mode", "") == ""
    # The coordinator gave up before asking anyone to sign: no member holds
    # a promise that would refuse the next attempt.
    assert not any((n.etc / "signing_lease.json").exists() for n in sc.nodes)

    sc.start_daemon(down)
    out = ok(sc.cli(n1, *enable))
    spki = spki_sha256(sc.admin_cert)
    state = n1.read_json("state.json")
    assert out == f"admin_spki_sha256\t{spki}\n" + "".join(
        f"{i}\t{state['nodes'][i]['hostname']}\t{state['nodes'][i]['wg_address']}\n" for i in expected)

    sec = state["security"]
    assert state["cluster"].get("admin_token_hash", "") == ""
    assert (sec["mode"], sec["epoch"], sec["seq"], sec.get("prev_state_hash", "")) == ("secure", 1, 1, "")
    assert sorted(sec["signatures"]) == expected
    assert sec["committee"]["threshold"] == THRESHOLD
    assert [m["node_id"] for m in sec["committee"]["members"]] == expected
    assert list(sec["admins"]) == [spki] and sec["admins"][spki]["role"] == "admin"
    sc.wait_all_on(sc.nodes, sec["state_hash"], "(genesis)")

    for node in sc.nodes:
        token = node.read_json("config.json")["admin_token"]
        assert token, node.name
        for url in (f"http://127.0.0.1:{API}/api/v1/tokens", f"https://127.0.0.1:{TLS_API}/api/v1/tokens"):
            assert sc.call(node, "GET", url, cert=False, headers={"X-Admin-Token": token}) == (
                "401", "mTLS client certificate is required"), (node.name, url)
        # The enrolled identity came with the state: every node admits it.
        code, body = sc.call(node, "GET", f"https://127.0.0.1:{TLS_API}/api/v1/tokens")
        assert code == "200", (node.name, body)

    # Once secure, always secure.
    r = sc.cli(n1, *enable)
    assert (r.returncode, r.stderr) == (
        1, "secure enable failed: 409 Conflict: cluster is already in secure mode\n")


def test_secure_join_while_a_committee_member_is_stopped(enabled):
    sc = enabled
    n1, n6, outsider = sc.nodes[0], sc.cluster[6], sc.cluster[7]
    _, seq, parent = head(n1)
    stopped = sc.node_by_id(next(i for i in committee(sc) if i != sc.ids[1]))
    stopped.stop_daemon()
    try:
        r = sc.join(n6, sc.spare_tokens[0])
        ok(r)
        new_id = node_id(n6)
        assert r.stdout == f"Joined cluster as node {new_id} with IP 10.99.0.6\n"
    finally:
        sc.start_daemon(stopped)
    sc.ids[6] = new_id

    state = n6.read_json("state.json")
    sec = state["security"]
    assert (sec["epoch"], sec["seq"], sec["prev_state_hash"]) == (1, seq + 1, parent)
    assert sc.ids[stopped.index] not in sec["signatures"] and len(sec["signatures"]) >= THRESHOLD
    joined = state["nodes"][new_id]
    assert joined["wg_address"] == "10.99.0.6"
    assert joined["control_public_key"] == n6.read_json("node.json")["control_public_key"]
    assert state["tokens"][sc.spare_tokens[0]]["used_at"] == joined["last_seen"]
    # A node joining a secure cluster is given no admin token.
    assert n6.read_json("config.json").get("admin_token", "") == ""
    assert head(n1)[2] == sec["state_hash"]

    sc.configure(n6)
    sc.start(n6)
    sc.wait_all_on(running(sc), sec["state_hash"], "(join)")

    # The members' signing endpoints answer nodes only: a machine on the
    # underlay, and the node's own loopback, are refused before anything
    # else is looked at.
    for path in INTERNAL_PATHS:
        assert sc.call(outsider, "POST", f"http://{n1.underlay_ip}:{API}{path}", body="{}",
                       headers={"X-Admin-Token": "x"}) == ("403", INTERNAL_REFUSED), path
        assert sc.call(n1, "POST", f"http://127.0.0.1:{API}{path}", body="{}") == ("403", INTERNAL_REFUSED), path


def test_a_takeover_by_one_node_is_refused(enabled):
    """Node 5 serves the head's successor with itself as the whole committee
    and its own identity as the admin, signed with its control key: every
    node keeps its head and the enrolled admin is still served."""
    sc = enabled
    forger = sc.nodes[4]
    others = [n for n in running(sc) if n is not forger]
    before = {n.name: head(n) for n in others}
    server, forged = serve_forged(sc, forger, "takeover")
    try:
        assert forged["security"]["seq"] == head(forger)[1] + 1
        refused_by_every_other_node(sc, forger, others, "committee differs from this node's certified head")
        for n in others:
            assert head(n) == before[n.name], n.name
            code, body = sc.call(n, "GET", f"https://127.0.0.1:{TLS_API}/api/v1/tokens")
            assert code == "200", (n.name, body)
    finally:
        stop_process(server)
        sc.start_daemon(forger)


def test_head_and_the_four_certified_operations(enabled):
    sc = enabled
    n1, phone = sc.nodes[0], sc.cluster[7]
    epoch, seq, state_hash = head(n1)
    state = n1.read_json("state.json")
    members = "".join(f"member\t{i}\t{state['nodes'][i]['hostname']}\t{state['nodes'][i]['wg_address']}\n"
                      for i in committee(sc))
    assert ok(sc.cli(n1, "secure", "head")) == (
        f"mode\tsecure\nepoch\t{epoch}\nseq\t{seq}\nstate_hash\t{state_hash}\nthreshold\t{THRESHOLD}\n" + members)

    # ---- join tokens ----
    out, _ = certified(sc, n1, "token", "create", "--ttl", "3600")
    m = re.fullmatch(r"Token ID: ([0-9a-f]{32})\nExpires at: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n"
                     r"Cluster-CA-SHA256: [0-9a-f]{64}\nJoin-Command: meshkeep join .*\n", out)
    assert m, out
    token = m.group(1)
    for node in running(sc):
        assert node.read_json("state.json")["tokens"][token]["revoked_at"].startswith("0001-"), node.name

    out, _ = certified(sc, n1, "token", "revoke", args=(token,))
    assert out == ""
    for node in running(sc):
        assert not node.read_json("state.json")["tokens"][token]["revoked_at"].startswith("0001-"), node.name

    # ---- a client whose configuration really connects ----
    config, sec = certified(sc, n1, "client", "create", "--name", "phone")
    (client_id, client), = n1.read_json("state.json")["clients"].items()
    assert (client["name"], client["attached_node_id"]) == ("phone", sc.ids[1])
    assert f"Address = {client['assigned_ip']}/32\n" in config
    assert f"AllowedIPs = {NETWORK_CIDR}\n" in config and "Endpoint = 192.0.2.1:51820\n" in config
    assert client["wg_public_key"] in n1.wg_peers()
    bring_up(phone, "wgc", config)
    try:
        assert phone.wait_health(f"http://10.99.0.1:{API}/api/v1/health")["node_id"] == sc.ids[1]
        assert handshake(phone, "wgc") > 0
        # A static client is on the overlay but is no node: the signing
        # endpoints refuse it.
        for path in INTERNAL_PATHS:
            assert sc.call(phone, "POST", f"http://10.99.0.1:{API}{path}", body="{}") == (
                "403", INTERNAL_REFUSED), path
    finally:
        tear_down(phone, "wgc")

    out, _ = certified(sc, n1, "client", "delete", args=(client_id,))
    assert out == ""
    assert client["wg_public_key"] not in n1.wg_peers()
    for node in running(sc):
        assert not node.read_json("state.json").get("clients"), node.name


def sign_request(parent: tuple[int, int, str], token_id: str) -> dict:
    epoch, seq, state_hash = parent
    return {"parent_epoch": epoch, "parent_seq": seq, "parent_state_hash": state_hash,
            "op": {"type": "token_create",
                   "token_create": {"token_id": token_id, "ttl_seconds": 0, "created_at": now_rfc3339()}}}


def ask_members(sc, node, req: dict, members: list[str]) -> tuple[dict, dict]:
    """Sends one sign request from node to every member in turn: (the
    answers that carry a signature, by member; every answer, by member)."""
    signed, answers = {}, {}
    for m in members:
        code, body = sc.call(node, "POST", sc.member_url(m, SIGN_PATH), json.dumps(req))
        answers[m] = (code, body)
        if code == "200":
            signed[m] = json.loads(body)
    return signed, answers


def commit(sc, node, req: dict, signed: dict) -> tuple[str, str]:
    req = dict(req, signatures={m: s["signature"] for m, s in signed.items()})
    return sc.call(node, "POST", f"https://127.0.0.1:{TLS_API}{COMMIT_PATH}", json.dumps(req))


def agreement(sc, node, member: str, kind: str, msg: dict) -> tuple[str, dict | str]:
    """One agreement message from node to a member's internal endpoint."""
    addr = sc.node_by_id(member).read_json("node.json")["wg_address"]
    code, body = sc.call(node, "POST", f"http://{addr}:{API}{AGREEMENT_PATH}{kind}", json.dumps(msg))
    try:
        return code, json.loads(body)
    except ValueError:
        return code, body


def open_ballot(sc, node, members: list[str], at: dict, ballot: dict, evidence: list) -> dict:
    """Asks every member to promise ballot; the promises given, by member."""
    promises = {}
    for m in members:
        code, reply = agreement(sc, node, m, "prepare", {"head": at, "ballot": ballot, "evidence": evidence})
        if code == "200" and reply["type"] == "promise":
            promises[m] = reply["promise"]
    return promises


def join_value(proposal: dict) -> dict:
    # The hash is the proposer's word; members refuse before comparing it.
    return {"hash": "0" * 64, "payload": json.dumps({"kind": "join", "join": proposal})}


def expired_token_join(sc, node, members: list[str]) -> tuple[dict, str]:
    """Certifies a token created an hour ago with a one-minute life (through
    the raw endpoints: the command line stamps tokens with the present) and
    builds a join proposal for it from node; (proposal, token's created_at)."""
    n1 = sc.nodes[0]
    created = datetime.fromtimestamp(datetime.now(timezone.utc).timestamp() - 3600, timezone.utc)
    created_at = created.strftime("%Y-%m-%dT%H:%M:%SZ")
    token_id = os.urandom(16).hex()
    req = sign_request(head(n1), token_id)
    req["op"]["token_create"].update(ttl_seconds=60, created_at=created_at)
    signed, answers = ask_members(sc, n1, req, members)
    assert len(signed) >= THRESHOLD, answers
    assert commit(sc, n1, req, signed)[0] == "200"
    sc.wait_all_on(running(sc), security(n1)["state_hash"], "(expired token)")
    epoch, seq, state_hash = head(n1)
    wg_key = node.run(["wg", "pubkey"], input=node.run(["wg", "genkey"], check=True).stdout,
                      check=True).stdout.strip()
    proposal = {"parent_epoch": epoch, "parent_seq": seq, "parent_state_hash": state_hash, "join_token": token_id,
                "node_id": "f" * 32, "hostname": "intruder", "public_endpoint": "", "wg_public_key": wg_key,
                "advertised_subnets": None, "assigned_wg_ip": "10.99.0.7",
                "control_public_key": node.read_json("node.json")["control_public_key"]}
    return proposal, created_at


def test_a_back_dated_join_for_an_expired_token_is_refused_by_every_member(enabled):
    """A node proposes, through the agreement, a join for a token that
    expired an hour ago: with the proposal's used_at set back to the token's
    creation, and with it now. Every member judges the token by its own
    clock and refuses to vote for either; the old direct signing endpoint
    signs nothing."""
    sc = enabled
    n1, n5 = sc.nodes[0], sc.nodes[4]
    members = committee(sc)
    proposal, created_at = expired_token_join(sc, n5, members)
    epoch, seq, state_hash = head(n1)
    at = {"epoch": epoch, "seq": seq, "state_hash": state_hash}
    ballot = {"round": 1, "node_id": node_id(n5)}
    promises = open_ballot(sc, n5, members, at, ballot, [])
    assert len(promises) >= THRESHOLD, promises
    for used_at in (created_at, now_rfc3339()):
        for m in members:
            code, reply = agreement(sc, n5, m, "propose", {"head": at, "ballot": ballot, "promises": list(
                promises.values()), "value": join_value(dict(proposal, used_at=used_at))})
            assert code == "409" and "token expired" in reply["reason"], (m, used_at, code, reply)
        # From node 5's own overlay address: a node may ask, but a bare
        # proposal is no longer signed by anyone.
        code, body = sc.call(n5, "POST", f"http://{sc.node_by_id(m).read_json('node.json')['wg_address']}:{API}"
                             "/api/v1/_internal/secure/join/sign", json.dumps(dict(proposal, used_at=used_at)))
        assert code == "400" and "only through the agreement" in body, (code, body)
    assert head(n1) == (epoch, seq, state_hash)


def test_a_node_opening_ballots_every_four_seconds_does_not_stop_token_create(enabled):
    """Node 5 keeps opening a new ballot on the head every 4 s, each time
    taking every member's promise, and proposes its back-dated join in it.
    `secure token create` still succeeds within 45 s."""
    sc = enabled
    n1, n5 = sc.nodes[0], sc.nodes[4]
    members = committee(sc)
    proposal, created_at = expired_token_join(sc, n5, members)
    stop = threading.Event()
    ballots = []

    def attacker() -> None:
        evidence, rnd = [], 0
        while not stop.is_set():
            epoch, seq, state_hash = head(n5)
            at = {"epoch": epoch, "seq": seq, "state_hash": state_hash}
            rnd = max([rnd] + [p["ballot"]["round"] for p in evidence]) + 1
            ballot = {"round": rnd, "node_id": node_id(n5)}
            promises = open_ballot(sc, n5, members, at, ballot, evidence)
            ballots.append(len(promises))
            if promises:
                evidence = list(promises.values())
                for m in members:
                    agreement(sc, n5, m, "propose", {"head": at, "ballot": ballot, "promises": evidence,
                                                     "value": join_value(dict(proposal, used_at=created_at))})
            stop.wait(4)

    t = threading.Thread(target=attacker)
    t.start()
    try:
        wait_until("node 5 holds the members' promises", lambda: any(ballots), timeout=30)
        _, seq, _ = head(n1)
        started = time.monotonic()
        r = sc.cli(n1, "secure", "token", "create", timeout=60)
        took = time.monotonic() - started
        ok(r)
        assert took < 45, (took, r.stderr)
        assert head(n1)[1] == seq + 1
    finally:
        stop.set()
        t.join(timeout=60)
    assert ballots and max(ballots) >= THRESHOLD, ballots
    sc.wait_all_on(running(sc), head(n1)[2], "(token create while ballots were stolen)")


def test_two_operations_proposed_on_one_head_at_once(enabled):
    """Two admins race on one head through the three endpoints, each asking
    every member: a member signs one of them only, so at most one gathers a
    certificate, and every node ends on one head."""
    sc = enabled
    parent = head(sc.nodes[0])
    members = committee(sc)
    start = threading.Barrier(2)
    outcome = {}

    def propose(label: str, node, token_id: str) -> None:
        req = sign_request(parent, token_id)
        start.wait()
        signed, answers = ask_members(sc, node, req, members)
        outcome[label] = {"token": token_id, "signed": signed, "answers": answers,
                          "commit": commit(sc, node, req, signed)}

    threads = [threading.Thread(target=propose, args=(label, node, f"{i:x}" * 32))
               for i, (label, node) in enumerate((("a", sc.nodes[0]), ("b", sc.nodes[1])), start=10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert set(outcome) == {"a", "b"}, outcome

    for o in outcome.values():
        assert len({s["state_hash"] for s in o["signed"].values()}) <= 1, o
        for code, body in o["answers"].values():
            assert code == "200" or (code == "409" and body.startswith(("stale base", STRANDED, SETTLED))) or (
                code == "503" and body.startswith("only ")), o
    # Every member signed at most one of the two.
    assert not set(outcome["a"]["signed"]) & set(outcome["b"]["signed"]), outcome
    committed = [label for label, o in outcome.items() if o["commit"][0] == "200"]
    assert len(committed) <= 1, outcome
    for label, o in outcome.items():
        if label not in committed:
            code, body = o["commit"]
            assert (code == "400" and body.startswith("invalid QC: ")) or (code, body) == ("409", "stale base"), o

    # A member that finds the other state agreed completes it: one of the
    # two may be on the head without its admin's commit, never both.
    nodes = running(sc)
    wait_until("every node is on one head", lambda: len({head(n) for n in nodes}) == 1, timeout=SPREAD)
    tokens = sc.nodes[0].read_json("state.json")["tokens"]
    landed = [label for label, o in outcome.items() if o["token"] in tokens]
    assert len(landed) <= 1 and set(committed) <= set(landed), (landed, committed)
    assert head(sc.nodes[0])[:2] == (parent[0], parent[1] + len(landed))


def test_two_operations_sixteen_seconds_apart_on_one_head(enabled):
    """Operation A signed by the members on a head; 16 s later (well past any
    time-limited promise) operation B on the same head. No member signs B,
    so no second certified state exists; A's commit answers 200 and A is on
    every node afterwards, B nowhere."""
    sc = enabled
    n1, n2 = sc.nodes[0], sc.nodes[1]
    parent = head(n1)
    members = committee(sc)
    a = sign_request(parent, "c" * 32)
    signed_a, answers = ask_members(sc, n1, a, members)
    assert len(signed_a) >= THRESHOLD, answers
    signed_at = time.monotonic()
    wait_until("16 s have passed since A was signed", lambda: time.monotonic() - signed_at > 16, timeout=30)
    b = sign_request(parent, "d" * 32)
    signed_b, answers = ask_members(sc, n2, b, members)
    assert not signed_b, answers
    for code, body in answers.values():
        assert code in ("409", "503"), answers

    commits = {"a": commit(sc, n1, a, signed_a), "b": commit(sc, n2, b, signed_b)}
    assert commits["a"][0] == "200", commits
    assert commits["b"][0] != "200", commits
    state_a = next(iter(signed_a.values()))["state_hash"]
    sc.wait_all_on(running(sc), state_a, "(A, the one certified state)")
    for node in running(sc):
        tokens = node.read_json("state.json")["tokens"]
        assert "c" * 32 in tokens and "d" * 32 not in tokens, node.name
    assert head(n1) == (parent[0], parent[1] + 1, state_a)


def test_two_token_creates_at_once_both_succeed(enabled):
    sc = enabled
    n1, n2 = sc.nodes[0], sc.nodes[1]
    _, seq, _ = head(n1)
    argv = [sc.cluster.binary, "secure", "token", "create", *sc.admin_flags()]
    procs = [subprocess.Popen(n.enter(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for n in (n1, n2)]
    created = []
    for p in procs:
        out, err = p.communicate(timeout=90)
        assert p.returncode == 0, err
        m = re.fullmatch(r"Token ID: ([0-9a-f]{32})\nCluster-CA-SHA256: [0-9a-f]{64}\nJoin-Command: .*\n", out)
        assert m, out
        created.append(m.group(1))
    assert created[0] != created[1]

    nodes = running(sc)
    wait_until("every node has both tokens on one head",
               lambda: len({head(n) for n in nodes}) == 1
               and all(set(created) <= set(n.read_json("state.json")["tokens"]) for n in nodes), timeout=SPREAD)
    assert head(n1)[1] == seq + 2
    listed = {line.split("\t")[0]: line.split("\t")[2] for line in ok(sc.cli(n1, "token", "list")).splitlines()}
    assert (listed[created[0]], listed[created[1]]) == ("active", "active"), listed


def test_token_create_with_one_member_frozen(enabled):
    """A committee member's daemon stopped with SIGSTOP (it accepts
    connections and never answers): `secure token create` still succeeds
    within 15 s."""
    sc = enabled
    n1 = sc.nodes[0]
    frozen = sc.node_by_id(next(i for i in committee(sc) if i != sc.ids[1]))
    pid = frozen.daemon.pid
    _, seq, _ = head(n1)
    os.kill(pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        r = sc.cli(n1, "secure", "token", "create")
        took = time.monotonic() - started
        ok(r)
        assert took < 15, (took, r.stderr)
    finally:
        os.kill(pid, signal.SIGCONT)
    assert head(n1)[1] == seq + 1
    sc.wait_all_on(running(sc), head(n1)[2], "(after a member was frozen)")


def test_one_member_stopped_succeeds_two_stopped_fail(enabled):
    """Last in the file: leaves two committee members stopped."""
    sc = enabled
    n1 = sc.nodes[0]
    first, second = [i for i in committee(sc) if i != sc.ids[1]][:2]

    sc.node_by_id(first).stop_daemon()
    _, seq, _ = head(n1)
    r = sc.cli(n1, "secure", "token", "create")
    assert re.fullmatch(r"Token ID: [0-9a-f]{32}\nCluster-CA-SHA256: [0-9a-f]{64}\nJoin-Command: .*\n", ok(r)), r.stdout
    # The member asked first runs the agreement; the stopped one is skipped
    # by it, or by the command when it was the one asked first.
    if first == committee(sc)[0]:
        assert f"warning: skipping member {first}: request failed: " in r.stderr, r.stderr
    assert head(n1)[1] == seq + 1
    # The members still up must be on this head, or they would send the
    # command back to read it again rather than sign.
    sc.wait_all_on(running(sc), head(n1)[2], "(one member stopped)")

    sc.node_by_id(second).stop_daemon()
    before = head(n1)
    r = sc.cli(n1, "secure", "token", "create")
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    last = r.stderr.splitlines()[-1]
    assert last.startswith(f"secure token create failed: only 2 of {THRESHOLD} signatures: "), r.stderr
    assert first in last and second in last, r.stderr
    assert head(n1) == before
