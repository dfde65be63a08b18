# Shared by the benchmark scripts once they run inside their private network
# and mount namespaces (unshare --net --mount): a throw-away /etc and /run,
# and one meshkeep node (wireguard-go plus the daemon) on loopback. Every
# process started here is ended by its PID when the script exits.
# Needs: $WORK (a scratch directory), $bin (the meshkeep binary).

pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap bench_cleanup EXIT

# /etc becomes an overlay whose changes are thrown away, /run a private tmpfs
# for wireguard-go's control socket and the daemon's lock.
bench_private_host() {
  mkdir -p "$WORK/upper" "$WORK/ovl-work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$WORK/upper,workdir=$WORK/ovl-work" /etc
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/wireguard
  ip link set lo up
}

# wireguard-go for meshkeep0, once its control socket exists.
bench_start_wireguard() {
  wireguard-go -f meshkeep0 >"$WORK/wireguard-go.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -S /run/wireguard/meshkeep0.sock ] && break; sleep 0.05; done
}

# The daemon, once it answers health; its PID is left in $daemon.
bench_start_daemon() {
  "$bin" daemon >"$WORK/daemon.log" 2>&1 &
  daemon=$!
  pids+=("$daemon")
  until curl -sf -o /dev/null http://127.0.0.1:51821/api/v1/health; do
    kill -0 "$daemon" 2>/dev/null || { cat "$WORK/daemon.log" >&2; exit 1; }
    sleep 0.05
  done
}
