#!/usr/bin/env bash
# make deb's package, built by CPack from this build: apt-get resolves its Depends here, they name the
# package of every library that arrayconv links or opens at run time (FFmpeg's for a movie, OpenSlide's
# for a TIFF that may be a slide), and its
# tree extracted into a scratch root writes a .zoom review from there alone, the build tree's.
#   deb_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
for c in cpack dpkg-deb dpkg-shlibdeps apt-get; do
  command -v "$c" >/dev/null || { echo "SKIPPED: no $c (Debian: cmake, dpkg-dev, apt)"; exit 77; }
done
work=$(mktemp -d /tmp/centremark-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
version=$(sed -n 's/^set(CENTREMARK_VERSION \([^)]*\))$/\1/p' "$source_dir/cmake/version.cmake")
arch=$(dpkg --print-architecture)

cpack --config "$build_dir/CPackConfig.cmake" -B "$work/package" -G DEB >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
deb=$work/package/centremark_${version}_$arch.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/package")"
[ "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" = "centremark $version" ] ||
  fail "package and version: $(dpkg-deb -f "$deb" Package Version)"
apt-get install -s "$deb" </dev/null >"$work/apt.log" 2>&1 || fail "apt-get install -s does not resolve: $(cat "$work/apt.log")"
grep -Eq '^Inst centremark |centremark is already the newest' "$work/apt.log" || fail "apt-get would not install it: $(cat "$work/apt.log")"

dpkg-deb -x "$deb" "$work/root"
usr=$work/root/usr
for f in bin/arrayconv bin/centremark share/man/man1/arrayconv.1 share/doc/centremark/copyright \
  share/centremark/review-page/openseadragon/LICENSE.txt; do
  [ -f "$usr/$f" ] || fail "the package lacks /usr/$f"
done
head -1 "$usr/share/man/man1/arrayconv.1" | grep -qF "\"centremark $version\"" || fail "the packaged man page's version"

# Every library arrayconv needs, linked or opened, belongs to a package that Depends names.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g')
cp "$source_dir/examples/cells.png" "$source_dir/examples/cells.csv" "$work/"
cd "$work"
/usr/bin/python3 -c "
import numpy as np, tifffile
tifffile.imwrite('stack.tif', np.full((3, 32, 48), 90, np.uint8), imagej=True, metadata={'axes': 'TYX'})"
printf 'x,y,angle,frame\n10,10,0,0\n20,12,45,1\n30,14,90,2\n' >stack.csv
packaged() { env -i PATH=/usr/bin:/bin HOME="$work" "$@"; }
packaged LD_DEBUG=files "$usr/bin/arrayconv" mark -q stack.tif stack.csv movie.mp4 2>ld.log || fail "the packaged arrayconv cannot write a movie: $(grep -v '^ *[0-9]*:' ld.log)"
packaged LD_DEBUG=files "$usr/bin/arrayconv" info stack.tif 2>>ld.log >/dev/null || fail "the packaged arrayconv cannot read a TIFF: $(grep -v '^ *[0-9]*:' ld.log)"
opened=$(sed -n 's/.*file=\([^ ]*\) \[0\]; *dynamically loaded by .*arrayconv.*/\1/p' ld.log | sort -u)
for lib in libavformat libopenslide; do
  grep -q "^$lib\.so" <<<"$opened" || fail "$lib was not opened at run time for a movie and a TIFF: $opened"
done
libs="$(readelf -d "$usr/bin/arrayconv" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p') $opened"
dpkg -S $(printf '*/%s ' $libs) >owners.txt 2>/dev/null || true
for lib in $libs; do
  owners=$(awk -F': ' -v lib="$lib" -v arch="$arch" '{ n = split($2, p, "/"); split($1, q, ":") }
    p[n] == lib && (q[2] == "" || q[2] == arch) { print q[1] }' owners.txt | sort -u)
  [ -n "$owners" ] || fail "no package holds $lib"
  grep -qxF -f <(echo "$owners") <<<"$depends" || fail "$lib ($owners) is not in Depends: $depends"
done

# The extracted tree alone writes the same .zoom as the build tree.
status=0; packaged "$usr/bin/arrayconv" mark -q cells.png cells.csv packaged.zoom || status=$?
[ $status = 3 ] || fail "the packaged arrayconv to .zoom: status $status, not 3 (one centre outside)"
status=0; "$build_dir/arrayconv" mark -q cells.png cells.csv built.zoom || status=$?
[ $status = 3 ] || fail "the build tree's arrayconv to .zoom: status $status"
diff -r built.zoom packaged.zoom >/dev/null || fail "the packaged .zoom differs: $(diff -rq built.zoom packaged.zoom)"
echo "deb: $(basename "$deb") resolves; Depends holds every library linked and $(echo $opened) opened; its tree wrote the build tree's .zoom"
