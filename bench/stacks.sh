#!/usr/bin/env bash
# Stacks and time-lapse: arrayconv mark writing a movie against writing the frames as PNGs with
# arrayconv and encoding them with the ffmpeg command at the same settings; a multi-page TIFF
# against the same pages as separate pictures in one --out-dir run at the same -j. Each pair is
# run alternating, RUNS times (default 1), medians; the peak memory of the movie from GNU time.
#
#   bench/stacks.sh BUILD_DIR            MOVIE_FRAMES (default 2000) of 1024 x 1024, 2000 pages
#   bench/stacks.sh BUILD_DIR --quick    20 frames of 256 x 256, 50 pages (a smoke test)
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
bin=$build/arrayconv
py=/usr/bin/python3

if [ $quick = 1 ]; then
  runs=1 frames=20 size=256 pages=50 page_size=128
else
  runs=${RUNS:-1} frames=${MOVIE_FRAMES:-2000} size=1024 pages=2000 page_size=512
fi
jobs=$(nproc)
if [ $quick = 0 ]; then install_missing time; fi
scratch stacks-bench $((quick ? 0 : frames * 3 / 1000 + 4))
cd "$work"

echo "preparing the workloads (untimed)" >&2
$py "$here/stacks_tools.py" stack $frames $size 50 movie.tif movie.csv
$py "$here/stacks_tools.py" stack $pages $page_size 50 pages.tif pages.csv
$py "$here/stacks_tools.py" pages pages.tif pages.csv split

# The encoder settings that arrayconv uses (docs/stacks.md), given to ffmpeg as they are.
x264=(-c:v libx264 -preset veryfast -crf 20 -x264-params rc-lookahead=10 -pix_fmt yuv420p -threads 6)
ours=() theirs=() memory=0
for ((i = 0; i < runs; i++)); do
  rm -rf frames out.mp4 ref.mp4
  t0=$EPOCHREALTIME
  /usr/bin/time -f %M -o rss.txt "$bin" mark -q movie.tif movie.csv out.mp4 </dev/null >/dev/null 2>&1 || true
  ours+=("$(since "$t0" 3)")
  memory=$(cat rss.txt)
  theirs+=("$(secs bash -c "'$bin' mark -q --thickness 2 movie.tif movie.csv frames/ && \
    ffmpeg -v error -y -framerate 10 -i frames/frame_%05d.png ${x264[*]} ref.mp4")")
done
t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_theirs=$(printf '%s\n' "${theirs[@]}" | median)
r=$(ratio "$t_ours" "$t_theirs")
mib=$((memory / 1024))

printf '%s, %s cores, load %s, %s runs each, medians\n\n' "$(date -u +%Y-%m-%d)" "$(nproc)" \
  "$(cut -d' ' -f1 /proc/loadavg)" "$runs"
printf '| workload | arrayconv mark | other | other time | ratio | goal |\n|---|---|---|---|---|---|\n'
printf '| %s frames of %s x %s gray, 50 detections each, to MP4 | %.2f s | PNG frames, then ffmpeg | %.2f s | %s | <= 1.2: %s |\n' \
  $frames $size $size "$t_ours" "$t_theirs" "$r" "$(verdict "$r" 1.2)"
printf '| the same: peak memory | %s MiB | | | | <= 256 MiB: %s |\n' $mib "$( [ $mib -le 256 ] && echo met || echo MISSED)"

ours=() theirs=()
for ((i = 0; i < runs; i++)); do
  rm -rf marked.tif out-dir
  ours+=("$(secs "$bin" mark -q -j $jobs pages.tif pages.csv marked.tif)")
  theirs+=("$(secs "$bin" mark -q -j $jobs --format tif --out-dir out-dir split/*.tif)")
done
t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_theirs=$(printf '%s\n' "${theirs[@]}" | median)
r=$(ratio "$t_ours" "$t_theirs")
printf '| %s-page TIFF of %s x %s to a marked TIFF | %.2f s | the pages as pictures, --out-dir, -j %s | %.2f s | %s | <= 1.1: %s |\n' \
  $pages $page_size $page_size "$t_ours" $jobs "$t_theirs" "$r" "$(verdict "$r" 1.1)"
echo
echo "ffmpeg: ${x264[*]}"
