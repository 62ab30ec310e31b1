#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it as Debian would: lintian reports
# no error (its warnings are shown), and the package holds the manual page, the bash
# completion and the copyright file where Debian's tools look for them. Exits 77 (skipped)
# when lintian is missing.
#
#   packaging/test-lintian.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd)
for tool in lintian dpkg-deb cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (scripts/install-deps installs it)"
    exit 77
  fi
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

(cd "$BUILD" && cpack -G DEB -B "$WORK" --config CPackConfig.cmake >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack"; }
DEB=$(ls "$WORK"/harbrix-agent_*.deb)
echo "package: $DEB"

dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' >"$WORK/files"
for f in /usr/share/man/man1/harbrix-agent.1.gz /usr/share/bash-completion/completions/harbrix-agent \
         /usr/share/doc/harbrix-agent/copyright /usr/share/doc/harbrix-agent/changelog.gz; do
  grep -qx "$f" "$WORK/files" || fail "$f is not in the package"
  echo "ok: $f"
done

# Every instance of a tag (no display limit), so that a failure shows them all. lintian gives 1
# for an error-level tag and 2 when it could not check the package at all.
status=0
lintian --tag-display-limit 0 --fail-on error "$DEB" >"$WORK/lintian.out" 2>"$WORK/lintian.err" || status=$?
grep -v '^running with root privileges' "$WORK/lintian.err" || true
cat "$WORK/lintian.out"
errors=$(grep -c '^E: ' "$WORK/lintian.out" || true)
[ "$errors" -eq 0 ] || fail "lintian reports $errors error(s)"
[ "$status" -eq 0 ] || fail "lintian exited with $status"
echo "lintian: no errors"
