#!/usr/bin/env bash
# scripts/debian-mirror against sample apt set-ups (mirror/CASE/: sources.list and
# sources.list.d/ as Debian writes them): the address found for each, or none.
#   debian_mirror_test.sh SCRIPT FIXTURES
set -uo pipefail
SCRIPT=$1
FIX=$2

# case  expected address ("-": none, exit status 1)
CASES=(
  "classic   http://ftp.pl.debian.org/debian"
  "deb822    https://mirror.example.net/debian"
  "both      http://deb.debian.org/debian"
  "options   http://mirror.example.org/debian"
  "cdrom     http://deb.debian.org/debian"
  "disabled  http://multi.example/debian"
  "fallback  http://deb.debian.org/debian"
  "none      -"
  "missing   -"
)

ERR=$(mktemp)
trap 'rm -f "$ERR"' EXIT
failed=0
for c in "${CASES[@]}"; do
  read -r name want <<<"$c"
  got=$("$SCRIPT" "$FIX/$name" 2>"$ERR")
  status=$?
  if [ "$want" = "-" ]; then
    if [ $status -ne 1 ] || [ -n "$got" ] || ! grep -q "no Debian archive address" "$ERR"; then
      echo "FAIL $name: expected no address and exit 1, got \"$got\" (exit $status): $(cat "$ERR")"
      failed=1
    else
      echo "ok   $name: none"
    fi
  elif [ $status -ne 0 ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: expected $want, got \"$got\" (exit $status): $(cat "$ERR")"
    failed=1
  else
    echo "ok   $name: $got"
  fi
done
exit $failed
