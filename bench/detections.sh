#!/usr/bin/env bash
# The detections reader against the peers a user has, side by side in one run: a QuPath-shaped
# GeoJSON of polygon detections (bench/make_geojson.cpp) against Python's json.load, its gzip
# against zlib inflating it (bench/zlib_inflate.cpp: zlib's inflate alone, in C); a 32-bit label
# image against scikit-image's regionprops_table (the same centroids and orientations, its time and
# peak memory); mark --outlines against the same run without.
#
#   bench/detections.sh BUILD_DIR            sizes for a shared machine (below); FULL=1 the goals' sizes
#   bench/detections.sh BUILD_DIR --quick    tiny sizes, a smoke test
#
# INPUTS=DIR keeps the workloads in DIR (made there when missing) instead of a scratch folder, so
# that they can be made once, untimed, and measured in another run; PREPARE=1 only makes them.
# FULL=1 needs about 14 GB of disk (the 50000 x 50000 picture, 2.5 GB, and one 7.5 GB output at a
# time) and more than 6 GB of memory: json.load's peak on the 755 MB file is about 6.5 GB, and
# regionprops_table's on the 20000 x 20000 labels about 4 GB.
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
peer="$here/labels_peer.py"

if [ $quick = 1 ]; then
  polygons=2000 label_side=1000 label_n=1250 big=2000 big_n=4000
elif [ "${FULL:-0}" = 1 ]; then
  polygons=1000000 label_side=20000 label_n=500000 big=50000 big_n=1000000
else
  polygons=250000 label_side=10000 label_n=125000 big=20000 big_n=160000
fi

if [ $quick = 0 ]; then install_missing time; fi
scratch detections-bench $((quick ? 0 : ${FULL:-0} ? 14 : 4))
inputs=${INPUTS:-$work}
mkdir -p "$inputs"
cd "$work"

echo "preparing the workloads (untimed)" >&2
at() { echo "$inputs/$1"; }
[ -s "$(at cells-$polygons.geojson)" ] || "$build/make_geojson" $polygons 50000 50000 "$(at cells-$polygons.geojson)"
[ -s "$(at cells-$polygons.geojson.gz)" ] || gzip -k -6 "$(at cells-$polygons.geojson)"
[ -s "$(at labels-$label_side.tif)" ] || $py "$peer" make $label_side $label_side $label_n "$(at labels-$label_side.tif)" >"$(at labels-$label_side.n)"
[ -s "$(at zeros-$label_side.tif)" ] ||
  $py -c "import numpy, tifffile; tifffile.imwrite('$(at zeros-$label_side.tif)', numpy.zeros(($label_side, $label_side), numpy.uint8))"
[ -s "$(at big-$big_n.geojson)" ] || "$build/make_geojson" $big_n $big $big "$(at big-$big_n.geojson)"
[ -s "$(at grey-$big.tif)" ] ||
  $py -c "import numpy, tifffile; tifffile.imwrite('$(at grey-$big.tif)', numpy.full(($big, $big), 90, numpy.uint8))"
$py -c "import numpy, tifffile; tifffile.imwrite('tiny.tif', numpy.zeros((1, 1), numpy.uint8))"
if [ "${PREPARE:-0}" = 1 ]; then exit 0; fi

rss() {  # COMMAND...: "seconds peak_MiB" of one run
  /usr/bin/time -f '%e %M' -o rss.txt "$@" </dev/null >/dev/null 2>&1 || true
  tail -n 1 rss.txt | awk '{ printf "%s %d\n", $1, $2 / 1024 }'  # after "Command exited with ..."
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g) ? "met" : "MISSED" }'; }
best() { sort -g | head -n 1; }  # the fastest of alternating runs

cells=$(at cells-$polygons.geojson)
printf '%s, %s cores, load average %s\n\n' "$(date -u +%Y-%m-%d)" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| workload | ours | peak RSS | peer | peer time | ratio | goal |\n|---|---|---|---|---|---|---|\n'
# mark on a 1 x 1 picture: every detection read, none drawn (all outside), nothing else to do.
# Ours and the peer alternate, three times each; the best of each is shown.
runs=$((quick ? 1 : 3))
: >ours.txt; : >peer.txt
for _ in $(seq $runs); do
  rss "$bin" mark -q tiny.tif "$cells" out.png >>ours.txt
  $py "$peer" json "$cells" >>peer.txt
done
t_ours=$(cut -d' ' -f1 ours.txt | best); m_ours=$(cut -d' ' -f2 ours.txt | sort -g | tail -n 1)
t_json=$(best <peer.txt)
r=$(ratio "$t_ours" "$t_json")
limit=$((64 + 32 * polygons / 1048576))
printf '| GeoJSON, %s polygons of 25 vertices, %d MB | %s s | %s MiB (rule %s) | Python json.load | %s s | %s | <= 0.05: %s |\n' \
  $polygons $(($(stat -c %s "$cells") / 1000000)) "$t_ours" "$m_ours" "$limit" "$t_json" "$r" "$(verdict "$r" 0.05)"
: >ours.txt; : >peer.txt
for _ in $(seq $runs); do
  rss "$bin" mark -q tiny.tif "$cells.gz" out.png >>ours.txt
  "$build/zlib_inflate" "$cells.gz" 2>/dev/null >>peer.txt
done
t_gz=$(cut -d' ' -f1 ours.txt | best); m_gz=$(cut -d' ' -f2 ours.txt | sort -g | tail -n 1)
t_zlib=$(best <peer.txt)
r=$(ratio "$t_gz" "$t_zlib")
printf '| the same gzipped, %d MB | %s s | %s MiB (rule %s) | zlib inflating it (C) | %s s | %s | <= 1.2: %s |\n' \
  $(($(stat -c %s "$cells.gz") / 1000000)) "$t_gz" "$m_gz" "$limit" "$t_zlib" "$r" "$(verdict "$r" 1.2)"

n=$(cat "$(at labels-$label_side.n)")
read -r t_lab m_lab <<<"$(rss "$bin" mark -q --max-size 1000 "$(at zeros-$label_side.tif)" --labels "$(at labels-$label_side.tif)" labels.png --report ours.csv)"
/usr/bin/time -f '%e %M' -o peer.txt $py "$peer" regionprops "$(at labels-$label_side.tif)" peer.csv >peer-time.txt
t_rp=$(cat peer-time.txt)
m_rp=$(tail -n 1 peer.txt | awk '{ printf "%d", $2 / 1024 }')
r=$(ratio "$t_lab" "$t_rp")
printf '| %s x %s 32-bit labels, %s objects | %s s | %s MiB | regionprops_table (%s MiB peak) | %s s | %s; memory %s | <= 1, memory <= 0.1: %s, %s |\n' \
  $label_side $label_side "$n" "$t_lab" "$m_lab" "$m_rp" "$t_rp" "$r" "$(ratio "$m_lab" "$m_rp")" "$(verdict "$r" 1)" \
  "$(verdict "$(ratio "$m_lab" "$m_rp")" 0.1)"
agreement=$($py "$peer" compare ours.csv peer.csv)
rm -f ours.csv peer.csv labels.png

# One 7.5 GB output at a time at the goals' size: each is removed once measured.
read -r t_plain m_plain <<<"$(rss "$bin" mark -q "$(at grey-$big.tif)" "$(at big-$big_n.geojson)" big-marks.tif)"
rm -f big-marks.tif
read -r t_out m_out <<<"$(rss "$bin" mark -q --outlines "$(at grey-$big.tif)" "$(at big-$big_n.geojson)" big-outlines.tif)"
rm -f big-outlines.tif
r=$(ratio "$t_out" "$t_plain")
printf '| mark --outlines, %s x %s, %s polygons, to TIFF | %s s | %s MiB (rule %s) | the same without --outlines | %s s (%s MiB) | %s | <= 1.5: %s |\n' \
  $big $big $big_n "$t_out" "$m_out" $((64 + (32 + 8 * 25) * big_n / 1048576)) "$t_plain" "$m_plain" "$r" "$(verdict "$r" 1.5)"
echo
echo "Labels against regionprops_table: $agreement"
