#!/usr/bin/env bash
# The bash completion of harbrix-agent, sourced into bash and asked as bash asks it (COMP_WORDS,
# COMP_CWORD): a table of command lines and the words offered for the last one.
# The commands offered first are also those the dispatcher knows (its words without a dash).
#   packaging/test-completion.sh COMPLETION_FILE SOURCE_DIR
set -uo pipefail
FILE=$1
SRC=$2
# shellcheck source=/dev/null
source "$FILE" || { echo "FAILED: $FILE does not source"; exit 1; }
spec=$(complete -p harbrix-agent 2>/dev/null) || { echo "FAILED: no completion registered for harbrix-agent"; exit 1; }
fn=$(sed -E 's/.*-F ([^ ]+) .*/\1/' <<<"$spec")

# words on the line (the last one is being completed) | the offers, sorted, space-separated
CASES=(
  "harbrix-agent ''|doctor login pubkey run service status tunnels version"
  "harbrix-agent t|tunnels"
  "harbrix-agent s|service status"
  "harbrix-agent lo|login"
  "harbrix-agent x|"
  "harbrix-agent login ''|-key -lang -name -no-browser -panel"
  "harbrix-agent login -n|-name -no-browser"
  "harbrix-agent login -key K -name N ''|-lang -no-browser -panel"
  "harbrix-agent login --panel=https://p ''|-key -lang -name -no-browser"
  "harbrix-agent login -lang ''|en pl"
  "harbrix-agent login -lang e|en"
  "harbrix-agent login -lang = ''|en pl"
  "harbrix-agent login --lang = p|pl"
  "harbrix-agent login -panel = ''|"
  "harbrix-agent login -panel = https://p ''|-key -lang -name -no-browser"
  "harbrix-agent login -panel ''|"
  "harbrix-agent login -key ''|"
  "harbrix-agent tunnels ''|--json"
  "harbrix-agent run ''|"
  "harbrix-agent status -|"
)
failed=0
for c in "${CASES[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  eval "COMP_WORDS=($line)"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "$fn" harbrix-agent "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | grep -v '^$' | sort | paste -sd' ')
  if [ "$got" = "$want" ]; then
    echo "ok: $line -> $want"
  else
    echo "FAILED: $line -> '$got', want '$want'"
    failed=1
  fi
done

COMP_WORDS=(harbrix-agent "")
COMP_CWORD=1
"$fn" harbrix-agent "" harbrix-agent
offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
known=$(grep -oE 'cmd == "[^"-][^"]*"' "$SRC/src/cli/dispatch.cc" | sed -E 's/cmd == "(.*)"/\1/' | sort -u | paste -sd' ')
if [ "$offered" != "$known" ]; then
  echo "FAILED: the commands offered ($offered) are not the dispatcher's ($known)"
  failed=1
fi
exit $failed
