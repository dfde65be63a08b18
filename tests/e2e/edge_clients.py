"""Hostile clients for test_edge.py, run inside a node's namespaces:

    python3 edge_clients.py held-bodies PORT ADDRESSES PER_ADDRESS SIZE HOLD
    python3 edge_clients.py dense-bodies PORT COUNT SIZE
    python3 edge_clients.py tls-flood PORT ADDRESSES PER_ADDRESS
    python3 edge_clients.py lockout PORT ADDRESSES PER_ADDRESS TLS(0|1)

Each source address is 127.0.<10+i>.1, a /24 of its own; connections go to
127.0.0.1:PORT. Prints one JSON line of what happened.
"""

from __future__ import annotations

import json
import multiprocessing
import resource
import selectors
import socket
import ssl
import sys
import threading
import time


def source(i: int) -> str:
    return f"127.0.{10 + i}.1"


def connect(src: str, port: int, limit: float | None = None) -> socket.socket | None:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(limit)
    try:
        s.bind((src, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    return s


def held_bodies(port: int, addresses: int, per_address: int, size: int, hold: float) -> dict:
    """Each connection declares a body of `size` bytes and sends all but its
    last byte, as far as the server reads it, then holds until `hold` seconds
    have passed."""
    head = (f"POST /api/v1/join HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()
    payload = head + b"0" * (size - 1)
    sel = selectors.DefaultSelector()
    state: dict[socket.socket, list] = {}  # socket -> [bytes sent, answer]
    for i in range(addresses):
        for _ in range(per_address):
            s = connect(source(i), port)
            if s is None:
                continue
            s.setblocking(False)
            state[s] = [0, b""]
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    opened = len(state)
    deadline = time.monotonic() + hold
    while time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.2):
            s = key.fileobj
            st = state[s]
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                st[1] += data
                if not data:
                    sel.unregister(s)
                    continue
            if events & selectors.EVENT_WRITE:
                try:
                    st[0] += s.send(payload[st[0]:st[0] + 65536])
                except OSError:
                    pass
                if st[0] >= len(payload):
                    sel.modify(s, selectors.EVENT_READ)
    statuses: dict[str, int] = {}
    for s, (_, got) in state.items():
        code = got[9:12].decode(errors="replace") if got.startswith(b"HTTP/1.1 ") else "none"
        statuses[code] = statuses.get(code, 0) + 1
        s.close()
    return {"opened": opened, "statuses": statuses}


def dense_bodies(port: int, count: int, size: int) -> dict:
    """`count` clients at once, each sending a body of `size` bytes that is
    one long list of zeros."""
    items = (size - 2) // 2
    body = b"[" + b"0," * (items - 1) + b"0]"
    head = f"POST /api/v1/join HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    statuses: list[str] = []
    lock = threading.Lock()

    def one(i: int) -> None:
        s = connect(source(i), port)
        if s is None:
            code = "none"
        else:
            s.settimeout(30)
            try:
                s.sendall(head.encode() + body)
                got = b""
                while b"\r\n" not in got:
                    data = s.recv(4096)
                    if not data:
                        break
                    got += data
                code = got[9:12].decode(errors="replace") if got.startswith(b"HTTP/1.1 ") else "none"
            except OSError:
                code = "none"
            s.close()
        with lock:
            statuses.append(code)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"statuses": {c: statuses.count(c) for c in set(statuses)}}


def tls_flood(port: int, addresses: int, per_address: int) -> dict:
    """Completes a TLS handshake on as many connections as the server takes,
    holds them all, then closes them all at once."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    held = []
    failed = 0
    for i in range(addresses):
        for _ in range(per_address):
            s = connect(source(i), port)
            if s is None:
                failed += 1
                continue
            s.settimeout(5)
            try:
                held.append(ctx.wrap_socket(s))
            except (OSError, ssl.SSLError):
                failed += 1
                s.close()
    handshakes = len(held)
    for s in held:
        try:
            s.close()
        except OSError:
            pass
    return {"handshakes": handshakes, "failed": failed}


# (name, source, path): a node of the state asking for health and gossip,
# this host for health and the admin API, a newcomer for health.
PROBES = [("node health", "127.0.0.2", "/api/v1/health"), ("node gossip", "127.0.0.2", "/api/v1/state"),
          ("local health", "127.0.0.1", "/api/v1/health"), ("local admin", "127.0.0.1", "/api/v1/tokens"),
          ("newcomer health", "127.0.200.1", "/api/v1/health")]


def probe(src: str, port: int, tls: bool, path: str, limit: float) -> bool:
    """One GET from src; true when its status line came within limit seconds
    (connecting and any handshake included)."""
    deadline = time.monotonic() + limit
    s = connect(src, port, limit)
    if s is None:
        return False
    try:
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s.settimeout(max(0.01, deadline - time.monotonic()))
            s = ctx.wrap_socket(s)
        s.settimeout(max(0.01, deadline - time.monotonic()))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        got = b""
        while b"\r\n" not in got and time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            data = s.recv(512)
            if not data:
                break
            got += data
        return got.startswith(b"HTTP/1.1 ") and time.monotonic() <= deadline
    except (OSError, ssl.SSLError):
        return False
    finally:
        s.close()


def hold_and_reconnect(port: int, addresses: int, per_address: int, stop, held, reconnects) -> None:
    """The attackers of lockout: holds per_address idle connections from each
    address and opens a new one whenever the server closes one."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()

    def open_one(src: str) -> None:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((src, 0))
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_READ, src)
            held.value += 1
        except OSError:
            s.close()

    for i in range(addresses):
        for _ in range(per_address):
            open_one(source(i))
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                continue
            sel.unregister(s)
            s.close()
            held.value -= 1
            reconnects.value += 1
            open_one(key.data)


def lockout(port: int, addresses: int, per_address: int, tls: bool) -> dict:
    """Runs the attackers (hold_and_reconnect) in a process of their own, as
    another machine would, while PROBES run 25 rounds, 0.1 s apart; counts
    the answers that came within 1 s."""
    stop = multiprocessing.Event()
    held = multiprocessing.Value("i", 0, lock=False)
    reconnects = multiprocessing.Value("i", 0, lock=False)
    attackers = multiprocessing.Process(target=hold_and_reconnect,
                                        args=(port, addresses, per_address, stop, held, reconnects))
    attackers.start()
    try:
        # Probing starts once the attackers hold what unknown sources may and
        # the server has begun closing their idle connections.
        deadline = time.monotonic() + 30
        while reconnects.value < addresses and time.monotonic() < deadline:
            time.sleep(0.05)
        answered = {name: 0 for name, _, _ in PROBES}
        rounds = 25
        for _ in range(rounds):
            for name, src, path in PROBES:
                if probe(src, port, tls, path, 1.0):
                    answered[name] += 1
            time.sleep(0.1)
    finally:
        stop.set()
        attackers.join(timeout=30)
    return {"rounds": rounds, "answered_within_1s": answered, "held": held.value, "reconnects": reconnects.value}


def main() -> None:
    what, args = sys.argv[1], sys.argv[2:]
    if what == "held-bodies":
        out = held_bodies(int(args[0]), int(args[1]), int(args[2]), int(args[3]), float(args[4]))
    elif what == "dense-bodies":
        out = dense_bodies(int(args[0]), int(args[1]), int(args[2]))
    elif what == "tls-flood":
        out = tls_flood(int(args[0]), int(args[1]), int(args[2]))
    elif what == "lockout":
        out = lockout(int(args[0]), int(args[1]), int(args[2]), args[3] == "1")
    else:
        raise SystemExit(f"unknown client {what!r}")
    print(json.dumps(out))


if __name__ == "__main__":
    main()
