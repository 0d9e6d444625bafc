#!/usr/bin/env bash
# The install line of docs/python.md, as a new user runs it, on a copy of the folders the module
# is built from (src/, cmake/ and python/): a virtual environment that sees the system's numpy,
# pip without build isolation and without the network.
#   install_test.sh SOURCE_DIR [PYTHON]
set -euo pipefail
source_dir=$1
python=${2:-/usr/bin/python3}
work=$(mktemp -d /tmp/centremark-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/src" "$source_dir/cmake" "$source_dir/python" "$work/"
rm -rf "$work/python/build" "$work/python/"*.egg-info
cd "$work"

"$python" -m venv --system-site-packages .venv
PIP_NO_INDEX=1 CMAKE_BUILD_PARALLEL_LEVEL=4 .venv/bin/pip install -q --no-build-isolation ./python

# The version of cmake/version.cmake, in the module and in its package's metadata, with the licence.
version=$(sed -n 's/^set(CENTREMARK_VERSION \([^)]*\))$/\1/p' cmake/version.cmake)
cd /  # not beside the sources: the installed module must be the one imported
"$work/.venv/bin/python" - "$version" <<'PY'
import sys
from importlib import metadata

import numpy as np
import centremark

assert centremark.__version__ == metadata.version("centremark") == sys.argv[1], (centremark.__version__, sys.argv[1])
assert metadata.metadata("centremark")["License"] == "MIT"

assert "/.venv/" in centremark.__file__, centremark.__file__
pixels = np.zeros((5, 7), np.uint8)
assert centremark.draw(pixels, [(3, 2, 0), (9, 1, 0)], 2).tolist() == [1]
assert [list(row) for row in (pixels == 127).astype(int)] == [
    [0, 0, 0, 1, 0, 0, 0], [0, 0, 0, 1, 0, 0, 0], [0, 1, 1, 1, 1, 0, 0], [0, 0, 0, 1, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0]]
print("installed:", centremark.__file__)
PY
