#!/usr/bin/env bash
# arrayconv mark against what a user would do instead, each ratio measured in one run with the two
# alternating: OpenCV scripts (bench/mark_tools.py; one picture as whole processes, wall and CPU and
# bytes, the ratio to the script's own work, import excluded) and ImageMagick's convert
# -draw a picture; then where the time of one large picture goes, and the peak memory of a
# 50000 x 50000 picture with 1,000,000 centres.
#
#   bench/mark.sh BUILD_DIR            full sizes, RUNS alternating runs (default 3), medians
#   bench/mark.sh BUILD_DIR --quick    small sizes, one run, no ImageMagick (a smoke test)
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
tools="$here/mark_tools.py"

if [ $quick = 1 ]; then
  runs=1 photo_w=1000 photo_h=872 photo_n=100 folder_n=20 folder_size=128 big=2000 big_n=10000
else
  runs=${RUNS:-3} photo_w=10000 photo_h=8720 photo_n=1000 folder_n=200 folder_size=512 big=50000 big_n=1000000
fi
L=20

if [ $quick = 0 ]; then install_missing time imagemagick opencv; fi

scratch mark-bench $((quick ? 0 : 16))
cd "$work"

echo "preparing the workloads (untimed)" >&2
$py "$tools" photo $photo_w $photo_h photo.png photo.jpg
$py "$tools" centres $photo_w $photo_h $photo_n 1 photo.csv
$py "$tools" folder photo.png $folder_n $folder_size 50 pics
mkdir -p out-ours out-cv out-im

printf '%s, %s cores, load average %s, %s runs each, medians\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$runs"
# One picture: whole processes in alternating pairs, wall and CPU and output bytes; the OpenCV
# script also prints the seconds of its work alone (import excluded), which the ratio is taken to.
printf '| workload | arrayconv mark wall | CPU | OpenCV script wall | CPU | its work alone | output bytes, ours / OpenCV | ratio to its work | goal |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for input in photo.png photo.jpg; do
  ours=() cv=() r=()
  for ((i = 0; i < runs; i++)); do
    a=$(cpu_wall "'$bin' mark -q -L $L '$input' photo.csv ours.png")
    b=$(cpu_wall "$py '$tools' opencv $L '$input' photo.csv cv.png")
    ours+=("$a") cv+=("$b")
    r+=("$(awk -v x="${a%% *}" -v y="${b##* }" 'BEGIN { printf "%.4f", x / y }')")
  done
  ratio=$(printf '%s\n' "${r[@]}" | median)
  printf '| %s x %s %s, %s centres, to PNG | %.3f s | %.3f s | %.3f s | %.3f s | %.3f s | %s / %s | %.2f | <= 0.5: %s |\n' \
    $photo_w $photo_h "${input##*.}" $photo_n "$(median_of 1 "${ours[@]}")" "$(median_of 2 "${ours[@]}")" \
    "$(median_of 1 "${cv[@]}")" "$(median_of 2 "${cv[@]}")" "$(median_of 3 "${cv[@]}")" "$(stat -c %s ours.png)" \
    "$(stat -c %s cv.png)" "$ratio" "$(verdict "$ratio" 0.5)"
done

printf '\n| workload | arrayconv mark | other | other time | ratio | goal |\n|---|---|---|---|---|---|\n'
# The folder: arrayconv once for all; OpenCV in one Python process; ImageMagick once a picture,
# its -draw arguments prepared beforehand.
for t in pics/*.csv; do $py "$tools" magick-draw $L "$t" >"${t%.csv}.draw"; done
ours=() cv=() im=()
for ((i = 0; i < runs; i++)); do
  ours+=("$(secs "$bin" mark -q -L $L --out-dir out-ours pics/*.png)")
  cv+=("$($py "$tools" opencv-folder $L pics out-cv)")
  if have convert; then
    im+=("$(secs bash -c 'for p in pics/*.png; do mapfile -t a <"${p%.png}.draw"; convert "$p" "${a[@]}" "out-im/${p#pics/}"; done')")
  fi
done
t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_cv=$(printf '%s\n' "${cv[@]}" | median)
r=$(ratio "$t_ours" "$t_cv")
printf '| %s pictures of %s x %s, 50 centres each | %.3f s | OpenCV, one process | %.3f s | %s | <= 0.5: %s |\n' \
  $folder_n $folder_size $folder_size "$t_ours" "$t_cv" "$r" "$(verdict "$r" 0.5)"
if [ ${#im[@]} -gt 0 ]; then
  t_im=$(printf '%s\n' "${im[@]}" | median)
  r=$(ratio "$t_ours" "$t_im")
  printf '| the same | %.3f s | ImageMagick convert -draw a picture | %.3f s | %s | <= 0.1: %s |\n' \
    "$t_ours" "$t_im" "$r" "$(verdict "$r" 0.1)"
fi
n_out=$(ls out-ours | wc -l)
[ "$n_out" = $folder_n ] || echo "CHECK FAILED: $n_out of $folder_n folder outputs written"

echo
echo "Where the time of the $photo_w x $photo_h PNG goes (arrayconv mark, one run each):"
printf '| run | seconds |\n|---|---|\n'
printf '| image-to-array (decode, colour weighted to gray, raw write) | %.3f |\n' "$(secs "$bin" image-to-array photo.png photo.arr)"
printf '| mark to PPM (decode as RGB, mark, raw write) | %.3f |\n' "$(secs "$bin" mark -q -L $L photo.png photo.csv ours.ppm)"
for j in 1 2 4 8 $(nproc); do
  printf '| mark to PNG, -j %s (threads compressing) | %.3f |\n' $j "$(secs "$bin" mark -q -j $j -L $L photo.png photo.csv ours.png)"
done
printf '| mark from the JPEG to PPM (libjpeg-turbo decode) | %.3f |\n' "$(secs "$bin" mark -q -L $L photo.jpg photo.csv ours.ppm)"
echo
"$build/png_choices" photo.png
rm -f photo.arr ours.ppm cv.png

echo
echo "Memory: a $big x $big gray picture, $big_n centres, L = $L, to an RGB PNG (peak RSS, goal <= 512 MiB):"
$py "$tools" big-array $big $big big.arr
printf 'x,y,angle\n' >none.csv
"$bin" mark -q --gray big.arr none.csv big.png
"$bin" mark -q --gray big.arr none.csv big.tif
rm -f big.arr
$py "$tools" centres $big $big $big_n 2 big.csv
printf '| input | seconds | peak RSS | output | goal |\n|---|---|---|---|---|\n'
for input in big.png big.tif; do
  /usr/bin/time -f '%e %M' -o rss.txt "$bin" mark -q -L $L "$input" big.csv big-review.png || true
  read -r t kib <rss.txt
  size=$(stat -c %s big-review.png 2>/dev/null || echo 0)
  printf '| %s, %.1f GB | %s | %d MiB | %.1f GB PNG | <= 512 MiB: %s |\n' "$input" "$(stat -c %s "$input" | awk '{ print $1 / 1e9 }')" \
    "$t" $((kib / 1024)) "$(awk -v s="$size" 'BEGIN { print s / 1e9 }')" "$( [ $((kib / 1024)) -le 512 ] && echo met || echo MISSED)"
  rm -f big-review.png
done
