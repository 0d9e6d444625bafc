# What the benchmark scripts share; each sources it after `set -euo pipefail`.

# BUILD_DIR [--quick] -> build (absolute), quick (0 or 1), here (this folder).
bench_args() {
  build=$(cd "$1" && pwd)
  quick=0
  if [ "${2:-}" = --quick ]; then quick=1; fi
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  bin=$build/arrayconv
  py=/usr/bin/python3  # Debian's, with the packages .ci/deps installs
}

have() { command -v "$1" >/dev/null 2>&1; }

# Installs the Debian packages of those of the tools named (hyperfine, time, imagemagick, opencv)
# that are missing.
install_missing() {
  local need=() tool
  for tool in "$@"; do
    case $tool in
      hyperfine) have hyperfine || need+=(hyperfine) ;;
      time) [ -x /usr/bin/time ] || need+=(time) ;;
      imagemagick) { have convert && convert -version 2>/dev/null | grep -q ImageMagick; } || need+=(imagemagick) ;;
      opencv) /usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null || need+=(python3-opencv python3-numpy) ;;
    esac
  done
  if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update >/dev/null
    apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
  fi
}

# PREFIX GIB -> work, a fresh folder under $TMPDIR (or /tmp) removed on exit; with GIB > 0 it ends the script
# unless that much space is free there.
scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if [ "$2" -gt 0 ]; then
    local free_kib
    free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
    if [ "$free_kib" -lt $(($2 * 1024 * 1024)) ]; then
      echo "need $2 GiB free under $(dirname "$work"), have $((free_kib / 1024)) MiB" >&2
      exit 1
    fi
  fi
}

# T0 DIGITS: seconds since T0 (an $EPOCHREALTIME), with DIGITS decimals.
since() { awk -v a="$1" -v b="$EPOCHREALTIME" -v f="%.$2f\n" 'BEGIN { printf f, b - a }'; }

# WIDTH HEIGHT N: a table of N detections at random in a WIDTH x HEIGHT picture (x, y, angle), the
# same on every run.
random_detections() {
  /usr/bin/python3 - "$@" <<'PY'
import random, sys
width, height, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
random.seed(1)
out = ["x,y,angle"]
for _ in range(n):
    out.append("%.2f,%.2f,%.1f" % (random.uniform(0, width), random.uniform(0, height), random.uniform(-180, 180)))
print("\n".join(out))
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# COMMAND-STRING -> "WALL CPU SAID": one whole process (run by bash), its wall and CPU (user +
# system) seconds (CPU 0 without /usr/bin/time) and the first line it printed on standard output.
cpu_wall() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%e %U %S' -o "${TMPDIR:-/tmp}/cpu_wall.$$" bash -c "$1" </dev/null >"${TMPDIR:-/tmp}/said.$$" 2>/dev/null || true
    awk -v s="$(head -1 "${TMPDIR:-/tmp}/said.$$")" '{ printf "%.3f %.3f %s\n", $1, $2 + $3, s }' "${TMPDIR:-/tmp}/cpu_wall.$$"
  else
    local t0=$EPOCHREALTIME
    bash -c "$1" </dev/null >"${TMPDIR:-/tmp}/said.$$" 2>/dev/null || true
    echo "$(since "$t0" 3) 0 $(head -1 "${TMPDIR:-/tmp}/said.$$")"
  fi
  rm -f "${TMPDIR:-/tmp}/cpu_wall.$$" "${TMPDIR:-/tmp}/said.$$"
}

# K VALUE...: the median of field K of the values.
median_of() { local k=$1; shift; printf '%s\n' "$@" | awk -v k="$k" '{ print $k }' | median; }

# Seconds of one run (its output dropped; a failure still counts its time, and shows in the table
# of checks that follows it).
secs() {
  local t0=$EPOCHREALTIME
  "$@" </dev/null >/dev/null 2>&1 || true
  since "$t0" 4
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g) ? "met" : "MISSED" }'; }

# Seconds, peak KiB and CPU seconds (user + system) of one run, by /usr/bin/time (its record in t.txt
# of the working folder); a failure is named on standard error.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o t.txt "$@" </dev/null >/dev/null 2>&1 || echo "failed: $*" >&2
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' t.txt
}
