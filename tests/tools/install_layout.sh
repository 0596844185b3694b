#!/bin/bash
# install_layout.sh BUILD_DIR
# cmake --install into a staging root, under the package's prefix /usr and
# under /usr/local: the udev rule and the p11-kit module file land where udev
# and p11-kit read them, the module file names the installed module, and the
# manual and both completions land where man, bash and zsh look. The tool
# from the staging root runs.
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
    local prefix=$1 rules=$2 modules=$3 zsh=$4 root=$work/root$RANDOM
    DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; fail "cmake --install --prefix $prefix"; }
    [ -f "$root$rules/70-zolav-token.rules" ] || fail "$prefix: no rule in $rules: $(cd "$root" && find . -name '*.rules')"
    grep -q 'TAG+="uaccess"' "$root$rules/70-zolav-token.rules" || fail "$prefix: the rule is not ours"
    [ -f "$root$modules/zolav.module" ] || fail "$prefix: no module file in $modules: $(cd "$root" && find . -name '*.module')"
    local module
    module=$(sed -n 's/^module: //p' "$root$modules/zolav.module")
    [[ $module == "$prefix"/*/pkcs11/ZOLAV_pkcs11.so ]] || fail "$prefix: the module file names $module"
    [ -f "$root$module" ] || fail "$prefix: no module at $module"
    [ -f "$root$prefix/share/man/man1/zolav.1" ] || fail "$prefix: no manual page"
    grep -q 'complete -F _zolav zolav' "$root$prefix/share/bash-completion/completions/zolav" ||
        fail "$prefix: no bash completion"
    head -n 1 "$root$prefix/share/zsh/$zsh/_zolav" | grep -qx '#compdef zolav' || fail "$prefix: no zsh completion in $zsh"
    "$root$prefix/bin/zolav" --version >/dev/null || fail "$prefix: the installed tool does not run"
    # Nothing outside the prefix but the rule and the module file.
    local stray
    stray=$(cd "$root" && find . -type f | sed 's|^\.||' | grep -v "^$prefix/" | grep -vx "$rules/70-zolav-token.rules\|$modules/zolav.module" || true)
    [ -z "$stray" ] || fail "$prefix: files outside the prefix: $stray"
}
check /usr /usr/lib/udev/rules.d /usr/share/p11-kit/modules vendor-completions
check /usr/local /etc/udev/rules.d /etc/pkcs11/modules site-functions
echo "install layout: ok"
