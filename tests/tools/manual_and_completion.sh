#!/bin/bash
# manual_and_completion.sh ZOLAV MANPAGE COMPLETION
# The manual page renders without a warning and has a section for every
# command; the completion offers commands, each command's options and values.
set -euo pipefail
zolav=$1 manpage=$2 completion=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

warnings=$(groff -man -Tutf8 -ww -z "$manpage" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
for c in $("$zolav" --help | sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p'); do
    grep -qx ".SS $c" "$manpage" || fail "no section for $c"
done

# shellcheck source=/dev/null
source "$completion"
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _zolav
    echo " ${COMPREPLY[*]} "
}
cases=(
    "si|sign"
    "clear|clear-certs"
    "sign --d|--digest"
    "sign --digest sha5|sha512"
    "decrypt --holder p|person"
    "pin c|change"
    "info --j|--json"
    "sign --to|--token"
)
for c in "${cases[@]}"; do
    words=${c%%|*} want=${c##*|}
    # shellcheck disable=SC2086
    got=$(complete_words "$zolav" $words)
    [[ $got == *" $want "* ]] || fail "'zolav $words' completes to '$got', not $want"
done
# An option a command does not take is not offered.
got=$(complete_words "$zolav" info --di)
[[ $got != *" --digest "* ]] || fail "info offers --digest"
echo "manual page and completion: ok"
