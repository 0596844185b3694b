#!/usr/bin/env bash
# clients.sh CASE MODULE VTOKEN STATE_TEMPLATE
# Runs one of the standard's own clients, as a user starts it, against the
# module and a software token on a bus of its own. CASE "template" makes the
# token's keys once into STATE_TEMPLATE for the others to copy.
set -euo pipefail
case_name=$1 module=$2 vtoken=$3 template=$4
pin=11111111

work=$(mktemp -d /tmp/zolav-p11.XXXXXX)
vtoken_pid= second_pid=
cleanup() {
    [ -n "$vtoken_pid" ] && kill "$vtoken_pid" 2>/dev/null && wait "$vtoken_pid" 2>/dev/null
    [ -n "$second_pid" ] && kill "$second_pid" 2>/dev/null && wait "$second_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(umask 077; printf 'QWERTYUIOPASDFGH\n' >"$work/channel.key")
export ZOLAV_CHANNEL_KEY_FILE=$work/channel.key ZOLAV_VIRTUAL_BUS=$work/bus
# No display: the fingerprint dialog is the terminal's, and nothing waits for Enter.
unset DISPLAY WAYLAND_DISPLAY
export HOME=$work/home
mkdir -p "$work/bus" "$HOME"

runas=()
start_token() {
    local state=$1
    "${runas[@]}" "$vtoken" --bus "$work/bus" --name t --state "$state" </dev/null >"$work/vtoken.log" 2>&1 &
    vtoken_pid=$!
    for _ in $(seq 1 2400); do  # two minutes at the most, for a loaded machine
        [ -S "$work/bus/t.sock" ] && return 0
        kill -0 "$vtoken_pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$work/vtoken.log" >&2
    fail "the software token did not start"
}

# One request on the token's control socket.
control() {
    python3 - "$work/bus/t.ctl" "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
if b'"ok":true' not in reply.replace(b" ", b""):
    sys.exit("control: " + reply.decode())
EOF
}

if [ "$case_name" = template ]; then
    if [ ! -f "$template/state.json" ]; then
        rm -rf "$template"
        start_token "$template"
    fi
    exit 0
fi
cp -r "$template" "$work/state"
if [ "$case_name" = p11tool ] && [ "$(id -u)" = 0 ]; then
    # p11-kit reads no user configuration for root: the case runs as nobody,
    # with its own copy of the libraries wherever the build tree sits.
    mkdir -p "$work/lib"
    cp -L "$module" "$(dirname "$module")"/libZOLAV_*.so* "$work/lib/"
    module=$work/lib/$(basename "$module")
    chown -R 65534:65534 "$work"
    # A user of the token: a member of the group that reaches the exchange lock.
    groups=--clear-groups
    zolav_gid=$(getent group zolav | cut -d: -f3) && groups=--groups=$zolav_gid
    runas=(setpriv --reuid=65534 --regid=65534 "$groups" env HOME="$HOME" LD_LIBRARY_PATH="$work/lib")
fi
start_token "$work/state"

p11() { pkcs11-tool --module "$module" "$@"; }
token_uri="pkcs11:token=zolav%20ZV260001"

# The certificate and public key of a token key, read out through the module.
read_public() {
    local id=$1
    p11 --read-object --type cert --id "$id" -o "$work/cert.der" >/dev/null
    openssl x509 -inform DER -in "$work/cert.der" -pubkey -noout >"$work/pub.pem"
}

case $case_name in
slots)
    out=$(p11 --list-slots)
    grep -q 'token label *: zolav ZV260001' <<<"$out" || fail "no token in: $out"
    grep -q 'login required' <<<"$out" || fail "no login required: $out"
    if grep -q 'PIN pad present' <<<"$out"; then fail "a protected authentication path: programs would ask no PIN: $out"; fi
    ;;
objects)
    out=$(p11 --list-objects)
    for label in "company key 1" "company key 2" "person 0 key 1" "person 0 key 2"; do
        grep -q "label: *$label" <<<"$out" || fail "no $label in: $out"
    done
    # Private keys only after the login.
    grep -q 'Private Key Object' <<<"$out" && fail "private keys shown before the login"
    out=$(p11 --login --pin "$pin" --list-objects --type privkey)
    [ "$(grep -c 'Private Key Object' <<<"$out")" = 4 ] || fail "not four private keys after the login: $out"
    ;;
selftest)
    out=$(p11 --login --pin "$pin" --test 2>&1) || fail "self-test failed: $out"
    grep -q 'No errors' <<<"$out" || fail "self-test: $out"
    if grep -q 'Verify.*not implemented' <<<"$out"; then fail "no verification: $out"; fi
    ;;
threads)
    # Threads of one program initialise the module and read the token at once.
    # The main thread lists slots, objects and mechanisms meanwhile:
    # pkcs11-tool waits 30 s for threads still at work when it is done.
    out=$(p11 --test-threads ILGISLT0 --test-threads ILGISL --test-threads INGI -L -O -M 2>&1) ||
        fail "threads: $out"
    [ "$(grep -c 'returning rv = 0$' <<<"$out")" = 3 ] || fail "not every thread succeeded: $out"
    ;;
fork)
    out=$(p11 --test-fork 2>&1) || fail "fork: $out"
    ;;
hotplug)
    # pkcs11-tool waits for a slot event at each return: the token is
    # unplugged (its program ends, and its socket goes from the bus), then
    # plugged in again.
    mkfifo "$work/keys"
    p11 --test-hotplug <"$work/keys" >"$work/hotplug.out" 2>&1 &
    second_pid=$!
    exec 3>"$work/keys"
    # Waits (90 s at the most) until the output has COUNT lines with TEXT.
    await_output() {
        for _ in $(seq 1 1800); do
            [ "$(grep -c "$2" "$work/hotplug.out" || true)" -ge "$1" ] && return 0
            sleep 0.05
        done
        fail "no \"$2\" $1: $(cat "$work/hotplug.out")"
    }
    await_events() { await_output "$1" 'event on slot 0x1'; }
    echo x >&3  # the first part polls C_GetSlotList; the second waits for events
    # Once it has listed the token, it is taken away.
    await_output 1 'using C_WaitForSlotEvent'
    echo >&3
    control '{"op":"stop"}'
    wait "$vtoken_pid" || true
    vtoken_pid=
    await_events 1
    echo >&3
    start_token "$work/state"
    await_events 2
    echo x >&3
    exec 3>&-
    wait "$second_pid" || fail "pkcs11-tool --test-hotplug: $(cat "$work/hotplug.out")"
    second_pid=
    grep -q 'token label *: zolav ZV260001' "$work/hotplug.out" || fail "the token is not back: $(cat "$work/hotplug.out")"
    ;;
sign)
    head -c 1000 /dev/urandom >"$work/data"
    read_public 1001
    p11 --login --pin "$pin" --sign --id 1001 -m SHA256-RSA-PKCS -i "$work/data" -o "$work/sig" >/dev/null 2>&1
    openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" >/dev/null ||
        fail "SHA256-RSA-PKCS signature does not verify"
    p11 --login --pin "$pin" --sign --id 1001 -m SHA256-RSA-PKCS-PSS -i "$work/data" -o "$work/sig" >/dev/null 2>&1
    openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -verify "$work/pub.pem" \
        -signature "$work/sig" "$work/data" >/dev/null || fail "SHA256-RSA-PKCS-PSS signature does not verify"
    # A wrong PIN is refused.
    out=$(p11 --login --pin 99999999 --sign --id 1001 -m SHA256-RSA-PKCS -i "$work/data" -o "$work/sig" 2>&1) &&
        fail "signed with a wrong PIN"
    grep -q CKR_PIN_INCORRECT <<<"$out" || fail "wrong PIN: $out"
    ;;
decrypt)
    read_public 1002
    printf 'a secret for the company' >"$work/plain"
    openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -in "$work/plain" -out "$work/sealed"
    p11 --login --pin "$pin" --decrypt --id 1002 -m RSA-PKCS -i "$work/sealed" -o "$work/opened" >/dev/null 2>&1
    cmp -s "$work/plain" "$work/opened" || fail "RSA-PKCS decryption differs"
    openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 \
        -pkeyopt rsa_mgf1_md:sha256 -in "$work/plain" -out "$work/sealed"
    p11 --login --pin "$pin" --decrypt --id 1002 -m RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 \
        -i "$work/sealed" -o "$work/opened" >/dev/null 2>&1
    cmp -s "$work/plain" "$work/opened" || fail "RSA-PKCS-OAEP decryption differs"
    ;;
random)
    # The host's generator fails (a preloaded OpenSSL whose RAND_bytes
    # refuses): an error wherever it is needed, never bytes it did not fill.
    failing() { LD_PRELOAD=$RANDOM_FAILS ZOLAV_RANDOM_FAILS_AFTER=$1 "${@:2}"; }
    failing 0 p11 -I >/dev/null 2>&1 && fail "the module started without its secret"
    out=$(failing 1 p11 --generate-random 16 2>&1) && fail "random bytes from a failing generator: $out"
    grep -q "Could not generate random bytes" <<<"$out" || fail "generate-random: $out"
    head -c 100 /dev/urandom >"$work/data"
    out=$(failing 1 p11 --login --pin "$pin" --sign --id 1001 -m SHA256-RSA-PKCS-PSS -i "$work/data" -o "$work/sig" 2>&1) &&
        fail "a PSS signature without a salt: $out"
    grep -q CKR_FUNCTION_FAILED <<<"$out" || fail "PSS sign: $out"
    out=$(failing 0 "$(dirname "$vtoken")/zolav" devauth 2>&1) && fail "a challenge from a failing generator: $out"
    grep -q 'random generator failed' <<<"$out" || fail "devauth: $out"
    ;;
p11tool)
    # Found through a p11-kit module file, as GnuTLS programs find it.
    mkdir -p "$HOME/.config/pkcs11/modules"
    sed "s|^module:.*|module: $module|" "$P11_MODULE_FILE" >"$HOME/.config/pkcs11/modules/zolav.module"
    [ "$(id -u)" = 0 ] && chown -R 65534:65534 "$HOME"
    out=$("${runas[@]}" p11tool --list-all "$token_uri")
    grep -q 'URL: pkcs11:.*object=company%20key%201;type=cert' <<<"$out" || fail "no certificate URI in: $out"
    grep -q 'URL: pkcs11:.*object=person%200%20key%201;type=public' <<<"$out" || fail "no public key URI in: $out"
    ;;
nss)
    db=sql:$work/nss
    mkdir -p "$work/nss"
    certutil -N -d "$db" --empty-password
    modutil -dbdir "$db" -add zolav -libfile "$module" -force >/dev/null
    out=$(certutil -L -d "$db" -h all)
    for label in "company key 1" "company key 2" "person 0 key 1" "person 0 key 2"; do
        grep -q "zolav ZV260001:$label" <<<"$out" || fail "certutil does not list $label: $out"
    done
    ;;
engine)
    read_public 1001
    engines=$(openssl version -e | sed 's/^ENGINESDIR: "\(.*\)"$/\1/')
    cat >"$work/openssl.cnf" <<EOF
openssl_conf = init
[init]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
dynamic_path = $engines/pkcs11.so
MODULE_PATH = $module
PIN = $pin
init = 0
EOF
    head -c 300 /dev/urandom >"$work/data"
    openssl dgst -sha256 -binary "$work/data" >"$work/hash"
    OPENSSL_CONF=$work/openssl.cnf openssl pkeyutl -engine pkcs11 -keyform engine -sign \
        -inkey "$token_uri;object=company%20key%201;type=private" -pkeyopt digest:sha256 \
        -in "$work/hash" -out "$work/sig" 2>"$work/engine.log" || { cat "$work/engine.log" >&2; fail "pkeyutl -sign"; }
    openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -pkeyopt digest:sha256 -in "$work/hash" \
        -sigfile "$work/sig" >/dev/null || fail "the engine's signature does not verify"
    ;;
ssh)
    read_public 1001
    expected=$(ssh-keygen -i -m PKCS8 -f "$work/pub.pem" | cut -d' ' -f2)
    out=$(ssh-keygen -D "$module")
    grep -q "$expected" <<<"$out" || fail "ssh-keygen -D does not print company key 1: $out"
    [ "$(grep -c '^ssh-rsa ' <<<"$out")" = 4 ] || fail "not four keys: $out"
    ;;
fingerprint)
    # The PIN changes with the holder's finger; the new one logs in.
    out=$(p11 --change-pin --pin "$pin" --new-pin 44444444 </dev/null 2>&1) || fail "change of PIN: $out"
    p11 --login --pin 44444444 --list-objects --type privkey 2>/dev/null | grep -q 'label: *company key 1' ||
        fail "no login with the new PIN"
    ;;
agent)
    # ssh-agent holds the keys with their login; a listing by the tool or by
    # pkcs11-tool in between leaves it, and the agent still signs.
    zolav=$(dirname "$vtoken")/zolav
    printf '#!/bin/sh\necho %s\n' "$pin" >"$work/askpass"
    chmod 700 "$work/askpass"
    eval "$(ssh-agent -s -P "$(dirname "$module")/*" -a "$work/agent.sock")" >/dev/null
    trap 'kill "$SSH_AGENT_PID" 2>/dev/null; cleanup' EXIT
    SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force ssh-add -s "$module" </dev/null >"$work/ssh-add.log" 2>&1 ||
        fail "ssh-add -s: $(cat "$work/ssh-add.log")"
    ssh-add -L | grep 'company key 1' >"$work/company.pub" || fail "the agent has no company key 1: $(ssh-add -L)"
    "$zolav" list >/dev/null || fail "zolav list"
    p11 -L >/dev/null || fail "pkcs11-tool -L"
    printf 'signed through the agent\n' >"$work/message"
    out=$(ssh-keygen -Y sign -f "$work/company.pub" -n file "$work/message" 2>&1) || fail "ssh-keygen -Y sign: $out"
    printf 'holder %s\n' "$(cut -d' ' -f1,2 "$work/company.pub")" >"$work/allowed"
    ssh-keygen -Y verify -f "$work/allowed" -I holder -n file -s "$work/message.sig" <"$work/message" >/dev/null ||
        fail "the agent's signature does not verify"
    kill "$SSH_AGENT_PID"  # not this shell's child: no wait for it
    second_pid=
    ;;
two)
    # A second token on the bus, made afresh with a serial and a PIN of its
    # own, is a slot of its own whose sessions reach that token alone.
    printf '{"serial": "ZV260002", "pins": ["55555555", "22222222", "33333333"]}\n' >"$work/u.json"
    "$vtoken" --bus "$work/bus" --name u --state "$work/u.state" --profile "$work/u.json" </dev/null >"$work/u.log" 2>&1 &
    second_pid=$!
    for _ in $(seq 1 2400); do
        [ -S "$work/bus/u.sock" ] && break
        sleep 0.05
    done
    [ -S "$work/bus/u.sock" ] || { cat "$work/u.log" >&2; fail "the second token did not start"; }
    out=$(p11 --list-slots)
    for serial in ZV260001 ZV260002; do
        grep -q "token label *: zolav $serial" <<<"$out" || fail "no token $serial in: $out"
    done
    p11 --token-label "zolav ZV260002" --login --pin 55555555 --list-objects --type privkey 2>/dev/null |
        grep -q 'label: *company key 1' || fail "no login to the second token with its PIN"
    out=$(p11 --token-label "zolav ZV260001" --login --pin 55555555 --list-objects --type privkey 2>&1) &&
        fail "the first token took the second's PIN"
    grep -q CKR_PIN_INCORRECT <<<"$out" || fail "the second's PIN on the first token: $out"
    # ssh-keygen keeps a session on each token while it reads them: it
    # prints both tokens' keys, each token's own.
    out=$(ssh-keygen -D "$module" 2>&1) || fail "ssh-keygen -D: $out"
    for serial in ZV260001 ZV260002; do
        p11 --token-label "zolav $serial" --read-object --type cert --id 1001 -o "$work/$serial.der" >/dev/null
        openssl x509 -inform DER -in "$work/$serial.der" -pubkey -noout >"$work/$serial.pem"
        expected=$(ssh-keygen -i -m PKCS8 -f "$work/$serial.pem" | cut -d' ' -f2)
        grep -q "$expected" <<<"$out" || fail "ssh-keygen -D does not print $serial's company key 1: $out"
    done
    cmp -s "$work/ZV260001.der" "$work/ZV260002.der" && fail "both tokens show one certificate"
    [ "$(grep -c '^ssh-rsa ' <<<"$out")" = 8 ] || fail "not eight keys: $out"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
