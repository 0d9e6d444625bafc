#!/usr/bin/env bash
# workflows/mark.smk on this machine with --cores 2 over a small folder: every review must be what
# arrayconv mark writes for that picture alone; a picture with a centre outside (status 3) is a
# finished job, a broken table fails its job alone (with --keep-going the others are written).
#   tests/snakemake_recipe.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)/arrayconv
work=$(mktemp -d /tmp/mark-snakemake-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_CACHE_HOME=$work/cache HOME=$work

# Four gray pictures of 40 x 30, one table each; "p 3" (a blank in its name) has a centre outside
# its picture.
source "$source_dir/tests/recipe_pictures.sh"
recipe_pictures "$bin" 4

fail() { echo "FAILED: $*" >&2; cat snakemake.err >&2 || true; exit 1; }
run() { snakemake -s "$source_dir/workflows/mark.smk" --cores 2 --quiet --config pictures=pics out=reviews \
          arrayconv="$bin" "$@" > snakemake.err 2>&1; }

run || fail "snakemake exit status $?, expected 0 (status 3 is a finished job)"
for name in p1 p2 "p 3" p4; do
  [ -f "reviews/$name.png" ] && [ -f "reviews/$name.report.csv" ] || fail "$name: review or report missing"
  expected=0; [ "$name" = "p 3" ] && expected=3
  got=0; "$bin" mark -q "pics/$name.png" "pics/$name.csv" "alone.png" || got=$?
  [ "$got" = "$expected" ] || fail "$name alone: status $got"
  cmp -s "reviews/$name.png" alone.png || fail "reviews/$name.png differs from the picture marked alone"
done
grep -q outside "reviews/p 3.report.csv" || fail "p 3's report does not list its centre outside"

# A broken table fails its job, and only it.
rm -r reviews
printf 'x,y,angle\n1,two,3\n' > pics/p2.csv
status=0; run --keep-going || status=$?
[ "$status" != 0 ] || fail "snakemake succeeded with a broken table"
[ ! -e reviews/p2.png ] || fail "reviews/p2.png written from a broken table"
grep -q 'p2.csv:2' reviews/logs/p2.log || fail "the broken table's error is not in its log"
for name in p1 "p 3" p4; do [ -f "reviews/$name.png" ] || fail "$name: not written beside the failed job"; done
echo "snakemake recipe: 4 jobs on 2 cores, reviews identical to single runs, status 3 a finished job, a failure alone"
