#!/usr/bin/env bash
# Median time of one `POST /api/v1/clients` on a node whose interface holds
# 100 peers, over 200 sequential creates, next to one ConfigureInterface of
# the same size (bench/wg_bench) measured in the same run. Every create
# attaches the client to this node, so its interface grows by one peer per
# call (100 peers at the first, 299 at the last).
#
# Usage (root): bench/client_create_bench.sh [path/to/meshkeep] [path/to/wg_bench]
#   COUNT=200 PEERS=100
#
# Runs in a private network and mount namespace (only loopback; /etc is a
# throw-away overlay; /run a private tmpfs). Every process started here is
# ended by its PID.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-${MESHKEEP_BIN:-$here/../build/meshkeep}}")
wg_bench=$(realpath "${2:-$here/../build/bench/wg_bench}")
: "${COUNT:=200}" "${PEERS:=100}"

if [ "${MESHKEEP_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "client_create_bench: needs root" >&2; exit 1; }
  for t in unshare wireguard-go wg ip curl python3; do
    command -v "$t" >/dev/null || { echo "client_create_bench: $t is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  work=$(mktemp -d /tmp/meshkeep-create-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  MESHKEEP_BENCH_INSIDE=1 WORK=$work COUNT=$COUNT PEERS=$PEERS \
    unshare --net --mount --propagation private bash "$0" "$bin" "$wg_bench"
  status=$?
  # One ConfigureInterface of a 100-peer interface, for the ratio; it makes
  # its own namespaces.
  if [ -x "$wg_bench" ]; then "$wg_bench" 3; fi
  exit $status
fi

# ---- inside the namespaces ----
# shellcheck source=bench/namespace_lib.sh
. "$here/namespace_lib.sh"
bench_private_host

"$bin" init --network-name bench --network-cidr 10.80.0.0/16 >/dev/null
python3 "$here/gen_state.py" /etc/meshkeep/state.json "$((PEERS + 1))"
token=$(python3 -c 'import json; print(json.load(open("/etc/meshkeep/config.json"))["admin_token"])')

bench_start_wireguard
bench_start_daemon
echo "peers before: $(wg show meshkeep0 peers | wc -l)"

python3 - "$token" "$COUNT" <<'PYEOF'
import http.client, json, statistics, sys, time
token, count = sys.argv[1], int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", 51821, timeout=120)
times = []
for i in range(count):
    body = json.dumps({"name": f"bench-{i:04d}"})
    t = time.perf_counter()
    conn.request("POST", "/api/v1/clients", body=body,
                 headers={"X-Admin-Token": token, "Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    times.append(time.perf_counter() - t)
    if r.status != 200:
        sys.exit(f"create {i}: HTTP {r.status}")
ms = [t * 1000 for t in times]
print(f"{count} creates: median {statistics.median(ms):.1f} ms, first {ms[0]:.1f} ms, "
      f"last {ms[-1]:.1f} ms, total {sum(ms) / 1000:.1f} s")
PYEOF
echo "peers after: $(wg show meshkeep0 peers | wc -l)"
