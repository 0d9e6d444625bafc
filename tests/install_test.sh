#!/usr/bin/env bash
# make install's tree in a scratch prefix, used from there alone: the installed arrayconv finds the
# page and OpenSeadragon relative to itself and writes the same .zoom folder as the build tree's,
# and the version of cmake/version.cmake is what every installed part and release file carries.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/centremark-install-tree-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
version=$(sed -n 's/^set(CENTREMARK_VERSION \([^)]*\))$/\1/p' "$source_dir/cmake/version.cmake")
[ -n "$version" ] || fail "no version in cmake/version.cmake"

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"
prefix=$work/prefix
for f in bin/arrayconv bin/centremark share/man/man1/arrayconv.1 share/man/man1/centremark.1 \
  share/centremark/review-page/index.html share/centremark/review-page/openseadragon/openseadragon.min.js \
  share/centremark/review-page/openseadragon/LICENSE.txt share/doc/centremark/LICENSE \
  share/doc/centremark/NEWS.md share/doc/centremark/CITATION.cff; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done

# Nothing of the build or source tree: a bare environment, another working folder, inputs copied.
cp "$source_dir/examples/cells.png" "$source_dir/examples/cells.csv" "$work/"
cd "$work"
installed() { env -i PATH=/usr/bin:/bin HOME="$work" "$prefix/bin/arrayconv" "$@"; }
[ "$(installed --version)" = "arrayconv (centremark) $version" ] || fail "installed --version: $(installed --version)"
status=0; installed mark -q cells.png cells.csv installed.zoom || status=$?
[ $status = 3 ] || fail "installed arrayconv mark to .zoom: status $status, not 3 (one centre outside)"
status=0; "$build_dir/arrayconv" mark -q cells.png cells.csv built.zoom || status=$?
[ $status = 3 ] || fail "build tree's arrayconv mark to .zoom: status $status"
diff -r built.zoom installed.zoom >/dev/null || fail "the installed .zoom differs from the build tree's: $(diff -rq built.zoom installed.zoom)"
cmp -s installed.zoom/openseadragon/LICENSE.txt "$source_dir/node_modules/openseadragon/LICENSE.txt" ||
  fail "the .zoom folder lacks OpenSeadragon's own licence"
grep -qxF "  \"version\": \"$version\"," installed.zoom/review-data.js || fail "review-data.js does not carry version $version"

# The release's own files and the man pages say the same version.
for page in arrayconv.1 centremark.1; do
  head -1 "$prefix/share/man/man1/$page" | grep -qF "\"centremark $version\"" ||
    fail "$page: $(head -1 "$prefix/share/man/man1/$page")"
done
grep -qx "version: $version" "$source_dir/CITATION.cff" || fail "CITATION.cff does not say version: $version"
[ "$(sed -n 1p "$source_dir/NEWS.md")" = "# News" ] || fail "NEWS.md does not start with '# News'"
[ "$(grep -m1 '^## ' "$source_dir/NEWS.md")" = "## $version" ] || fail "NEWS.md's newest entry is not ## $version"
/usr/bin/python3 - "$source_dir/CITATION.cff" <<'PY' || fail "CITATION.cff is not a citation file"
import sys, yaml
cff = yaml.safe_load(open(sys.argv[1]))
missing = {"cff-version", "message", "title", "authors", "version", "license"} - cff.keys()
assert not missing, missing
assert cff["license"] == "MIT" and cff["authors"] and all("name" in a or "family-names" in a for a in cff["authors"]), cff
PY
grep -q 'Copyright (c) .* the centremark developers$' "$source_dir/LICENSE" || fail "LICENSE lacks its copyright line"
echo "install: $prefix used alone wrote the build tree's .zoom; version $version everywhere"
