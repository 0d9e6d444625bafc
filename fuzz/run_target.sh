#!/bin/bash
# Runs one fuzz target until it has used SECONDS of processor time (not of the clock, which on a
# shared machine says little), then stops it as Ctrl-C would, so that its final figures are printed.
# Usage: fuzz/run_target.sh BUILD TARGET SECONDS [libFuzzer options...]
# From the committed corpus; new inputs gather in BUILD/corpus/TARGET, findings in BUILD/findings.
# glib's slices are plain allocations here, so that AddressSanitizer sees OpenSlide's and glib's.
set -u
build=$1 target=$2 seconds=$3
shift 3
mkdir -p "$build/corpus/$target" "$build/findings" "$build/scratch"
TMPDIR=$(cd "$build" && pwd)/scratch G_SLICE=always-malloc "$build/fuzz/$target" -malloc_limit_mb=64 -rss_limit_mb=512 \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" "$@" \
  "$build/corpus/$target" "fuzz/corpus/$target" &
pid=$!
start=$(date +%s)
cpu=0
while kill -0 $pid 2>/dev/null; do
  sleep 2
  # utime and stime, fields 14 and 15 of /proc/PID/stat, in clock ticks
  read -r -a stat < /proc/$pid/stat 2>/dev/null || break
  cpu=$(( (stat[13] + stat[14]) / $(getconf CLK_TCK) ))
  if [ $cpu -ge $seconds ]; then kill -INT $pid; break; fi
done
wait $pid
status=$?
echo "== $target: $cpu s of processor time in $(( $(date +%s) - start )) s, exit status $status"
# libFuzzer ends with 72 when interrupted; anything else but 0 is a finding.
[ $status -eq 0 ] || [ $status -eq 72 ]
