#!/usr/bin/env bash
# .ci/deps without a package manager to call: where everything is there it calls none; where a
# package is missing it names it and how to install it and fails, both with no apt-get at all and
# as a user who is not root. A stand-in apt-get records any call. A package is made missing by
# pointing PYTHON at an interpreter that does not exist.
#   deps_test.sh SOURCE_DIR
set -uo pipefail
deps=$1/.ci/deps
work=$(mktemp -d /tmp/centremark-deps-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0777 "$work"
# A copy that user 65534 can reach wherever the checkout lies (a private folder of mktemp -d).
mkdir -p "$work/copy/.ci"
cp "$deps" "$work/copy/.ci/deps"
chmod -R a+rX "$work/copy"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A stand-in apt-get first on PATH, recording its arguments.
mkdir -p "$work/recording"
cat >"$work/recording/apt-get" <<EOF
#!/bin/sh
echo "\$*" >>"$work/apt-get-calls"
EOF
chmod 0755 "$work/recording/apt-get"

# A PATH with the build's commands but no apt-get.
mkdir -p "$work/no-apt"
for c in cmake g++ c++ make; do ln -s "$(command -v $c)" "$work/no-apt/$c"; done

# run NAME EXPECTED_STATUS COMMAND...: output in $work/NAME.out
run() {
  local name=$1 expected=$2
  shift 2
  rm -f "$work/apt-get-calls"
  "$@" </dev/null >"$work/$name.out" 2>&1
  local status=$?
  [ "$status" = "$expected" ] || fail "$name: status $status, not $expected: $(cat "$work/$name.out")"
}
says() {
  grep -qF -- "$2" "$work/$1.out" || fail "$1 does not say '$2': $(cat "$work/$1.out")"
}
no_package_manager() {
  [ ! -e "$work/apt-get-calls" ] || fail "$1 called apt-get $(cat "$work/apt-get-calls")"
}

# What `make test` needs is there (.ci/run installed it): nothing to do, nothing printed.
for what in build python test; do
  run "present-$what" 0 env PATH="$work/recording:$PATH" bash "$deps" "$what"
  no_package_manager "present-$what"
  [ ! -s "$work/present-$what.out" ] || fail "present-$what printed: $(cat "$work/present-$what.out")"
done

# No apt-get here: the missing packages by name, the command that would install them.
run no-apt 1 env PATH="$work/no-apt" PYTHON=/nonexistent/python3 /bin/bash "$deps" python
says no-apt "'pip install ./python' needs these packages, which are missing here:"
says no-apt "python3-numpy        /nonexistent/python3 has no module numpy"
says no-apt "There is no apt-get here, so nothing was installed"
says no-apt "apt-get install python3 python3-dev python3-numpy python3-venv python3-setuptools python3-wheel"
grep -q "cmake\|g++\|pybind11" "$work/no-apt.out" && fail "no-apt names packages that are there: $(cat "$work/no-apt.out")"

# Not root, with apt-get at hand: nothing installed, sudo suggested.
run not-root 1 setpriv --reuid=65534 --regid=65534 --clear-groups \
  env PATH="$work/recording:$PATH" PYTHON=/nonexistent/python3 bash "$work/copy/.ci/deps" test
no_package_manager not-root
says not-root "Installing needs root, so nothing was installed"
says not-root "sudo apt-get install python3 python3-dev python3-numpy"

# Root on Debian: apt-get is called for exactly the missing packages, and what it did not bring is
# reported instead of passing.
run root 1 env PATH="$work/recording:$PATH" PYTHON=/nonexistent/python3 bash "$deps" python
grep -qx "install -y --no-install-recommends python3 python3-dev python3-numpy python3-venv python3-setuptools python3-wheel" \
  "$work/apt-get-calls" || fail "root: apt-get calls: $(cat "$work/apt-get-calls" 2>/dev/null)"
says root "still missing after apt-get install:"

run usage 2 bash "$deps" frobnicate
says usage "usage: .ci/deps [build|python|test|fuzz|page|deb]"

[ "$failures" = 0 ] && echo "deps: all cases pass"
exit $((failures > 0))
