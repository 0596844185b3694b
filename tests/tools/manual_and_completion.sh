#!/bin/bash
# manual_and_completion.sh ZOLAV MANPAGE BASH_COMPLETION ZSH_COMPLETION
# The manual page renders without a warning, has a section for every command
# and lists every setting, file, exit status and result code; the bash and
# zsh completions offer every command and, for each, exactly the options that
# the tool takes (as the tool itself answers), and the options' values.
set -euo pipefail
zolav=$1 manpage=$2 completion=$3 zsh_completion=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No token anywhere: every run below ends at once.
export ZOLAV_VIRTUAL_BUS=$work/bus
mkdir -p "$work/bus"

warnings=$(groff -man -Tutf8 -ww -z "$manpage" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
commands=$("$zolav" --help | sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p')
for c in $commands; do
    grep -qx ".SS $c" "$manpage" || fail "no section for $c"
done
for section in ENVIRONMENT FILES "EXIT STATUS" "RESULT CODES"; do
    grep -qx ".SH $section" "$manpage" || fail "no $section section"
done
for name in ZOLAV_CHANNEL_KEY_FILE ZOLAV_VIRTUAL_BUS ZOLAV_LOG /etc/zolav/channel.key 70-zolav-token.rules \
            zolav.module 0 1 2 102 161 4000 0x6983; do
    grep -q "^\.B .*$name" "$manpage" || fail "the manual lists no $name"
done

# Every option the help texts name, and the ones each command takes: a
# command that does not take an option says so before anything else.
options=$( { "$zolav" --help; for c in $commands; do "$zolav" "$c" --help; done; } |
           grep -o -- '--[a-z][a-z-]*' | sort -u | grep -vx -- '--help\|--version')
value_of() {
    case $1 in
        --holder) echo company ;;
        --digest) echo sha256 ;;
        # Every command takes --token; a value it refuses ends the run before any waiting.
        --token) echo x ;;
        *) echo 1 ;;
    esac
}
takes() {
    local command=$1 option=$2 said
    said=$("$zolav" "$command" "$option" "$(value_of "$option")" 2>&1 </dev/null) || true
    [[ $said != *"$option does not apply to $command"* ]]
}

# shellcheck source=/dev/null
source "$completion"
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _zolav
    echo " ${COMPREPLY[*]} "
}
got=$(complete_words "$zolav" "")
for c in $commands help; do
    [[ $got == *" $c "* ]] || fail "'zolav ' does not offer $c: $got"
done
zsh_branch() { sed -n "/^                $1) _arguments/,/;;\$/p" "$zsh_completion"; }
for c in $commands; do
    got=$(complete_words "$zolav" "$c" -)
    branch=$(zsh_branch "$c")
    [ -n "$branch" ] || fail "zsh has no branch for $c"
    for o in $options; do
        if takes "$c" "$o"; then
            [[ $got == *" $o "* ]] || fail "bash: 'zolav $c -' does not offer $o: $got"
            grep -qE -- "$o(\[|\})" <<<"$branch" || fail "zsh: $c does not offer $o"
        else
            [[ $got != *" $o "* ]] || fail "bash: 'zolav $c -' offers $o, which $c does not take"
            ! grep -qE -- "$o(\[|\})" <<<"$branch" || fail "zsh: $c offers $o, which $c does not take"
        fi
    done
    for o in -v --help; do
        [[ $got == *" $o "* ]] || fail "bash: 'zolav $c -' does not offer $o: $got"
    done
    [ "$(grep -o -- ' --json ' <<<"$got" | wc -l)" = 1 ] || fail "bash: 'zolav $c -' offers --json twice: $got"
done

# The options' values; --token from the present tokens, as list shows them.
cat >"$work/zolav" <<'EOF'
#!/bin/sh
[ "$1" = list ] && printf 'token 0: serial ZV260001\ntoken 1: serial ZV260002\n'
EOF
chmod +x "$work/zolav"
cases=(
    "si|sign"
    "clear|clear-certs"
    "help clear|clear-certs"
    "help env|environment"
    "sign --d|--digest"
    "sign --digest sha5|sha512"
    "decrypt --holder p|person"
    "decrypt --holder company --sl|--slot"
    "pin c|change"
    "completion z|zsh"
    "info --j|--json"
    "sign --to|--token"
)
for c in "${cases[@]}"; do
    words=${c%%|*} want=${c##*|}
    # shellcheck disable=SC2086
    got=$(complete_words "$zolav" $words)
    [[ $got == *" $want "* ]] || fail "'zolav $words' completes to '$got', not $want"
done
got=$(complete_words "$work/zolav" info --token "")
[ "$got" = " 0 ZV260001 1 ZV260002 " ] || fail "--token completes to '$got'"
got=$(complete_words "$zolav" pin change "")
[[ $got != *" set "* ]] || fail "pin change offers set again"

# zsh reads the function as it is installed, and completes with it.
if command -v zsh >/dev/null; then
    zsh -n "$zsh_completion" || fail "zsh cannot read its completion"
    zsh -fc "fpath=($(dirname "$zsh_completion") \$fpath); autoload -U compinit; compinit -u -d $work/zcompdump;
             [[ \${_comps[zolav]} = _zolav ]]" || fail "compinit does not take _zolav for zolav"
fi
echo "manual page and completion: ok"
