#!/usr/bin/env bash
# Installs the package that deb_test.sh built with dpkg, runs what it
# installed, and removes it again. Needs root and dpkg; skipped (77) when
# either is missing or when brindel is installed on this machine already,
# which the test must not replace.
# Usage: deb_install_test.sh DEB_DIR BRINDEL_EXE
set -uo pipefail

deb=$1/brindel.deb exe=$2
[[ $(id -u) -eq 0 ]] || { echo "not root; skipping"; exit 77; }
command -v dpkg >/dev/null || { echo "dpkg is not installed; skipping"; exit 77; }
if dpkg-query -W -f='${Status}' brindel 2>/dev/null | grep -q installed || [[ -e /usr/bin/brindel ]] ||
    [[ -e /usr/bin/brindel-plot ]]; then
    echo "brindel is installed here already; skipping"
    exit 77
fi
[[ -f $deb ]] || { echo "FAIL: no $deb (package_deb builds it)"; exit 1; }

failures=0
passes=0
fail() { failures=$((failures + 1)); echo "FAIL: $*"; }
pass() { passes=$((passes + 1)); }
expect_eq() { # WHAT EXPECTED GOT
    if [[ $2 == "$3" ]]; then pass; else fail "$1"$'\n'"  expected: $2"$'\n'"  got:      $3"; fi
}

remove() { dpkg -r brindel >/dev/null 2>&1; }
trap remove EXIT
log=$(dpkg -i "$deb" 2>&1) || { echo "$log"; echo "FAIL: dpkg -i"; exit 1; }

expect_eq "brindel --version" "$("$exe" --version)" "$(/usr/bin/brindel --version 2>&1)"
expect_eq "brindel-plot --help" "usage: brindel-plot [-h] [--summary SUMMARY.json] [-o OUT.png|OUT.svg]" \
    "$(/usr/bin/brindel-plot --help 2>&1 | head -1)"
if command -v man >/dev/null; then
    expect_eq "man -w brindel" /usr/share/man/man1/brindel.1.gz "$(man -w brindel 2>&1)"
else
    [[ -f /usr/share/man/man1/brindel.1.gz ]] && pass || fail "no /usr/share/man/man1/brindel.1.gz"
fi
expect_eq "installed completion" "complete -F _brindel brindel" \
    "$(bash -c 'source /usr/share/bash-completion/completions/brindel && complete -p brindel' 2>&1)"
expect_eq "dpkg status" "install ok installed" "$(dpkg-query -W -f='${Status}' brindel)"

trap - EXIT
log=$(dpkg -r brindel 2>&1) || { echo "$log"; fail "dpkg -r"; }
gone=1
for f in /usr/bin/brindel /usr/bin/brindel-plot /usr/share/man/man1/brindel.1.gz \
    /usr/share/bash-completion/completions/brindel /usr/share/doc/brindel/README.md; do
    [[ -e $f ]] && { fail "$f left after dpkg -r"; gone=; }
done
[[ -n $gone ]] && pass

printf '%d passed, %d failed\n' "$passes" "$failures"
((failures == 0))
