#!/usr/bin/env bash
# Builds the brindel of the last release (commit 6fd7d4a, version 2.2.0, the
# last before the reply mark) from this repository's history, once: the
# binary is kept in OUT_DIR, and a later run finds it there. Tests and the
# lab use it to check that this version never loops with it.
#
# Usage: old_release.sh SOURCE_DIR OUT_DIR. Prints the binary's path. Exit 77
# (skipped) when the repository or the commit is not there (a source tarball),
# 1 when the build fails.
set -uo pipefail

src=${1:?usage: old_release.sh SOURCE_DIR OUT_DIR}
out=${2:?usage: old_release.sh SOURCE_DIR OUT_DIR}
commit=6fd7d4a
binary="$out/build/brindel"

if [ -x "$binary" ]; then echo "$binary"; exit 0; fi
command -v git >/dev/null || { echo "old_release: skipped: git not found" >&2; exit 77; }
if ! git -C "$src" cat-file -e "$commit^{commit}" 2>/dev/null; then
  echo "old_release: skipped: commit $commit (release 2.2.0) is not in the history of $src" >&2
  exit 77
fi
mkdir -p "$out"
# One builder at a time: two tests that need it may start together.
exec 9>"$out/.lock"
flock 9
if [ -x "$binary" ]; then echo "$binary"; exit 0; fi
rm -rf "$out/source" "$out/build"
mkdir -p "$out/source"
git -C "$src" archive "$commit" | tar -x -C "$out/source" || { echo "old_release: git archive failed" >&2; exit 1; }
if ! { cmake -S "$out/source" -B "$out/build" -DCMAKE_BUILD_TYPE=Release -DBRINDEL_TESTS=OFF -DBRINDEL_BENCH=OFF \
         && cmake --build "$out/build" -j2 --target brindel; } >"$out/build.log" 2>&1; then
  echo "old_release: the build of $commit failed; see $out/build.log" >&2
  tail -n 20 "$out/build.log" >&2
  exit 1
fi
echo "$binary"
