#!/usr/bin/env bash
# The zoomable review and the OME pyramid against libvips (Debian's libvips-tools), both sides reading
# the same RGB PNG, in one run, alternating: arrayconv mark PNG TABLE OUT.zoom (JPEG tiles at quality
# 90, 254 pixels with 1 of overlap, the marks of N detections) against vips dzsave of the PNG without
# marks at the same tile size and quality; arrayconv mark PNG TABLE OUT.ome.tif against vips tiffsave
# --tile --pyramid --subifd --bigtiff --compression deflate (the same deflate level, 6). Peak memory
# from /usr/bin/time; then the PNG read alone (arrayconv image-to-array PNG /dev/null). The goals: .zoom at
# most 0.6 x dzsave's time and 128 MiB; .ome.tif at most 0.5 x tiffsave's time and 1.1 x the read alone.
# Last, the .zoom's density counts (timed apart by zoom_detections): at most 1.1 x the .zoom without them.
#
#   bench/zoom.sh BUILD_DIR            SIZE x SIZE (default 20000: what a shared machine takes in a
#                                      few minutes; SIZE=50000 for the goal's own), N detections
#                                      (default 1000000), RUNS alternating runs (default 3), medians
#   bench/zoom.sh BUILD_DIR --quick    2000 x 2000, 10000 detections, one run (a smoke test)
# BENCH_DIR=DIR works there (kept, with its inputs, for the next run) in place of a folder in /tmp.
# Disk: about 1.5 x SIZE^2 x 3 bytes and 2 GB (some 13 GB at 50000, most of it while the PNG is
# made); memory: under 1 GB (vips' own peak at 50000 is about 370 MiB).
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"

if [ $quick = 1 ]; then
  runs=1 size=2000 n=10000
else
  runs=${RUNS:-3} size=${SIZE:-20000} n=${N:-1000000}
fi
if ! have vips; then
  echo "zoom bench: no vips (Debian's libvips-tools): nothing to compare with" >&2
  exit 0
fi
install_missing time
need_gib=$((quick ? 0 : size * size * 9 / 2000000000 + 2))
if [ -n "${BENCH_DIR:-}" ]; then
  mkdir -p "$BENCH_DIR"
  work=$(cd "$BENCH_DIR" && pwd)
  trap 'rm -rf "$work/out.zoom" "$work/v_files" "$work/v.dzi" "$work/out.ome.tif" "$work/v.tif" "$work/t.txt"' EXIT
else
  scratch zoom-bench "$need_gib"
fi
cd "$work"

photo=photo-$size.png table=table-$size-$n.csv
if [ ! -s "$photo" ]; then
  echo "preparing a $size x $size RGB PNG (untimed)" >&2
  # The gamma of uchar noise stays uchar; the three bands are joined straight into the PNG.
  vips perlin gray.v $size $size --uchar --cell-size 64
  vips gamma gray.v g.v --exponent 1.3
  rm -f gray.v
  vips bandjoin "g.v g.v g.v" "part-$photo[compression=1]"
  rm -f g.v
  mv "part-$photo" "$photo"
fi
if [ ! -s "$table" ]; then
  echo "preparing $n detections (untimed)" >&2
  random_detections "$size" "$size" "$n" >"$table.part"
  mv "$table.part" "$table"
fi

ours_zoom=() vips_zoom=() ours_tiff=() vips_tiff=() mem_zoom=() mem_tiff=() mem_vz=() mem_vt=() ours_read=()
cpu_oz=() cpu_vz=() cpu_ot=() cpu_vt=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq $runs); do
  rm -rf out.zoom v_files v.dzi out.ome.tif v.tif
  read -r t m c < <(measure "$bin" mark "$photo" "$table" out.zoom --quality 90 -L 8)
  ours_zoom+=("$t") mem_zoom+=("$m") cpu_oz+=("$c")
  read -r t m c < <(measure vips dzsave "$photo" v --tile-size 254 --overlap 1 --suffix ".jpeg[Q=90]")
  vips_zoom+=("$t") mem_vz+=("$m") cpu_vz+=("$c")
  rm -rf out.zoom v_files v.dzi
  read -r t m c < <(measure "$bin" mark "$photo" "$table" out.ome.tif -L 8)
  ours_tiff+=("$t") mem_tiff+=("$m") cpu_ot+=("$c")
  read -r t m c < <(measure vips tiffsave "$photo" v.tif --tile --tile-width 512 --tile-height 512 --pyramid --subifd \
    --bigtiff --compression deflate --predictor horizontal --level 6)
  vips_tiff+=("$t") mem_vt+=("$m") cpu_vt+=("$c")
  rm -f out.ome.tif v.tif
  read -r t m c < <(measure "$bin" image-to-array "$photo" /dev/null)
  ours_read+=("$t")
done
med() { printf '%s\n' "$@" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g) ? "met" : "MISSED" }'; }
oz=$(med "${ours_zoom[@]}") vz=$(med "${vips_zoom[@]}") ot=$(med "${ours_tiff[@]}") vt=$(med "${vips_tiff[@]}")
orr=$(med "${ours_read[@]}")
mz=$(( $(printf '%s\n' "${mem_zoom[@]}" | sort -n | tail -1) / 1024 ))
mt=$(( $(printf '%s\n' "${mem_tiff[@]}" | sort -n | tail -1) / 1024 ))
peak() { echo $(( $(printf '%s\n' "$@" | sort -n | tail -1) / 1024 )); }
echo
echo "zoom bench: $size x $size RGB PNG, $n detections, $(nproc) cores, load $load_before before," \
  "$(cut -d' ' -f1-3 /proc/loadavg) after, medians of $runs"
echo "CPU s (user + system), ours / vips: .zoom $(med "${cpu_oz[@]}") / $(med "${cpu_vz[@]}")," \
  ".ome.tif $(med "${cpu_ot[@]}") / $(med "${cpu_vt[@]}"); vips' peak memory: dzsave $(peak "${mem_vz[@]}") MiB," \
  "tiffsave $(peak "${mem_vt[@]}") MiB"
printf '%-44s %8s %8s %7s %s\n' "" "ours s" "vips s" "ratio" "goal"
printf '%-44s %8s %8s %7s %s\n' ".zoom (JPEG 90) vs vips dzsave" "$oz" "$vz" "$(ratio "$oz" "$vz")" \
  "<= 0.60: $(verdict "$(ratio "$oz" "$vz")" 0.6)"
printf '%-44s %8s %8s %7s %s\n' ".ome.tif (deflate) vs vips tiffsave" "$ot" "$vt" "$(ratio "$ot" "$vt")" \
  "<= 0.50: $(verdict "$(ratio "$ot" "$vt")" 0.5)"
printf '%-44s %8s %8s %7s %s\n' ".ome.tif vs our read of the PNG alone" "$ot" "$orr" "$(ratio "$ot" "$orr")" \
  "<= 1.10: $(verdict "$(ratio "$ot" "$orr")" 1.1)"
echo "peak memory: .zoom $mz MiB (goal <= 128: $(verdict "$mz" 128)), .ome.tif $mt MiB"
# The pass that writes detections.js and density.js, and its density part alone (the counts and
# density.js): the .zoom with the density counts against the .zoom without them (its time less theirs).
mkdir -p pass && rm -f pass/*.js
read -r dp dc < <("$build/zoom_detections" "$n" "$size" 8 pass)
rm -rf pass
without=$(awk -v a="$oz" -v b="$dc" 'BEGIN { printf "%.3f", a - b }')
printf '%-44s %8s %8s %7s %s\n' "detections.js + density.js pass vs .zoom" "$dp" "$oz" "$(ratio "$dp" "$oz")" ""
printf '%-44s %8s %8s %7s %s\n' ".zoom with vs without the density counts" "$oz" "$without" "$(ratio "$oz" "$without")" \
  "<= 1.10: $(verdict "$(ratio "$oz" "$without")" 1.1)"
