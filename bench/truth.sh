#!/usr/bin/env bash
# mark --truth against the same review without it, side by side in one run: polygons against
# polygons (bench/make_geojson.cpp, the truth the same ellipses a pixel off), points against points
# within 1.5 pixels, and two label images (the predictions the truth two pixels off, every 50th
# object missed) against scikit-image's regionprops_table of the two, with the counts checked
# against scipy's linear_sum_assignment on the full IoU matrix of a crop.
#
#   bench/truth.sh BUILD_DIR            sizes for a shared machine (below); FULL=1 the goals' sizes
#   bench/truth.sh BUILD_DIR --quick    tiny sizes, a smoke test
#
# FULL=1 needs about 6 GB of disk (the 50000 x 50000 picture, 2.5 GB, two 1.6 GB label images) and
# some 8 GB of memory for regionprops_table on the 20000 x 20000 labels.
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
peer="$here/truth_peer.py"

if [ $quick = 1 ]; then
  polygons=2000 poly_side=2000 points=2000 point_side=2000 label_side=1000 label_n=1250 crop=500
elif [ "${FULL:-0}" = 1 ]; then
  polygons=1000000 poly_side=50000 points=200000 point_side=20000 label_side=20000 label_n=500000 crop=2000
else
  polygons=250000 poly_side=25000 points=200000 point_side=20000 label_side=10000 label_n=125000 crop=2000
fi

if [ $quick = 0 ]; then install_missing time; fi
scratch truth-bench $((quick ? 0 : ${FULL:-0} ? 6 : 2))
cd "$work"

echo "preparing the workloads (untimed)" >&2
"$build/make_geojson" $polygons $poly_side $poly_side pred.geojson
"$build/make_geojson" $polygons $poly_side $poly_side truth.geojson 1
$py -c "import numpy, tifffile; tifffile.imwrite('flat.tif', numpy.full(($poly_side, $poly_side), 90, numpy.uint8))"
$py -c "import numpy, tifffile; tifffile.imwrite('points.tif', numpy.full(($point_side, $point_side), 90, numpy.uint8))"
$py "$peer" points $points $point_side pred.csv truth.csv
$py "$here/labels_peer.py" make $label_side $label_side $label_n truth.tif >/dev/null
$py "$peer" shifted truth.tif pred.tif
$py -c "import numpy, tifffile; tifffile.imwrite('zeros.tif', numpy.zeros(($label_side, $label_side), numpy.uint8))"

rss() {  # COMMAND...: "seconds peak_MiB" of one run
  /usr/bin/time -f '%e %M' -o rss.txt "$@" </dev/null >/dev/null 2>&1 || true
  tail -n 1 rss.txt | awk '{ printf "%s %d\n", $1, $2 / 1024 }'
}
best() { sort -g | head -n 1; }
runs=$((quick ? 1 : 3))
# PLAIN-COMMAND-ARGS -- TRUTH-ARGS: alternating runs without and with the truth; sets t_plain,
# t_truth (the best of each) and m_truth (the largest peak).
side_by_side() {
  local plain=() extra=()
  while [ "$1" != -- ]; do plain+=("$1"); shift; done
  shift
  extra=("$@")
  : >plain.txt; : >truth.txt
  for _ in $(seq $runs); do
    rss "$bin" mark -q "${plain[@]}" >>plain.txt
    rss "$bin" mark -q "${plain[@]}" "${extra[@]}" >>truth.txt
  done
  t_plain=$(cut -d' ' -f1 plain.txt | best)
  t_truth=$(cut -d' ' -f1 truth.txt | best)
  m_truth=$(cut -d' ' -f2 truth.txt | sort -g | tail -n 1)
}

printf '%s, %s cores, load average %s\n\n' "$(date -u +%Y-%m-%d)" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| workload | plain review | with --truth | ratio | peak RSS | goal |\n|---|---|---|---|---|---|\n'

side_by_side flat.tif pred.geojson out.png -- --truth truth.geojson --metrics m.json
r=$(ratio "$t_truth" "$t_plain")
printf '| %s polygons against %s, %s x %s | %s s | %s s | %s | %s MiB | <= 2 x in 256 MiB: %s, %s |\n' \
  $polygons $polygons $poly_side $poly_side "$t_plain" "$t_truth" "$r" "$m_truth" "$(verdict "$r" 2)" "$(verdict "$m_truth" 256)"
grep -E '"(tp|fp|fn)"' m.json | tr -d ' \n' >&2; echo >&2

side_by_side points.tif pred.csv out.png --no-angle -- --truth truth.csv --match-distance 5 --metrics m.json
r=$(ratio "$t_truth" "$t_plain")
printf '| %s points against %s, %s x %s, within 1.5 px, D 5 | %s s | %s s | %s | %s MiB | <= 1.5 x in 128 MiB: %s, %s |\n' \
  $points $points $point_side $point_side "$t_plain" "$t_truth" "$r" "$m_truth" "$(verdict "$r" 1.5)" "$(verdict "$m_truth" 128)"
tp=$(awk -F'[:,]' '/"tp"/ { print $2 + 0 }' m.json)
echo "points: tp $tp of $points" >&2

# Labels: ours (read both, match, review) against regionprops_table of the two images alone.
: >ours.txt; : >peer.txt
for _ in $(seq $runs); do
  rss "$bin" mark -q zeros.tif --labels pred.tif out.png --truth truth.tif --metrics m.json >>ours.txt
  $py "$peer" regionprops pred.tif truth.tif >>peer.txt
done
t_ours=$(cut -d' ' -f1 ours.txt | best); m_ours=$(cut -d' ' -f2 ours.txt | sort -g | tail -n 1)
t_peer=$(best <peer.txt)
r=$(ratio "$t_ours" "$t_peer")
printf '| two %s x %s label images, %s objects each | regionprops_table of both: %s s | %s s | %s | %s MiB | < 1 x: %s |\n' \
  $label_side $label_side $label_n "$t_peer" "$t_ours" "$r" "$m_ours" "$(verdict "$r" 0.999)"
$py "$peer" crop pred.tif truth.tif $crop pred-crop.tif truth-crop.tif
$py -c "import numpy, tifffile; tifffile.imwrite('crop.tif', numpy.zeros(($crop, $crop), numpy.uint8))"
"$bin" mark -q crop.tif --labels pred-crop.tif out.png --truth truth-crop.tif --metrics crop.json || true
ours=$(awk -F'[:,]' '/"(tp|fp|fn)"/ { printf "%s ", $2 + 0 }' crop.json | sed 's/ $//')
ref=$($py "$peer" reference pred-crop.tif truth-crop.tif 0.5)
printf '| the %s x %s crop: tp fp fn | scipy: %s | ours: %s | | | equal: %s |\n' $crop $crop "$ref" "$ours" \
  "$([ "$ref" = "$ours" ] && echo met || echo MISSED)"
