#!/usr/bin/env bash
# The .zoom review's page in Debian's chromium and firefox-esr (puppeteer-core from npm ci), from
# file://, on two reviews:
#   a million detections at random on a SIZE x SIZE picture: review.ready within 2 s of the
#     navigation, and the density map on the screen within 1 s of ready;
#   a slide: a WIDTH x WIDTH picture of tissue-like blobs (vips), a tiled JPEG TIFF, with SLIDE_N
#     (279106) classified detections in clusters in the tissue: its home view shows the density
#     (review.mode() is 'density'); SCREENSHOT=FILE keeps that view (docs/zoom-slide.png is one).
# Each page RUNS times (default 3) in a fresh tab, medians.
#
#   bench/zoom_page.sh BUILD_DIR           SIZE 8000, N 1000000, WIDTH 40000
#   bench/zoom_page.sh BUILD_DIR --quick   2000, 10000, and a 4000-pixel slide of 27910, one run, with
#                                          marks short enough (-L 1 and 2) for the density at home
# Disk: about 1.5 GB while the 40000-pixel slide is made, then it (some 0.5 GB) and its review (1 GB).
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"

if [ $quick = 1 ]; then
  runs=1 size=2000 n=10000 width=4000 slide_n=27910 million_l=1 slide_l=2
else
  runs=${RUNS:-3} size=${SIZE:-8000} n=${N:-1000000} width=${WIDTH:-40000} slide_n=${SLIDE_N:-279106} million_l=8 slide_l=12
fi
if ! have vips || ! have node || [ ! -d "$here/../node_modules/puppeteer-core" ]; then
  echo "zoom page bench: no vips, node or puppeteer-core (npm ci): nothing to open the page with" >&2
  exit 0
fi
browsers=()
[ -x /usr/bin/chromium ] && browsers+=(chromium)
[ -x /usr/bin/firefox-esr ] && browsers+=(firefox)
shot_to=${SCREENSHOT:+$(realpath -m "$SCREENSHOT")}
scratch zoom-page-bench $((quick ? 0 : 4))
cd "$work"

echo "preparing a $size x $size picture with $n detections and its review (untimed)" >&2
vips perlin gray.v "$size" "$size" --uchar --cell-size 64
vips bandjoin "gray.v gray.v gray.v" picture.png
random_detections "$size" "$size" "$n" >table.csv
"$bin" mark -q picture.png table.csv million.zoom -L $million_l
rm -f gray.v picture.png table.csv

echo "preparing a $width x $width slide with $slide_n detections and its review (untimed)" >&2
# The tissue: low-frequency noise above a threshold, at 1/64 of the side for the detections' placing
# and smoothly enlarged to a quarter of the side for the slide, which has a grain of its own there
# and is enlarged into the tiled TIFF.
quarter=$((width / 4)) low=$(( (width / 4 + 15) / 16 ))
vips perlin blobs.v $low $low --uchar --cell-size $((low / 4)) --seed 3
vips relational_const blobs.v mask.png more 135
vips resize blobs.v blobs4.v 16 --kernel cubic
vips relational_const blobs4.v tissue.v more 135
vips perlin grain.v $quarter $quarter --uchar --cell-size 3 --seed 5
vips linear --uchar -- grain.v stain.v "-0.25 -0.55 -0.3" "240 200 225"
vips linear --uchar grain.v glass.v "0.02 0.02 0.02" "236 236 240"
vips ifthenelse tissue.v stain.v glass.v small.v
vips crop small.v quarter.v 0 0 $quarter $quarter
vips resize quarter.v "slide.tif[tile,pyramid,compression=jpeg,Q=85,tile-width=256,tile-height=256,bigtiff]" 4 --kernel linear
rm -f blobs.v blobs4.v tissue.v grain.v stain.v glass.v small.v quarter.v
$py - "$width" "$slide_n" mask.png >slide.csv <<'PY'
import random, sys
import numpy as np
from PIL import Image
width, n = int(sys.argv[1]), int(sys.argv[2])
tissue = np.asarray(Image.open(sys.argv[3])) > 0
scale = 64  # the mask's pixel a side
rng = np.random.default_rng(7)
classes = ["Tumor", "Stroma", "Immune cells", "Necrosis", "Other"]
# Clusters of cells in the tissue: a centre, a spread, a main class.
ys, xs = np.nonzero(tissue)
out, made = ["x,y,angle,class"], 0
while made < n:
    i = rng.integers(len(xs))
    cx, cy = (xs[i] + 0.5) * scale, (ys[i] + 0.5) * scale
    spread, count = rng.uniform(200, 1500), int(rng.integers(200, 3000))
    main = classes[int(rng.integers(len(classes)))]
    px, py = rng.normal(cx, spread, count), rng.normal(cy, spread, count)
    for x, y in zip(px.round(1), py.round(1)):
        if made == n:
            break
        if not (0 <= x < width and 0 <= y < width and tissue[int(y / scale), int(x / scale)]):
            continue
        cls = main if rng.random() < 0.8 else classes[int(rng.integers(len(classes)))]
        out.append("%.1f,%.1f,%.0f,%s" % (x, y, rng.uniform(-90, 90), cls))
        made += 1
print("\n".join(out))
PY
"$bin" mark -q slide.tif slide.csv slide.zoom -L $slide_l --class class --colour-by class
rm -f slide.tif slide.csv mask.png

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "zoom page bench: $(nproc) cores, load $load_before before; medians of $runs fresh pages, from file://"
printf '%-10s %-44s %9s %11s %11s %s\n' "" "" "ready ms" "density ms" "loaded ms" "goals"
for browser in "${browsers[@]}"; do
  for review in million slide; do
    shot=()
    if [ $review = slide ] && [ $browser = chromium ] && [ -n "$shot_to" ]; then shot=("$shot_to"); fi
    BROWSER=$browser node "$here/zoom_page.mjs" "$work/$review.zoom/index.html" "$runs" "${shot[@]}" >times.txt
    mapfile -t lines <times.txt
    ready=$(median_of 1 "${lines[@]}") density=$(median_of 2 "${lines[@]}") loaded=$(median_of 3 "${lines[@]}")
    modes=$(printf '%s\n' "${lines[@]}" | awk '{ print $4 }' | sort -u | tr '\n' ' ')
    if [ $review = million ]; then
      what="$n detections, $size x $size"
      if [ "$density" = - ]; then shown="MISSED (not shown: home view ${modes% })"; else shown=$(verdict "$density" 1000); fi
      goals="ready <= 2000: $(verdict "$ready" 2000), density <= 1000 after: $shown"
    else
      what="slide $width x $width, $slide_n detections"
      goals="home view: ${modes% }"
    fi
    printf '%-10s %-44s %9s %11s %11s %s\n' "$browser" "$what" "$ready" "$density" "$loaded" "$goals"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
