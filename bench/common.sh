# shellcheck shell=bash
# What the shell benchmarks and tests/e2e/realprog.sh share. Sourced, not run; it only defines.
#
# The wireguard-go they run as the edge and as the root user's path: $WG_GO, Debian 13's, which
# scripts/install-deps unpacks into third_party/wireguard-go-13, unless WIREGUARD_GO names
# another executable (Debian 12's, installed system-wide: WIREGUARD_GO=/usr/bin/wireguard-go).
WG_GO_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WG_GO=${WIREGUARD_GO:-$WG_GO_SRC/third_party/wireguard-go-13/usr/bin/wireguard-go}
# Why $WG_GO cannot be used, on standard output; nothing when it runs.
wg_go_problem() {
  if [ ! -x "$WG_GO" ]; then
    if [ -n "${WIREGUARD_GO:-}" ]; then echo "WIREGUARD_GO=$WG_GO is not an executable"
    else echo "Debian 13's wireguard-go is not at $WG_GO (scripts/install-deps unpacks it; WIREGUARD_GO=/usr/bin/wireguard-go uses Debian 12's)"; fi
  elif ! "$WG_GO" --version >/dev/null 2>&1; then
    echo "$WG_GO --version fails"
  fi
}
# "wireguard-go vX (Debian 0.0.X-Y, PATH)": its own version line and, for a Debian package's
# binary, the package version (beside an unpacked tree, or dpkg's for an installed file).
wg_go_describe() {
  local v deb tree=${WG_GO%/usr/bin/wireguard-go}
  v=$("$WG_GO" --version 2>/dev/null | head -n 1)
  if [ "$tree" != "$WG_GO" ] && [ -s "$tree/.debian-version" ]; then
    deb=$(cat "$tree/.debian-version")
  else
    deb=$(dpkg -S "$(readlink -f "$WG_GO")" 2>/dev/null | cut -d: -f1 | head -n 1)
    [ -z "$deb" ] || deb=$(dpkg-query -W -f='${Version}' "$deb" 2>/dev/null)
  fi
  echo "${v:-wireguard-go, version unknown} (${deb:+Debian $deb, }$WG_GO)"
}

# CPUS (a taskset CPU list, e.g. 0-5 or 0,2,4) pins the side under test: $HOST_PIN is the
# command prefix that does it (empty without CPUS).
HOST_PIN=()
[ -z "${CPUS:-}" ] || HOST_PIN=(taskset -c "$CPUS")
# Why CPUS cannot be used, on standard output; nothing when it can (or is not given).
cpus_problem() {
  [ -z "${CPUS:-}" ] || taskset -c "$CPUS" true 2>/dev/null ||
    echo "CPUS=$CPUS is not a CPU list taskset accepts on this machine (e.g. CPUS=0-5 or CPUS=0,2,4)"
}
# "CPUs 0-5 (6 of 12 cores)" or "all 12 cores, not pinned": what the host side may run on.
cpus_describe() {
  if [ -n "${CPUS:-}" ]; then echo "CPUs $CPUS ($(taskset -c "$CPUS" nproc) of $(nproc --all) cores)"
  else echo "all $(nproc) cores, not pinned"; fi
}
