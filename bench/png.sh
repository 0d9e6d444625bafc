#!/usr/bin/env bash
# Reading PNG against libpng's own decode of the same file (build/png_decode, which is what every
# peer's PNG read costs): a 10000 x 8720 photo-like RGB PNG (OpenCV, zlib level 6) to an array
# file, and with 1000 detections to a review PNG (and to a PPM: the same review, not compressed);
# the floor under them, ISA-L inflating the IDAT stream alone (build/isal_inflate). Whole processes
# in alternating pairs (the order turned every pair), wall and CPU seconds, medians; the ratio is the
# median of the pairs' ratios.
#
#   bench/png.sh BUILD_DIR            full size, RUNS pairs (default 5); about 1 GiB under /tmp
#   bench/png.sh BUILD_DIR --quick    500 x 436, one pair (a smoke test)
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
if [ $quick = 1 ]; then
  W=500 H=436 runs=1
else
  W=10000 H=8720 runs=${RUNS:-5}
  install_missing time opencv
fi

scratch centremark-png 0
cd "$work"
$py "$here/imageio_cv.py" photo $W $H photo.png photo.jpg 6
rm -f photo.jpg
$py "$here/mark_tools.py" centres $W $H 1000 3 photo.csv

printf '%s, %s cores, load average %s at the start, %s alternating pairs, medians\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" $runs
[ $quick = 1 ] && echo "(quick: sizes far too small for the goals to mean anything)"
printf 'A %s x %s RGB PNG, zlib level 6 (%d MB)\n\n' $W $H $(($(stat -c %s photo.png) / 1000000))
printf '| run | wall | CPU | libpng decode, wall | ratio (median of pairs) | goal |\n|---|---|---|---|---|---|\n'

# NAME GOAL COMMAND: COMMAND against png_decode in `runs` pairs.
pairs() {
  local ours=() floor=() ratios=() o f i
  for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
      f=$(cpu_wall "'$build/png_decode' photo.png") o=$(cpu_wall "$3")
    else
      o=$(cpu_wall "$3") f=$(cpu_wall "'$build/png_decode' photo.png")
    fi
    ours+=("$o") floor+=("$f")
    ratios+=("$(awk -v a="${o%% *}" -v b="${f%% *}" 'BEGIN { printf "%.3f", a / b }')")
  done
  local r
  r=$(printf '%s\n' "${ratios[@]}" | median)
  printf '| %s | %.3f s | %.3f s | %.3f s | %.3f | <= %s: %s |\n' "$1" "$(median_of 1 "${ours[@]}")" "$(median_of 2 "${ours[@]}")" \
    "$(median_of 1 "${floor[@]}")" "$r" "$2" "$(verdict "$r" "$2")"
}
pairs 'image-to-array to an array file' 0.6 "'$bin' image-to-array photo.png photo.arr"
pairs 'mark, 1000 detections, to a PNG' 0.7 "'$bin' mark -q photo.png photo.csv review.png"
pairs 'the same review to a PPM (not compressed)' 0.7 "'$bin' mark -q photo.png photo.csv review.ppm"
pairs 'ISA-L inflate alone (the floor)' 1 "'$build/isal_inflate' photo.png"

