#!/usr/bin/env bash
# A three-node meshkeep cluster on this machine, from nothing to traffic
# through the tunnels, then torn down again.
#
#   scripts/demo.sh          install, build, run the demo, tear down
#   scripts/demo.sh --keep   leave the cluster running to explore it
#   scripts/demo.sh --down   tear down a cluster left by --keep
#
# Each node lives in its own network namespace (mk-n1-demo .. mk-n3-demo)
# wired to a bridge in mk-hub-demo, with underlay addresses 192.0.2.1-3 that
# exist only inside those namespaces; the host's own network is not touched.
# Per node, a "node shell" holds a private mount namespace with its own /run
# (for wireguard-go's control socket and the daemon's lock) and its own
# /etc/meshkeep (an overlay over /etc, so nothing is written into the host's
# /etc), and a UTS namespace with its own host name (node1 .. node3); every
# command of the node runs in it through nsenter.
#
# One demo at a time: a running demo holds a lock, and a cluster left by
# --keep stays until --down; a second run refuses instead of tearing down
# someone else's cluster. WireGuard interfaces come from
# wireguard-go, since the kernel may lack the module.
#
# Run as root on Debian 12. MESHKEEP_BUILD_DIR overrides the build directory
# (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

TAG=demo
HUB=mk-hub-$TAG
NODES=(1 2 3)
WORK=/tmp/meshkeep-$TAG
LOCK=/tmp/meshkeep-$TAG.lock
BUILD=${MESHKEEP_BUILD_DIR:-build}
CIDR=10.99.0.0/24
API_PORT=51821
TLS_PORT=51822
GOSSIP_INTERVAL=2s

if [ -t 1 ]; then BOLD=$'\e[1m'; RESET=$'\e[0m'; else BOLD=; RESET=; fi

step() { printf '\n%s==> %s%s\n' "$BOLD" "$*" "$RESET"; }
note() { printf '    %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

netns_of() { echo "mk-n$1-$TAG"; }
shell_pid_of() { cat "$WORK/n$1/shell.pid"; }

# Runs a command inside node $1's namespaces.
in_node() {
  local n=$1
  shift
  nsenter -t "$(shell_pid_of "$n")" -m -n -u "$@"
}

# Like in_node, but first shows the command as the node's prompt.
show_in_node() {
  local n=$1
  shift
  printf '[node %s]$ %s\n' "$n" "$*" | sed "s|$BIN|meshkeep|"
  in_node "$n" "$@"
}

# Remembers a process we started, with the name it must still have when
# we come to stop it (a recycled PID is left alone).
record_pid() { echo "$1 $2" >>"$WORK/pids"; }

# SIGTERM, then SIGKILL after 5 s. Fails when the process was not (or no
# longer) ours to stop.
stop_pid() {
  local pid=$1 comm=$2
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 1
  kill -TERM "$pid" 2>/dev/null || return 1
  for _ in $(seq 50); do
    [ -d "/proc/$pid" ] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# Held for the whole run (and by --down): two demos never work on the same
# namespaces at once.
# The processes a demo leaves running do not inherit it (9>&-), so a kept
# cluster does not keep the lock.
take_demo_lock() {
  exec 9>>"$LOCK"
  flock -n 9 || die "another demo is running right now (lock $LOCK); wait for it to finish"
}

netns_exists() { ip netns list 2>/dev/null | awk '{print $1}' | grep -qxF "$1"; }

teardown() {
  local stopped=0 deleted=() pid comm ns
  if [ -f "$WORK/pids" ]; then
    # Newest first: daemons, then wireguard-go, then the node shells.
    while read -r pid comm; do
      if stop_pid "$pid" "$comm"; then stopped=$((stopped + 1)); fi
    done < <(tac "$WORK/pids")
  fi
  for ns in $(for n in "${NODES[@]}"; do netns_of "$n"; done) "$HUB"; do
    if netns_exists "$ns"; then
      # Anything still inside a demo namespace was started by the demo
      # (a lost PID file, an interrupted start).
      for pid in $(ip netns pids "$ns"); do
        if stop_pid "$pid" "$(cat "/proc/$pid/comm" 2>/dev/null)"; then stopped=$((stopped + 1)); fi
      done
      ip netns del "$ns"
      deleted+=("$ns")
    fi
  done
  rm -rf "$WORK"
  echo "Stopped $stopped processes; deleted namespaces: ${deleted[*]:-none}"
}

show_logs() {
  local f
  for f in "$WORK"/n*/*.log; do
    [ -s "$f" ] || continue
    echo "--- ${f#"$WORK"/} (last lines) ---"
    tail -n 20 "$f"
  done
}

on_exit() {
  local rc=$?
  trap - EXIT INT TERM
  if [ "$rc" -eq 130 ] || [ "$rc" -eq 143 ]; then
    printf '\ndemo: interrupted\n' >&2
  elif [ "$rc" -ne 0 ]; then
    printf '\ndemo: failed (exit %s); logs of the nodes:\n' "$rc" >&2
    show_logs >&2 || true
  fi
  if [ "$KEEP_RUNNING" = 1 ]; then exit "$rc"; fi
  step "Tearing down"
  teardown
  exit "$rc"
}

# ---- the underlay and the nodes ----

make_underlay() {
  ip netns add "$HUB"
  ip -n "$HUB" link add br0 type bridge
  ip -n "$HUB" link set br0 up
}

make_node() {
  local n=$1 ns dir
  ns=$(netns_of "$n")
  dir=$WORK/n$n
  mkdir -m 0700 "$dir" "$dir/etc-meshkeep" "$dir/etc-overlay"
  ip netns add "$ns"
  # Both veth ends are born inside namespaces, so their names never meet the host's.
  ip -n "$HUB" link add "v$n" type veth peer name eth0 netns "$ns"
  ip -n "$HUB" link set "v$n" master br0 up
  ip -n "$ns" address add "192.0.2.$n/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up

  local script="
set -e
hostname node$n
mount -t tmpfs -o mode=0755 meshkeep-run /run
mkdir -m 0700 /run/wireguard
mount -t tmpfs -o mode=0700 meshkeep-etc $dir/etc-overlay
mkdir $dir/etc-overlay/upper $dir/etc-overlay/work
mount -t overlay meshkeep-etc -o lowerdir=/etc,upperdir=$dir/etc-overlay/upper,workdir=$dir/etc-overlay/work /etc
mkdir -p /etc/meshkeep
mount --bind $dir/etc-meshkeep /etc/meshkeep
echo \$\$ > $dir/shell.pid.tmp
mv $dir/shell.pid.tmp $dir/shell.pid
exec sleep infinity"
  ip netns exec "$ns" unshare --mount --uts --propagation private sh -c "$script" >"$dir/shell.log" 2>&1 9>&- &
  for _ in $(seq 100); do
    [ -s "$dir/shell.pid" ] && break
    kill -0 $! 2>/dev/null || die "node shell of node $n failed: $(cat "$dir/shell.log")"
    sleep 0.05
  done
  [ -s "$dir/shell.pid" ] || die "node shell of node $n did not come up"
  record_pid "$(shell_pid_of "$n")" sleep
  note "node $n: host name $(in_node "$n" hostname), namespace $ns, underlay 192.0.2.$n/24, node shell PID $(shell_pid_of "$n")"
}

# wireguard-go in the foreground, so its PID is ours to stop.
start_wireguard() {
  local n=$1 sock pid shell
  shell=$(shell_pid_of "$n")
  # Started directly, not through in_node: a backgrounded function would
  # run in a subshell, and $! would be that subshell's PID.
  nsenter -t "$shell" -m -n -u wireguard-go -f meshkeep0 >"$WORK/n$n/wireguard-go.log" 2>&1 9>&- &
  pid=$!
  record_pid "$pid" wireguard-go
  sock=/proc/$shell/root/run/wireguard/meshkeep0.sock
  for _ in $(seq 200); do
    [ -S "$sock" ] && break
    sleep 0.05
  done
  [ -S "$sock" ] || die "wireguard-go on node $n did not create meshkeep0"
  note "node $n: meshkeep0 created by wireguard-go (PID $pid)"
}

# A short gossip period lets changes reach every node within seconds.
set_gossip_interval() {
  python3 - "$WORK/n$1/etc-meshkeep/config.json" "$GOSSIP_INTERVAL" <<'EOF'
import json, os, sys
path, interval = sys.argv[1], sys.argv[2]
with open(path) as f:
    cfg = json.load(f)
cfg["gossip_interval"] = interval
tmp = path + ".tmp"
with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
    json.dump(cfg, f, indent=2)
os.replace(tmp, path)
EOF
}

start_daemon() {
  local n=$1 pid shell
  shell=$(shell_pid_of "$n")
  set_gossip_interval "$n"
  nsenter -t "$shell" -m -n -u "$BIN" daemon >"$WORK/n$n/daemon.log" 2>&1 9>&- &
  pid=$!
  record_pid "$pid" meshkeep
  for _ in $(seq 100); do
    if in_node "$n" curl -fsS --max-time 1 "http://127.0.0.1:$API_PORT/api/v1/health" >/dev/null 2>&1; then
      note "node $n: daemon up (PID $pid), log $WORK/n$n/daemon.log"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || die "daemon on node $n exited"
    sleep 0.2
  done
  die "daemon on node $n did not answer on port $API_PORT"
}

# ---- main ----

KEEP_RUNNING=0
KEEP=0
case "${1:-}" in
  "") ;;
  --keep) KEEP=1 ;;
  --down)
    [ "$(id -u)" -eq 0 ] || die "run as root"
    take_demo_lock
    teardown
    exit 0
    ;;
  -h | --help)
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *) die "unknown argument: $1 (use --keep, --down or --help)" ;;
esac

[ "$(id -u)" -eq 0 ] || die "run as root (namespaces and WireGuard need it)"

take_demo_lock
if [ -e "$WORK/kept" ]; then
  die "a demo cluster kept with --keep is running; look at it, or remove it with scripts/demo.sh --down"
fi
if [ -e "$WORK" ] || netns_exists "$HUB"; then
  # Nobody holds the lock and nothing was kept: left over by a run that died.
  step "Removing what an interrupted demo left behind"
  teardown
fi

step "Installing dependencies (scripts/install-deps.sh)"
bash scripts/install-deps.sh
note "all packages present"

step "Building meshkeep (cmake, $BUILD/; full log $BUILD/demo-build.log)"
mkdir -p "$BUILD"
# The build's own progress lines ("[ 42%] Building ...") show it is moving;
# everything else goes to the log.
if ! { cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$BUILD" -j"$(nproc)" --target meshkeep; } 2>&1 | tee "$BUILD/demo-build.log" |
  { grep --line-buffered -E '^\[ *[0-9]+%\]' || true; } | sed -u 's/^/    /'; then
  tail -n 40 "$BUILD/demo-build.log"
  die "build failed (full log: $BUILD/demo-build.log)"
fi
BIN=$(realpath "$BUILD/meshkeep")
note "built $BIN"

mkdir -m 0700 "$WORK"
: >"$WORK/pids"
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Creating the underlay: bridge br0 in $HUB, one namespace per node"
make_underlay
for n in "${NODES[@]}"; do make_node "$n"; done

step "Node 1: creating the cluster"
init_out=$(show_in_node 1 "$BIN" init --network-name demo --network-cidr "$CIDR" \
  --public-endpoint 192.0.2.1:51820)
echo "$init_out"
# The join command is printed with the token: the cluster authority's pin
# goes with it, so the new node talks TLS and checks who answers before it
# sends its token.
join2=$(sed -n 's/^Join-Command: meshkeep //p' <<<"$init_out")
[ -n "$join2" ] || die "init printed no join command"
step "Node 1: WireGuard interface and daemon"
start_wireguard 1
start_daemon 1

step "Node 1: a join token for node 3, through the admin API (TLS, trusted by the cluster's pin)"
token_out=$(show_in_node 1 "$BIN" token create --ttl 3600)
echo "$token_out"
join3=$(sed -n 's/^Join-Command: meshkeep //p' <<<"$token_out")
[ -n "$join3" ] || die "token create printed no join command"

join_node() {
  local n=$1 words
  read -ra words <<<"$2"
  step "Node $n: joining through node 1's TLS API over the underlay (192.0.2.1:$TLS_PORT), pinned"
  show_in_node "$n" "$BIN" "${words[@]}" --public-endpoint "192.0.2.$n:51820"
  step "Node $n: WireGuard interface and daemon"
  start_wireguard "$n"
  start_daemon "$n"
}
join_node 2 "$join2"
join_node 3 "$join3"

step "Overlay traffic: node 2 calls node 1's API at its overlay address, through the tunnel"
ok=0
for _ in $(seq 50); do
  if out=$(in_node 2 curl -fsS --max-time 2 "http://10.99.0.1:$API_PORT/api/v1/health" 2>&1); then
    ok=1
    break
  fi
  sleep 0.2
done
printf '[node 2]$ curl http://10.99.0.1:%s/api/v1/health\n' "$API_PORT"
[ "$ok" = 1 ] || die "node 2 cannot reach node 1 over the overlay: $out"
echo "$out"
node1_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["node_id"])' "$WORK/n1/etc-meshkeep/node.json")
grep -q "\"node_id\":\"$node1_id\"" <<<"$out" || die "the answer did not come from node 1"
note "answered by node 1 ($node1_id), over meshkeep0"
show_in_node 2 ip route get 10.99.0.1

step "Overlay traffic: node 3 calls node 1 the same way"
out=$(in_node 3 curl -fsS --max-time 5 --retry 5 --retry-all-errors --retry-delay 1 \
  "http://10.99.0.1:$API_PORT/api/v1/health")
printf '[node 3]$ curl http://10.99.0.1:%s/api/v1/health\n%s\n' "$API_PORT" "$out"

step "Waiting until every node has a WireGuard handshake with every other"
note "(nodes 2 and 3 learn of each other through gossip, within a gossip period of $GOSSIP_INTERVAL)"
overlay_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["wg_address"])' "$WORK/n$1/etc-meshkeep/node.json"; }
# Node n has a handshake with every other node: one peer per other node, each
# with a handshake time.
mesh_complete_on() {
  local n=$1 peers
  peers=$(in_node "$n" wg show meshkeep0 latest-handshakes 2>/dev/null | awk '$2 > 0' | wc -l)
  [ "$peers" -ge $((${#NODES[@]} - 1)) ]
}
deadline=$((SECONDS + 120))
while :; do
  missing=()
  for n in "${NODES[@]}"; do
    mesh_complete_on "$n" || missing+=("$n")
  done
  [ ${#missing[@]} -eq 0 ] && break
  [ "$SECONDS" -lt "$deadline" ] || die "no full mesh after 120 s (incomplete on node(s) ${missing[*]})"
  # Traffic to every other node starts a handshake as soon as the peer is known.
  for n in "${missing[@]}"; do
    for m in "${NODES[@]}"; do
      [ "$m" = "$n" ] && continue
      in_node "$n" curl -s -o /dev/null --max-time 1 "http://$(overlay_of "$m"):$API_PORT/api/v1/health" || true
    done
  done
  printf '    waiting for node(s) %s (%ss)\n' "${missing[*]}" "$((SECONDS - deadline + 120))"
  sleep 1
done
note "every node has a handshake with every other"

step "Node 1: the join tokens, both used by now"
show_in_node 1 "$BIN" token list

step "Node 3: the nodes, as node 3 sees them (last seen, age, health)"
show_in_node 3 "$BIN" node status

step "Node 2: a static client (a laptop) attached to node 2, and its WireGuard configuration"
note "(load it on the laptop with wg-quick, or add --qr to scan it with a phone)"
show_in_node 2 "$BIN" client create --name laptop
show_in_node 2 "$BIN" client list

for n in "${NODES[@]}"; do
  step "Node $n: wg show"
  show_in_node "$n" wg show meshkeep0
done

# How to look at node 1's status page from this host. The page answers
# only local and overlay addresses (admin_access), so the browser's requests
# are carried into node 1's namespace and arrive there from 127.0.0.1.
status_page_help() {
  local pid=$1
  step "Node 1's status page"
  note "check it answers: nsenter -t $pid -m -n curl -sI http://127.0.0.1:51821/ui/"
  note "open it in a browser on this host through a port forward (needs socat):"
  note "  socat TCP-LISTEN:8821,bind=127.0.0.1,fork,reuseaddr \\"
  note "    EXEC:'nsenter -t $pid -n socat STDIO TCP\\:127.0.0.1\\:51821'"
  note "  then http://127.0.0.1:8821/ui/ ; the admin token it asks for:"
  note "  nsenter -t $pid -m -n sed -n 's/.*\"admin_token\": \"\\(.*\\)\".*/\\1/p' /etc/meshkeep/config.json"
}

if [ "$KEEP" = 1 ]; then
  status_page_help "$(shell_pid_of 1)"
  KEEP_RUNNING=1
  : >"$WORK/kept"
  step "The cluster keeps running"
  for n in "${NODES[@]}"; do
    note "enter node $n:  nsenter -t $(shell_pid_of "$n") -m -n -u bash"
  done
  note "inside a node:  $BIN (lists the commands), wg show meshkeep0"
  note "files:          /etc/meshkeep inside a node; logs in $WORK/n<i>/"
  note "tear it down:   scripts/demo.sh --down"
  exit 0
fi

step "Demo complete: three nodes in a full WireGuard mesh, and HTTP over the overlay works"
note "run scripts/demo.sh --keep to keep the cluster, with node 1's status page at /ui/:"
note "  it then prints how to open the page from this host (a port forward into node 1)"
