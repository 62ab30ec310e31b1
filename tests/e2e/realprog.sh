#!/bin/bash
# Real programs through the agent: nginx with wrk (keep-alive and "Connection: close"), sshd with
# scp, unbound with dnsperf, each over two paths in the same run and printed side by side:
#   agent  a wireguard-go edge (the kernel's TCP/UDP as clients) and harbrix-agent run, logged in
#          to the panel stand-in, relaying to the services on the host namespace's 127.0.0.1;
#   socat  the same edge, a second wireguard-go and socat relaying to the same services.
#
#   tests/e2e/realprog.sh [BUILD_DIR]
#
# Passes only with no failed connection, no stall (a wrk request over 1 s, a SYN the edge had to
# retransmit, a DNS query unanswered within 1 s) and every copied file intact on the agent's path;
# problems on the socat path are shown beside the figures. Throughput ratios
# are printed, not asserted. Needs root for the namespaces: as another user it runs itself
# through "sudo -n", or skips (exit 77) saying why. The servers come unpacked (never installed)
# from Debian's packages by scripts/install-deps into third_party/realprog and run with
# configurations of their own in a temporary folder; nothing stays running or enabled.
#
# CAPTURE_DIR (environment), when set: packet captures of the "Connection: close" rows there.
# Both wireguard-go are Debian 13's (third_party/wireguard-go-13, unpacked by
# scripts/install-deps) unless WIREGUARD_GO names another (WIREGUARD_GO=/usr/bin/wireguard-go:
# Debian 12's); CPUS (a taskset list) pins the agent and the socat path's host side alike.
#
# Lengths in seconds (environment): KA_SECS (keep-alive rows, 15), CLOSE_SECS (Connection:
# close, 60: long enough that the edge reuses each of its CLOSE_PORTS source ports many
# times), DNS_SECS (10); SCP_MIB (64); CLOSE_PORTS (the edge's source ports in the
# "Connection: close" row, 1,000).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    exec sudo -n KA_SECS="${KA_SECS:-}" CLOSE_SECS="${CLOSE_SECS:-}" DNS_SECS="${DNS_SECS:-}" SCP_MIB="${SCP_MIB:-}" \
      CLOSE_PORTS="${CLOSE_PORTS:-}" CAPTURE_DIR="${CAPTURE_DIR:-}" WIREGUARD_GO="${WIREGUARD_GO:-}" CPUS="${CPUS:-}" \
      "$0" "$BUILD"
  fi
  echo "realprog: skipped: needs root or password-less sudo (network namespaces, veths, TUN devices)"
  exit 77
fi
KA_SECS=${KA_SECS:-15}
CLOSE_SECS=${CLOSE_SECS:-60}
DNS_SECS=${DNS_SECS:-10}
SCP_MIB=${SCP_MIB:-64}
CLOSE_PORTS=${CLOSE_PORTS:-1000}

RP=$SRC/third_party/realprog
AGENT=$BUILD/harbrix-agent
STANDIN=$BUILD/tools/panel-standin/harbrix-panel-standin
for t in wg ip socat wrk dnsperf ssh scp ssh-keygen curl sha256sum; do
  command -v $t >/dev/null || { echo "realprog: skipped: $t is missing (scripts/install-deps installs it)"; exit 77; }
done
for b in "$RP/usr/sbin/nginx" "$RP/usr/sbin/sshd" "$RP/usr/sbin/unbound"; do
  [ -x "$b" ] || { echo "realprog: skipped: $b is missing (scripts/install-deps unpacks it)"; exit 77; }
done
for b in "$AGENT" "$STANDIN"; do
  [ -x "$b" ] || { echo "realprog: $b is missing: build harbrix-agent and harbrix-panel-standin first" >&2; exit 1; }
done
export LD_LIBRARY_PATH=$RP/usr/lib/x86_64-linux-gnu

HTTP=7080 SSH=7022 DNS=7053   # on the host namespace's 127.0.0.1; the tunnel ports are +1000
SERVICES=(tcp:$((HTTP + 1000)):$HTTP:http tcp:$((SSH + 1000)):$SSH:ssh udp:$((DNS + 1000)):$DNS:dns)
PORTS="10000 39999"           # the edge's source ports but in the "Connection: close" row

tunnel_ready() {
  for _ in $(seq 60); do
    ip netns exec $E curl -s -o /dev/null --max-time 2 http://$HT:$((HTTP + 1000))/1k && return 0
    sleep 0.5
  done
  echo "realprog: the tunnel did not carry an HTTP request within 30 s" >&2
  return 1
}

# shellcheck source=bench/e2e/netns.sh
source "$SRC/bench/e2e/netns.sh"
problem=$(wg_go_problem)
[ -z "$problem" ] || { echo "realprog: skipped: $problem"; exit 77; }
problem=$(cpus_problem)
[ -z "$problem" ] || { echo "realprog: $problem" >&2; exit 1; }
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
T=$TMP
netns_setup "$PORTS"
start_edge

# ---- the services ------------------------------------------------------------------------------
# Runs $2... in the host namespace, output to $T/$1.log.
host_bg() {
  local name=$1; shift
  ip netns exec $H "$@" >"$T/$name.log" 2>&1 &
  PIDS+=($!)
}
# Waits (bounded) until 127.0.0.1:$1 ($2 = tcp or udp) has a listener in the host namespace.
listening() {
  for _ in $(seq 100); do
    ip netns exec $H ss -Hln"${2:0:1}" "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  echo "realprog: nothing listens on 127.0.0.1:$1 ($2) in the host namespace:" >&2
  tail -n 20 "$T"/*.log >&2 || true
  return 1
}

mkdir -p "$T/www" "$T/nginx" "$T/ssh" "$T/unbound"
head -c 1024 /dev/urandom >"$T/www/1k"
head -c $((1024 * 1024)) /dev/urandom >"$T/www/1m"
cat >"$T/nginx/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 10000000;
  default_type application/octet-stream;
  client_body_temp_path $T/nginx/body;
  proxy_temp_path $T/nginx/proxy;
  fastcgi_temp_path $T/nginx/fastcgi;
  uwsgi_temp_path $T/nginx/uwsgi;
  scgi_temp_path $T/nginx/scgi;
  server { listen 127.0.0.1:$HTTP backlog=4096; root $T/www; }
}
EOF
host_bg nginx "$RP/usr/sbin/nginx" -p "$T/nginx" -e "$T/nginx/error.log" -c "$T/nginx/nginx.conf"

# sshd wants its privilege separation user and /run/sshd, which an unpacked package has not
# made: it gets them in a mount namespace of its own (a copy of /etc/passwd with the user added,
# a fresh /run), the machine's files untouched.
ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/host"
ssh-keygen -q -t ed25519 -N '' -f "$T/ssh/client"
cp "$T/ssh/client.pub" "$T/ssh/authorized_keys"
cp /etc/passwd "$T/ssh/passwd"
grep -q '^sshd:' "$T/ssh/passwd" || echo "sshd:x:64999:65534::/run/sshd:/usr/sbin/nologin" >>"$T/ssh/passwd"
cat >"$T/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1:$SSH
HostKey $T/ssh/host
PidFile $T/ssh/sshd.pid
AuthorizedKeysFile $T/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 100
Subsystem sftp internal-sftp
EOF
host_bg sshd unshare -m sh -c 'mount --bind "$1/ssh/passwd" /etc/passwd && mount -t tmpfs tmpfs /run &&
  mkdir -m 755 /run/sshd && exec "$2" -D -e -f "$1/ssh/sshd_config"' sh "$T" "$RP/usr/sbin/sshd"

cat >"$T/unbound/unbound.conf" <<EOF
server:
  interface: 127.0.0.1
  port: $DNS
  do-ip6: no
  do-tcp: no
  username: ""
  chroot: ""
  directory: "$T/unbound"
  pidfile: "$T/unbound/unbound.pid"
  use-syslog: no
  logfile: ""
  do-daemonize: no
  num-threads: 1
  access-control: 0.0.0.0/0 allow
  module-config: "iterator"
  local-zone: "realprog.test." static
EOF
: >"$T/queries"
for i in $(seq 0 99); do
  echo "  local-data: \"h$i.realprog.test. 60 IN A 10.99.0.$i\"" >>"$T/unbound/unbound.conf"
  echo "h$i.realprog.test A" >>"$T/queries"
done
printf 'remote-control:\n  control-enable: no\n' >>"$T/unbound/unbound.conf"
host_bg unbound "$RP/usr/sbin/unbound" -d -c "$T/unbound/unbound.conf"

listening $HTTP tcp
listening $SSH tcp
listening $DNS udp
head -c $((SCP_MIB * 1024 * 1024)) /dev/urandom >"$T/up.bin"
head -c $((SCP_MIB * 1024 * 1024)) /dev/urandom >"$T/down.bin"

# ---- the clients -------------------------------------------------------------------------------
# The edge kernel's SYN retransmissions so far (a connect that went unanswered for a second).
syn_retrans() {
  ip netns exec $E cat /proc/net/netstat |
    awk '$1 == "TcpExt:" && !n {for (i = 2; i <= NF; i++) if ($i == "TCPSynRetrans") c = i; n = 1; next}
         $1 == "TcpExt:" && n {print $c + 0}'
}

FAILS=()
RESULTS=$T/results.tsv   # path row value unit problems
: >"$RESULTS"
record() {  # $1 path, $2 row, $3 value, $4 unit, $5 problems ("" = none)
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$RESULTS"
  printf '  %-6s %-22s %12s %-8s %s\n' "$1" "$2" "$3" "$4" "${5:-ok}"
  # Only the agent's path decides: the socat path is the reference, and a stall there (a busy
  # machine starving socat or wireguard-go) is shown in the table but is not this program's fault.
  [ -z "$5" ] || [ "$1" != agent ] || FAILS+=("$1 $2: $5")
}

# wrk from the edge for $3 seconds with $4 connections at path $5 (extra arguments after);
# records row $2 of path $1: requests/s, or MB/s when $6 = MB.
wrk_row() {
  local path=$1 row=$2 secs=$3 conns=$4 url=http://$HT:$((HTTP + 1000))/$5 unit=${6:-req/s}
  shift 6
  local s0 s1 out value problems= threads=2
  [ "$conns" -ge 2 ] || threads=1
  s0=$(syn_retrans)
  # CAPTURE_DIR: the inner TCP of the "Connection: close" rows as the edge sees it (headers only),
  # to CAPTURE_DIR/PATH-close.pcap.
  local cap=
  if [ -n "${CAPTURE_DIR:-}" ] && [[ $row == *close* ]] && command -v tcpdump >/dev/null; then
    mkdir -p "$CAPTURE_DIR"
    ip netns exec $E tcpdump -i $WE -n -s 96 -B 65536 -U -w "$CAPTURE_DIR/$path-close.pcap" tcp 2>"$T/tcpdump.log" &
    cap=$!
    PIDS+=("$cap")
    wait_for "$T/tcpdump.log" 50 listening || true
  fi
  out=$(ip netns exec $E timeout $((secs + 30)) wrk -t$threads -c"$conns" -d"${secs}s" --timeout 1s "$@" "$url" 2>&1) ||
    problems="wrk failed: $(echo "$out" | tail -n 1)"
  s1=$(syn_retrans)
  if [ -n "$cap" ]; then
    sleep 0.2
    kill -INT "$cap" 2>/dev/null || true
    stop_tree "$cap"
    forget "$cap"
  fi
  echo "$out" >>"$T/wrk.out"
  if [ "$unit" = MB/s ]; then
    value=$(echo "$out" | awk '/^Transfer\/sec:/{v = $2; m = 1 / 1048576
      if (v ~ /KB$/) m = 1 / 1024; else if (v ~ /MB$/) m = 1; else if (v ~ /GB$/) m = 1024
      sub(/[KMG]?B$/, "", v); printf "%.1f", v * m}')
  else
    value=$(echo "$out" | awk '/^Requests\/sec:/{printf "%.0f", $2}')
  fi
  local errs
  errs=$(echo "$out" | awk '/Socket errors:/{gsub(",", ""); printf "wrk socket errors: connect %d, read %d, write %d, timeout (over 1 s) %d", $4, $6, $8, $10; bad = $4 + $6 + $8 + $10}
    /Non-2xx or 3xx responses:/{printf "%s%d non-2xx", (bad ? ", " : ""), $NF; bad += $NF} END{exit !bad}') && problems+="${problems:+; }$errs"
  [ "$((s1 - s0))" = 0 ] || problems+="${problems:+; }$((s1 - s0)) SYN retransmissions at the edge"
  [ -n "$value" ] || { value=0; problems+="${problems:+; }no figure from wrk"; }
  record "$path" "$row" "$value" "$unit" "$problems"
}

SSH_OPTS=(-F /dev/null -i "$T/ssh/client" -o BatchMode=yes -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o ConnectTimeout=5 -o LogLevel=ERROR)
# scp of $SCP_MIB MiB up ($2 = up) or down, checked by sha256; records MB/s.
scp_row() {
  local path=$1 dir=$2 from to want got t0 t1 problems= value s0 s1
  rm -f "$T/got.bin" "$T/host-$dir.bin"
  if [ "$dir" = up ]; then
    from=$T/up.bin to=root@$HT:$T/host-up.bin want=$T/up.bin got=$T/host-up.bin
  else
    from=root@$HT:$T/down.bin to=$T/got.bin want=$T/down.bin got=$T/got.bin
  fi
  s0=$(syn_retrans)
  t0=$(date +%s.%N)
  ip netns exec $E timeout 300 scp -q "${SSH_OPTS[@]}" -P $((SSH + 1000)) "$from" "$to" 2>>"$T/scp.err" ||
    problems="scp failed: $(tail -n 1 "$T/scp.err" 2>/dev/null)"
  t1=$(date +%s.%N)
  s1=$(syn_retrans)
  [ "$((s1 - s0))" = 0 ] || problems+="${problems:+; }$((s1 - s0)) SYN retransmissions at the edge"
  value=$(awk -v n="$SCP_MIB" -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", n / (b - a)}')
  if [ -z "$problems" ] && [ "$(sha256sum <"$want")" != "$(sha256sum <"$got" 2>/dev/null)" ]; then
    problems="sha256 of the copy differs from the original"
  fi
  record "$path" "scp $SCP_MIB MiB $dir" "$value" MB/s "$problems"
}

dns_row() {
  local path=$1 out value problems= lost
  out=$(ip netns exec $E timeout $((DNS_SECS + 30)) dnsperf -s $HT -p $((DNS + 1000)) -d "$T/queries" \
    -l "$DNS_SECS" -t 1 -q 20 2>&1) || problems="dnsperf failed: $(echo "$out" | tail -n 1)"
  echo "$out" >>"$T/dnsperf.out"
  value=$(echo "$out" | awk '/Queries per second:/{printf "%.0f", $4}')
  lost=$(echo "$out" | awk '/Queries lost:/{print $3}')
  [ "${lost:-0}" = 0 ] || problems+="${problems:+; }$lost queries unanswered within 1 s"
  echo "$out" | grep -q 'NOERROR [0-9]* (100' || problems+="${problems:+; }answers other than NOERROR: $(echo "$out" | grep -m1 'Response codes:')"
  [ -n "$value" ] || { value=0; problems+="${problems:+; }no figure from dnsperf"; }
  record "$path" "dnsperf" "$value" q/s "$problems"
}

# Every row over the path now set up; $1 = its name, $2 = its source ports for "Connection:
# close": CLOSE_PORTS (1,000) of them, so that at the rates a 6-core machine reaches (5,600 to
# 6,600 requests a second through the agent) each is reused every 0.2 s. The edge's kernel
# reuses a port whose connection it holds in TIME_WAIT only a second after its last use
# (tcp_tw_reuse_delay), and it holds one whenever wrk closes before nginx's FIN arrives, which
# is often when the FIN comes in a segment after the answer's: a path that sends them apart
# (20 % of the connections) runs the edge out of ports, and connect() fails there (wrk's
# connect errors: each ends one of wrk's connections), while one that sends most FINs with
# the answer (6 % left) stays clear. Any failed request fails the row.
rows() {
  local path=$1
  echo "$path path:"
  wrk_row "$path" "http 1 KiB keep-alive" "$KA_SECS" 20 1k req/s
  wrk_row "$path" "http 1 MiB keep-alive" "$KA_SECS" 2 1m MB/s
  ip netns exec $E sysctl -qw net.ipv4.ip_local_port_range="$2"
  wrk_row "$path" "http 1 KiB close" "$CLOSE_SECS" 20 1k req/s -H "Connection: close"
  local lo hi
  read -r lo hi <<<"$2"
  awk -v n=$((hi - lo + 1)) '/ requests in /{c = $1} END{printf "         %d connections over %d source ports: each used %.1f times\n", c, n, c / n}' "$T/wrk.out"
  ip netns exec $E sysctl -qw net.ipv4.ip_local_port_range="$PORTS"
  scp_row "$path" up
  scp_row "$path" down
  dns_row "$path"
}

T0=$(date +%s)
echo "realprog: load average at start $LOAD0 ($(nproc) cores); the agent and the socat path's host side on: $(cpus_describe)"
echo "realprog: wireguard-go, the edge's and the socat path's: $(wg_go_describe)"
start_agent $EV:51820
rows agent "40000 $((40000 + CLOSE_PORTS - 1))"
stop_agent
start_b $EV:51820 $HV:51821
rows socat "45000 $((45000 + CLOSE_PORTS - 1))"
stop_b
LOAD1=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "realprog: load average $LOAD0 at start, $LOAD1 at end ($(nproc) cores); $(($(date +%s) - T0)) s"
awk -F'\t' '{v[$1 FS $2] = $3; u[$2] = $4; p[$1 FS $2] = $5; if (!($2 in seen)) {seen[$2] = 1; order[n++] = $2}}
  END {
    printf "| %-22s | %-6s | %12s | %12s | %6s | %s |\n", "row", "unit", "agent", "socat", "ratio", "problems"
    printf "|%s|%s|%s|%s|%s|%s|\n", "------------------------", "--------", "--------------", "--------------", "--------", "---"
    for (i = 0; i < n; i++) {
      r = order[i]; a = v["agent" FS r]; b = v["socat" FS r]
      q = ""
      if (p["agent" FS r] != "") q = "agent: " p["agent" FS r]
      if (p["socat" FS r] != "") q = q (q != "" ? "; " : "") "socat: " p["socat" FS r]
      printf "| %-22s | %-6s | %12s | %12s | %6s | %s |\n", r, u[r], a, b, (b > 0 ? sprintf("%.2f", a / b) : "-"), (q == "" ? "none" : q)
    }
  }' "$RESULTS"

if [ ${#FAILS[@]} -gt 0 ]; then
  echo
  for f in "${FAILS[@]}"; do echo "realprog: FAILED: $f"; done
  exit 1
fi
echo "realprog: passed: no failed connection, no stall, every file intact on the agent's path"
