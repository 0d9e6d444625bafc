#!/usr/bin/env bash
# Times centremark against cp of the image file on four fixed workloads, alternating the two, and
# on B, 200 small images run one after another against as many cp; prints one table; then the same
# markers drawn by ImageMagick and by OpenCV, with their ratio to centremark and how their pixels
# differ. Workload H is also checked byte for byte against plain_reference, an independent
# step-by-step drawer.
#
#   bench/run.sh BUILD_DIR            full sizes, 5 alternating runs (RUNS=n for more)
#   bench/run.sh BUILD_DIR --quick    tiny sizes, one run, centremark and cp only (a smoke test)
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_args "$@"
bin=$build/centremark

#        name  width height centres half-length goal-ratio baseline
if [ $quick = 1 ]; then
  runs=1
  workloads=("S 256 256 50 20 1.2 cp" "D 256 256 2000 50 1.5 cp" "H 64 64 500 64 20 cp" "T 32 32 10 10 1.1 cp")
else
  runs=${RUNS:-5}
  workloads=("S 16384 16384 1000 20 1.05 cp" "D 16384 16384 21844 50 1.25 cp"
             "H 4096 4096 21844 4096 20 cp" "T 1024 1024 100 10 1.1 cp")
fi

if [ $quick = 0 ]; then install_missing hyperfine time imagemagick opencv; fi

scratch centremark-bench $((quick ? 0 : 16))

# Seconds of one run: hyperfine where it is installed, else the shell's clock.
wall() {
  if have hyperfine; then
    hyperfine -N -i --runs 1 --style none --export-csv "$work/t.csv" -- "$*" >/dev/null 2>&1
    awk -F, 'NR == 2 { print $2 }' "$work/t.csv"
  else
    local t0=$EPOCHREALTIME
    "$@" </dev/null >/dev/null 2>&1 || true
    since "$t0" 6
  fi
}
peak_rss_kib() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -o "$work/rss" "$@" </dev/null >/dev/null 2>&1 || true
    cat "$work/rss"
  else
    echo 0
  fi
}

cd "$work"
# Images larger than memory and sparse images: a 4 GiB image (65535 x 65535) with 1000 centres,
# L = 50, also under a 256 MiB address-space limit, against cp; the same size as holes only
# against page_floor, which gives a fresh file of that size one byte by pwrite in each page the
# marked output holds (the cost of allocating the pages the marks touch; cp writes no page there).
# Each output is removed right before its own run; the order turns every pair (AB BA ...).
# Ratios are medians of the pairs' ratios.
# (Tiny sizes with --quick, each also checked against plain_reference.)
if [ $quick = 1 ]; then side=1024 big_runs=1; else side=65535 big_runs=${BIG_RUNS:-7}; fi
"$build/make_workload" big.arr cen-big.arr $side $side 1000 1
le16=$(printf '\\x%02x\\x%02x' $((side & 255)) $((side >> 8)))
printf "$le16$le16\\x01\\x00\\x01\\x00" >sparse.arr
truncate -s $((8 + side * side)) sparse.arr
cp cen-big.arr cen-sparse.arr
"$bin" x 2 1 ./ 50 sparse.arr cen-sparse.arr out.arr </dev/null >/dev/null 2>&1 || true
"$build/page_floor" list out.arr pages.bin >/dev/null
rm -f out.arr
echo "Large and sparse images ($big_runs runs each, alternating with the baseline, medians; load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '| workload | image | centres | L | centremark | baseline | baseline time | ratio | peak RSS | blocks written | in 256 MiB of address space | goal |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|---|\n'
for row in "4GiB big.arr cen-big.arr 1.3 cp" "sparse sparse.arr cen-sparse.arr 1.1 page_floor"; do
  read -r name img cen goal baseline <<<"$row"
  ours=() base=() ratios=()
  for ((i = 0; i < big_runs; i++)); do
    # The order turns every pair: whatever the first of a pair pays, both pay alike.
    for turn in $(((i % 2) ? 1 : 0)) $(((i % 2) ? 0 : 1)); do
      if [ "$turn" = 0 ]; then
        rm -f out.arr
        a=$(wall "$bin" x 2 1 ./ 50 "$img" "$cen" out.arr)
      else
        rm -f copy.arr
        if [ "$baseline" = cp ]; then b=$(wall cp "$img" copy.arr)
        else b=$(wall "$build/page_floor" touch pages.bin "$(stat -c %s "$img")" copy.arr); fi
      fi
    done
    ours+=("$a") base+=("$b") ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
  done
  t_ours=$(printf '%s\n' "${ours[@]}" | median)
  t_base=$(printf '%s\n' "${base[@]}" | median)
  rm -f out.arr copy.arr
  rss=$(peak_rss_kib "$bin" x 2 1 ./ 50 "$img" "$cen" out.arr)
  blocks_mib=$(( $(stat -c '%b * %B' out.arr) / 1048576 ))
  rm -f out.arr
  limited=$( (ulimit -v 262144; "$bin" x 2 1 ./ 50 "$img" "$cen" out.arr </dev/null >/dev/null 2>&1) && echo ran || echo FAILED)
  if [ $quick = 1 ]; then
    "$build/plain_reference" 50 "$img" "$cen" ref.arr
    cmp -s out.arr ref.arr && echo "$name output byte-identical to plain_reference" >>checks ||
      echo "$name output DIFFERS from plain_reference" >>checks
  fi
  rm -f out.arr ref.arr
  r=$(printf '%s\n' "${ratios[@]}" | median)
  rss_goal=$([ "$name" = 4GiB ] && echo 65536 || echo 999999999)
  met=$(awk -v r="$r" -v g="$goal" -v m="$rss" -v l="$rss_goal" -v a="$limited" \
    'BEGIN { print (r <= g && m <= l && a == "ran") ? "met" : "MISSED" }')
  goal_text=$([ "$name" = 4GiB ] && echo "<= $goal x cp, <= 64 MiB" || echo "<= $goal x page_floor, holes kept")
  printf '| %s | %s | 1000 | 50 | %.4f s | %s | %.4f s | %.2f | %d MiB | %d MiB | %s | %s: %s |\n' "$name" \
    "$(head -c 4 "$img" | od -An -tu2 | awk '{ print $1 "x" $2 }')" "$t_ours" "$baseline" "$t_base" "$r" \
    $((rss / 1024)) "$blocks_mib" "$limited" "$goal_text" "$met"
done
[ -f checks ] && cat checks
rm -f big.arr sparse.arr pages.bin
# D's workload as the table below makes it (which then finds it made).
read -r _ W H n _ <<<"${workloads[1]}"
"$build/make_workload" "img-${W}x${H}.arr" cen-D.arr "$W" "$H" "$n" 1
"$build/plain_reference" 50 "img-${W}x${H}.arr" cen-D.arr ref.arr
"$bin" x 2 1 ./ 50 "img-${W}x${H}.arr" cen-D.arr out.arr </dev/null >/dev/null 2>&1 || true
cmp -s out.arr ref.arr && echo "D output byte-identical to plain_reference" || echo "D output DIFFERS from plain_reference"
rm -f out.arr ref.arr checks
echo

printf '%s, %s cores, %s runs each, medians\n' "$(date -u +%Y-%m-%d)" "$(nproc)" "$runs"
printf '| workload | image | centres | L | centremark | baseline | baseline | ratio | peak RSS | RSS limit | goal |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
others=()
for w in "${workloads[@]}"; do
  read -r name W H n L goal baseline <<<"$w"
  img=img-${W}x${H}.arr
  [ -f "$img" ] || "$build/make_workload" "$img" "cen-$name.arr" "$W" "$H" "$n" 1 || exit 1
  [ -f "cen-$name.arr" ] || "$build/make_workload" /dev/null "cen-$name.arr" "$W" "$H" "$n" 1
  ours=() base=()
  for ((i = 0; i < runs; i++)); do
    rm -f out.arr copy.arr
    ours+=("$(wall "$bin" x 2 1 ./ "$L" "$img" "cen-$name.arr" out.arr)")
    if [ "$baseline" = cp ]; then
      base+=("$(wall cp "$img" copy.arr)")
    else
      base+=("$(wall "$bin" x 2 1 ./ "${baseline#L=}" "$img" "cen-$name.arr" copy.arr)")
    fi
  done
  t_ours=$(printf '%s\n' "${ours[@]}" | median)
  t_base=$(printf '%s\n' "${base[@]}" | median)
  rss=$(peak_rss_kib "$bin" x 2 1 ./ "$L" "$img" "cen-$name.arr" out.arr)
  size_kib=$(( $(stat -c %s "$img") / 1024 ))
  limit=$((size_kib + 16 * 1024))
  ratio=$(awk -v a="$t_ours" -v b="$t_base" 'BEGIN { printf "%.2f", a / b }')
  met=$(awk -v r="$ratio" -v g="$goal" -v m="$rss" -v l="$limit" 'BEGIN { print (r <= g && m <= l) ? "met" : "MISSED" }')
  printf '| %s | %sx%s | %s | %s | %.4f s | %s | %.4f s | %s | %d MiB | %d MiB | <= %s x %s: %s |\n' \
    "$name" "$W" "$H" "$n" "$L" "$t_ours" "$baseline" "$t_base" "$ratio" $((rss / 1024)) $((limit / 1024)) "$goal" "$baseline" "$met"
  if [ "$name" = H ]; then
    # Checked at its own L and at the largest, where every marker reaches far past the image.
    h_check=""
    for l in "$L" 2147483647; do
      "$bin" x 2 1 ./ "$l" "$img" "cen-$name.arr" long.arr </dev/null >/dev/null || true
      "$build/plain_reference" "$l" "$img" "cen-$name.arr" ref.arr
      if cmp -s long.arr ref.arr; then h_check+="H output at L = $l byte-identical to plain_reference (step by step)"$'\n'
      else h_check+="H output at L = $l DIFFERS from plain_reference"$'\n'; fi
    done
    rm -f long.arr
  fi
  # ImageMagick did not finish H's 65532 long lines within minutes: the other tools skip it.
  [ "$name" = H ] || others+=("$name $W $H $L $t_ours")
  rm -f copy.arr ref.arr
done

# B: many small images, one run after another, against as many cp of them: start-up shows here.
b_images=200 b_side=512 b_centres=50 b_L=20 b_goal=1.05
[ $quick = 1 ] && b_images=5 b_side=32 b_centres=5
mkdir -p B
for ((i = 1; i <= b_images; i++)); do
  "$build/make_workload" "B/img-$i.arr" "B/cen-$i.arr" "$b_side" "$b_side" "$b_centres" "$i" || exit 1
done
cat >B/each.sh <<'EOF'
# each.sh PROGRAM L N: PROGRAM (or cp) on images 1 to N of this directory, one after another
cd "$(dirname "$0")"
for ((i = 1; i <= $3; i++)); do
  if [ "$1" = cp ]; then cp "img-$i.arr" "copy-$i.arr"
  else "$1" x 2 1 ./ "$2" "img-$i.arr" "cen-$i.arr" "out-$i.arr" </dev/null >/dev/null; fi
done
EOF
ours=() base=()
for ((i = 0; i < runs; i++)); do
  rm -f B/out-*.arr B/copy-*.arr
  ours+=("$(wall bash "$work/B/each.sh" "$bin" "$b_L" "$b_images")")
  base+=("$(wall bash "$work/B/each.sh" cp "$b_L" "$b_images")")
done
t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_base=$(printf '%s\n' "${base[@]}" | median)
rss=$(peak_rss_kib "$bin" x 2 1 B/ "$b_L" img-1.arr cen-1.arr out-1.arr)
limit=$(($(stat -c %s B/img-1.arr) / 1024 + 16 * 1024))
ratio=$(awk -v a="$t_ours" -v b="$t_base" 'BEGIN { printf "%.2f", a / b }')
met=$(awk -v r="$ratio" -v g="$b_goal" -v m="$rss" -v l="$limit" 'BEGIN { print (r <= g && m <= l) ? "met" : "MISSED" }')
printf '| B | %s x %sx%s | %s each | %s | %.4f s | %s x cp | %.4f s | %s | %d MiB | %d MiB | <= %s x cp: %s |\n' \
  "$b_images" "$b_side" "$b_side" "$b_centres" "$b_L" "$t_ours" "$b_images" "$t_base" "$ratio" $((rss / 1024)) \
  $((limit / 1024)) "$b_goal" "$met"
rm -rf B

printf '%s' "$h_check"
[ $quick = 1 ] && exit 0

# The tools a user would pick instead: fewer runs, they are slower by far. ImageMagick gets its
# line primitives as an MVG file over the PGM copy: Debian's policy refuses -draw @file, and 65532
# primitives do not fit on a command line.
tool_runs=3
# Debian's ImageMagick policy caps images at 16000 pixels a side and 128 MP: a copy with room for
# the 16384 x 16384 workloads, used through MAGICK_CONFIGURE_PATH.
mkdir -p magick
sed -e 's/"width" value="[^"]*"/"width" value="64KP"/; s/"height" value="[^"]*"/"height" value="64KP"/' \
    -e 's/"area" value="[^"]*"/"area" value="4GP"/; s/"memory" value="[^"]*"/"memory" value="4GiB"/' \
    -e 's/"map" value="[^"]*"/"map" value="8GiB"/; s/"disk" value="[^"]*"/"disk" value="8GiB"/' \
    /etc/ImageMagick-6/policy.xml >magick/policy.xml
export MAGICK_CONFIGURE_PATH=$work/magick
echo
echo "Other tools ($tool_runs runs each, medians; inputs prepared untimed)"
printf '| workload | centremark | ImageMagick convert, MVG lines | ratio | OpenCV cv2.line | ratio | ImageMagick pixels | OpenCV pixels |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for o in "${others[@]}"; do
  read -r name W H L t_ours <<<"$o"
  img=img-${W}x${H}.arr
  rm -f out.arr
  "$bin" x 2 1 ./ "$L" "$img" "cen-$name.arr" out.arr </dev/null >/dev/null || true
  $py "$here/others.py" pgm "$img" in.pgm
  $py "$here/others.py" mvg "$L" "$img" "cen-$name.arr" segments.mvg
  { printf 'viewbox 0 0 %s %s\nimage copy 0,0 %s,%s "in.pgm"\n' "$W" "$H" "$W" "$H"
    printf 'stroke-antialias 0\nstroke gray(127)\nfill none\nstroke-width 1\n'
    cat segments.mvg; } >lines.mvg
  im=() cv=()
  for ((i = 0; i < tool_runs; i++)); do
    im+=("$(wall timeout 600 convert mvg:lines.mvg -depth 8 im.pgm)")
    cv+=("$(wall $py "$here/others.py" opencv "$L" "$img" "cen-$name.arr" cv.arr)")
  done
  t_im=$(printf '%s\n' "${im[@]}" | median)
  t_cv=$(printf '%s\n' "${cv[@]}" | median)
  d_im=$($py "$here/others.py" diff out.arr im.pgm 2>&1 || echo "no output")
  d_cv=$($py "$here/others.py" diff out.arr cv.arr 2>&1 || echo "no output")
  printf '| %s | %.4f s | %.3f s | %.0f x | %.3f s | %.0f x | %s | %s |\n' "$name" "$t_ours" "$t_im" \
    "$(awk -v a="$t_im" -v b="$t_ours" 'BEGIN { print a / b }')" "$t_cv" \
    "$(awk -v a="$t_cv" -v b="$t_ours" 'BEGIN { print a / b }')" "$d_im" "$d_cv"
  rm -f in.pgm im.pgm cv.arr lines.mvg segments.mvg
done
echo "Where the pixels differ: both tools draw segments with both ends included and place the"
echo "in-between pixels by rounding along the major axis (Bresenham-like); centremark truncates each"
echo "step toward zero, leaves out step L, and so lands the 90-degree axis one row lower than the"
echo "vertical bar and piles the near-centre steps onto the centre row and column. ImageMagick also"
echo "strokes a 1-pixel-wide outline, which covers a second pixel where the line runs off-axis."
