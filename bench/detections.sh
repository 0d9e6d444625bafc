#!/usr/bin/env bash
# The detections reader against the peers a user has, side by side in one run: a QuPath-shaped
# GeoJSON of polygon detections (bench/make_geojson.cpp) against Python's json.load, its gzip
# against zlib inflating it; a 32-bit label image against scikit-image's regionprops_table (the
# same centroids and orientations, its time and peak memory); mark --outlines against the same run
# without.
#
#   bench/detections.sh BUILD_DIR            sizes for a shared machine (below); FULL=1 the goals' sizes
#   bench/detections.sh BUILD_DIR --quick    tiny sizes, a smoke test
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
bin=$build/arrayconv
py=/usr/bin/python3
peer="$here/labels_peer.py"

if [ $quick = 1 ]; then
  polygons=2000 label_side=1000 label_n=1250 big=2000 big_n=4000
elif [ "${FULL:-0}" = 1 ]; then
  polygons=1000000 label_side=20000 label_n=500000 big=50000 big_n=1000000
else
  polygons=250000 label_side=10000 label_n=125000 big=20000 big_n=160000
fi

if [ $quick = 0 ]; then install_missing time; fi
scratch detections-bench $((quick ? 0 : ${FULL:-0} ? 24 : 6))
cd "$work"

rss() {  # COMMAND...: "seconds peak_MiB" of one run
  /usr/bin/time -f '%e %M' -o rss.txt "$@" </dev/null >/dev/null 2>&1 || true
  tail -n 1 rss.txt | awk '{ printf "%s %d\n", $1, $2 / 1024 }'  # after "Command exited with ..."
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g) ? "met" : "MISSED" }'; }

echo "preparing the workloads (untimed)" >&2
"$build/make_geojson" $polygons 50000 50000 cells.geojson
gzip -k -6 cells.geojson
$py -c "import numpy, tifffile; tifffile.imwrite('tiny.tif', numpy.zeros((1, 1), numpy.uint8))"

printf '%s, %s cores, load average %s\n\n' "$(date -u +%Y-%m-%d)" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| workload | ours | peak RSS | peer | peer time | ratio | goal |\n|---|---|---|---|---|---|---|\n'
# mark on a 1 x 1 picture: every detection read, none drawn (all outside), nothing else to do.
read -r t_ours m_ours <<<"$(rss "$bin" mark -q tiny.tif cells.geojson out.png)"
t_json=$($py "$peer" json cells.geojson)
r=$(ratio "$t_ours" "$t_json")
limit=$((64 + 32 * polygons / 1048576))
printf '| GeoJSON, %s polygons of 25 vertices, %d MB | %s s | %s MiB (rule %s) | Python json.load | %s s | %s | <= 0.05: %s |\n' \
  $polygons $(($(stat -c %s cells.geojson) / 1000000)) "$t_ours" "$m_ours" "$limit" "$t_json" "$r" "$(verdict "$r" 0.05)"
read -r t_gz m_gz <<<"$(rss "$bin" mark -q tiny.tif cells.geojson.gz out.png)"
t_zlib=$($py "$peer" inflate cells.geojson.gz)
r=$(ratio "$t_gz" "$t_zlib")
printf '| the same gzipped, %d MB | %s s | %s MiB | zlib inflating it | %s s | %s | <= 1.2: %s |\n' \
  $(($(stat -c %s cells.geojson.gz) / 1000000)) "$t_gz" "$m_gz" "$t_zlib" "$r" "$(verdict "$r" 1.2)"
rm -f cells.geojson.gz

n=$($py "$peer" make $label_side $label_side $label_n labels.tif)
$py -c "import numpy, tifffile; tifffile.imwrite('picture.tif', numpy.zeros(($label_side, $label_side), numpy.uint8))"
read -r t_lab m_lab <<<"$(rss "$bin" mark -q --max-size 1000 picture.tif --labels labels.tif labels.png --report ours.csv)"
/usr/bin/time -f '%e %M' -o peer.txt $py "$peer" regionprops labels.tif peer.csv >peer-time.txt
t_rp=$(cat peer-time.txt)
m_rp=$(tail -n 1 peer.txt | awk '{ printf "%d", $2 / 1024 }')
r=$(ratio "$t_lab" "$t_rp")
printf '| %s x %s 32-bit labels, %s objects | %s s | %s MiB | regionprops_table (%s MiB peak) | %s s | %s; memory %s | <= 1, memory <= 0.1: %s, %s |\n' \
  $label_side $label_side "$n" "$t_lab" "$m_lab" "$m_rp" "$t_rp" "$r" "$(ratio "$m_lab" "$m_rp")" "$(verdict "$r" 1)" \
  "$(verdict "$(ratio "$m_lab" "$m_rp")" 0.1)"
rm -f labels.tif picture.tif
agreement=$($py "$peer" compare ours.csv peer.csv)

"$build/make_geojson" $big_n $big $big big.geojson
$py -c "import numpy, tifffile; tifffile.imwrite('big.tif', numpy.full(($big, $big), 90, numpy.uint8))"
read -r t_plain m_plain <<<"$(rss "$bin" mark -q big.tif big.geojson big-marks.tif)"
read -r t_out m_out <<<"$(rss "$bin" mark -q --outlines big.tif big.geojson big-outlines.tif)"
r=$(ratio "$t_out" "$t_plain")
printf '| mark --outlines, %s x %s, %s polygons, to TIFF | %s s | %s MiB (rule %s) | the same without --outlines | %s s | %s | <= 1.5: %s |\n' \
  $big $big $big_n "$t_out" "$m_out" $((64 + 40 * big_n / 1048576 * 1 + 8 * 25 * big_n / 1048576)) "$t_plain" "$r" "$(verdict "$r" 1.5)"
echo
echo "Labels against regionprops_table: $agreement"
