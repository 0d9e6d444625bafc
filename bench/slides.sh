#!/usr/bin/env bash
# Whole slides against libvips (Debian's libvips-tools), which reads an Aperio slide through OpenSlide:
# an Aperio .svs of JPEG tiles (240 x 240, quality 90, a pyramid, "MPP = 0.2520" in its description),
# with N detections, in one run, alternating:
#   arrayconv mark SLIDE TABLE OUT.zoom       vs vips dzsave SLIDE (254-pixel JPEG tiles at 90, 1 of overlap)
#   arrayconv mark SLIDE TABLE OUT.ome.tif    vs vips tiffsave SLIDE --tile --pyramid --subifd (deflate 6)
#   arrayconv mark SLIDE TABLE OUT.png --max-size 2000, against the .zoom review's own time
# Peak memory from /usr/bin/time. The goals: .zoom at most 0.8 x dzsave's time in 256 MiB; .ome.tif at
# most 0.5 x tiffsave's; --max-size 2000 at most 1/20 of the .zoom review.
#
#   bench/slides.sh BUILD_DIR           WIDTH x HEIGHT (default 40000 x 30000), N detections (default
#                                       200000), RUNS alternating runs (default 3), medians
#   bench/slides.sh BUILD_DIR --quick   3000 x 2000, 2000 detections, one run (a smoke test)
# Disk: about 1.2 GB a gigapixel while the slide is made (its one gray band), then the slide (about
# 0.1 GB a gigapixel) and the largest output; all of it removed on exit. Memory: vips' own, under 1 GB.
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"

if [ $quick = 1 ]; then
  runs=1 width=3000 height=2000 n=2000
else
  runs=${RUNS:-3} width=${WIDTH:-40000} height=${HEIGHT:-30000} n=${N:-200000}
fi
if ! have vips || ! have tiffset; then
  echo "slides bench: no vips or tiffset (Debian's libvips-tools, libtiff-tools): nothing to compare with" >&2
  exit 0
fi
install_missing time
scratch slides-bench $((quick ? 0 : width * height * 3 / 2000000000 + 2))
cd "$work"

echo "preparing a $width x $height Aperio slide of JPEG tiles and $n detections (untimed)" >&2
vips perlin gray.v "$width" "$height" --uchar --cell-size 64
# Straight into the pyramid: vips names no saver after .svs, so it is written as .tif and renamed.
vips bandjoin "gray.v gray.v gray.v" "slide.tif[tile,pyramid,compression=jpeg,Q=90,tile-width=240,tile-height=240]"
rm -f gray.v
mv slide.tif slide.svs
tiffset -s 270 "Aperio Image Library v10.0.50
${width}x$height [0,100 ${width}x$height] (240x240) JPEG/RGB Q=90|AppMag = 40|MPP = 0.2520" slide.svs
random_detections "$width" "$height" "$n" >table.csv

oz=() vz=() ot=() vt=() small=() mem_oz=() mem_vz=() mem_ot=() mem_vt=() mem_small=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq $runs); do
  rm -rf out.zoom v_files v.dzi
  read -r t m c < <(measure "$bin" mark slide.svs table.csv out.zoom --quality 90 -L 8)
  oz+=("$t") mem_oz+=("$m")
  rm -rf out.zoom
  read -r t m c < <(measure vips dzsave slide.svs v --tile-size 254 --overlap 1 --suffix ".jpeg[Q=90]")
  vz+=("$t") mem_vz+=("$m")
  rm -rf v_files v.dzi
  read -r t m c < <(measure "$bin" mark slide.svs table.csv out.png --max-size 2000 -L 8)
  small+=("$t") mem_small+=("$m")
  rm -f out.png
  read -r t m c < <(measure "$bin" mark slide.svs table.csv out.ome.tif -L 8)
  ot+=("$t") mem_ot+=("$m")
  rm -f out.ome.tif
  read -r t m c < <(measure vips tiffsave slide.svs v.tif --tile --tile-width 512 --tile-height 512 --pyramid --subifd \
    --bigtiff --compression deflate --predictor horizontal --level 6)
  vt+=("$t") mem_vt+=("$m")
  rm -f v.tif
done
med() { printf '%s\n' "$@" | median; }
peak() { echo $(( $(printf '%s\n' "$@" | sort -n | tail -1) / 1024 )); }
z=$(med "${oz[@]}") v=$(med "${vz[@]}") o=$(med "${ot[@]}") w=$(med "${vt[@]}") s=$(med "${small[@]}")
echo
echo "slides bench: $width x $height Aperio slide (JPEG tiles, $(du -m slide.svs | cut -f1) MB), $n detections," \
  "$(nproc) cores, load $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after, medians of $runs"
echo "peak memory: .zoom $(peak "${mem_oz[@]}") MiB, .ome.tif $(peak "${mem_ot[@]}") MiB," \
  "--max-size 2000 $(peak "${mem_small[@]}") MiB; vips dzsave $(peak "${mem_vz[@]}") MiB, tiffsave $(peak "${mem_vt[@]}") MiB"
printf '%-44s %8s %8s %7s %s\n' "" "ours s" "other s" "ratio" "goal"
printf '%-44s %8s %8s %7s %s\n' ".zoom vs vips dzsave (via OpenSlide)" "$z" "$v" "$(ratio "$z" "$v")" \
  "<= 0.80: $(verdict "$(ratio "$z" "$v")" 0.8)"
printf '%-44s %8s %8s %7s %s\n' ".ome.tif vs vips tiffsave --subifd" "$o" "$w" "$(ratio "$o" "$w")" \
  "<= 0.50: $(verdict "$(ratio "$o" "$w")" 0.5)"
printf '%-44s %8s %8s %7s %s\n' "--max-size 2000 vs the .zoom review" "$s" "$z" "$(ratio "$s" "$z")" \
  "<= 0.05: $(verdict "$(ratio "$s" "$z")" 0.05)"
echo "peak memory of the .zoom review: $(peak "${mem_oz[@]}") MiB (goal <= 256: $(verdict "$(peak "${mem_oz[@]}")" 256))"
