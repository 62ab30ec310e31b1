#!/usr/bin/env bash
# README.md as a newcomer reads it: what the program does, then the two commands (scripts/demo,
# scripts/check), then how to use it (login, run, the service), and building and testing
# after that; it names every HARBRIX_ variable the sources read.
#   readme_test.sh SOURCE_DIR
set -uo pipefail
SRC=$1
README=$SRC/README.md
failed=0
bad() { echo "FAILED: $*"; failed=1; }

headings=$(grep -n '^## ' "$README")
line_of() { grep -m1 -nxF "$1" "$README" | cut -d: -f1; }
first=$(head -1 <<<"$headings" | cut -d: -f2-)
[ "$first" = "## Two commands" ] || bad "the first section is \"$first\", not \"## Two commands\""
two=$(line_of "## Two commands")
use=$(line_of "## Using it")
build=$(line_of "## Building and testing")
if [ -z "$two" ] || [ -z "$use" ] || [ -z "$build" ]; then
  bad "a section is missing (Two commands: ${two:-none}, Using it: ${use:-none}, Building and testing: ${build:-none})"
else
  [ "$two" -lt "$use" ] && [ "$use" -lt "$build" ] ||
    bad "the sections are not in the order Two commands ($two), Using it ($use), Building and testing ($build)"
  intro=$(sed -n "2,$((two - 1))p" "$README" | grep -c '[a-z]')
  [ "$intro" -ge 1 ] && [ "$intro" -le 12 ] || bad "what the program does takes $intro lines before the two commands"
  section() { sed -n "$1,$2p" "$README"; }
  for c in scripts/demo scripts/check; do
    section "$two" "$use" | grep -q "^$c " || bad "$c is not one of the two commands"
  done
  usage=$(section "$use" "$build")
  for w in "harbrix-agent login" "harbrix-agent run" "systemctl enable --now harbrix-agent" "HARBRIX_API_KEY"; do
    grep -qF -- "$w" <<<"$usage" || bad "\"$w\" is not under Using it"
  done
fi
for v in $(grep -rhoE '"HARBRIX_[A-Z_]+"' "$SRC/src" | tr -d '"' | sort -u); do
  grep -q "\b$v\b" "$README" || bad "README does not name $v, which the code reads"
done
[ $failed -eq 0 ] && echo "ok: README in order, every variable named"
exit $failed
