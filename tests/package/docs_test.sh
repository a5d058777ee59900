#!/usr/bin/env bash
# Checks that the man pages format without warnings and that the man page and
# the bash completion know every option and environment variable that
# `brindel --help` shows.
# Usage: docs_test.sh BRINDEL_EXE SOURCE_DIR
set -uo pipefail

exe=$1 src=$2
page=$src/docs/brindel.1
completion=$src/scripts/completion/brindel.bash
command -v groff >/dev/null || { echo "groff is not installed; skipping"; exit 77; }

failures=0
passes=0
fail() { failures=$((failures + 1)); echo "FAIL: $*"; }
pass() { passes=$((passes + 1)); }

for p in "$src/docs/brindel.1" "$src/docs/brindel-compare.1" "$src/docs/brindel-merge.1" "$src/docs/brindel-plot.1"; do
    warnings=$(groff -man -ww -z "$p" 2>&1)
    if [[ -z $warnings ]]; then pass; else fail "$p formats with warnings:"$'\n'"$warnings"; fi
done

help=$("$exe" --help) || { echo "FAIL: $exe --help"; exit 1; }
# In roff a hyphen in an option name is written \-.
roff() { printf '%s' "${1//-/\\-}"; }

long_options=$(grep -oE -- '--[a-z][a-z_-]*' <<<"$help" | sort -u)
[[ -n $long_options ]] || fail "no long options found in --help"
for option in $long_options; do
    if grep -qF -- "$(roff "$option")" "$page"; then pass; else fail "man page lacks $option"; fi
    if grep -qE -- "(^|[ (|\\\\])$option( |\\)|$)" "$completion"; then pass; else fail "completion lacks $option"; fi
done
for option in $(grep -oE -- '^ +-[a-zA-Z],' <<<"$help" | tr -d ' ,'); do
    if grep -qF -- ".BR $(roff "$option") \", \"" "$page"; then pass; else fail "man page lacks $option"; fi
    if grep -qE -- "(^|[ (])$option(\\\\\\||\$| )" "$completion"; then pass; else fail "completion lacks $option"; fi
done
for variable in $(grep -oE 'BRINDEL_[A-Z_]+|NO_COLOR' <<<"$help" | sort -u); do
    if grep -qx "\.B $variable" "$page"; then pass; else fail "man page lacks the variable $variable"; fi
done

# Every option the man page describes can be completed.
for option in $(grep -A1 -E '^\.T[PQ]$' "$page" | grep -oE '^\.B[IR]? \\-\\-[a-z_\\-]+' | sed 's/^[^ ]* //; s/\\-/-/g'); do
    if grep -qE -- "(^|[ (|\\\\])$option( |\\)|$)" "$completion"; then pass; else fail "completion lacks $option of the man page"; fi
done

printf '%d passed, %d failed\n' "$passes" "$failures"
((failures == 0))
