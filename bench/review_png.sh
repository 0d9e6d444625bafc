#!/usr/bin/env bash
# A large gray PNG with many detections to a colour review PNG (arrayconv mark), against libpng
# decoding the same picture and nothing else (build/png_decode, what every peer's read costs; the goal
# is 0.7 x it on all cores, and the ratio on two cores is shown beside it), and against the
# PNG that OpenCV and Pillow write of the same pixels at zlib level 1. Wall and CPU seconds and
# output bytes; ratios from alternating pairs of whole processes; the core count and the load.
#
#   bench/review_png.sh BUILD_DIR            30000 x 30000, 200,000 centres, RUNS pairs (default 3); about 4 GiB under /tmp
#   bench/review_png.sh BUILD_DIR --quick    2000 x 2000, 2000 centres, one pair (a smoke test)
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
tools="$here/mark_tools.py"
if [ $quick = 1 ]; then
  side=2000 n=2000 runs=1
else
  side=30000 n=200000 runs=${RUNS:-3}
  install_missing time opencv
fi

scratch review-png $((quick ? 0 : 6))
cd "$work"
$py "$tools" big-array $side $side big.arr
printf 'x,y,angle\n' >none.csv
"$bin" mark -q --gray big.arr none.csv big.png
rm -f big.arr
$py "$tools" centres $side $side $n 2 big.csv

printf '%s, %s cores, load average %s at the start, %s alternating pairs, medians\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" $runs
[ $quick = 1 ] && echo "(quick: sizes far too small for the goals to mean anything)"
floor=() ours=() ratios=()
for ((i = 0; i < runs; i++)); do
  f=$(cpu_wall "'$build/png_decode' big.png")
  o=$(cpu_wall "'$bin' mark -q -L 20 big.png big.csv review.png")
  floor+=("$f") ours+=("$o")
  ratios+=("$(awk -v a="${o%% *}" -v b="${f%% *}" 'BEGIN { printf "%.3f", a / b }')")
done
r=$(printf '%s\n' "${ratios[@]}" | median)
bytes=$(stat -c %s review.png)
printf 'A %s x %s gray PNG (%d MB) with %s centres to a colour PNG\n\n' $side $side $(($(stat -c %s big.png) / 1000000)) $n
printf '| run | wall | CPU | output bytes |\n|---|---|---|---|\n'
printf '| libpng decoding alone | %.2f s | %.2f s | - |\n' "$(median_of 1 "${floor[@]}")" "$(median_of 2 "${floor[@]}")"
printf '| arrayconv mark -L 20 to PNG | %.2f s | %.2f s | %s |\n' "$(median_of 1 "${ours[@]}")" "$(median_of 2 "${ours[@]}")" "$bytes"
printf '\nmark / libpng, the median of the pairs: %s (goal <= 0.7: %s)\n' "$r" "$(awk -v r="$r" 'BEGIN { print (r <= 0.7) ? "met" : "MISSED" }')"

# The same pairs on two cores (both sides pinned to the same two, mark with -j 2).
if have taskset && [ "$(nproc)" -ge 2 ]; then
  two=()
  for ((i = 0; i < runs; i++)); do
    f=$(cpu_wall "taskset -c 0,1 '$build/png_decode' big.png")
    o=$(cpu_wall "taskset -c 0,1 '$bin' mark -q -j 2 -L 20 big.png big.csv review2.png")
    two+=("$(awk -v a="${o%% *}" -v b="${f%% *}" 'BEGIN { printf "%.3f", a / b }')")
  done
  rm -f review2.png
  printf 'on 2 cores (taskset -c 0,1, -j 2): mark / libpng %s, the median of the pairs\n' "$(printf '%s\n' "${two[@]}" | median)"
fi

# The same bytes at any thread count.
for j in 1 2 7; do
  [ $quick = 1 ] || [ $j = 7 ] || continue
  "$bin" mark -q -j $j -L 20 big.png big.csv j.png </dev/null
  cmp -s j.png review.png && echo "-j $j: the same bytes" || echo "-j $j: DIFFERENT BYTES"
done
rm -f j.png

if $py -c 'import cv2, PIL' 2>/dev/null; then
  echo
  $py - review.png "$bytes" <<'PY'
import os, sys, time
import cv2
from PIL import Image
path, ours = sys.argv[1], int(sys.argv[2])
# One picture in memory at a time (2.7 GB at full size).
img = cv2.imread(path, cv2.IMREAD_COLOR)
t = time.perf_counter(); cv2.imwrite('cv.png', img, [cv2.IMWRITE_PNG_COMPRESSION, 1]); tc = time.perf_counter() - t
cv = os.path.getsize('cv.png'); os.remove('cv.png')
del img
Image.MAX_IMAGE_PIXELS = None
img = Image.open(path)
img.load()
t = time.perf_counter(); img.save('pil.png', compress_level=1); tp = time.perf_counter() - t
pil = os.path.getsize('pil.png'); os.remove('pil.png')
print('The same pixels written by the others at zlib level 1 (their write alone, one thread):\n')
print('| writer | seconds | bytes |\n|---|---|---|')
print('| OpenCV cv2.imwrite | %.2f s | %d |' % (tc, cv))
print('| Pillow save(compress_level=1) | %.2f s | %d |' % (tp, pil))
r = ours / min(cv, pil)
print('\nours / the smaller: %.3f (goal <= 1.05: %s)' % (r, 'met' if r <= 1.05 else 'MISSED'))
PY
fi
