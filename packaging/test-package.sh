#!/usr/bin/env bash
# Builds the Debian package from a build tree and installs, upgrades, removes and purges it in
# a clean Debian root made here (debootstrap, cached in /var/tmp), checking the files,
# the service's user, the modes, the unit (systemd-analyze verify) and that the settings file
# survives everything. Needs root (chroot): run by an ordinary user, it runs itself again
# through `sudo -n -E` when sudo lets the user do so without a password, having built the
# package first as the user (so nothing of root's is left in the build tree); exits 77
# (skipped) when there is neither.
#
#   packaging/test-package.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SKIP=77
WORK="$BUILD/package-test"
# The package, built by whoever runs this (so that a run through sudo leaves no root's file in
# the build tree).
build_package() {
  mkdir -p "$WORK"
  rm -f "$WORK"/*.deb
  (cd "$BUILD" && cpack -G DEB -B "$WORK" --config CPackConfig.cmake >"$WORK/cpack.log" 2>&1) ||
    { cat "$WORK/cpack.log" >&2; echo "FAILED: cpack" >&2; exit 1; }
  ls "$WORK"/harbrix-agent_*.deb
}
if [ "$(id -u)" -ne 0 ]; then
  if [ -z "${HARBRIX_TEST_AS_ROOT:-}" ] && command -v sudo >/dev/null && sudo -n -E true 2>/dev/null; then
    DEB=$(build_package)
    echo "not root: running again through sudo -n -E"
    HARBRIX_TEST_AS_ROOT=1 HARBRIX_PACKAGE_DEB=$DEB exec sudo -n -E -- "$0" "$@"
  fi
  if ! command -v sudo >/dev/null; then why="sudo is not installed"; else why="sudo -n -E true fails (a password is asked, or sudo is not allowed)"; fi
  echo "skipped: installing the package into a clean root needs root (chroot); not root, and $why"
  exit $SKIP
fi
for tool in debootstrap dpkg-deb chroot systemd-analyze; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (scripts/install-deps installs it)"
    exit $SKIP
  fi
done
MIRROR=${HARBRIX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
SUITE=${HARBRIX_DEBIAN_SUITE:-bookworm}
# The clean root is root's own, outside the build tree.
ROOT=$(mktemp -d /var/tmp/harbrix-package-root.XXXXXX)
# The clean root takes minutes to make: it is kept outside the build tree, for the next run.
CACHE=${HARBRIX_PACKAGE_TEST_CACHE:-/var/tmp/harbrix-package-test}
mkdir -p "$CACHE"

fail() { echo "FAILED: $*"; exit 1; }
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

trap 'rm -rf "$ROOT"' EXIT

# The package: the one the ordinary user built before running this again through sudo, or
# built here.
DEB=${HARBRIX_PACKAGE_DEB:-}
[ -n "$DEB" ] || DEB=$(build_package)
[ -f "$DEB" ] || fail "no package $DEB"
echo "package: $DEB"
dpkg-deb --info "$DEB" | sed 's/^/  /'

# A clean root with what the package depends on (Depends, first of each alternative, without
# versions) and systemd, made once and kept as a tarball.
deps=$(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$' | paste -sd, -)
# systemd too, as on any machine the package is for: `systemd-analyze verify` needs its units.
deps="$deps,systemd"
BASE="$CACHE/base-$SUITE-$(echo "$deps" | md5sum | cut -c1-12).tar"
if [ ! -f "$BASE" ]; then
  rm -rf "$ROOT"
  debootstrap --variant=minbase --include="$deps" "$SUITE" "$ROOT" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 ||
    { tail -20 "$CACHE/debootstrap.log"; fail "debootstrap"; }
  tar -C "$ROOT" -cf "$BASE.tmp" . && mv "$BASE.tmp" "$BASE"
fi
rm -rf "$ROOT"
mkdir -p "$ROOT"
tar -C "$ROOT" -xf "$BASE"

in_root() { chroot "$ROOT" "$@"; }
mode_of() { in_root stat -c '%a %U:%G' "$1"; }  # names as the clean root knows them

# Install.
cp "$DEB" "$ROOT/tmp/harbrix-agent.deb"
check "dpkg -i installs" in_root dpkg -i /tmp/harbrix-agent.deb
check "the program is /usr/bin/harbrix-agent, 755 root" test "$(mode_of /usr/bin/harbrix-agent)" = "755 root:root"
check "it runs in the clean root" test "$(in_root /usr/bin/harbrix-agent version)" = "harbrix-agent 0.1.0"
UNIT=/usr/lib/systemd/system/harbrix-agent.service
[ -f "$ROOT$UNIT" ] || UNIT=/lib/systemd/system/harbrix-agent.service
check "the unit is installed, 644 root" test "$(mode_of $UNIT)" = "644 root:root"
pw=$(in_root getent passwd harbrix-agent) || fail "no user harbrix-agent"
IFS=: read -r _ _ uid gid _ home shell <<<"$pw"
check "harbrix-agent is a system user ($uid) without a login shell" test "$uid" -lt 1000 -a "$shell" = /usr/sbin/nologin
check "with a group of its own" test "$(in_root getent group harbrix-agent | cut -d: -f3)" = "$gid"
# root's, so that the service's user can put nothing there for root to hand over; the service
# may enter it.
check "/etc/harbrix is 750 root:harbrix-agent" test "$(mode_of /etc/harbrix)" = "750 root:harbrix-agent"
check "the unit runs the agent as its user" grep -qx 'User=harbrix-agent' "$ROOT$UNIT"
for h in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes Restart=on-failure StartLimitBurst=5 \
         ConfigurationDirectory=harbrix; do
  check "the unit has $h" grep -qx "$h" "$ROOT$UNIT"
done
# verify against the installed tree: ExecStart's program and every path must be there.
check "systemd-analyze verify accepts the unit" \
  env SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --root="$ROOT" "$UNIT"

# The settings a login wrote survive an upgrade, a removal and a purge.
SETTINGS='{"panel": "https://panel.invalid", "apiKey": "k", "privateKey": "p", "name": "n"}'
printf '%s' "$SETTINGS" >"$ROOT/etc/harbrix/agent.json"
chmod 600 "$ROOT/etc/harbrix/agent.json"
sum=$(md5sum <"$ROOT/etc/harbrix/agent.json")
# What `systemctl start` runs as root before the agent (ExecStartPre=+...), after `sudo
# harbrix-agent login` wrote the settings as root: then the agent's user reads them, and can
# write nothing in the folder.
as_service() { chroot --userspec=harbrix-agent:harbrix-agent "$ROOT" "$@"; }
start_steps() {
  local line cmd
  while IFS= read -r line; do
    cmd=${line#ExecStartPre=}
    case $cmd in *+*) ;; *) continue ;; esac
    cmd=${cmd#"${cmd%%/*}"}  # the prefixes - + ! @ :
    in_root sh -c "$cmd" || true  # "-": a failure does not stop the start
  done < <(grep '^ExecStartPre=' "$ROOT$UNIT")
}
check "the service's user cannot read the settings root wrote before the start" \
  sh -c '! chroot --userspec=harbrix-agent:harbrix-agent "$1" cat /etc/harbrix/agent.json 2>/dev/null' _ "$ROOT"
start_steps
check "after the unit's root steps it reads them" test "$(as_service cat /etc/harbrix/agent.json)" = "$SETTINGS"
check "and the folder is still 750 root:harbrix-agent" test "$(mode_of /etc/harbrix)" = "750 root:harbrix-agent"
check "where it cannot write" sh -c '! chroot --userspec=harbrix-agent:harbrix-agent "$1" touch /etc/harbrix/x 2>/dev/null' _ "$ROOT"
# Older versions gave the folder to the service's user: an upgrade gives it back to root.
in_root chown harbrix-agent:harbrix-agent /etc/harbrix
in_root chmod 700 /etc/harbrix
check "dpkg -i again (an upgrade) works" in_root dpkg -i /tmp/harbrix-agent.deb
check "the upgrade gives /etc/harbrix back to root" test "$(mode_of /etc/harbrix)" = "750 root:harbrix-agent"
check "the settings are kept by the upgrade" test "$(md5sum <"$ROOT/etc/harbrix/agent.json")" = "$sum"
check "dpkg -r removes" in_root dpkg -r harbrix-agent
check "the program is gone" test ! -e "$ROOT/usr/bin/harbrix-agent"
check "the unit is gone" test ! -e "$ROOT$UNIT"
check "the settings are kept by the removal" test "$(md5sum <"$ROOT/etc/harbrix/agent.json")" = "$sum"
check "dpkg -i after removal works" in_root dpkg -i /tmp/harbrix-agent.deb
check "the user was kept" in_root getent passwd harbrix-agent
check "dpkg -P purges" in_root dpkg -P harbrix-agent
check "the settings are kept by the purge" test "$(md5sum <"$ROOT/etc/harbrix/agent.json")" = "$sum"
check "and keep their mode" test "$(stat -c %a "$ROOT/etc/harbrix/agent.json")" = 600
echo "package test passed"
