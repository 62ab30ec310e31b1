#!/usr/bin/env bash
# A program of namespace tests (built with NETNS) run by an ordinary user (nobody) passes by
# running itself again in an unprivileged user namespace. Needs root to become nobody, and a
# /dev/net/tun open to all users, which it makes in a mount namespace of its own (as on a
# standard Debian install) so that nothing outside changes. Run by an ordinary user, it runs
# itself again through `sudo -n -E` when sudo lets the user do so without a password. Exit 77
# (skipped) when this computer allows no unprivileged user namespaces, with the reason the
# program gave, or when there is neither root nor such sudo.
#   ordinary_user_test.sh PROGRAM [GTEST_ARGS...]
set -uo pipefail
prog=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  if [ -z "${HARBRIX_TEST_AS_ROOT:-}" ] && command -v sudo >/dev/null && sudo -n -E true 2>/dev/null; then
    echo "not root: running again through sudo -n -E"
    HARBRIX_TEST_AS_ROOT=1 exec sudo -n -E -- "$0" "$prog" "$@"
  fi
  if ! command -v sudo >/dev/null; then why="sudo is not installed"; else why="sudo -n -E true fails (a password is asked, or sudo is not allowed)"; fi
  echo "skipped: needs root to run the program as nobody; not root, and $why"
  exit 77
fi
# nobody runs a copy: the build tree may sit in a home folder closed to other users.
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
chmod 755 "$copy"
cp "$prog" "$copy/" && chmod 755 "$copy/$(basename "$prog")" || { echo "FAIL: cannot copy $prog"; exit 1; }
prog=$copy/$(basename "$prog")
if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$prog"; then
  echo "skipped: nobody cannot run $prog (a folder on its way is closed to other users)"
  exit 77
fi
out=$(unshare --mount --propagation private sh -c '
  mount -t tmpfs -o mode=755 tmpfs /dev/net && mknod -m 666 /dev/net/tun c 10 200 || {
    echo "setting up: no mount namespace with a TUN device of its own here"; exit 90; }
  exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "$@"' sh "$prog" "$@" 2>&1)
status=$?
echo "$out"
if [ $status -eq 90 ] && grep -q "^setting up: " <<<"$out"; then
  echo "skipped: $(grep -m1 '^setting up: ' <<<"$out")"
  exit 77
fi
if grep -q "unprivileged user namespaces are not allowed here" <<<"$out"; then
  echo "skipped: $(grep -m1 -o 'no user namespace (.*allowed here' <<<"$out")"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
[ $status -eq 0 ] || fail "exit status $status"
grep -q "^\[namespace\] not root: running again in an unprivileged user and network namespace" <<<"$out" ||
  fail "the program did not run itself again in a user namespace"
grep -q "SKIPPED" <<<"$out" && fail "tests were skipped"
grep -q "^\[  PASSED  \] [1-9][0-9]* test" <<<"$out" || fail "no test passed"
echo "ok: passed as nobody in an unprivileged user namespace"
