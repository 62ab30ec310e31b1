#!/bin/bash
# The whole agent end to end, against what a root user would set up instead, and against the
# same transfers direct on loopback.
#
#   sudo bench/e2e/run.sh [BUILD_DIR] [SECONDS] [OUT_DIR]
#
# BUILD_DIR (default build) must hold harbrix-agent, the panel stand-in and bench/e2e's two
# programs; SECONDS (default 5) is the length of each transfer; results.md, results.png and the
# raw figures go to OUT_DIR (default BUILD_DIR/e2e-results). See bench/e2e/README.md.
#
# Two network namespaces joined by a veth pair: "edge" holds a wireguard-go edge and the
# clients; "host" holds the local services (e2e_load serve) and either
#   (a) harbrix-agent run, logged in to a panel stand-in on the host's loopback, or
#   (b) a second wireguard-go with socat relaying the tunnel ports to the same services;
#   (c) is the same client run in the host namespace straight at the services.
# (a) and (b) run once over the bare veth and once through e2e_impair (10 ms each way, 0.1 %
# loss). CASES="c a b a20 b20" (the default) chooses among the five. Everything made here is
# removed on exit, also on Ctrl-C; every wait is bounded.
set -euo pipefail

BUILD=${1:-build}
SECS=${2:-5}
CASES=" ${CASES:-c a b a20 b20} "   # a subset, for a quick look: CASES="a a20" bench/e2e/run.sh
want() { [[ $CASES == *" $1 "* ]]; }
TESTS=" ${TESTS:-up1 up8 down1 down8 rate1 rate8 udp64 udp1200 mem} "   # likewise: TESTS="up1 up8"
want_test() { [[ $TESTS == *" $1 "* ]]; }
OUT=${3:-$BUILD/e2e-results}
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$BUILD" && pwd)
AGENT=$BUILD/harbrix-agent
STANDIN=$BUILD/tools/panel-standin/harbrix-panel-standin
LOAD=$BUILD/bench/e2e/e2e_load
IMPAIR=$BUILD/bench/e2e/e2e_impair

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for t in wireguard-go wg ip socat python3; do
  command -v $t >/dev/null || { echo "$t is needed" >&2; exit 1; }
done
for b in "$AGENT" "$STANDIN" "$LOAD" "$IMPAIR"; do
  [ -x "$b" ] || { echo "build $b first: cmake --build $BUILD --target harbrix-agent harbrix-panel-standin e2e_load e2e_impair" >&2; exit 1; }
done
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

ID=$$
E=hbxee$ID H=hbxeh$ID
VE=hbxeve$ID VH=hbxevh$ID WE=hbxwe$ID WH=hbxwh$ID
EV=10.218.0.1 HV=10.218.0.2   # veth
ET=10.218.1.1 HT=10.218.1.2   # tunnel
SVC=7000                      # services on the host's 127.0.0.1: +0 sink, +1 source, +2 ping, +3 UDP sink
TUN=8000                      # the same on the tunnel address
PANEL_PORT=9080
RELAY_A=51900 RELAY_B=51901   # the impairment relay: edge side (loopback), host side (veth)
TMP=$(mktemp -d /tmp/hbx-e2ebench.XXXXXX)
PIDS=()
RESULTS=$TMP/results.tsv
: >"$RESULTS"

# Stops a process and everything it forked (socat's children), by process id only.
stop_tree() {
  local p=$1 kids
  kids=$(cat /proc/"$p"/task/*/children 2>/dev/null || true)
  kill "$p" 2>/dev/null || true
  for k in $kids; do kill "$k" 2>/dev/null || true; done
  for x in "$p" $kids; do
    for _ in $(seq 50); do kill -0 "$x" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$x" 2>/dev/null || true
  done
  wait "$p" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_tree "${PIDS[i]}"; done
  ip netns del $E 2>/dev/null || true
  ip netns del $H 2>/dev/null || true
  [ -z "$ALLOWED_CC" ] || sysctl -qw net.ipv4.tcp_allowed_congestion_control="$ALLOWED_CC"
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'echo "interrupted; cleaning up" >&2; exit 130' INT TERM

forget() {  # drops $1 from PIDS after it was stopped
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

# Waits up to $2 tenths of a second for file $1 to contain $3.
wait_for() {
  for _ in $(seq "$2"); do grep -q -- "$3" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "gave up waiting for \"$3\" in $1:" >&2
  tail -n 20 "$1" >&2 || true
  return 1
}

LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $LOAD0 ($(nproc) cores)"

# A namespace may only choose among the machine's allowed congestion controls: CC is added to
# them for the run and the list restored on exit.
ALLOWED_CC=
if [ -n "${CC:-}" ]; then
  ALLOWED_CC=$(sysctl -n net.ipv4.tcp_allowed_congestion_control)
  [[ " $ALLOWED_CC " == *" $CC "* ]] && ALLOWED_CC= ||
    sysctl -qw net.ipv4.tcp_allowed_congestion_control="$ALLOWED_CC $CC"
fi
ip netns add $E
ip netns add $H
ip link add $VE type veth peer name $VH
ip link set $VE netns $E
ip link set $VH netns $H
ip -n $E addr add $EV/30 dev $VE
ip -n $H addr add $HV/30 dev $VH
for n in $E $H; do
  ip -n $n link set lo up
  # Tens of thousands of short connections per run: a wide port range that stays below every
  # fixed port used here (a client's TIME_WAIT would block the next bind), and TIME_WAIT
  # reuse. These namespaces are ours alone.
  ip netns exec $n sysctl -qw net.ipv4.ip_local_port_range="10000 49999" net.ipv4.tcp_tw_reuse=1
  # The kernel's congestion control for (b) and (c): the machine's default unless CC is given
  # (Debian's own default is cubic; some machines set bbr).
  [ -z "${CC:-}" ] || ip netns exec $n sysctl -qw net.ipv4.tcp_congestion_control="$CC"
done
ip -n $E link set $VE up
ip -n $H link set $VH up
KERNEL_CC=$(ip netns exec $H sysctl -n net.ipv4.tcp_congestion_control)
echo "kernel TCP congestion control in the namespaces: $KERNEL_CC"

umask 077
wg genkey >"$TMP/edge.key"
wg genkey >"$TMP/host.key"
EPUB=$(wg pubkey <"$TMP/edge.key")
HPUB=$(wg pubkey <"$TMP/host.key")

# wireguard-go in namespace $1 as interface $2 with address $3, port $4, key $5. Sets $WGPID.
start_wg() {
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$2" >"$TMP/$2.log" 2>&1 &
  WGPID=$!
  PIDS+=("$WGPID")
  for _ in $(seq 100); do ip -n "$1" link show "$2" >/dev/null 2>&1 && break; sleep 0.05; done
  ip netns exec "$1" wg set "$2" listen-port "$4" private-key "$5"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$1" link set "$2" up
}

# The local services, shared by every case.
ip netns exec $H "$LOAD" serve $SVC >"$TMP/serve.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/serve.log" 50 ready

start_wg $E $WE $ET/24 51820 "$TMP/edge.key"
EWG=$WGPID

echo "impairment relay self-check on loopback:"
RELAY_CHECK=$("$IMPAIR" selftest 2)
echo "  $RELAY_CHECK"

# ---- CPU accounting --------------------------------------------------------------------------
HZ=$(getconf CLK_TCK)
# The children of the processes $@ (socat forks one per connection).
children() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/children 2>/dev/null || true; done
}
# /proc/PID/$1 of the processes $2..., concatenated by one cat; a process gone meanwhile is skipped.
files() {
  local f=$1 p paths=()
  shift
  for p in "$@"; do paths+=("/proc/$p/$f"); done
  [ ${#paths[@]} -gt 0 ] || return 0
  cat "${paths[@]}" 2>/dev/null || true
}
# Clock ticks (user+system) of the processes $@ and their children, living or already reaped
# (a reaped child's time is in its parent's cutime/cstime). One awk per group: with a thousand
# socat processes, a process per pid would take longer than the test.
ticks() {
  local own kids
  own=$(files stat "$@" | awk '{t += $14+$15+$16+$17} END{print t+0}')
  kids=$(files stat $(children "$@") | awk '{t += $14+$15} END{print t+0}')
  echo $((own + kids))
}
# Milliseconds the threads of $@ and of their living children spent runnable but waiting for a
# CPU (/proc/PID/task/TID/schedstat): on a shared machine, the part of a figure that is the
# machine's and not the program's.
runwait() {
  local p paths=()
  for p in "$@" $(children "$@"); do paths+=(/proc/"$p"/task/*/schedstat); done
  [ ${#paths[@]} -gt 0 ] || { echo 0; return; }
  { cat "${paths[@]}" 2>/dev/null || true; } | awk '{t += $2} END{printf "%.0f\n", t / 1e6}'
}
# Resident memory (kB) of $@ and their children: "RSS PSS".
memory() {
  files smaps_rollup "$@" $(children "$@") | awk '/^Rss:/{r += $2} /^Pss:/{s += $2} END{print r+0, s+0}'
}

# UDP datagrams the kernel of namespace $1 dropped because a socket's receive buffer was full
# (the WireGuard sockets, in practice).
rcvbuf_drops() {
  ip netns exec "$1" cat /proc/net/snmp |
    awk '$1 == "Udp:" && !n {for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") c = i; n = 1; next}
         $1 == "Udp:" && n {print $c + 0}'
}

# Packets the edge's tunnel interface dropped on the way to wireguard-go (its queue was full
# because wireguard-go did not read it in time).
tun_drops() {
  ip netns exec $E cat /sys/class/net/$WE/statistics/tx_dropped 2>/dev/null || echo 0
}

CASE= NS= HOSTSIDE=() RELAYPID=
# Runs one client command ($@) in namespace $NS and records:
#   case test <client's output fields> edge_cpu host_cpu relay_cpu edge_drops host_drops
#   edge_wait host_wait (CPU and waiting for a CPU in % of the test's time) edge_tun_drops
measure() {
  local test=$1; shift
  want_test "${test/udpok/udp}" || return 0
  local e0 h0 r0 e1 h1 r1 t0 t1 out
  local de0 dh0 de1 dh1 we0 wh0 we1 wh1 te0 te1
  de0=$(rcvbuf_drops $E) dh0=$(rcvbuf_drops $H) te0=$(tun_drops)
  we0=$(runwait $EWG) wh0=$(runwait "${HOSTSIDE[@]}")
  e0=$(ticks $EWG) h0=$(ticks "${HOSTSIDE[@]}")
  r0=0; [ -n "$RELAYPID" ] && r0=$(ticks $RELAYPID)
  t0=$(date +%s.%N)
  out=$(ip netns exec $NS timeout $((SECS * 2 + 60)) "$LOAD" "$@" 2>>"$TMP/client.err") || true
  t1=$(date +%s.%N)
  e1=$(ticks $EWG) h1=$(ticks "${HOSTSIDE[@]}")
  r1=0; [ -n "$RELAYPID" ] && r1=$(ticks $RELAYPID)
  we1=$(runwait $EWG) wh1=$(runwait "${HOSTSIDE[@]}")
  de1=$(rcvbuf_drops $E) dh1=$(rcvbuf_drops $H) te1=$(tun_drops)
  [ -n "$out" ] || out="failed"
  local cpu
  cpu=$(awk -v hz="$HZ" -v e=$((e1 - e0)) -v h=$((h1 - h0)) -v r=$((r1 - r0)) -v t0="$t0" -v t1="$t1" \
    'BEGIN{s=t1-t0; printf "%.0f %.0f %.0f", e/hz/s*100, h/hz/s*100, r/hz/s*100}')
  cpu="$cpu $((de1 - de0)) $((dh1 - dh0))"
  cpu="$cpu $(awk -v e=$((we1 - we0)) -v h=$((wh1 - wh0)) -v t0="$t0" -v t1="$t1" \
    'BEGIN{s=(t1-t0)*1000; printf "%.0f %.0f", e/s*100, h/s*100}') $((te1 - te0))"
  [ "$CASE" = c ] && cpu="- - - - - - - -"
  printf '%s\t%s\t%s\t%s\n' "$CASE" "$test" "$out" "$cpu" >>"$RESULTS"
  printf '  %-10s %-44s cpu edge/host/relay %%, UDP buffer drops edge/host, waiting for a CPU edge/host %%, edge TUN drops: %s\n' "$test" "$out" "$cpu"
}

# Every measurement for one case; $1 is the address to reach, $2 the base port.
measure_all() {
  local addr=$1 base=$2
  measure up1 bulk up $addr $base 1 "$SECS"
  measure up8 bulk up $addr $base 8 "$SECS"
  measure down1 bulk down $addr $((base + 1)) 1 "$SECS"
  measure down8 bulk down $addr $((base + 1)) 8 "$SECS"
  measure rate1 rate $addr $((base + 2)) 1 "$SECS"
  measure rate8 rate $addr $((base + 2)) 8 "$SECS"
  for size in 64 1200; do
    measure udp$size udp $addr $((base + 3)) $size "$SECS"
    udp_sustained $size $addr $((base + 3))
  done
}

# The highest rate of $1-byte datagrams that arrives with under 1 % loss, roughly: 1-second
# trials from 90 % of what arrived flat out, each 40 % lower than the last, at most four.
udp_sustained() {
  local size=$1 addr=$2 port=$3 r loss
  r=$(awk -F'\t' -v c="$CASE" -v t="udp$size" '$1==c && $2==t {split($3,f," "); print int(f[4]*0.9)}' "$RESULTS" | tail -n1)
  [ -n "$r" ] && [ "$r" -gt 0 ] || return 0
  for _ in 1 2 3 4; do
    measure "udpok$size" udp $addr $port $size 1 $r
    loss=$(awk -F'\t' -v c="$CASE" -v t="udpok$size" '$1==c && $2==t {split($3,f," "); print f[5]}' "$RESULTS" | tail -n1)
    awk -v l="${loss:-100}" 'BEGIN{exit !(l < 1)}' && break
    r=$((r * 6 / 10))
  done
}

# Memory of the host side with 1,000 idle relayed connections.
measure_memory() {
  want_test mem || return 0
  sleep 1
  local before after hold
  before=$(memory "${HOSTSIDE[@]}")
  ip netns exec $E "$LOAD" hold $HT $TUN 1000 300 >"$TMP/hold.out" 2>>"$TMP/client.err" &
  hold=$!
  PIDS+=("$hold")
  if wait_for "$TMP/hold.out" 900 held; then
    sleep 2
    after=$(memory "${HOSTSIDE[@]}")
    local held
    held=$(awk '/held/{print $2}' "$TMP/hold.out")
    printf '%s\tmem\tmem %s %s %s\t- - - - - - - -\n' "$CASE" "$held" "$before" "$after" >>"$RESULTS"
    printf '  %-10s held %s: RSS/PSS kB before %s, with them %s\n' mem "$held" "$before" "$after"
  fi
  stop_tree "$hold"
  forget "$hold"
  sleep 1
}

# Waits (bounded) until a short connection goes through the tunnel.
tunnel_ready() {
  for _ in $(seq 60); do
    ip netns exec $E timeout 5 "$LOAD" rate $HT $((TUN + 2)) 1 0.2 2>/dev/null | awk '$5 > 0 {ok=1} END{exit !ok}' && return 0
    sleep 0.5
  done
  echo "the tunnel did not carry a connection" >&2
  return 1
}

# ---- (c) direct on the host's loopback --------------------------------------------------------
if want c; then
  echo "(c) direct on loopback"
  CASE=c NS=$H HOSTSIDE=() RELAYPID=
  measure_all 127.0.0.1 $SVC
fi

# ---- impairment ---------------------------------------------------------------------------------
# $1 = "-" (learn the host's endpoint) or its address. Sets RELAYPID.
start_relay() {
  ip netns exec $E "$IMPAIR" relay 127.0.0.1:$RELAY_A 127.0.0.1:51820 $EV:$RELAY_B "$1" 10 0.001 >"$TMP/relay.log" 2>&1 &
  RELAYPID=$!
  PIDS+=("$RELAYPID")
  wait_for "$TMP/relay.log" 50 ready
}
stop_relay() {
  stop_tree "$RELAYPID"
  forget "$RELAYPID"
  sed -n 's/^/  relay: /p' "$TMP/relay.log" | grep -v ready || true
  grep -h '' "$TMP/relay.log" | grep -v ready | sed "s/^/$CASE\trelay\t/" >>"$TMP/relay-stats.txt" || true
  RELAYPID=
}

# ---- (a) our agent ------------------------------------------------------------------------------
KEY=hbx-bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export HARBRIX_AGENT_CONFIG=$TMP/agent/agent.json
mkdir -p "$TMP/agent"

panel_config() {  # $1 = the edge's endpoint as the agent should see it
  cat >"$TMP/panel.json" <<EOF
{"agent":{"id":"bench","name":"bench","address":"$HT"},
 "edge":{"publicKey":"$EPUB","endpoint":"$1","address":"$ET"},
 "services":[{"id":"sink","protocol":"tcp","tunnelPort":$TUN,"localPort":$SVC},
             {"id":"source","protocol":"tcp","tunnelPort":$((TUN + 1)),"localPort":$((SVC + 1))},
             {"id":"ping","protocol":"tcp","tunnelPort":$((TUN + 2)),"localPort":$((SVC + 2))},
             {"id":"udp","protocol":"udp","tunnelPort":$((TUN + 3)),"localPort":$((SVC + 3))}]}
EOF
}

PANELPID= AGENTPID= APUB=
start_agent() {  # $1 = the edge's endpoint for the agent
  panel_config "$1"
  ip netns exec $H "$STANDIN" -listen 127.0.0.1:$PANEL_PORT -key "$KEY" -config "$TMP/panel.json" >"$TMP/panel.log" 2>&1 &
  PANELPID=$!
  PIDS+=("$PANELPID")
  wait_for "$TMP/panel.log" 50 http://
  if [ -z "$APUB" ]; then
    ip netns exec $H "$AGENT" login -panel http://127.0.0.1:$PANEL_PORT -key "$KEY" -name bench >"$TMP/login.log" 2>&1 ||
      { cat "$TMP/login.log" >&2; exit 1; }
    APUB=$(ip netns exec $H "$AGENT" pubkey)
  fi
  ip netns exec $E wg set $WE peer "$APUB" allowed-ips $HT/32 ${2:+endpoint $2}
  ip netns exec $H "$AGENT" run >"$TMP/agent.log" 2>&1 &
  AGENTPID=$!
  PIDS+=("$AGENTPID")
  wait_for "$TMP/agent.log" 150 serving
  tunnel_ready
  HOSTSIDE=("$AGENTPID")
}
stop_agent() {
  stop_tree "$AGENTPID"; forget "$AGENTPID"
  stop_tree "$PANELPID"; forget "$PANELPID"
  ip netns exec $E wg set $WE peer "$APUB" remove
  grep -v -e 'connected as' -e serving -e stopped -e 'settings: ' -e 'wireguard: ' "$TMP/agent.log" | sed 's/^/  agent log: /' | head -5 || true
}

# ---- (b) wireguard-go and socat -----------------------------------------------------------------
HWG= SOCATS=()
start_b() {  # $1 = the edge's endpoint for the host, $2 = the host's endpoint for the edge
  start_wg $H $WH $HT/24 51821 "$TMP/host.key"
  HWG=$WGPID
  ip netns exec $H wg set $WH peer "$EPUB" allowed-ips $ET/32 endpoint "$1"
  ip netns exec $E wg set $WE peer "$HPUB" allowed-ips $HT/32 endpoint "$2"
  SOCATS=()
  for i in 0 1 2; do
    ip netns exec $H socat TCP-LISTEN:$((TUN + i)),bind=$HT,fork,reuseaddr,backlog=1024 TCP:127.0.0.1:$((SVC + i)) 2>>"$TMP/socat.err" &
    SOCATS+=($!)
    PIDS+=($!)
  done
  ip netns exec $H socat UDP-LISTEN:$((TUN + 3)),bind=$HT,fork,reuseaddr UDP:127.0.0.1:$((SVC + 3)) 2>>"$TMP/socat.err" &
  SOCATS+=($!)
  PIDS+=($!)
  sleep 0.3
  tunnel_ready
  HOSTSIDE=("$HWG" "${SOCATS[@]}")
}
stop_b() {
  local p
  for p in "${SOCATS[@]}" "$HWG"; do stop_tree "$p"; forget "$p"; done
  ip netns exec $E wg set $WE peer "$HPUB" remove
}

if want a; then
  echo "(a) harbrix-agent, veth"
  CASE=a NS=$E
  start_agent $EV:51820
  measure_all $HT $TUN
  measure_memory
  stop_agent
fi

if want b; then
  echo "(b) wireguard-go + socat, veth"
  CASE=b NS=$E
  start_b $EV:51820 $HV:51821
  measure_all $HT $TUN
  measure_memory
  stop_b
fi

if want a20; then
  echo "(a) harbrix-agent, 20 ms round trip, 0.1 % loss"
  CASE=a20 NS=$E
  start_relay -
  start_agent $EV:$RELAY_B 127.0.0.1:$RELAY_A
  measure_all $HT $TUN
  stop_agent
  stop_relay
fi

if want b20; then
  echo "(b) wireguard-go + socat, 20 ms round trip, 0.1 % loss"
  CASE=b20 NS=$E
  start_relay $HV:51821
  start_b $EV:$RELAY_B 127.0.0.1:$RELAY_A
  measure_all $HT $TUN
  stop_b
  stop_relay
fi

LOAD1=$(cut -d' ' -f1-3 /proc/loadavg)
cp "$RESULTS" "$OUT/results.tsv"
python3 "$HERE/report.py" "$OUT" "$SECS" "$LOAD0" "$LOAD1" "$(nproc)" "$RELAY_CHECK" "$TMP/relay-stats.txt" \
  >"$OUT/results.md"
printf "\nThe kernel's TCP senders (the clients and services, and socat in (b)) used %s congestion control.\n" "$KERNEL_CC" >>"$OUT/results.md"
cat "$OUT/results.md"
if command -v gnuplot >/dev/null && [ -s "$OUT/throughput.dat" ]; then
  gnuplot -e "outdir='$OUT'" "$HERE/plot.gp" && echo "plot: $OUT/results.png"
fi
if [ -s "$TMP/client.err" ]; then
  echo "client errors (first lines):"
  head -5 "$TMP/client.err"
fi
