# shellcheck shell=bash
# The network namespaces, edge, agent and relays shared by bench/e2e/run.sh and
# tests/e2e/realprog.sh. Sourced, not run; needs root.
#
# Two network namespaces joined by a veth pair: "$E" (edge) holds a wireguard-go edge and the
# clients; "$H" (host) holds the local services on its 127.0.0.1 and either
#   (a) harbrix-agent run, logged in to a panel stand-in on the host's loopback (start_agent), or
#   (b) a second wireguard-go with socat relaying the tunnel ports to the same services (start_b).
#
# Both wireguard-go are $WG_GO: Debian 13's, which scripts/install-deps unpacks into
# third_party/wireguard-go-13, unless WIREGUARD_GO names another executable (Debian 12's,
# installed system-wide: WIREGUARD_GO=/usr/bin/wireguard-go). The caller checks that it runs
# (wg_go_problem); wg_go_describe names it. CPUS (a taskset list, e.g. 0-5) pins the host side
# to those CPUs: the agent in (a), the host's wireguard-go and socat (with every connection's
# fork) in (b); the edge, the clients and the services are not pinned.
#
# The caller sets before sourcing: AGENT and STANDIN (the binaries), SERVICES (an array of
# "tcp|udp:TUNNEL_PORT:LOCAL_PORT:ID"), and defines tunnel_ready (a bounded wait until a
# connection goes through the tunnel; returns non-zero when it gives up). It may define
# netns_on_exit, run first when the script exits. Everything made here is removed on exit, also
# on Ctrl-C; every wait is bounded.

ID=$$
E=hbxee$ID H=hbxeh$ID
VE=hbxeve$ID VH=hbxevh$ID WE=hbxwe$ID WH=hbxwh$ID
EV=10.218.0.1 HV=10.218.0.2   # veth
ET=10.218.1.1 HT=10.218.1.2   # tunnel
PANEL_PORT=9080
TMP=$(mktemp -d /tmp/hbx-e2e.XXXXXX)
PIDS=()

# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"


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

netns_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  ! declare -F netns_on_exit >/dev/null || netns_on_exit || true
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_tree "${PIDS[i]}"; done
  ip netns del $E 2>/dev/null || true
  ip netns del $H 2>/dev/null || true
  rm -rf "$TMP"
  exit $status
}
trap netns_cleanup EXIT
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

# The two namespaces and the veth. $1: the local port range of both ("LOW HIGH"); TIME_WAIT
# reuse is on in both. These namespaces are ours alone.
netns_setup() {
  ip netns add $E
  ip netns add $H
  ip link add $VE type veth peer name $VH
  ip link set $VE netns $E
  ip link set $VH netns $H
  ip -n $E addr add $EV/30 dev $VE
  ip -n $H addr add $HV/30 dev $VH
  for n in $E $H; do
    ip -n $n link set lo up
    ip netns exec $n sysctl -qw net.ipv4.ip_local_port_range="$1" net.ipv4.tcp_tw_reuse=1
    # The kernel's congestion control: the machine's default unless CC is given.
    [ -z "${CC:-}" ] || ip netns exec $n sysctl -qw net.ipv4.tcp_congestion_control="$CC"
  done
  ip -n $E link set $VE up
  ip -n $H link set $VH up
  umask 077
  wg genkey >"$TMP/edge.key"
  wg genkey >"$TMP/host.key"
  EPUB=$(wg pubkey <"$TMP/edge.key")
  HPUB=$(wg pubkey <"$TMP/host.key")
}

# wireguard-go in namespace $1 as interface $2 with address $3, port $4, key $5; in the host
# namespace pinned to CPUS. Sets $WGPID.
start_wg() {
  local pin=()
  [ "$1" != "$H" ] || pin=("${HOST_PIN[@]}")
  ip netns exec "$1" "${pin[@]}" env WG_PROCESS_FOREGROUND=1 "$WG_GO" -f "$2" >"$TMP/$2.log" 2>&1 &
  WGPID=$!
  PIDS+=("$WGPID")
  for _ in $(seq 100); do ip -n "$1" link show "$2" >/dev/null 2>&1 && break; sleep 0.05; done
  ip netns exec "$1" wg set "$2" listen-port "$4" private-key "$5"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$1" link set "$2" up
}

# The edge's wireguard-go. Sets $EWG.
start_edge() {
  start_wg $E $WE $ET/24 51820 "$TMP/edge.key"
  EWG=$WGPID
}

# ---- (a) the agent -----------------------------------------------------------------------------
KEY=hbx-e2e-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export HARBRIX_AGENT_CONFIG=$TMP/agent/agent.json
mkdir -p "$TMP/agent"

panel_config() {  # $1 = the edge's endpoint as the agent should see it
  local s list= sep=
  for s in "${SERVICES[@]}"; do
    local proto tport lport sid
    IFS=: read -r proto tport lport sid <<<"$s"
    list+="$sep{\"id\":\"$sid\",\"protocol\":\"$proto\",\"tunnelPort\":$tport,\"localPort\":$lport}"
    sep=,
  done
  cat >"$TMP/panel.json" <<EOF
{"agent":{"id":"e2e","name":"e2e","address":"$HT"},
 "edge":{"publicKey":"$EPUB","endpoint":"$1","address":"$ET"},
 "services":[$list]}
EOF
}

PANELPID= AGENTPID= APUB=
# $1 = the edge's endpoint for the agent, $2 (optional) the agent's endpoint for the edge.
# Sets HOSTSIDE to the agent's process.
start_agent() {
  panel_config "$1"
  ip netns exec $H "$STANDIN" -listen 127.0.0.1:$PANEL_PORT -key "$KEY" -config "$TMP/panel.json" >"$TMP/panel.log" 2>&1 &
  PANELPID=$!
  PIDS+=("$PANELPID")
  wait_for "$TMP/panel.log" 50 http://
  if [ -z "$APUB" ]; then
    ip netns exec $H "$AGENT" login -panel http://127.0.0.1:$PANEL_PORT -key "$KEY" -name e2e >"$TMP/login.log" 2>&1 ||
      { cat "$TMP/login.log" >&2; exit 1; }
    APUB=$(ip netns exec $H "$AGENT" pubkey)
  fi
  ip netns exec $E wg set $WE peer "$APUB" allowed-ips $HT/32 ${2:+endpoint $2}
  ip netns exec $H "${HOST_PIN[@]}" "$AGENT" run >"$TMP/agent.log" 2>&1 &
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
# $1 = the edge's endpoint for the host, $2 = the host's endpoint for the edge. Sets HOSTSIDE to
# the host's wireguard-go and the socat processes.
start_b() {
  start_wg $H $WH $HT/24 51821 "$TMP/host.key"
  HWG=$WGPID
  ip netns exec $H wg set $WH peer "$EPUB" allowed-ips $ET/32 endpoint "$1"
  ip netns exec $E wg set $WE peer "$HPUB" allowed-ips $HT/32 endpoint "$2"
  SOCATS=()
  local s
  for s in "${SERVICES[@]}"; do
    local proto tport lport
    IFS=: read -r proto tport lport _ <<<"$s"
    if [ "$proto" = tcp ]; then
      ip netns exec $H "${HOST_PIN[@]}" socat TCP-LISTEN:$tport,bind=$HT,fork,reuseaddr,backlog=1024 TCP:127.0.0.1:$lport 2>>"$TMP/socat.err" &
    else
      ip netns exec $H "${HOST_PIN[@]}" socat UDP-LISTEN:$tport,bind=$HT,fork,reuseaddr UDP:127.0.0.1:$lport 2>>"$TMP/socat.err" &
    fi
    SOCATS+=($!)
    PIDS+=($!)
  done
  sleep 0.3
  tunnel_ready
  HOSTSIDE=("$HWG" "${SOCATS[@]}")
}
stop_b() {
  local p
  for p in "${SOCATS[@]}" "$HWG"; do stop_tree "$p"; forget "$p"; done
  ip netns exec $E wg set $WE peer "$HPUB" remove
}
