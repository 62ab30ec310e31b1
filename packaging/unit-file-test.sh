#!/usr/bin/env bash
# The systemd unit on its own: a service that keeps failing at start (a key the panel refuses)
# ends failed instead of being restarted forever, and `systemd-analyze verify` (when present)
# accepts the unit without a word.
#
#   packaging/unit-file-test.sh UNIT_FILE AGENT_BINARY
set -euo pipefail
UNIT=$1
BIN=$2
fail() { echo "FAILED: $*"; exit 1; }

# The value of KEY in SECTION ("" when the key is not there).
value() {  # section key
  awk -v sec="[$1]" -v key="$2" '
    /^\[/ { in_sec = ($0 == sec) }
    in_sec && index($0, key "=") == 1 { v = substr($0, length(key) + 2) }
    END { print v }' "$UNIT"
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

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing: the unit was not verified"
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
