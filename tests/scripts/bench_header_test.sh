#!/usr/bin/env bash
# bench/common.sh (which wireguard-go the benchmarks run, and what CPUS pins) and the header of
# bench/e2e/report.py that names them.
#   bench_header_test.sh SOURCE_DIR
set -uo pipefail
SRC=$1
failed=0
bad() { echo "FAILED: $*"; failed=1; }
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# $1 = environment assignments, $2 = what to run after sourcing COMMON (default: the real one).
in_common() { env -i PATH="$PATH" $1 bash -c "source '${COMMON:-$SRC/bench/common.sh}'; $2"; }

D13=$SRC/third_party/wireguard-go-13
got=$(in_common "" 'echo "$WG_GO"')
[ "$got" = "$D13/usr/bin/wireguard-go" ] || bad "the default wireguard-go is $got, not Debian 13's in $D13"

# Debian 13's, when scripts/install-deps has unpacked it: its own version and the package's.
if [ -x "$D13/usr/bin/wireguard-go" ]; then
  want="$("$D13/usr/bin/wireguard-go" --version | head -n 1) (Debian $(cat "$D13/.debian-version"), $D13/usr/bin/wireguard-go)"
  got=$(in_common "" wg_go_describe)
  [ "$got" = "$want" ] || bad "Debian 13's is described as \"$got\", not \"$want\""
  [ -z "$(in_common "" wg_go_problem)" ] || bad "Debian 13's has a problem: $(in_common "" wg_go_problem)"
else
  echo "skipped Debian 13's description: $D13 is not unpacked (scripts/install-deps)"
fi
# Debian 12's, installed: its version and dpkg's.
if [ -x /usr/bin/wireguard-go ] && dpkg-query -W wireguard-go >/dev/null 2>&1; then
  want="$(/usr/bin/wireguard-go --version | head -n 1) (Debian $(dpkg-query -W -f='${Version}' wireguard-go), /usr/bin/wireguard-go)"
  got=$(in_common WIREGUARD_GO=/usr/bin/wireguard-go wg_go_describe)
  [ "$got" = "$want" ] || bad "WIREGUARD_GO=/usr/bin/wireguard-go is described as \"$got\", not \"$want\""
fi

got=$(in_common WIREGUARD_GO=$T/none wg_go_problem)
[ "$got" = "WIREGUARD_GO=$T/none is not an executable" ] || bad "a missing WIREGUARD_GO gives \"$got\""
# A checkout without the unpacked tree: the message says where it should be and what fetches it.
mkdir -p "$T/src/bench"
cp "$SRC/bench/common.sh" "$T/src/bench/"
got=$(COMMON=$T/src/bench/common.sh in_common "" wg_go_problem)
want="Debian 13's wireguard-go is not at $T/src/third_party/wireguard-go-13/usr/bin/wireguard-go (scripts/install-deps unpacks it; WIREGUARD_GO=/usr/bin/wireguard-go uses Debian 12's)"
[ "$got" = "$want" ] || bad "without the tree: \"$got\""

# CPUS: the prefix, the description and a list taskset refuses.
got=$(in_common CPUS=0 'echo "${HOST_PIN[*]}"; cpus_describe; cpus_problem')
want=$(printf 'taskset -c 0\nCPUs 0 (1 of %s cores)' "$(nproc --all)")
[ "$got" = "$want" ] || bad "CPUS=0 gives \"$got\", not \"$want\""
got=$(in_common "" 'echo "[${HOST_PIN[*]}]"; cpus_describe')
want=$(printf '[]\nall %s cores, not pinned' "$(nproc)")
[ "$got" = "$want" ] || bad "no CPUS gives \"$got\", not \"$want\""
got=$(in_common CPUS=100000 cpus_problem)
[ "$got" = "CPUS=100000 is not a CPU list taskset accepts on this machine (e.g. CPUS=0-5 or CPUS=0,2,4)" ] ||
  bad "CPUS=100000 gives \"$got\""

# The report's header: the machine's cores, the CPUs of the host side, both wireguard-go.
mkdir -p "$T/out"
printf 'a\tup1\tbulk up 1 100.0 25000000 2.0 0\t10 20 0 0 0 0 0 0\n' >"$T/out/results.tsv"
: >"$T/relay"
python3 "$SRC/bench/e2e/report.py" "$T/out" 2 "1 1 1" "2 2 2" 15 "self-check" "$T/relay" \
  "CPUs 0-5 (6 of 15 cores)" "wireguard-go vE (Debian e, /e)" "wireguard-go vH (Debian h, /h)" >"$T/report.md"
for line in "- cores: 15 on the machine; the agent (a) and the host's wireguard-go and socat (b): CPUs 0-5 (6 of 15 cores)" \
  "- the edge's wireguard-go: wireguard-go vE (Debian e, /e)" "- (b)'s host wireguard-go: wireguard-go vH (Debian h, /h)"; do
  grep -qxF -- "$line" "$T/report.md" || bad "the report lacks the line \"$line\""
done
grep -qF "| 100 |" "$T/report.md" || bad "the report lacks the bulk figure: $(grep -m1 'bulk edge' "$T/report.md")"
python3 "$SRC/bench/e2e/report.py" "$T/out" 2 "1 1 1" "2 2 2" 15 "self-check" "$T/relay" >"$T/old.md" ||
  bad "report.py without the header's arguments failed"
grep -qxF -- "- cores: 15 on the machine; the agent (a) and the host's wireguard-go and socat (b): all 15 cores, not pinned" "$T/old.md" ||
  bad "without the header's arguments: $(grep -m1 -- '- cores' "$T/old.md")"

[ $failed = 0 ] && echo "bench header: all passed"
exit $failed
