#!/bin/bash
# scenarios.sh NAME: one scenario of the token on a real kernel's USB stack.
# Runs as root inside scripts/usb-vm (tests/usb_vm/run-suite), with tokens a
# and b plugged in; every client runs as the seat's desktop user, as people run
# them. ZOLAV and MODULE name the tool and the PKCS#11 module.
set -u
case_name=$1
user=$USB_VM_USER
pin=11111111
# Tokens a and b; a replug renumbers them, so scenarios that follow one name it.
serial_a=ZV260001 serial_b=ZV260002

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
as_user() { setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"; }
zolav() { as_user "$ZOLAV" "$@"; }

work=$(mktemp -d /tmp/usb-vm-case.XXXXXX)
chown "$user:" "$work"
# Whatever a scenario leaves unplugged or faulty is put right for the next one.
unplugged=() faulty=() rule=/run/udev/rules.d/70-zolav-token.rules rule_kept=""
restore() {
    local t
    for t in "${faulty[@]}"; do vm token "$t" '{"op":"clear_fault"}'; done
    if [ -n "$rule_kept" ]; then
        mv "$rule_kept" "$rule"
        udevadm control --reload
    fi
    for t in "${unplugged[@]}"; do [ -z "$t" ] || vm plug "$t"; done
    udevadm settle --timeout=60
    rm -rf "$work"
}
trap restore EXIT
(umask 077; printf '%s\n' "$pin" >"$work/pin")
chown "$user:" "$work/pin"

# Requests to usb-vm on the host: unplug, plug, and the software token's control socket.
exec {ctl}<>"$USB_VM_CTL"
vm() {
    local answer
    echo "$*" >&"$ctl"
    IFS= read -r -t 120 answer <&"$ctl" || fail "usb-vm did not answer: $*"
    [[ $answer == ok* ]] || fail "usb-vm: $*: $answer"
    reply=${answer#ok}
    case $1 in
    unplug) unplugged+=("$2") ;;
    plug) unplugged=("${unplugged[@]/$2/}") ;;
    esac
}
fault() {
    faulty+=("$1")
    vm token "$1" "{\"op\":\"fault\",$2}"
}

# The software token's log, one entry a line, from the entry after number $2 on.
token_log() {
    vm token "$1" "{\"op\":\"log\",\"since\":${2:-0}}"
    log=${reply//\},\{/$'}\n{'}
}
last_logged() {
    token_log "$1"
    grep -oE '"seq": ?[0-9]+' <<<"$log" | tail -n 1 | grep -oE '[0-9]+' || echo 0
}
# Waits until the token logs an entry that matches the pattern after entry $3.
until_logged() {
    local token=$1 pattern=$2 since=$3 deadline=$((SECONDS + 60))
    while ((SECONDS < deadline)); do
        token_log "$token" "$since"
        grep -qiE "$pattern" <<<"$log" && return 0
    done
    fail "the token never logged $pattern; its last entries: $(tail -n 5 <<<"$log")"
}

# Plugs the token back in while `zolav wait` waits for it (no other token is
# present), and waits for udev to have given the node to the seat's user.
replug_and_wait() {
    local token=$1 serial=$2
    timeout 60 setpriv --reuid="$user" --regid="$user" --init-groups -- "$ZOLAV" wait >"$work/wait.out" 2>&1 &
    local waiter=$!
    vm plug "$token"
    wait "$waiter"
    local status=$?
    [ "$status" = 124 ] && fail "zolav wait did not see the token come back"
    [ "$status" = 0 ] || fail "zolav wait: $(cat "$work/wait.out")"
    grep -q "serial $serial" "$work/wait.out" || fail "zolav wait saw another token: $(cat "$work/wait.out")"
    udevadm settle --timeout=60
}

# Runs a client in the background; unplugs the token once the token has logged
# PATTERN; the client must then fail with 100 promptly.
unplug_during() {
    local token=$1 pattern=$2
    shift 2
    local since
    since=$(last_logged "$token")
    timeout 60 setpriv --reuid="$user" --regid="$user" --init-groups -- "$@" >"$work/out" 2>&1 </dev/null &
    local client=$!
    until_logged "$token" "$pattern" "$since"
    local start=${EPOCHREALTIME/./}
    vm unplug "$token"
    wait "$client"
    local status=$?
    echo "the client ended $(((${EPOCHREALTIME/./} - start) / 1000)) ms after the unplug, status $status: $(cat "$work/out")"
    [ "$status" = 124 ] && fail "the client hung after the unplug"
    [ "$status" = 1 ] || fail "the client did not fail: status $status"
    grep -q '\b100\b' "$work/out" || fail "not a lost link (100): $(cat "$work/out")"
}

case $case_name in
list_and_info)
    out=$(zolav list 2>&1) || fail "list: $out"
    grep -q 'token [01]: serial ZV260001' <<<"$out" || fail "list: $out"
    out=$(zolav info 2>&1) || fail "info: $out"
    grep -q 'serial number *ZV260001' <<<"$out" || fail "info: $out"
    grep -q 'person 0: 2 slots' <<<"$out" || fail "info: $out"
    ;;
pin_login)
    out=$(zolav login --pin --pin-file "$work/pin" 2>&1) || fail "PIN login: $out"
    grep -q 'PIN accepted' <<<"$out" || fail "PIN login: $out"
    ;;
fingerprint_login)
    out=$(zolav login --fingerprint </dev/null 2>&1) || fail "fingerprint login: $out"
    grep -q 'fingerprint of user 0 recognised' <<<"$out" || fail "fingerprint login: $out"
    ;;
sign_and_verify)
    head -c 5000 /dev/urandom >"$work/data"
    out=$(zolav sign --slot 1 --in "$work/data" --out "$work/sig" --pin-file "$work/pin" 2>&1) || fail "sign: $out"
    out=$(zolav cert --slot 1 --out "$work/cert.pem" 2>&1) || fail "cert: $out"
    openssl x509 -in "$work/cert.pem" -pubkey -noout >"$work/pub.pem" || fail "no public key in the certificate"
    openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" >/dev/null ||
        fail "the signature does not verify"
    ;;
pkcs11_tool_test)
    out=$(as_user pkcs11-tool --module "$MODULE" --login --pin "$pin" --test 2>&1) || fail "pkcs11-tool --test: $out"
    grep -q 'No errors' <<<"$out" || fail "pkcs11-tool --test: $out"
    ;;
three_processes)
    # Three processes share the token through the exchange lock, 20 operations each.
    for p in 1 2 3; do
        (
            for i in $(seq 20); do
                zolav info >/dev/null 2>"$work/err$p" || { echo "operation $i failed: $(cat "$work/err$p")"; exit 1; }
            done
        ) >"$work/run$p" 2>&1 &
    done
    failed=0
    for p in 1 2 3; do wait -n || failed=1; done
    [ "$failed" = 0 ] || fail "$(cat "$work"/run*)"
    ;;
unplug_during_scan)
    vm unplug b  # so that `zolav wait` waits for a alone
    vm token a '{"op":"scan","endless":true}'
    unplug_during a '"command": ?169' "$ZOLAV" login --fingerprint --token "$serial_a"
    replug_and_wait a "$serial_a"
    out=$(zolav info --token "$serial_a" 2>&1) || fail "info after the replug: $out"
    ;;
unplug_during_certificate_read)
    vm unplug b
    # The token keeps the certificate's first block back, so the read is under way when the token goes.
    fault a '"kind":"no_answer","apdu":"00B0","count":0'
    unplug_during a '"data": ?"00b0.*"kind": ?"message"' "$ZOLAV" cert --slot 1 --out "$work/cert.pem" --token "$serial_a"
    vm token a '{"op":"clear_fault"}'
    replug_and_wait a "$serial_a"
    out=$(zolav cert --slot 1 --out - --token "$serial_a" 2>&1) || fail "certificate after the replug: $out"
    ;;
two_tokens)
    # Tokens are numbered in bus order, which a replug changes: each number
    # reaches the token that the listing gives it, and a serial its own token.
    out=$(zolav list 2>&1) || fail "list: $out"
    for serial in "$serial_a" "$serial_b"; do
        n=$(sed -n "s/^token \([0-9]\): serial $serial$/\1/p" <<<"$out")
        [ -n "$n" ] || fail "$serial not listed: $out"
        info=$(zolav info --token "$n" 2>&1) || fail "info --token $n: $info"
        grep -q "serial number *$serial" <<<"$info" || fail "info --token $n: $info"
    done
    info=$(zolav info --token "$serial_b" 2>&1) || fail "info --token $serial_b: $info"
    grep -q "serial number *$serial_b" <<<"$info" || fail "info --token $serial_b: $info"
    ;;
refused_without_rule)
    # A token plugged in while udev has no rule for it is root's alone.
    rule_kept=$work/rule
    mv "$rule" "$rule_kept"
    udevadm control --reload
    vm unplug b
    vm plug b
    udevadm settle --timeout=60
    # The user reaches token a only, and is told why b does not open.
    out=$(zolav info --token "$serial_b" 2>&1) && fail "the user opened a token without the rule: $out"
    echo "$out"
    grep -q 'no permission to open the token /dev/bus/usb/.*70-zolav-token.rules' <<<"$out" ||
        fail "no word of the missing permission: $out"
    mv "$rule_kept" "$rule"
    rule_kept=""
    udevadm control --reload
    vm unplug b
    vm plug b
    udevadm settle --timeout=60
    out=$(zolav info --token "$serial_b" 2>&1) || fail "info with the rule back: $out"
    ;;
*)
    fail "no scenario $case_name"
    ;;
esac
echo "PASS: $case_name"
