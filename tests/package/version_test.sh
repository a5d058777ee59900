#!/usr/bin/env bash
# `brindel --version` says "brindel <version>", where the version is the
# release number of CMakeLists.txt and, in a build from git, the commit that
# the source tree is at, as git describe says it: "2.2.0" on the tag v2.2.0,
# "2.2.0-5-g1a0b90e" past it, "2.2.0-g1a0b90e" with no such tag. The man
# pages and the changelog name the same release.
# Usage: version_test.sh SOURCE_DIR BRINDEL_EXE
set -uo pipefail

src=$1 exe=$2
source "$src/tests/package/lib.sh"

release=$(sed -n 's/^project(brindel VERSION \([0-9]*\.[0-9]*\.[0-9]*\) .*/\1/p' "$src/CMakeLists.txt")
expect_match "release number in CMakeLists.txt" '^[0-9]+\.[0-9]+\.[0-9]+$' "$release"
expected=$release
if command -v git >/dev/null && git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    commit=$(git -C "$src" rev-parse HEAD)
    if described=$(git -C "$src" describe --tags --match "v$release" --abbrev=7 HEAD 2>/dev/null); then
        expected=${described#v}
    else
        expected=$release-g$(git -C "$src" rev-parse --short=7 HEAD)
    fi
fi
got=$("$exe" --version)
expect_eq "brindel --version" "brindel $expected" "$got"
expect_match "the form of --version" '^brindel [0-9]+\.[0-9]+\.[0-9]+(-[0-9]+-g[0-9a-f]{7,}|-g[0-9a-f]{7,})?$' "$got"
# An abbreviated commit that git would have made longer still names this one.
if [[ -n ${commit:-} && $got =~ -g([0-9a-f]+)$ ]]; then
    if [[ $commit == "${BASH_REMATCH[1]}"* ]]; then pass; else fail "$got names another commit than $commit"; fi
fi

for page in brindel.1 brindel-plot.1; do
    expect_match "$page names the release" "^\\.TH [A-Z-]+ 1 [0-9-]+ \"brindel $release\"" "$(grep '^\.TH' "$src/docs/$page")"
done
expect_eq "packaging/changelog's latest entry" "brindel ($release) unstable; urgency=medium" \
    "$(head -n 1 "$src/packaging/changelog")"

finish
