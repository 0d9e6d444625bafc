#!/usr/bin/env bash
# The user's guide's GNU parallel recipe for arrayconv mark, run on this machine (hosts.txt holds ":")
# over a small manifest: every output must be what arrayconv mark writes for that picture alone,
# and the job log must hold each picture's exit status.
#   tests/parallel_recipe.sh BUILD_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)/arrayconv
work=$(mktemp -d /tmp/mark-parallel-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Five gray pictures of 40 x 30 (PGM through arrayconv to PNG), one table each; p3 has a centre
# outside its picture, p5's table is broken.
for i in 1 2 3 4 5; do
  { printf 'P5\n40 30\n255\n'; head -c 1200 /dev/zero | tr '\0' "\\$((100 + i))"; } > "p$i.pgm"
  "$bin" image-to-array "p$i.pgm" "p$i.arr"
  "$bin" array-to-image "p$i.arr" "p$i.png"
  printf 'x,y,angle\n%d,10,%d\n20,20,90\n' "$((5 * i))" "$((30 * i))" > "p$i.csv"
done
printf '50,10,0\n' >> p3.csv
printf 'x,y,angle\n1,two,3\n' > p5.csv
{ echo 'image,centres,output,note'
  for i in 1 2 3 4 5; do echo "p$i.png,p$i.csv,p$i-review.png,picture $i"; done; } > jobs.csv
echo ':' > hosts.txt

# The recipe, as the user's guide (docs/guide.md) gives it (arrayconv from this build).
status=0
parallel --will-cite --header : --colsep , --joblog mark.log --sshloginfile hosts.txt \
  --transferfile {image} --transferfile {centres} --return {output} --cleanup \
  "$bin" mark -j 1 -q {image} {centres} {output} :::: jobs.csv 2>parallel.err || status=$?

fail() { echo "FAILED: $*" >&2; cat parallel.err mark.log >&2; exit 1; }
[ "$status" = 2 ] || fail "parallel exit status $status, expected 2 (p3 and p5 not 0)"
for i in 1 2 3 4; do
  [ -f "p$i-review.png" ] || fail "p$i-review.png missing"
  expected=0; [ $i = 3 ] && expected=3
  got=0; "$bin" mark -q "p$i.png" "p$i.csv" "alone-$i.png" || got=$?
  [ "$got" = "$expected" ] || fail "p$i alone: status $got"
  cmp -s "p$i-review.png" "alone-$i.png" || fail "p$i-review.png differs from the picture marked alone"
done
[ ! -e p5-review.png ] || fail "p5-review.png written from a broken table"
grep -q 'p5.csv:2' parallel.err || fail "the broken table's error is not reported"
for i in 1 2 3 4 5; do
  expected=0; [ $i = 3 ] && expected=3; [ $i = 5 ] && expected=1
  awk -F'\t' -v cmd="p$i.png" -v want="$expected" 'index($9, cmd) && $7 != want { bad = 1 } END { exit bad }' mark.log ||
    fail "mark.log: p$i's exit value is not $expected"
done
[ -f p1.png ] && [ -f p1.csv ] || fail "the recipe removed its inputs"
echo "parallel recipe: 5 jobs, outputs identical to single runs, exit values 0 0 3 0 1"
