#!/usr/bin/env bash
# The gallery and the verdicts in Debian's chromium (bench/gallery.mjs): a .zoom of N detections
# at random (default 1,000,000) on a SIZE x SIZE picture (default 10000); the gallery ready (from the
# navigation's start, goal 2 s), a page of 100 crops laid out (goal 300 ms) and its tiles arrived,
# medians of RUNS fresh tabs (default 3); then V stored verdicts (default 10,000) exported as CSV and
# GeoJSON by the page, and the CSV merged alone by arrayconv verdicts (the same bytes back).
#
#   bench/gallery.sh BUILD_DIR            the goals' sizes
#   bench/gallery.sh BUILD_DIR --quick    10,000 detections on 1000 x 1000, one run (a smoke test)
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"

if [ $quick = 1 ]; then
  runs=1 size=1000 n=10000 v=1000
else
  runs=${RUNS:-3} size=${SIZE:-10000} n=${N:-1000000} v=${V:-10000}
fi
if [ ! -x /usr/bin/chromium ] || [ ! -d "$here/../node_modules/puppeteer-core" ]; then
  echo "gallery bench: needs Debian's chromium and npm ci (puppeteer-core)" >&2
  exit 0
fi
scratch gallery-bench 0
cd "$work"

echo "preparing a $size x $size picture and its review of $n detections (untimed)" >&2
convert -size "${size}x$size" gradient:#202020-#505050 -type TrueColor picture.png
random_detections "$size" "$size" "$n" >table.csv
"$bin" mark -q picture.png table.csv review.zoom -L 8 >/dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
node "$here/gallery.mjs" "$work/review.zoom" "$v" "$runs" exported.csv >result.json
t0=$EPOCHREALTIME
"$bin" verdicts exported.csv -o merged.csv
merge=$(since "$t0" 3)
same=$(cmp -s exported.csv merged.csv && echo "the same bytes" || echo "DIFFERENT bytes")
field() { /usr/bin/python3 -c "import json, sys; print(json.load(open('result.json'))[sys.argv[1]])" "$1"; }
ms() { awk -v v="$(field "$1")" 'BEGIN { printf "%.0f", v }'; }
met() { awk -v v="$(field "$1")" -v g="$2" 'BEGIN { print (v <= g) ? "met" : "MISSED" }'; }
echo
echo "gallery bench: $(field count) detections in the gallery, $size x $size picture, $(nproc) cores," \
  "load $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after, chromium $(/usr/bin/chromium --version 2>/dev/null | awk '{ print $2 }'), medians of $runs"
printf '%-52s %8s %s\n' "" "ms" "goal"
printf '%-52s %8s %s\n' "gallery ready (from the navigation's start)" "$(ms ready)" "<= 2000: $(met ready 2000) (slowest $(ms readyMax))"
printf '%-52s %8s %s\n' "a page of 100 crops laid out" "$(ms page)" "<= 300: $(met page 300) (slowest $(ms pageMax))"
printf '%-52s %8s\n' "... and all its tiles arrived" "$(ms tiles)"
printf '%-52s %8s\n' "$(field rows) verdicts exported as CSV" "$(ms csv)"
printf '%-52s %8s\n' "$(field rows) verdicts exported as GeoJSON" "$(ms geojson)"
printf '%-52s %8s %s\n' "the CSV merged alone (arrayconv verdicts)" "$(awk -v s="$merge" 'BEGIN { printf "%.0f", s * 1000 }')" "$same"
[ "$same" = "the same bytes" ]
