#!/usr/bin/env bash
# The build options, checked by configuring the source tree in scratch
# directories: the program alone looks for neither GoogleTest nor Google
# Benchmark and builds none of their targets, and the two sanitizer options
# refuse to be combined, saying why.
set -euo pipefail

src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! cmake -S "$src" -B "$work/program" -DBRINDEL_TESTS=OFF -DBRINDEL_BENCH=OFF >"$work/program.log" 2>&1; then
  cat "$work/program.log"
  fail "configuring the program alone failed"
else
  # A find_package call for either leaves its entries in the cache.
  found=$(grep -iE '^(gtest|gmock|benchmark)[A-Za-z_]*:' "$work/program/CMakeCache.txt" || true)
  [ -z "$found" ] || fail "the program alone looked for test or benchmark libraries: $found"
  targets=$(cmake --build "$work/program" --target help)
  grep -qE '(^|[ .])brindel($|[ ])' <<<"$targets" || fail "the program alone has no brindel target"
  ! grep -qE '_test($|[ ])|_bench($|[ ])' <<<"$targets" || fail "the program alone has test or benchmark targets"
fi

if cmake -S "$src" -B "$work/both" -DBRINDEL_SANITIZE=ON -DBRINDEL_TSAN=ON >"$work/both.log" 2>&1; then
  fail "BRINDEL_SANITIZE with BRINDEL_TSAN configured"
elif ! tr -s ' \n' ' ' <"$work/both.log" | grep -q "BRINDEL_SANITIZE and BRINDEL_TSAN cannot be combined"; then
  cat "$work/both.log"
  fail "BRINDEL_SANITIZE with BRINDEL_TSAN failed without saying why"
fi

# Warnings are errors with BRINDEL_WERROR alone, and CI asks for it.
for werror in OFF ON; do
  if ! cmake -S "$src" -B "$work/werror-$werror" -DBRINDEL_TESTS=OFF -DBRINDEL_BENCH=OFF -DBRINDEL_WERROR=$werror \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/werror-$werror.log" 2>&1; then
    cat "$work/werror-$werror.log"
    fail "configuring with BRINDEL_WERROR=$werror failed"
    continue
  fi
  count=$(grep -c -- '-Werror' "$work/werror-$werror/compile_commands.json" || true)
  if [ "$werror" = ON ]; then
    [ "$count" -gt 0 ] || fail "BRINDEL_WERROR=ON compiles without -Werror"
  else
    [ "$count" -eq 0 ] || fail "BRINDEL_WERROR=OFF compiles with -Werror"
  fi
done
grep -q -- '-DBRINDEL_WERROR=ON' "$src/.ci/run" || fail ".ci/run does not build with BRINDEL_WERROR=ON"

[ "$failed" -eq 0 ] && echo "build options: ok"
exit "$failed"
