#!/usr/bin/env bash
# The manual page harbrix-agent(1) against the program: man and lexgrog read it without a
# warning, and it describes every command the dispatcher knows (each of them also a command
# the built program takes), every flag of login (from the program's own summary), every
# environment variable the code reads (from the sources, so a new one fails here until it is
# documented) and each exit status.
#   packaging/test-manpage.sh SOURCE_DIR PROGRAM MANPAGE
set -uo pipefail
SRC=$1
PROG=$2
PAGE=$3
failed=0
bad() { echo "FAILED: $*"; failed=1; }

# The tags (.TP's next line) of one section, as plain words: "version, -v, --version" gives
# three. Font requests, escapes and punctuation are dropped.
tags() {
  awk -v sec="$1" '
    /^\.SH / { s = $0; sub(/^\.SH +/, "", s); gsub(/"/, "", s); insec = (s == sec); next }
    insec && /^\.TP/ { tag = 1; next }
    insec && tag { print; tag = 0 }' "$PAGE" |
    sed -E 's/^\.(B|I|BR|RB|BI|IB|IR|RI) +//; s/\\f[BIRP]//g; s/\\-/-/g; s/\\\(.{2}//g; s/"//g; s/[][,()]/ /g' |
    tr ' ' '\n' | grep -v '^$'
}
has_tag() {  # section word
  tags "$1" | grep -qxF -- "$2"
}

# 1. groff (every warning) and man (as lintian runs it) read it without a warning; lexgrog
# finds its NAME line.
err=$(groff -man -ww -z -K utf8 "$PAGE" 2>&1)
[ -z "$err" ] || bad "groff warns: $err"
err=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$PAGE" 2>&1 >/dev/null)
[ -z "$err" ] || bad "man warns: $err"
name=$(lexgrog "$PAGE" 2>&1) || bad "lexgrog cannot read it: $name"
grep -q 'harbrix-agent - ' <<<"$name" || bad "lexgrog finds no NAME line: $name"

# 2. The dispatcher's commands: each one a tag under COMMANDS, and taken by the program (it
# answers anything else with the usage line and status 2). A missing settings file and -h
# keep every command from reaching the network.
cmds=$(grep -oE 'cmd == "[^"]+"' "$SRC/src/cli/dispatch.cc" | sed -E 's/cmd == "(.*)"/\1/' | sort -u)
[ "$(wc -l <<<"$cmds")" -ge 8 ] || bad "found only these commands in dispatch.cc: $cmds"
for c in $cmds; do
  has_tag COMMANDS "$c" || bad "the command $c is not described under COMMANDS"
done
for c in $(tags COMMANDS | grep -vx -e none -e --json); do
  grep -qxF -- "$c" <<<"$cmds" || bad "COMMANDS describes $c, which the dispatcher does not know"
  env -i HARBRIX_AGENT_CONFIG=/nonexistent/agent.json PATH=/usr/bin:/bin "$PROG" "$c" -h >/dev/null 2>&1 </dev/null
  [ $? -ne 2 ] || bad "the program does not take the command $c"
done
env -i HARBRIX_AGENT_CONFIG=/nonexistent/agent.json "$PROG" no-such-command >/dev/null 2>&1
[ $? -eq 2 ] || bad "an unknown command does not give status 2"

# 3. login's flags, as its own summary lists them, and -h / -help.
flags=$(env -i HARBRIX_AGENT_CONFIG=/nonexistent/agent.json "$PROG" login -h 2>&1 | grep -oE '^  -[a-z-]+' | tr -d ' ')
[ "$(wc -l <<<"$flags")" -ge 5 ] || bad "login -h lists only: $flags"
for f in $flags -h -help; do
  has_tag "LOGIN OPTIONS" "$f" || bad "the login flag $f is not described under LOGIN OPTIONS"
done

# 4. Every environment variable the code reads.
vars=$(grep -rhoE '(getenv|getenv_str|secure_getenv|env_or)\("[A-Z_]+"' "$SRC/src" | sed -E 's/.*\("([A-Z_]+)"/\1/' | sort -u)
vars=$(printf '%s\n' $vars $(grep -rhoE '"HARBRIX_[A-Z_]+"' "$SRC/src" | tr -d '"') | sort -u)
grep -qx HARBRIX_AGENT_CONFIG <<<"$vars" || bad "found no HARBRIX_AGENT_CONFIG in the sources: $vars"
for v in $vars; do
  has_tag ENVIRONMENT "$v" || bad "the variable $v, which the code reads, is not described under ENVIRONMENT"
done

# 5. The exit statuses and the files.
for s in 0 1 2; do has_tag "EXIT STATUS" "$s" || bad "exit status $s is not described"; done
for f in '~/.config/Harbrix/agent.json' /etc/harbrix/agent.json /run/harbrix-agent/agent.sock; do
  has_tag FILES "$f" || bad "the file $f is not described under FILES"
done

[ $failed -eq 0 ] || exit 1
echo "ok: $(wc -w <<<"$cmds") commands, $(wc -w <<<"$flags") login flags, $(wc -w <<<"$vars") variables"
