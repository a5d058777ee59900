#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, compares the installed files
# with the expected list and runs what was installed from there.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR BRINDEL_EXE
set -uo pipefail

build=$1 src=$2 exe=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

failures=0
passes=0
fail() { failures=$((failures + 1)); echo "FAIL: $*"; }
pass() { passes=$((passes + 1)); }
expect_eq() { # WHAT EXPECTED GOT
    if [[ $2 == "$3" ]]; then pass; else fail "$1"$'\n'"  expected: $2"$'\n'"  got:      $3"; fi
}

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
    cat "$prefix.log"; rm -f "$prefix.log"; echo "FAIL: cmake --install"; exit 1; }
rm -f "$prefix.log"

# What docs/ holds besides the man pages goes to share/doc/brindel as it is.
expected=$({
    printf '%s\n' bin/brindel bin/brindel-compare bin/brindel-merge bin/brindel-plot share/man/man1/brindel.1.gz \
        share/man/man1/brindel-compare.1.gz share/man/man1/brindel-merge.1.gz share/man/man1/brindel-plot.1.gz \
        share/bash-completion/completions/{brindel,brindel-compare,brindel-merge} share/doc/brindel/README.md \
        share/doc/brindel/copyright share/doc/brindel/changelog.gz lib/systemd/system/brindel-bouncer@.service \
        share/doc/brindel/examples/{bouncer.conf,low-ports.conf,prometheus.yml,walkers.yml,brindel-rules.yml,brindel-walkers-job.yaml,brindel-walkers.yml,brindel-inventory.ini}
    (cd "$src/docs" && find . -type f ! -name '*.1' | sed 's|^\./|share/doc/brindel/|')
} | LC_ALL=C sort)
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
expect_eq "installed files" "$expected" "$got"

for program in bin/brindel bin/brindel-compare bin/brindel-merge bin/brindel-plot; do
    if [[ -x $prefix/$program ]]; then pass; else fail "$program is not executable"; fi
done
expect_eq "installed brindel --version" "$("$exe" --version)" "$("$prefix/bin/brindel" --version 2>&1)"
# --help needs no matplotlib: the script imports it only to draw.
if /usr/bin/python3 -c '' 2>/dev/null; then
    usage=$("$prefix/bin/brindel-plot" --help 2>&1 | head -1)
    expect_eq "brindel-plot --help" "usage: brindel-plot [-h] [--summary SUMMARY.json] [-o OUT.png|OUT.svg]" "$usage"
fi
if gzip -dc "$prefix/share/man/man1/brindel.1.gz" | cmp -s - "$src/docs/brindel.1"; then pass
else fail "share/man/man1/brindel.1.gz is not docs/brindel.1 compressed"; fi
if command -v man >/dev/null; then
    expect_eq "man -w" "$prefix/share/man/man1/brindel.1.gz" "$(MANPATH=$prefix/share/man man -w brindel 2>&1)"
fi
# The unit names the program where this prefix put it.
expect_eq "the unit's program" "ExecStart=$prefix/bin/brindel" \
    "$(grep -o '^ExecStart=[^ ]*' "$prefix/lib/systemd/system/brindel-bouncer@.service")"
if cmp -s "$prefix/share/doc/brindel/copyright" "$src/packaging/copyright"; then pass
else fail "share/doc/brindel/copyright is not packaging/copyright"; fi
if gzip -dc "$prefix/share/doc/brindel/changelog.gz" | cmp -s - "$src/packaging/changelog"; then pass
else fail "share/doc/brindel/changelog.gz is not packaging/changelog compressed"; fi
completion=$(bash -c 'source "$1" && complete -p brindel' _ "$prefix/share/bash-completion/completions/brindel" 2>&1)
expect_eq "installed completion" "complete -F _brindel brindel" "$completion"

printf '%d passed, %d failed\n' "$passes" "$failures"
((failures == 0))
