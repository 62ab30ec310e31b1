#!/bin/bash
# Bulk TCP through wireguard-go into our node, against the same through two wireguard-go.
#
#   sudo bench/interop/run.sh [BUILD_DIR] [SECONDS_PER_TRANSFER]
#
# Two network namespaces joined by a veth pair: "edge" holds wireguard-go and the kernel-side
# client (tcp_bulk.py); "host" holds either (a) interop_node_bench, our node with a sink and a
# source on its own stack, or (b) a second wireguard-go with tcp_bulk.py on the kernel's stack.
# Each case moves data for SECONDS (default 6) with 1 and 8 connections, edge to host
# (upload) and host to edge (download). Prints MB/s and the CPU of each process (100% = one
# core). Both wireguard-go are Debian 13's (third_party/wireguard-go-13, from
# scripts/install-deps) unless WIREGUARD_GO names another (WIREGUARD_GO=/usr/bin/wireguard-go:
# Debian 12's); the first line names it. Needs root, wg, ip and python3. Everything it makes is
# removed on exit.
set -euo pipefail

BUILD=${1:-build}
SECS=${2:-6}
HERE=$(cd "$(dirname "$0")" && pwd)
NODE_BIN=$BUILD/bench/interop/interop_node_bench
PY=/usr/bin/python3
BULK=$HERE/tcp_bulk.py
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$NODE_BIN" ] || { echo "build $NODE_BIN first (cmake --build $BUILD --target interop_node_bench)" >&2; exit 1; }
# shellcheck source=bench/common.sh
source "$HERE/../common.sh"
problem=$(wg_go_problem)
[ -z "$problem" ] || { echo "$problem" >&2; exit 1; }

ID=$$
E=hbxbe$ID H=hbxbh$ID
TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do timeout 5 tail --pid="$p" -f /dev/null 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done
  ip netns del $E 2>/dev/null || true
  ip netns del $H 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

ip netns add $E
ip netns add $H
ip link add hbxbve$ID type veth peer name hbxbvh$ID
ip link set hbxbve$ID netns $E
ip link set hbxbvh$ID netns $H
ip -n $E addr add 10.216.0.1/30 dev hbxbve$ID
ip -n $H addr add 10.216.0.2/30 dev hbxbvh$ID
for n in $E $H; do ip -n $n link set lo up; done
ip -n $E link set hbxbve$ID up
ip -n $H link set hbxbvh$ID up

wg genkey >"$TMP/e.key"
wg genkey >"$TMP/h.key"
chmod 600 "$TMP"/*.key
EPUB=$(wg pubkey <"$TMP/e.key")
HPUB=$(wg pubkey <"$TMP/h.key")

# Starts wireguard-go in namespace $1 as interface $2 (address $3, port $4, key $5) with the
# peer $6 (allowed $7, endpoint $8). Prints its pid.
start_wg() {
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 "$WG_GO" -f "$2" >"$TMP/$2.log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do ip -n "$1" link show "$2" >/dev/null 2>&1 && break; sleep 0.05; done
  ip netns exec "$1" wg set "$2" listen-port "$4" private-key "$5" peer "$6" allowed-ips "$7" endpoint "$8"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$1" link set "$2" up
  echo "$pid"
}

ticks() { awk '{print $14+$15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
HZ=$(getconf CLK_TCK)

# Runs one transfer: port $1 (5201 upload, 5202 download), $2 connections. Appends a row.
transfer() {
  local port=$1 conns=$2 dir=up
  [ "$port" = 5202 ] && dir=down
  local before=() p
  for p in "${WATCH[@]}"; do before+=("$(ticks "$p")"); done
  local t0 t1 out
  t0=$(date +%s.%N)
  ip netns exec $E $PY "$BULK" client 10.216.1.2 "$port" "$conns" "$SECS" >"$TMP/out" &
  local cpid=$!
  wait $cpid
  t1=$(date +%s.%N)
  out=$(cat "$TMP/out")
  local cpu=" client=$(echo "$out" | awk '{print $3}')%" i=0
  for p in "${WATCH[@]}"; do
    local after; after=$(ticks "$p")
    cpu+=$(awk -v a="$after" -v b="${before[$i]}" -v hz="$HZ" -v t0="$t0" -v t1="$t1" \
      'BEGIN{printf " %s=%.0f%%", "'"${NAMES[$i]}"'", (a-b)/hz/(t1-t0)*100}')
    i=$((i+1))
  done
  printf "| %-32s | %-4s | %5d | %8s |%s |\n" "$CASE" "$dir" "$conns" "$(echo "$out" | awk '{print $2}')" "$cpu"
}

run_case() {
  for port in 5201 5202; do
    for conns in 1 8; do transfer $port $conns; done
  done
}

EWG=$(start_wg $E hbxbwe$ID 10.216.1.1/24 51820 "$TMP/e.key" "$HPUB" 10.216.1.2/32 10.216.0.2:51821)
PIDS+=("$EWG")

echo "wireguard-go (the edge's and (b)'s host's): $(wg_go_describe); $(nproc) cores"
echo
echo "| case                             | dir  | conns |     MB/s | CPU (100% = one core) |"
echo "|----------------------------------|------|-------|----------|-----------------------|"

# (a) our node in the host namespace.
ip netns exec $H "$NODE_BIN" "$(cat "$TMP/h.key")" 10.216.1.2 51821 "$EPUB" 10.216.1.1 10.216.0.1:51820 \
  >"$TMP/node.out" 2>"$TMP/node.err" &
NODE=$!
PIDS+=("$NODE")
for _ in $(seq 100); do grep -q ready "$TMP/node.out" 2>/dev/null && break; sleep 0.05; done
# The first handshake, before anything is timed.
for _ in $(seq 50); do ip netns exec $E ping -c1 -W1 10.216.1.2 >/dev/null 2>&1 && break
  ip netns exec $E $PY -c 'import socket; socket.create_connection(("10.216.1.2", 5201), timeout=1).close()' \
    2>/dev/null && break; sleep 0.1; done
CASE="(a) wireguard-go -> our node"
WATCH=("$EWG" "$NODE") NAMES=("edge-wg-go" "our-node")
run_case
kill "$NODE"; wait "$NODE" 2>/dev/null || true

# (b) a second wireguard-go with the kernel's stack in the host namespace.
HWG=$(start_wg $H hbxbwh$ID 10.216.1.2/24 51821 "$TMP/h.key" "$EPUB" 10.216.1.1/32 10.216.0.1:51820)
PIDS+=("$HWG")
ip netns exec $H $PY "$BULK" server 10.216.1.2 >"$TMP/srv.out" 2>&1 &
SRV=$!
PIDS+=("$SRV")
for _ in $(seq 100); do grep -q ready "$TMP/srv.out" 2>/dev/null && break; sleep 0.05; done
ip netns exec $E ping -c1 -W2 10.216.1.2 >/dev/null 2>&1 || true
CASE="(b) wireguard-go -> wireguard-go"
WATCH=("$EWG" "$HWG" "$SRV") NAMES=("edge-wg-go" "host-wg-go" "host-py-server")
run_case
[ -s "$TMP/node.err" ] && { echo; echo "our node logged:"; head -5 "$TMP/node.err"; }
exit 0
