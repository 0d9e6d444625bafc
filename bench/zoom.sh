#!/usr/bin/env bash
# The zoomable review and the OME pyramid against libvips (Debian's libvips-tools), both sides reading
# the same RGB PNG, in one run, alternating: arrayconv mark PNG TABLE OUT.zoom (JPEG tiles at quality
# 90, 254 pixels with 1 of overlap, the marks of N detections) against vips dzsave of the PNG without
# marks at the same tile size and quality; arrayconv mark PNG TABLE OUT.ome.tif against vips tiffsave
# --tile --pyramid --subifd --bigtiff --compression deflate (the same deflate level, 6). Peak memory
# from /usr/bin/time. The goals: .zoom at most 0.8 x dzsave's time and 128 MiB; .ome.tif at most 0.5 x
# tiffsave's time.
#
#   bench/zoom.sh BUILD_DIR            SIZE x SIZE (default 20000: what a shared machine takes in a
#                                      few minutes; SIZE=50000 for the goal's own), N detections
#                                      (default 1000000), RUNS alternating runs (default 3), medians
#   bench/zoom.sh BUILD_DIR --quick    2000 x 2000, 10000 detections, one run (a smoke test)
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
bin=$build/arrayconv
py=/usr/bin/python3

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
scratch zoom-bench $((quick ? 0 : size * size * 3 * 3 / 1000000000 + 2))
cd "$work"

echo "preparing a $size x $size RGB PNG and $n detections (untimed)" >&2
vips perlin gray.v $size $size --uchar --cell-size 64
vips bandjoin "gray.v gray.v gray.v" rgb.v
vips gamma rgb.v photo.v --exponent 1.3
vips cast photo.v photo8.v uchar
vips pngsave photo8.v photo.png --compression 1
rm -f gray.v rgb.v photo.v photo8.v
$py - "$size" "$n" >table.csv <<'PY'
import random, sys
size, n = int(sys.argv[1]), int(sys.argv[2])
random.seed(1)
out = ["x,y,angle"]
for _ in range(n):
    out.append("%.2f,%.2f,%.1f" % (random.uniform(0, size), random.uniform(0, size), random.uniform(-180, 180)))
print("\n".join(out))
PY

# Seconds and peak KiB of one run.
measure() {
  /usr/bin/time -f "%e %M" -o t.txt "$@" </dev/null >/dev/null 2>&1 || echo "failed: $*" >&2
  cat t.txt
}
ours_zoom=() vips_zoom=() ours_tiff=() vips_tiff=() mem_zoom=() mem_tiff=()
for r in $(seq $runs); do
  rm -rf out.zoom v_files v.dzi out.ome.tif v.tif
  read -r t m < <(measure "$bin" mark photo.png table.csv out.zoom --quality 90 -L 8); ours_zoom+=("$t"); mem_zoom+=("$m")
  read -r t m < <(measure vips dzsave photo.png v --tile-size 254 --overlap 1 --suffix ".jpeg[Q=90]"); vips_zoom+=("$t")
  rm -rf out.zoom v_files v.dzi
  read -r t m < <(measure "$bin" mark photo.png table.csv out.ome.tif -L 8); ours_tiff+=("$t"); mem_tiff+=("$m")
  read -r t m < <(measure vips tiffsave photo.png v.tif --tile --tile-width 512 --tile-height 512 --pyramid --subifd \
    --bigtiff --compression deflate --predictor horizontal --level 6); vips_tiff+=("$t")
done
med() { printf '%s\n' "$@" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g) ? "met" : "MISSED" }'; }
oz=$(med "${ours_zoom[@]}") vz=$(med "${vips_zoom[@]}") ot=$(med "${ours_tiff[@]}") vt=$(med "${vips_tiff[@]}")
mz=$(( $(printf '%s\n' "${mem_zoom[@]}" | sort -n | tail -1) / 1024 ))
mt=$(( $(printf '%s\n' "${mem_tiff[@]}" | sort -n | tail -1) / 1024 ))
echo
echo "zoom bench: $size x $size RGB PNG, $n detections, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg), medians of $runs"
printf '%-44s %8s %8s %7s %s\n' "" "ours s" "vips s" "ratio" "goal"
printf '%-44s %8s %8s %7s %s\n' ".zoom (JPEG 90) vs vips dzsave" "$oz" "$vz" "$(ratio "$oz" "$vz")" \
  "<= 0.80: $(verdict "$(ratio "$oz" "$vz")" 0.8)"
printf '%-44s %8s %8s %7s %s\n' ".ome.tif (deflate) vs vips tiffsave" "$ot" "$vt" "$(ratio "$ot" "$vt")" \
  "<= 0.50: $(verdict "$(ratio "$ot" "$vt")" 0.5)"
echo "peak memory: .zoom $mz MiB (goal <= 128: $(verdict "$mz" 128)), .ome.tif $mt MiB"
