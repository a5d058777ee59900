#!/usr/bin/env bash
# Builds the Debian package with cpack and checks its control fields and its
# files; leaves it in DEB_DIR for deb_install_test.sh.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR DEB_DIR
set -uo pipefail

build=$1 src=$2 out=$3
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
# The run-time libraries, as dpkg-shlibdeps found them in the binary.
depends=$(field Depends)
for library in libc6 libfmt9 libgcc-s1 libstdc++6; do
    if [[ ", $depends," == *", $library "* ]]; then pass; else fail "Depends lacks $library: $depends"; fi
done
if [[ -n $(field Maintainer) && -n $(field Description) ]]; then pass; else fail "no Maintainer or Description"; fi

expected=$({
    printf './usr/%s\n' bin/brindel bin/brindel-plot share/man/man1/brindel.1.gz share/man/man1/brindel-plot.1.gz \
        share/bash-completion/completions/brindel share/doc/brindel/README.md
    (cd "$src/docs" && find . -type f ! -name '*.1' | sed 's|^\./|./usr/share/doc/brindel/|')
} | LC_ALL=C sort)
# Regular files only (type -), as "mode path".
listing=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $1, $6}')
expect_eq "files in the package" "$expected" "$(awk '{print $2}' <<<"$listing" | LC_ALL=C sort)"
expect_eq "programs' modes" "-rwxr-xr-x ./usr/bin/brindel"$'\n'"-rwxr-xr-x ./usr/bin/brindel-plot" \
    "$(grep ' ./usr/bin/' <<<"$listing" | LC_ALL=C sort -k2)"
# Stripped: no symbol table left in the packaged binary.
dpkg-deb -x "$deb" "$out/root"
if file "$out/root/usr/bin/brindel" | grep -q ', stripped'; then pass; else fail "usr/bin/brindel is not stripped"; fi
rm -rf "$out/root"

printf '%d passed, %d failed\n' "$passes" "$failures"
((failures == 0))
