#!/usr/bin/env bash
# HTTP API throughput and idle memory of the daemon holding a 1000-node
# state, side by side with nginx serving the same bytes as static files.
#
# Usage (root): bench/http_bench.sh [path/to/meshkeep]
#   DURATION=10s CONNECTIONS=32 THREADS=2 NODES=1000 SWEEP="8 32 64 128"
#   CROWD=1000 CROWD_SOURCES=20 LOAD=build/bench/http_load
# The crowd runs use our own load client (http_load): CROWD keep-alive
# connections spread over CROWD_SOURCES loopback source addresses.
#
# Everything runs in a private network and mount namespace: only loopback
# exists, /etc is an overlay whose changes are thrown away, /run is a private
# tmpfs for wireguard-go's socket. The daemon configures a real userspace
# WireGuard interface with all its peers before it serves, as in production.
# Every process started here is ended by its PID.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-${MESHKEEP_BIN:-$here/../build/meshkeep}}
bin=$(realpath "$bin")
: "${DURATION:=10s}" "${CONNECTIONS:=32}" "${THREADS:=2}" "${NODES:=1000}" "${SWEEP:=}"
: "${CROWD:=1000}" "${CROWD_SOURCES:=20}" "${LOAD:=$(dirname "$bin")/bench/http_load}"

if [ "${MESHKEEP_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "http_bench: needs root" >&2; exit 1; }
  for t in unshare wireguard-go wg ip curl wrk nginx python3 awk; do
    command -v "$t" >/dev/null || { echo "http_bench: $t is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  work=$(mktemp -d /tmp/meshkeep-http-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  LOAD=$(realpath "$LOAD") MESHKEEP_BENCH_INSIDE=1 WORK=$work unshare --net --mount --propagation private bash "$0" "$bin"
  exit $?
fi

# ---- inside the namespaces ----
# shellcheck source=bench/namespace_lib.sh
. "$here/namespace_lib.sh"
bench_private_host
mkdir -p "$WORK/www/api/v1"

"$bin" init --network-name bench --network-cidr 10.80.0.0/16 >/dev/null
python3 "$here/gen_state.py" /etc/meshkeep/state.json "$NODES"
python3 - <<'EOF'
import json
p = "/etc/meshkeep/config.json"
c = json.load(open(p))
c["state_access"] = "any"
c["api_listen"] = "127.0.0.1:51821"
json.dump(c, open(p, "w"), indent=2)
EOF

bench_start_wireguard

start=$(date +%s.%N)
bench_start_daemon
ready=$(date +%s.%N)
peers=$(wg show meshkeep0 peers | wc -l)
sleep 2
rss_idle=$(awk '/^VmRSS/ {print $2}' "/proc/$daemon/status")
threads_idle=$(awk '/^Threads/ {print $2}' "/proc/$daemon/status")

curl -sf -o "$WORK/www/api/v1/health" http://127.0.0.1:51821/api/v1/health
curl -sf -o "$WORK/www/api/v1/state" http://127.0.0.1:51821/api/v1/state
state_bytes=$(stat -c %s "$WORK/www/api/v1/state")

cat >"$WORK/nginx.conf" <<EOF
user root;
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  # As the daemon: no limit on requests per keep-alive connection.
  keepalive_requests 1000000;
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
  server {
    listen 127.0.0.1:8080;
    root $WORK/www;
  }
}
EOF
nginx -p "$WORK" -e "$WORK/nginx-error.log" -c "$WORK/nginx.conf" -g 'daemon off;' &
pids+=($!)
until curl -sf -o /dev/null http://127.0.0.1:8080/api/v1/health; do sleep 0.05; done

# "Requests/sec" and the 99th percentile latency of one wrk run.
run_wrk() {
  local url=$1 conns=$2 out
  out=$(wrk -t"$THREADS" -c"$conns" -d"$DURATION" --latency "$url")
  local rps p99 errors
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' | paste -sd ';' - || true)
  printf '%s %s %s\n' "$rps" "$p99" "${errors:-none}"
}

printf 'nodes=%s peers_configured=%s state_bytes=%s startup_to_ready=%.2fs\n' \
  "$NODES" "$peers" "$state_bytes" "$(awk "BEGIN {print $ready - $start}")"
printf 'daemon idle: VmRSS=%s kB threads=%s\n' "$rss_idle" "$threads_idle"
printf '%-8s %-7s %5s %12s %10s  %s\n' server path conns req/s p99 errors
for path in health state; do
  for server in daemon nginx; do
    port=51821
    [ "$server" = nginx ] && port=8080
    read -r rps p99 errors < <(run_wrk "http://127.0.0.1:$port/api/v1/$path" "$CONNECTIONS")
    printf '%-8s %-7s %5s %12s %10s  %s\n' "$server" "$path" "$CONNECTIONS" "$rps" "$p99" "$errors"
  done
done
for conns in $SWEEP; do
  read -r rps p99 errors < <(run_wrk "http://127.0.0.1:51821/api/v1/health" "$conns")
  printf '%-8s %-7s %5s %12s %10s  %s\n' daemon health "$conns" "$rps" "$p99" "$errors"
done
rss_after=$(awk '/^VmRSS/ {print $2}' "/proc/$daemon/status")
printf 'daemon after the load: VmRSS=%s kB\n' "$rss_after"

# A crowd of keep-alive clients from many addresses (wrk uses one), against
# the daemon and then nginx, so the machine's own floor shows beside ours.
if [ -x "$LOAD" ]; then
  echo "crowd, daemon:"
  "$LOAD" 51821 /api/v1/health "$CROWD" "$CROWD_SOURCES" "${DURATION%s}"
  echo "crowd, nginx:"
  "$LOAD" 8080 /api/v1/health "$CROWD" "$CROWD_SOURCES" "${DURATION%s}"
else
  echo "http_bench: $LOAD missing (cmake --build build --target http_load): crowd run skipped" >&2
fi

# Resident memory with CROWD idle connections open (held for 3 s, inside the
# 5 s the daemon gives a connection to start a request).
python3 - "$CROWD" "$CROWD_SOURCES" >"$WORK/idle.out" <<'EOF2' &
import socket, sys, time
n, sources = int(sys.argv[1]), int(sys.argv[2])
socks = []
for i in range(n):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i % sources), 0))
    s.connect(("127.0.0.1", 51821))
    socks.append(s)
print("ready", flush=True)
time.sleep(3)
EOF2
holder=$!
pids+=("$holder")
until grep -q ready "$WORK/idle.out" 2>/dev/null; do kill -0 "$holder" 2>/dev/null || break; sleep 0.05; done
sleep 1
printf 'daemon with %s idle connections: VmRSS=%s kB (peak VmHWM=%s kB)\n' "$CROWD" \
  "$(awk '/^VmRSS/ {print $2}' "/proc/$daemon/status")" "$(awk '/^VmHWM/ {print $2}' "/proc/$daemon/status")"
wait "$holder" || true
