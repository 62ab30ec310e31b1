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
# loss). CASES="c a b a20 b20" (the default) chooses among the five. Both wireguard-go are
# Debian 13's (third_party/wireguard-go-13, from scripts/install-deps) unless WIREGUARD_GO
# names another (WIREGUARD_GO=/usr/bin/wireguard-go: Debian 12's). CPUS (a taskset list, e.g.
# CPUS=0-5) pins the agent in (a) and the host's wireguard-go and socat in (b) alike. The
# report's header gives the cores and each wireguard-go's version. Everything made here is
# removed on exit, also on Ctrl-C; every wait is bounded.
set -euo pipefail

BUILD=${1:-build}
SECS=${2:-5}
CHURN_SECS=${CHURN_SECS:-60}   # the connection churn test's length (veth cases only)
CASES=" ${CASES:-c a b a20 b20} "   # a subset, for a quick look: CASES="a a20" bench/e2e/run.sh
want() { [[ $CASES == *" $1 "* ]]; }
TESTS=" ${TESTS:-up1 up8 down1 down8 rate1 rate8 udp64 udp1200 mem churn} "   # likewise: TESTS="up1 up8"
# "hold" (not in the default): HOLD_N (100,000) idle connections held through the agent, each
# answering one echo; case (a) only.
HOLD_N=${HOLD_N:-100000}
want_test() { [[ $TESTS == *" $1 "* ]]; }
OUT=${3:-$BUILD/e2e-results}
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$BUILD" && pwd)
AGENT=$BUILD/harbrix-agent
STANDIN=$BUILD/tools/panel-standin/harbrix-panel-standin
LOAD=$BUILD/bench/e2e/e2e_load
IMPAIR=$BUILD/bench/e2e/e2e_impair

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for t in wg ip socat python3 taskset; do
  command -v $t >/dev/null || { echo "$t is needed" >&2; exit 1; }
done
for b in "$AGENT" "$STANDIN" "$LOAD" "$IMPAIR"; do
  [ -x "$b" ] || { echo "build $b first: cmake --build $BUILD --target harbrix-agent harbrix-panel-standin e2e_load e2e_impair" >&2; exit 1; }
done
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

SVC=7000                      # services on the host's 127.0.0.1: +0 sink, +1 source, +2 ping, +3 UDP sink,
                              # +4 ping that closes first, +5 and +6 echo (one thread, any number)
TUN=8000                      # the same on the tunnel address
RELAY_A=51900 RELAY_B=51901   # the impairment relay: edge side (loopback), host side (veth)
SERVICES=(tcp:$TUN:$SVC:sink tcp:$((TUN + 1)):$((SVC + 1)):source tcp:$((TUN + 2)):$((SVC + 2)):ping
          udp:$((TUN + 3)):$((SVC + 3)):udp tcp:$((TUN + 4)):$((SVC + 4)):churn
          tcp:$((TUN + 5)):$((SVC + 5)):echo1 tcp:$((TUN + 6)):$((SVC + 6)):echo2)
# shellcheck source=bench/e2e/netns.sh
source "$HERE/netns.sh"
problem=$(wg_go_problem; cpus_problem)
[ -z "$problem" ] || { echo "$problem" >&2; exit 1; }
RESULTS=$TMP/results.tsv
: >"$RESULTS"
ALLOWED_CC=
netns_on_exit() {
  [ -z "$ALLOWED_CC" ] || sysctl -qw net.ipv4.tcp_allowed_congestion_control="$ALLOWED_CC"
}

LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
CORES=$(cpus_describe)
WG_DESC=$(wg_go_describe)
echo "load average at start: $LOAD0 ($(nproc) cores); the agent and (b)'s host side on: $CORES"
echo "wireguard-go, the edge's and (b)'s host's: $WG_DESC"

# A namespace may only choose among the machine's allowed congestion controls: CC is added to
# them for the run and the list restored on exit.
if [ -n "${CC:-}" ]; then
  ALLOWED_CC=$(sysctl -n net.ipv4.tcp_allowed_congestion_control)
  [[ " $ALLOWED_CC " == *" $CC "* ]] && ALLOWED_CC= ||
    sysctl -qw net.ipv4.tcp_allowed_congestion_control="$ALLOWED_CC $CC"
fi
# Tens of thousands of short connections per run: a wide port range that stays below every
# fixed port used here (a client's TIME_WAIT would block the next bind), and TIME_WAIT reuse.
PORTS_RANGE="10000 49999"
netns_setup "$PORTS_RANGE"
# Descriptors for the hold test's connections: every process started from here inherits the
# limit, and the agent raises its own soft limit to it.
ulimit -n 1048576 2>/dev/null || true
KERNEL_CC=$(ip netns exec $H sysctl -n net.ipv4.tcp_congestion_control)
echo "kernel TCP congestion control in the namespaces: $KERNEL_CC"

# The local services, shared by every case.
ip netns exec $H "$LOAD" serve $SVC >"$TMP/serve.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/serve.log" 50 ready

start_edge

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

# Packet captures, when CAPTURE_DIR is set: the edge's tunnel interface (the inner TCP/UDP, as
# the edge's kernel sees it) during every test of CAPTURE_TESTS (default: every test), to
# CAPTURE_DIR/CASE-TEST.pcap (a number is added when a test runs more than once), headers only
# (CAPTURE_SNAPLEN, default 128 bytes). tcpdump runs in the edge namespace and costs CPU there.
CAPTURE_DIR=${CAPTURE_DIR:-}
CAPTURE_TESTS=" ${CAPTURE_TESTS:-} "
CAPPID=
capture_start() {
  [ -n "$CAPTURE_DIR" ] || return 0
  [ "$CAPTURE_TESTS" = "  " ] || [[ $CAPTURE_TESTS == *" $1 "* ]] || return 0
  command -v tcpdump >/dev/null || { echo "CAPTURE_DIR needs tcpdump" >&2; return 0; }
  mkdir -p "$CAPTURE_DIR"
  local f=$CAPTURE_DIR/$CASE-$1.pcap n=1
  while [ -e "$f" ]; do f=$CAPTURE_DIR/$CASE-$1.$((++n)).pcap; done
  ip netns exec $E tcpdump -i $WE -n -s "${CAPTURE_SNAPLEN:-128}" -B 65536 -U -w "$f" 2>"$f.log" &
  CAPPID=$!
  PIDS+=("$CAPPID")
  wait_for "$f.log" 50 listening || true
  # CAPTURE_VETH=1: also the encrypted datagrams on the edge's veth (the host side's send
  # timing as it reaches the impairment relay or the edge), to CASE-TEST.veth.pcap.
  if [ -n "${CAPTURE_VETH:-}" ]; then
    local v=${f%.pcap}.veth.pcap
    ip netns exec $E tcpdump -i $VE -n -s 64 -B 65536 -U -w "$v" udp 2>"$v.log" &
    CAPPID="$CAPPID $!"
    PIDS+=($!)
    wait_for "$v.log" 50 listening || true
  fi
}
capture_stop() {
  [ -n "$CAPPID" ] || return 0
  local p
  sleep 0.2
  for p in $CAPPID; do
    kill -INT "$p" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    stop_tree "$p"
    forget "$p"
  done
  CAPPID=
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
  capture_start "$test"
  t0=$(date +%s.%N)
  out=$(ip netns exec $NS timeout $((SECS * 2 + 60)) "$LOAD" "$@" 2>>"$TMP/client.err") || true
  t1=$(date +%s.%N)
  e1=$(ticks $EWG) h1=$(ticks "${HOSTSIDE[@]}")
  r1=0; [ -n "$RELAYPID" ] && r1=$(ticks $RELAYPID)
  we1=$(runwait $EWG) wh1=$(runwait "${HOSTSIDE[@]}")
  de1=$(rcvbuf_drops $E) dh1=$(rcvbuf_drops $H) te1=$(tun_drops)
  capture_stop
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
  case $CASE in a | b) churn $addr $((base + 4)) ;; esac
}

# Connection churn: connect, 100 bytes each way, close, 8 at a time for CHURN_SECS, against a
# service that closes first, with the edge's source ports narrowed to 2,000 (its own for each
# case), so that each is reused every few seconds while the host side may still hold the last
# connection on it in TIME_WAIT. Not fewer: the edge's kernel reuses a port of its own
# TIME_WAIT only a second after its last use, so 2,000 ports carry at most about 2,000
# connections/s.
churn() {
  want_test churn || return 0
  local SECS=$CHURN_SECS range="40000 41999"
  [ "$CASE" = a ] || range="42000 43999"
  ip netns exec $E sysctl -qw net.ipv4.ip_local_port_range="$range"
  measure churn rate "$1" "$2" 8 "$CHURN_SECS"
  ip netns exec $E sysctl -qw net.ipv4.ip_local_port_range="10000 49999"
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

# HOLD_N idle connections through the agent, half to each echo port (the edge has at most some
# 64,000 source ports toward one address and port), each then answering one echo: the agent's
# memory and threads before and with them, and how long the echoes took.
measure_hold() {
  want_test hold || return 0
  local half=$((HOLD_N / 2)) before after t0 t1 p1 p2 th0 th1
  ip netns exec $E sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
  sleep 1
  before=$(memory "${HOSTSIDE[@]}")
  th0=$(ls /proc/"${HOSTSIDE[0]}"/task | wc -l)
  t0=$(date +%s.%N)
  ip netns exec $E "$LOAD" hold $HT $((TUN + 5)) $half 900 echo >"$TMP/hold1.out" 2>>"$TMP/client.err" &
  p1=$!
  ip netns exec $E "$LOAD" hold $HT $((TUN + 6)) $((HOLD_N - half)) 900 echo >"$TMP/hold2.out" 2>>"$TMP/client.err" &
  p2=$!
  PIDS+=("$p1" "$p2")
  if wait_for "$TMP/hold1.out" 6000 echoed && wait_for "$TMP/hold2.out" 6000 echoed; then
    t1=$(date +%s.%N)
    sleep 2
    after=$(memory "${HOSTSIDE[@]}")
    th1=$(ls /proc/"${HOSTSIDE[0]}"/task | wc -l)
    local held echoed secs
    held=$(cat "$TMP/hold1.out" "$TMP/hold2.out" | awk '/^held/{n += $2} END{print n}')
    echoed=$(cat "$TMP/hold1.out" "$TMP/hold2.out" | awk '/^echoed/{n += $2} END{print n}')
    secs=$(cat "$TMP/hold1.out" "$TMP/hold2.out" | awk '/^echoed/{if ($3 > s) s = $3} END{print s}')
    printf '%s\thold\thold %s %s %s %s %s %s\t- - - - - - - -\n' "$CASE" "$held" "$echoed" "$before" "$after" "$th0" "$th1" >>"$RESULTS"
    printf '  %-10s held %s, echoed %s (the echoes %s s; opening and echoing %.0f s): RSS/PSS kB before %s, with them %s; threads %s, with them %s\n' \
      hold "$held" "$echoed" "$secs" "$(echo "$t1 - $t0" | bc)" "$before" "$after" "$th0" "$th1"
  else
    echo "  hold: the connections were not all held and echoed within 10 minutes" >&2
    tail -n 3 "$TMP/client.err" >&2 || true
  fi
  stop_tree "$p1"
  stop_tree "$p2"
  forget "$p1"
  forget "$p2"
  ip netns exec $E sysctl -qw net.ipv4.ip_local_port_range="$PORTS_RANGE"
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

if want a; then
  echo "(a) harbrix-agent, veth"
  CASE=a NS=$E
  start_agent $EV:51820
  measure_all $HT $TUN
  measure_memory
  measure_hold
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
  "$CORES" "$WG_DESC" "$WG_DESC" >"$OUT/results.md"
printf "\nThe kernel's TCP senders (the clients and services, and socat in (b)) used %s congestion control.\n" "$KERNEL_CC" >>"$OUT/results.md"
cat "$OUT/results.md"
if command -v gnuplot >/dev/null && [ -s "$OUT/throughput.dat" ]; then
  gnuplot -e "outdir='$OUT'" "$HERE/plot.gp" && echo "plot: $OUT/results.png"
fi
if [ -s "$TMP/client.err" ]; then
  echo "client errors (first lines):"
  head -5 "$TMP/client.err"
fi
