#!/usr/bin/env bash
# Stacks and time-lapse, the two goals side by side:
# - arrayconv mark writing a movie, against writing the same frames as PNGs with arrayconv and
#   encoding them with the ffmpeg command at the same settings; the movie's peak memory;
# - a multi-page TIFF marked to a multi-page TIFF, against the same pages as separate pictures in
#   one --out-dir run at the same -j; beside it, one thread writing as many bytes into one file
#   (on ext4 the writers of one file take turns, so the marked TIFF cannot write faster than that;
#   the separate pictures' workers each write their own files).
# Each pair runs alternating, medians; each timed command starts after a sync.
#
#   bench/stacks.sh BUILD_DIR             MOVIE_FRAMES (default 10000) of 1024 x 1024, 2000 pages
#   bench/stacks.sh BUILD_DIR --quick     20 frames of 256 x 256, 50 pages (a smoke test)
#   bench/stacks.sh BUILD_DIR --prepare   only makes the workloads (in STACKS_DIR)
#
# RUNS (default 1) pairs for the movie, TIFF_RUNS (default 5) for the TIFF. STACKS_DIR keeps the
# workloads between runs (made there where missing); without it they go to a folder under /tmp
# removed at the end. Disk at full size: the 10,000 frames are 10.5 GB of stack, and their PNGs
# (2.3 MB a frame, 23 GB) would not fit beside it, so the other way writes them CHUNK frames (default
# 1000) at a time with --frames A:B, feeds each chunk to the one ffmpeg that encodes them all
# (image2pipe), then deletes it: at most about 14 GB at once. ffmpeg waits, idle, while a chunk is
# written, so the time is that of writing every PNG and then encoding them, but for the few frames
# of each chunk that ffmpeg still holds when the next chunk starts.
set -euo pipefail

source "$(dirname "$0")/common.sh"
prepare=0
if [ "${2:-}" = --prepare ]; then prepare=1; set -- "$1"; fi
bench_args "$@"

if [ $quick = 1 ]; then
  movie_runs=1 tiff_runs=1 frames=20 size=256 pages=50 page_size=128 chunk=8
else
  movie_runs=${RUNS:-1} tiff_runs=${TIFF_RUNS:-5} frames=${MOVIE_FRAMES:-10000} size=1024 pages=2000 page_size=512
  chunk=${CHUNK:-1000}
fi
jobs=$(nproc)
if [ $quick = 0 ]; then install_missing time; fi
# GiB: the stack (1 MiB a frame), a chunk of PNGs and two movies, the TIFF workload and its outputs.
need=$((quick ? 0 : (frames * 105 + chunk * 230) / 100000 + 5))
keep=0
if [ -n "${STACKS_DIR:-}" ] && [ $quick = 0 ]; then
  keep=1
  mkdir -p "$STACKS_DIR"
  work=$(cd "$STACKS_DIR" && pwd)
else
  scratch stacks-bench $need
fi
cd "$work"
outputs=(out.mp4 ref.mp4 frames marked.tif out-dir one-file.bin rss.txt)
if [ $keep = 1 ]; then trap 'cd "$work" && rm -rf "${outputs[@]}"' EXIT; fi

movie=movie-$frames-$size tiff=pages-$pages-$page_size
if [ ! -f $movie.tif ] || [ ! -f $movie.csv ]; then
  echo "preparing $movie (untimed)" >&2
  $py "$here/stacks_tools.py" stack $frames $size 50 $movie.tif $movie.csv
  rm -rf $movie.chunks && mkdir $movie.chunks
  $py "$here/stacks_tools.py" chunks $movie.csv $chunk $movie.chunks/
fi
if [ ! -f $tiff.tif ] || [ ! -d $tiff.split ]; then
  echo "preparing $tiff (untimed)" >&2
  $py "$here/stacks_tools.py" stack $pages $page_size 50 $tiff.tif $tiff.csv
  rm -rf $tiff.split
  $py "$here/stacks_tools.py" pages $tiff.tif $tiff.csv $tiff.split
fi
if [ $prepare = 1 ]; then du -sh "$work" >&2; exit 0; fi

# SECONDS of COMMAND..., after a sync (untimed) so that one run's writeback does not fall on the next.
timed() { sync; secs "$@"; }

# The encoder settings that arrayconv uses (docs/stacks.md), given to ffmpeg as they are.
x264=(-c:v libx264 -preset veryfast -crf 20 -x264-params rc-lookahead=10 -pix_fmt yuv420p -threads 6)
# The other way: the PNGs of every chunk, each chunk fed to the one ffmpeg, then deleted.
png_then_ffmpeg() {
  local first last c=0 ok=1
  exec 3> >(exec ffmpeg -v error -y -f image2pipe -framerate 10 -c:v png -i - "${x264[@]}" ref.mp4)
  local encoder=$!
  for ((first = 0; ok && first < frames; first += chunk, ++c)); do
    last=$((first + chunk - 1 < frames - 1 ? first + chunk - 1 : frames - 1))
    rm -rf frames
    "$bin" mark -q --thickness 2 --frames $first:$last $movie.tif $movie.chunks/$c.csv frames/ &&
      cat frames/frame_*.png >&3 || ok=0
  done
  rm -rf frames
  exec 3>&-
  wait $encoder && [ $ok = 1 ]
}
# Frames in a movie, by ffprobe.
movie_frames() {
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2>/dev/null || echo 0
}

ours=() theirs=() memory=0
for ((i = 0; i < movie_runs; i++)); do
  rm -rf out.mp4 ref.mp4 frames
  sync
  t0=$EPOCHREALTIME
  /usr/bin/time -f %M -o rss.txt "$bin" mark -q $movie.tif $movie.csv out.mp4 </dev/null >/dev/null 2>&1 || true
  ours+=("$(since "$t0" 3)")
  memory=$(( $(cat rss.txt) > memory ? $(cat rss.txt) : memory ))
  ours_frames=$(movie_frames out.mp4)
  rm -f out.mp4
  sync
  t0=$EPOCHREALTIME
  png_then_ffmpeg </dev/null >/dev/null 2>&1 || true
  theirs+=("$(since "$t0" 3)")
  theirs_frames=$(movie_frames ref.mp4)
  rm -f ref.mp4
done
t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_theirs=$(printf '%s\n' "${theirs[@]}" | median)
r=$(ratio "$t_ours" "$t_theirs")
mib=$((memory / 1024))

printf '%s, %s cores, load %s at the end, movie %s run(s), TIFF %s runs each, medians\n\n' "$(date -u +%Y-%m-%d)" \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$movie_runs" "$tiff_runs"
printf '| workload | arrayconv mark | other | other time | ratio | goal |\n|---|---|---|---|---|---|\n'
printf '| %s frames of %s x %s gray, 50 detections each, to MP4 | %.2f s | PNG frames (%s at a time), then ffmpeg | %.2f s | %s | <= 1.2: %s |\n' \
  $frames $size $size "$t_ours" $chunk "$t_theirs" "$r" "$(verdict "$r" 1.2)"
printf '| the same: peak memory | %s MiB | | | | <= 256 MiB: %s |\n' $mib "$( [ $mib -le 256 ] && echo met || echo MISSED)"

ours=() theirs=() floor=()
page_bytes=$((page_size * page_size * 3))
for ((i = 0; i < tiff_runs; i++)); do
  rm -rf marked.tif out-dir one-file.bin
  ours+=("$(timed "$bin" mark -q -j $jobs $tiff.tif $tiff.csv marked.tif)")
  theirs+=("$(timed "$bin" mark -q -j $jobs --format tif --out-dir out-dir $tiff.split/*.tif)")
  rm -rf marked.tif out-dir
  floor+=("$(timed bash -c "fallocate -l $((page_bytes * pages)) one-file.bin &&
    dd if=/dev/zero of=one-file.bin bs=$page_bytes count=$pages conv=notrunc status=none")")
  rm -f one-file.bin
done
t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_theirs=$(printf '%s\n' "${theirs[@]}" | median)
t_floor=$(printf '%s\n' "${floor[@]}" | median)
r=$(ratio "$t_ours" "$t_theirs")
printf '| %s-page TIFF of %s x %s to a marked TIFF | %.2f s | the pages as pictures, --out-dir, -j %s | %.2f s | %s | <= 1.1: %s |\n' \
  $pages $page_size $page_size "$t_ours" $jobs "$t_theirs" "$r" "$(verdict "$r" 1.1)"
printf '| the same bytes (%s MB) into one file by one thread (fallocate, then dd a page a write) | %.2f s | | | %s of the other way | |\n' \
  $((page_bytes * pages / 1000000)) "$t_floor" "$(ratio "$t_floor" "$t_theirs")"
echo
echo "frames in the movies: arrayconv ${ours_frames:-?}, ffmpeg ${theirs_frames:-?} (of $frames)"
echo "ffmpeg: ${x264[*]}"
