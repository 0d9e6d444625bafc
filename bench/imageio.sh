#!/usr/bin/env bash
# The image layer's figures: arrayconv against OpenCV on a 10000 x 8720 colour picture (PNG and
# JPEG to an array file; an array file to PNG), peak memory converting 65535 x 65535 PNG, TIFF and
# PGM files to array files, and the time and message of three hostile headers under a 256 MiB
# address-space limit.
#
#   bench/imageio.sh BUILD_DIR            full sizes, 5 runs each (RUNS=n for more); about 13 GiB under /tmp
#   bench/imageio.sh BUILD_DIR --quick    tiny sizes, one run (a smoke test)
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
conv=$build/arrayconv
if [ $quick = 1 ]; then
  runs=1 W=500 H=436 side=3000
else
  runs=${RUNS:-5} W=10000 H=8720 side=65535
fi

if [ $quick = 0 ]; then install_missing time opencv; fi
# The quick run (make test) goes without what a fresh machine may lack: OpenCV, Python.
opencv=1
$py -c 'import cv2, numpy' 2>/dev/null || opencv=0
if [ $opencv = 0 ] && [ $quick = 0 ]; then
  echo "bench/imageio.sh: needs OpenCV and numpy for /usr/bin/python3 (python3-opencv)" >&2
  exit 1
fi

scratch centremark-imageio 0
cd "$work"

# Median seconds of `runs` runs of the command.
timed() {
  local t=()
  for ((i = 0; i < runs; i++)); do
    local t0=$EPOCHREALTIME
    "$@" </dev/null >/dev/null 2>&1
    t+=("$(since "$t0" 6)")
  done
  printf '%s\n' "${t[@]}" | median
}
peak_mib() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -o rss "$@" </dev/null >/dev/null 2>&1
    echo $(($(cat rss) / 1024))
  else
    "$@" </dev/null >/dev/null 2>&1
    echo 0
  fi
}
row() {  # name ours theirs goal
  awk -v n="$1" -v a="$2" -v b="$3" -v g="$4" 'BEGIN {
    r = a / b; printf "| %s | %.3f s | %.3f s | %.2f | <= %s: %s |\n", n, a, b, r, g, (r <= g) ? "met" : "MISSED" }'
}

printf '%s, %s cores, load average %s, %s runs each, medians\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$runs"
[ $quick = 1 ] && echo "(quick: sizes far too small for the goals to mean anything)"
if [ $opencv = 1 ]; then
$py "$here/imageio_cv.py" photo $W $H photo.png photo.jpg
"$conv" image-to-array photo.png gray.arr
echo "Speed against OpenCV 4, a ${W} x ${H} colour picture: PNG $(($(stat -c %s photo.png) / 1048576)) MiB, JPEG $(($(stat -c %s photo.jpg) / 1048576)) MiB"
# Whole processes in alternating pairs, OpenCV's script doing the step once (its interpreter and
# import included, as a user's run has them): wall and CPU (user + system) seconds, medians. The
# script also prints the seconds of the step alone (cv2.imread or cv2.imwrite, import excluded),
# and the goal holds against that: the median of the pairs' ratios of our whole run to it.
pair_row() {  # NAME GOAL OURS THEIRS OURS_OUT THEIRS_OUT
  local o=() t=() r=() a b i
  for ((i = 0; i < runs; i++)); do
    a=$(cpu_wall "$3") b=$(cpu_wall "$4")
    o+=("$a") t+=("$b")
    r+=("$(awk -v x="${a%% *}" -v y="${b##* }" 'BEGIN { printf "%.4f", x / y }')")
  done
  local ratio
  ratio=$(printf '%s\n' "${r[@]}" | median)
  local bytes="-"
  [ "$5" = - ] || bytes="$(stat -c %s "$5") / $(stat -c %s "$6")"
  awk -v n="$1" -v ow="$(median_of 1 "${o[@]}")" -v oc="$(median_of 2 "${o[@]}")" -v tw="$(median_of 1 "${t[@]}")" -v tc="$(median_of 2 "${t[@]}")" \
    -v ts="$(median_of 3 "${t[@]}")" -v r="$ratio" -v g="$2" -v by="$bytes" 'BEGIN {
    printf "| %s | %.3f s | %.3f s | %.3f s | %.3f s | %.3f s | %s | %.2f | <= %s: %s |\n", n, ow, oc, tw, tc, ts, by, r, g, (r <= g) ? "met" : "MISSED" }'
}
printf '| step | arrayconv wall | CPU | OpenCV script wall | CPU | its step alone | output bytes, ours / OpenCV | ratio to the step | goal |\n|---|---|---|---|---|---|---|---|---|\n'
pair_row "PNG to array file / cv2.imread GRAYSCALE" 1.2 "'$conv' image-to-array photo.png out.arr" \
  "$py '$here/imageio_cv.py' read photo.png 1" - -
pair_row "JPEG to array file / cv2.imread GRAYSCALE" 1.2 "'$conv' image-to-array photo.jpg out.arr" \
  "$py '$here/imageio_cv.py' read photo.jpg 1" - -
pair_row "array file to PNG / cv2.imwrite" 1.2 "'$conv' array-to-image gray.arr out.png" \
  "$py '$here/imageio_cv.py' write gray.arr cv.png 1" out.png cv.png
rm -f photo.png photo.jpg gray.arr out.arr out.png cv.png
fi

echo
echo "Peak memory converting a ${side} x ${side} picture to an array file (round trip byte-identical)"
printf '| picture | file | array-to-image | image-to-array | peak RSS | goal |\n|---|---|---|---|---|---|\n'
"$build/make_workload" plane.arr /dev/null $side $side 0 1  # pseudo-random pixels: nothing compresses
for kind in png tif tif:--tiled pgm; do
  ext=${kind%%:*}
  options=()
  [ "$kind" = "$ext" ] || options=("${kind#*:}")
  t0=$EPOCHREALTIME
  "$conv" array-to-image "${options[@]}" plane.arr plane.$ext
  t1=$EPOCHREALTIME
  rss=$(peak_mib "$conv" image-to-array plane.$ext back.arr)
  t2=$EPOCHREALTIME
  same=$(cmp -s plane.arr back.arr && echo identical || echo DIFFERENT)
  kind=$("$conv" info plane.$ext | awk '/format/ { $1 = ""; print substr($0, 2) }')
  awk -v k="$kind" -v s="$(stat -c %s plane.$ext)" -v a="$t0" -v b="$t1" -v c="$t2" -v m="$rss" -v q="$same" 'BEGIN {
    printf "| %s | %d MiB | %.1f s | %.1f s | %d MiB (%s) | <= 64 MiB: %s |\n", k, s / 1048576, b - a, c - b, m, q,
      (m <= 64 && q == "identical") ? "met" : "MISSED" }'
  rm -f plane.$ext back.arr
done
rm -f plane.arr

have $py || exit 0
echo
echo "Hostile headers under a 256 MiB address-space limit"
printf '| file | bytes | seconds | status | message |\n|---|---|---|---|---|\n'
$py - <<'PY'
import struct, zlib
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 65535, 65535, 8, 0, 0, 0, 1))
png += chunk(b'IDAT', zlib.compress(b'\0' * 20)) + chunk(b'IEND', b'')
open('interlaced.png', 'wb').write(png)
# A baseline-free progressive JPEG head: SOI, a quantisation and a Huffman table, SOF2 of 65500 x 65500, SOS.
dqt = b'\xff\xdb\x00\x43\x00' + bytes([1] * 64)
dht = b'\xff\xc4\x00\x14\x00' + bytes([1] + [0] * 15) + b'\x00'
sof = b'\xff\xc2\x00\x0b\x08' + struct.pack('>HH', 65500, 65500) + b'\x01\x01\x11\x00'
sos = b'\xff\xda\x00\x08\x01\x01\x00\x00\x00\x00'
jpg = b'\xff\xd8' + dqt + dht + sof + sos + b'\x00' * 40 + b'\xff\xd9'
open('huge.jpg', 'wb').write(jpg + b'\x00' * max(0, 200 - len(jpg)))
tif = b'II*\x00' + struct.pack('<I', 8) + struct.pack('<H', 8)
for tag, typ, count, val in [(256, 4, 1, 1), (257, 4, 1, 0xffffffff), (258, 3, 1, 8), (259, 3, 1, 1),
                             (262, 3, 1, 1), (273, 4, 1, 200), (278, 4, 1, 1), (279, 4, 1, 1)]:
    tif += struct.pack('<HHII', tag, typ, count, val)
open('strips.tif', 'wb').write(tif + b'\x00' * 80)
PY
for f in interlaced.png huge.jpg strips.tif; do
  t0=$EPOCHREALTIME
  status=0
  (ulimit -v 262144; "$conv" image-to-array $f out.arr 2>err) || status=$?
  awk -v f="$f" -v s="$(stat -c %s $f)" -v a="$t0" -v b="$EPOCHREALTIME" -v st="$status" -v m="$(sed 's/|/\\|/g' err)" 'BEGIN {
    printf "| %s | %d | %.3f | %d | %s |\n", f, s, b - a, st, m }'
done

echo
echo "A crafted progressive JPEG: one DC scan, then 14 for each AC coefficient (883 scans of runs of empty blocks)"
printf '| picture | bytes | seconds | status | message |\n|---|---|---|---|---|\n'
sides="8192 16384"
[ $quick = 1 ] && sides=512
for s in $sides; do
  "$build/make_scans" scans.jpg $s
  t0=$EPOCHREALTIME
  status=0
  "$conv" image-to-array scans.jpg out.arr 2>err || status=$?
  awk -v f="$s x $s" -v s="$(stat -c %s scans.jpg)" -v a="$t0" -v b="$EPOCHREALTIME" -v st="$status" -v m="$(sed 's/|/\\|/g' err)" 'BEGIN {
    printf "| %s | %d | %.3f | %d | %s |\n", f, s, b - a, st, m }'
  rm -f scans.jpg out.arr
done
