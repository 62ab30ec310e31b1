#!/bin/bash
# The agent's resident memory through bulk transfers over the impaired path and after them.
#
#   sudo bench/e2e/idle_memory.sh [BUILD_DIR] [SECONDS] [IDLE_SECONDS] [LOSS]
#
# The namespaces, the wireguard-go edge, the panel stand-in and `harbrix-agent run` of case (a20)
# of run.sh (bench/e2e/netns.sh), with e2e_impair between edge and agent (10 ms each way, LOSS
# dropped, default 0.001). Then six bulk transfers of SECONDS (default 8) each: up 1, up 8,
# down 1, down 8, up 8, down 8 connections, and IDLE_SECONDS (default 120) without traffic. It
# prints the agent's VmRSS (kB), threads and descriptors before, after each transfer, the peak
# (sampled every half second), and every 30 s of the quiet time. Everything it makes is removed
# on exit; every wait is bounded.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-8}
IDLE=${3:-120}
LOSS=${4:-0.001}
HERE=$(cd "$(dirname "$0")" && pwd)
AGENT=$BUILD/harbrix-agent
STANDIN=$BUILD/tools/panel-standin/harbrix-panel-standin
LOAD=$BUILD/bench/e2e/e2e_load
IMPAIR=$BUILD/bench/e2e/e2e_impair
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for b in "$AGENT" "$STANDIN" "$LOAD" "$IMPAIR"; do
  [ -x "$b" ] || { echo "build $b first: cmake --build $BUILD --target harbrix-agent harbrix-panel-standin e2e_load e2e_impair" >&2; exit 1; }
done

SVC=7000 TUN=8000 RELAY_A=51900 RELAY_B=51901
SERVICES=(tcp:$TUN:$SVC:sink tcp:$((TUN + 1)):$((SVC + 1)):source tcp:$((TUN + 2)):$((SVC + 2)):ping)
# shellcheck source=bench/e2e/netns.sh
source "$HERE/netns.sh"
tunnel_ready() {
  for _ in $(seq 20); do
    ip netns exec $E timeout 5 "$LOAD" rate $HT $((TUN + 2)) 1 0.2 2>/dev/null | awk '$5 > 0 {ok=1} END{exit !ok}' && return 0
    sleep 0.5
  done
  return 1
}

netns_setup "10000 49999"
ip netns exec $H "$LOAD" serve $SVC >"$TMP/serve.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/serve.log" 50 ready
start_edge
ip netns exec $E "$IMPAIR" relay 127.0.0.1:$RELAY_A 127.0.0.1:51820 $EV:$RELAY_B - 10 "$LOSS" >"$TMP/relay.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/relay.log" 50 ready
start_agent $EV:$RELAY_B 127.0.0.1:$RELAY_A

rss() { awk '/^VmRSS:/{print $2}' /proc/"$AGENTPID"/status; }
state() { echo "rss_kb=$(rss) threads=$(ls /proc/"$AGENTPID"/task | wc -l) fds=$(ls /proc/"$AGENTPID"/fd | wc -l)"; }
echo "before: $(state)"
( for _ in $(seq $((SECS * 2 * 6 + 240))); do rss >>"$TMP/samples" 2>/dev/null || exit 0; sleep 0.5; done ) &
SAMPLER=$!
PIDS+=("$SAMPLER")
for t in "up 1" "up 8" "down 1" "down 8" "up 8" "down 8"; do
  dir=${t% *} conns=${t#* } port=$TUN
  [ "$dir" = up ] || port=$((TUN + 1))
  out=$(ip netns exec $E timeout $((SECS * 2 + 60)) "$LOAD" bulk "$dir" $HT $port "$conns" "$SECS" 2>>"$TMP/client.err" || true)
  echo "  ${out:-failed}   $(state)"
done
stop_tree "$SAMPLER"
forget "$SAMPLER"
echo "peak: rss_kb=$(sort -n "$TMP/samples" | tail -n1)"
echo "after the transfers: $(state)"
for s in $(seq "$IDLE"); do
  sleep 1
  [ $((s % 30)) != 0 ] || echo "quiet ${s}s: $(state)"
done
