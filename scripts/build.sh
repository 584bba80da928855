#!/bin/sh
# Configures and builds into ./build (or $BUILD_DIR). MIRVANE_BENCH=ON also builds the benchmarks.
# Builds take a machine-wide lock so that two builds never compete for the two cores.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
. ./scripts/ccache.sh
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ -n "${MIRVANE_WERROR:-}" ] || [ -n "${MIRVANE_BENCH:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DMIRVANE_WERROR=${MIRVANE_WERROR:-OFF} \
    ${MIRVANE_BENCH:+-DMIRVANE_BENCH=$MIRVANE_BENCH} -DCMAKE_CXX_COMPILER_LAUNCHER="$LAUNCHER" >/dev/null
fi
exec flock /tmp/mirvane-build.lock cmake --build "$BUILD_DIR" "$@"
