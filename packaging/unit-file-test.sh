#!/usr/bin/env bash
# The systemd unit on its own: a service that keeps failing at start (a key the panel refuses)
# ends failed instead of being restarted forever; what the unit runs as root before the agent
# hands the settings over without giving the service's user anything else (as root only);
# and, with systemd-analyze present, `verify` accepts the unit without a word, `security`
# rates its exposure 2.0 at most, and its system call filter lets through every call a run
# of the agent makes.
#
#   packaging/unit-file-test.sh UNIT_FILE AGENT_BINARY
set -euo pipefail
UNIT=$1
BIN=$2
# The root steps and systemd-analyze verify (which makes /run/systemd) need root: an ordinary
# user with password-less sudo runs the whole test as root, as the interop tests do.
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  exec sudo -n -E bash "$0" "$@"
fi
fail() { echo "FAILED: $*"; exit 1; }

# The value of KEY in SECTION ("" when the key is not there).
value() {  # section key
  awk -v sec="[$1]" -v key="$2" '
    /^\[/ { in_sec = ($0 == sec) }
    in_sec && index($0, key "=") == 1 { v = substr($0, length(key) + 2) }
    END { print v }' "$UNIT"
}
# Every value of KEY in SECTION, one a line, in order.
value_all() {  # section key
  awk -v sec="[$1]" -v key="$2" '
    /^\[/ { in_sec = ($0 == sec) }
    in_sec && index($0, key "=") == 1 { print substr($0, length(key) + 2) }' "$UNIT"
}
# A systemd time span of whole seconds ("5s", "5min", "300") in seconds.
seconds() {
  case $1 in
    *min) echo $(( ${1%min} * 60 )) ;;
    *s) echo "${1%s}" ;;
    *) echo "$1" ;;
  esac
}

restart=$(value Service Restart)
restart_sec=$(value Service RestartSec)
interval=$(value Unit StartLimitIntervalSec)
burst=$(value Unit StartLimitBurst)
echo "Restart=$restart RestartSec=$restart_sec StartLimitIntervalSec=$interval StartLimitBurst=$burst"
[ "$restart" = on-failure ] || fail "Restart=on-failure is not in [Service]"
[ -n "$interval" ] || fail "StartLimitIntervalSec is not in [Unit]"
[ -n "$burst" ] || fail "StartLimitBurst is not in [Unit]"
[[ $burst =~ ^[1-9][0-9]*$ ]] || fail "StartLimitBurst=$burst is not a positive number"
[[ $(seconds "$interval") =~ ^[1-9][0-9]*$ ]] || fail "StartLimitIntervalSec=$interval is not a time span"
[[ $(seconds "$restart_sec") =~ ^[0-9]+$ ]] || fail "RestartSec=$restart_sec is not a time span"
# Starts that fail at once come RestartSec apart: the limit is reached only when BURST of them
# fit in the interval.
(( burst * $(seconds "$restart_sec") < $(seconds "$interval") )) ||
  fail "$burst starts $restart_sec apart do not fit in $interval: the service would restart forever"
# Where systemd would not read them (the [Service] section) they would do nothing.
[ -z "$(value Service StartLimitIntervalSec)$(value Service StartLimitBurst)" ] ||
  fail "the start limit belongs in [Unit]"
echo "ok: the start limit stops the restarts"

# What runs as root before the agent ("+" in ExecStartPre=), run here on a copy of the
# settings folder, with nobody:nogroup standing in for the service's user: the settings file
# written by `sudo harbrix-agent login` becomes the agent's to read, the folder stays root's and
# closed to the user's writes, and a file the service's user could have planted (a link to
# root's file, or a second name of one) is not handed over.
root_steps() {  # etc-dir: runs the unit's root commands against etc-dir instead of /etc/harbrix
  local line cmd
  while IFS= read -r line; do
    cmd=${line#ExecStartPre=}
    case $cmd in *+*) ;; *) continue ;; esac
    cmd=${cmd#"${cmd%%/*}"}  # the prefixes - + ! @ :
    cmd=${cmd//\/etc\/harbrix/$1}
    cmd=${cmd//harbrix-agent:harbrix-agent/nobody:nogroup}
    cmd=${cmd//root:harbrix-agent/root:nogroup}
    eval "$cmd" || true  # "-": a failure does not stop the start
  done < <(awk '/^\[/ { in_sec = ($0 == "[Service]") } in_sec && /^ExecStartPre=/' "$UNIT")
}
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null || ! getent passwd nobody >/dev/null; then
  echo "not root (or no setpriv, no user nobody): what the unit runs as root was not tried"
else
  T=$(mktemp -d)
  chmod 755 "$T"
  # As `sudo harbrix-agent login` leaves them on a fresh computer.
  mkdir -m 0700 "$T/etc"
  printf '{}' >"$T/etc/agent.json"
  chmod 600 "$T/etc/agent.json"
  root_steps "$T/etc"
  folder=$(stat -c '%U:%G %a' "$T/etc")
  [ "$folder" = "root:nogroup 750" ] ||
    { rm -rf "$T"; fail "the settings folder is $folder after the unit's root steps, not root:nogroup 750"; }
  as_user cat "$T/etc/agent.json" >/dev/null || { rm -rf "$T"; fail "the service's user cannot read the settings"; }
  ! as_user touch "$T/etc/planted" 2>/dev/null || { rm -rf "$T"; fail "the service's user can write to the settings folder"; }
  # A folder the service's user held (as older versions left it), with root's file planted.
  for plant in symlink hardlink; do
    rm -rf "$T/etc" "$T/secret"
    mkdir -m 0700 "$T/etc"
    printf 'root only' >"$T/secret"
    chmod 600 "$T/secret"
    chown nobody:nogroup "$T/etc"
    if [ $plant = symlink ]; then
      ln -s "$T/secret" "$T/etc/agent.json"
      chown -h nobody:nogroup "$T/etc/agent.json"
    else
      ln "$T/secret" "$T/etc/agent.json"  # the file stays root's: a second name of it
    fi
    root_steps "$T/etc"
    [ "$(stat -c %U "$T/secret")" = root ] ||
      { rm -rf "$T"; fail "the unit's root steps hand root's file over through a planted $plant"; }
  done
  rm -rf "$T"
  echo "ok: the unit's root steps hand over only the settings file"
fi

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing: the unit was not verified"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "neither root nor password-less sudo: systemd-analyze was not tried"
  exit 0
fi
# verify looks for the programs the unit runs: point it at the built binary.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
sed "s#/usr/bin/harbrix-agent#$BIN#" "$UNIT" >"$WORK/harbrix-agent.service"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$WORK/harbrix-agent.service" 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify said: $out"
echo "ok: systemd-analyze verify accepts the unit"

# The exposure systemd rates the unit at (0 to 10, lower is better).
exposure=$(systemd-analyze security --offline=yes "$WORK/harbrix-agent.service" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $exposure"
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
echo "ok: the exposure is at most 2.0"

# The system calls the filter lets through: the allowed groups and calls, less the denied ones,
# in the order systemd reads them.
calls() {  # group or call: the calls it stands for
  local c
  for c in "$@"; do
    case $c in
      @*) calls $(systemd-analyze syscall-filter "$c" | awk 'NR > 1 && NF && $1 !~ /^#/ { print $1 }') ;;
      *) echo "$c" ;;
    esac
  done
}
allowed=""
while IFS= read -r list; do
  case $list in
    "") allowed="" ;;
    "~"*) deny=" $(calls ${list#\~} | tr '\n' ' ')"
          allowed=$(for c in $allowed; do [[ $deny == *" $c "* ]] || echo "$c"; done | tr '\n' ' ') ;;
    *) allowed="$allowed $(calls $list | tr '\n' ' ')" ;;
  esac
done < <(value_all Service SystemCallFilter)
if [ -n "$allowed" ]; then
  # Every call seen in `strace -f` of the agent serving TCP and UDP tunnels, its live view,
  # metrics and its stop, and setrlimit as glibc makes it (prlimit64).
  for c in accept accept4 access arch_prctl bind brk chmod clock_nanosleep clone3 close connect dup2 \
           epoll_create1 epoll_ctl epoll_wait eventfd2 execve exit exit_group fchmodat fcntl flock ftruncate \
           futex getcwd getdents64 geteuid getpeername getpid getrandom getsockname getsockopt ioctl kill \
           listen lseek madvise mkdir mmap mprotect munmap newfstatat openat pipe2 poll prctl pread64 \
           prlimit64 pwrite64 read readlink recvfrom recvmmsg restart_syscall rmdir rseq rt_sigaction \
           rt_sigprocmask sendmmsg sendto set_robust_list set_tid_address setsockopt shutdown signalfd4 socket \
           socketpair sysinfo unlink unlinkat wait4 write; do
    [[ " $allowed " == *" $c "* ]] || fail "SystemCallFilter= stops $c, which the agent makes"
  done
  echo "ok: the system call filter lets through every call the agent makes"
fi
