#!/usr/bin/env bash
# Builds the Debian package with cpack and checks its control fields and its
# files, and that lintian finds no error and no warning in it (where lintian
# is installed); leaves it in DEB_DIR for deb_install_test.sh.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR DEB_DIR [BRINDEL_EXE]
set -uo pipefail

build=$1 src=$2 out=$3 exe=${4:-}
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed; skipping"; exit 77; }
done

failures=0
passes=0
fail() { failures=$((failures + 1)); echo "FAIL: $*"; }
pass() { passes=$((passes + 1)); }
expect_eq() { # WHAT EXPECTED GOT
    if [[ $2 == "$3" ]]; then pass; else fail "$1"$'\n'"  expected: $2"$'\n'"  got:      $3"; fi
}

rm -rf "$out"
mkdir -p "$out"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out/work" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$out/work/brindel_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || { ls "$out/work"; echo "FAIL: no $deb"; exit 1; }
mv "$deb" "$out/brindel.deb"
deb=$out/brindel.deb
rm -rf "$out/work"

field() { dpkg-deb -f "$deb" "$1"; }
expect_eq Package brindel "$(field Package)"
expect_eq Version "$version" "$(field Version)"
expect_eq Section net "$(field Section)"
expect_eq Recommends python3-matplotlib "$(field Recommends)"
expect_eq Maintainer "The brindel developers <dev@brindel.invalid>" "$(field Maintainer)"
# The program's version, each - of git describe's suffix made a +.
if [[ -n $exe ]]; then
    program_version=$("$exe" --version | sed -n 's/^brindel //p')
    expect_eq "Version from brindel --version" "${program_version//-/+}" "$(field Version)"
fi
# The run-time libraries, as dpkg-shlibdeps found them in the binary.
depends=$(field Depends)
# python3 for brindel-plot, first, then the libraries.
if [[ $depends == "python3, "* ]]; then pass; else fail "Depends lacks python3 first: $depends"; fi
for library in libc6 libfmt9 libgcc-s1 libstdc++6; do
    if [[ ", $depends," == *", $library "* ]]; then pass; else fail "Depends lacks $library: $depends"; fi
done
if [[ -n $(field Maintainer) && -n $(field Description) ]]; then pass; else fail "no Maintainer or Description"; fi

expected=$({
    printf './usr/%s\n' bin/brindel bin/brindel-compare bin/brindel-merge bin/brindel-plot share/man/man1/brindel.1.gz \
        share/man/man1/brindel-compare.1.gz share/man/man1/brindel-merge.1.gz share/man/man1/brindel-plot.1.gz \
        share/bash-completion/completions/{brindel,brindel-compare,brindel-merge} share/doc/brindel/README.md \
        share/doc/brindel/copyright share/doc/brindel/changelog.gz lib/systemd/system/brindel-bouncer@.service \
        share/doc/brindel/examples/{bouncer.conf,low-ports.conf,prometheus.yml,walkers.yml,brindel-rules.yml,brindel-walkers-job.yaml,brindel-walkers.yml,brindel-inventory.ini}
    (cd "$src/docs" && find . -type f ! -name '*.1' | sed 's|^\./|./usr/share/doc/brindel/|')
} | LC_ALL=C sort)
# Regular files only (type -), as "mode path".
listing=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $1, $6}')
expect_eq "files in the package" "$expected" "$(awk '{print $2}' <<<"$listing" | LC_ALL=C sort)"
expect_eq "programs' modes" "-rwxr-xr-x ./usr/bin/brindel"$'\n'"-rwxr-xr-x ./usr/bin/brindel-compare"$'\n'"-rwxr-xr-x ./usr/bin/brindel-merge"$'\n'"-rwxr-xr-x ./usr/bin/brindel-plot" \
    "$(grep ' ./usr/bin/' <<<"$listing" | LC_ALL=C sort -k2)"
# Stripped: no symbol table left in the packaged binary.
dpkg-deb -x "$deb" "$out/root"
if file "$out/root/usr/bin/brindel" | grep -q ', stripped'; then pass; else fail "usr/bin/brindel is not stripped"; fi
# The unit runs the packaged program; the changelog's latest entry is this release.
expect_eq "the unit's program" "ExecStart=/usr/bin/brindel" \
    "$(grep -o '^ExecStart=[^ ]*' "$out/root/usr/lib/systemd/system/brindel-bouncer@.service")"
release=$(sed -n 's/^project(brindel VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
expect_eq "the changelog's latest entry" "brindel ($release) unstable; urgency=medium" \
    "$(gzip -dc "$out/root/usr/share/doc/brindel/changelog.gz" | head -n 1)"
# Every path under /usr that the man page's FILES names is in the package
# (those under /usr/local are make install's).
named=$(sed -n '/^\.SH FILES/,/^\.SH /p' "$src/docs/brindel.1" | grep -oE '^\.IR? /usr/[^ ]*' |
    sed 's/^[^ ]* //; s/\\-/-/g; s/,$//' | grep -v '^/usr/local')
[[ -n $named ]] || fail "the man page's FILES names no path under /usr"
for path in $named; do
    if [[ -e $out/root$path ]]; then pass; else fail "the man page names $path, which the package does not have"; fi
done
rm -rf "$out/root"

# lintian's errors (E:) and warnings (W:) fail; its information (I:), pedantic
# (P:) and experimental (X:) tags are shown and pass.
if command -v lintian >/dev/null; then
    said=$(lintian --display-info --pedantic "$deb" 2>&1)
    status=$?
    grep -v "running with root privileges is not recommended" <<<"$said" || true
    expect_eq "lintian's errors and warnings" "" "$(grep -E '^[EW]: ' <<<"$said")"
    expect_eq "lintian's status" 0 "$status"
else
    echo "lintian is not installed; the package is not checked with it"
fi

printf '%d passed, %d failed\n' "$passes" "$failures"
((failures == 0))
