#!/usr/bin/env bash
# Wall time of `meshkeep token list`, `client list`, `node list` and `node
# status` against a daemon holding 1000 tokens, 1000 clients and 1000 nodes,
# side by side with curl fetching the same endpoint with the same header.
#
# Usage (root): bench/admin_cli_bench.sh [path/to/meshkeep]
#   ROUNDS=50 TOKENS=1000 CLIENTS=1000 NODES=1000
#
# Everything runs in a private network and mount namespace: only loopback
# exists, /etc is an overlay whose changes are thrown away, /run is a private
# tmpfs for wireguard-go's socket. Rounds alternate the two programs so that
# a change of the machine's load hits both alike; the figures are medians.
# Every process started here is ended by its PID.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-${MESHKEEP_BIN:-$here/../build/meshkeep}}
bin=$(realpath "$bin")
: "${ROUNDS:=50}" "${TOKENS:=1000}" "${CLIENTS:=1000}" "${NODES:=1000}"

if [ "${MESHKEEP_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "admin_cli_bench: needs root" >&2; exit 1; }
  for t in unshare wireguard-go wg ip curl python3; do
    command -v "$t" >/dev/null || { echo "admin_cli_bench: $t is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  work=$(mktemp -d /tmp/meshkeep-admin-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  MESHKEEP_BENCH_INSIDE=1 WORK=$work ROUNDS=$ROUNDS TOKENS=$TOKENS CLIENTS=$CLIENTS NODES=$NODES \
    unshare --net --mount --propagation private bash "$0" "$bin"
  exit $?
fi

# ---- inside the namespaces ----
# shellcheck source=bench/namespace_lib.sh
. "$here/namespace_lib.sh"
bench_private_host

"$bin" init --network-name bench --network-cidr 10.80.0.0/16 >/dev/null
# Tokens and clients as the admin API makes them; the clients are attached
# to a node that does not exist, so this node's interface does not carry
# them as peers (the other nodes are its peers: the daemon's first answer
# waits for them).
python3 - "$TOKENS" "$CLIENTS" <<'EOF'
import base64, datetime, ipaddress, json, secrets, sys
tokens, clients = int(sys.argv[1]), int(sys.argv[2])
p = "/etc/meshkeep/state.json"
s = json.load(open(p))
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
zero = "0001-01-01T00:00:00Z"
me = next(iter(s["nodes"]))
for i in range(tokens - len(s["tokens"])):
    t = secrets.token_hex(16)
    s["tokens"][t] = {"id": t, "created_at": now, "expires_at": zero, "used_at": now if i % 3 == 0 else zero,
                      "revoked_at": now if i % 5 == 0 else zero, "issued_by_node_id": me}
hosts = ipaddress.ip_network(s["cluster"]["network_cidr"]).hosts()
next(hosts)
for i in range(clients):
    c = secrets.token_hex(16)
    ip = str(next(hosts))
    s["clients"][c] = {"id": c, "name": f"client-{i:04d}",
                       "wg_public_key": base64.b64encode(secrets.token_bytes(32)).decode(),
                       "assigned_ip": ip, "allowed_ips": [ip + "/32"], "created_at": now,
                       "attached_node_id": secrets.token_hex(16)}
json.dump(s, open(p, "w"), indent=2)
EOF
# The other nodes take the addresses after the clients'.
python3 "$here/gen_state.py" /etc/meshkeep/state.json "$NODES"
token=$(python3 -c 'import json; print(json.load(open("/etc/meshkeep/config.json"))["admin_token"])')

bench_start_wireguard
bench_start_daemon

# Both programs are started the same way, from one timer process, with
# their output thrown away.
python3 - "$bin" "$token" "$ROUNDS" <<'EOF'
import resource, statistics, subprocess, sys, time
bin, token, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
url = "http://127.0.0.1:51821"
pairs = {
    "token list": ([bin, "token", "list"],
                   ["curl", "-sS", "-H", f"X-Admin-Token: {token}", url + "/api/v1/tokens"]),
    "client list": ([bin, "client", "list"],
                    ["curl", "-sS", "-H", f"X-Admin-Token: {token}", url + "/api/v1/clients"]),
    "node list": ([bin, "node", "list"],
                  ["curl", "-sS", "-H", f"X-Admin-Token: {token}", url + "/api/v1/nodes"]),
    "node status": ([bin, "node", "status"],
                    ["curl", "-sS", "-H", f"X-Admin-Token: {token}", url + "/api/v1/nodes"]),
}

def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

def timed(argv):
    """Wall time and CPU time (user + system) of one run."""
    c, t = cpu(), time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dt, dc = time.perf_counter() - t, cpu() - c
    if r.returncode != 0:
        sys.exit(f"{argv}: exit {r.returncode}: {r.stderr.decode()}")
    return dt, dc, len(r.stdout)

print("| command | wall: meshkeep | wall: curl | ratio | CPU: meshkeep | CPU: curl | ratio | output (meshkeep / curl) |")
print("|---|---|---|---|---|---|---|---|")
for name, (cli, curl) in pairs.items():
    timed(cli), timed(curl)  # warm the page cache
    wa, wb, ca, cb = [], [], [], []
    for _ in range(rounds):
        dt, dc, cli_bytes = timed(cli); wa.append(dt); ca.append(dc)
        dt, dc, curl_bytes = timed(curl); wb.append(dt); cb.append(dc)
    m = [statistics.median(x) * 1000 for x in (wa, wb, ca, cb)]
    print(f"| {name} | {m[0]:.1f} ms | {m[1]:.1f} ms | {m[0] / m[1]:.2f} | {m[2]:.1f} ms | {m[3]:.1f} ms | "
          f"{m[2] / m[3]:.2f} | {cli_bytes} B / {curl_bytes} B |")
EOF
